// Reading a session log in parts: a large log is cut into parts that two threads read at
// once, then joined so that the transcript is the one reading the log whole gives.
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "session/transcript.h"
#include "session/transcript_builder.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace wendry {

// Return how many threads read a log of `size` bytes: two for a large log where the machine
// has two cores, else one.
size_t PartReaders(uint64_t size);

// Read the log at `path` in parts, each holding the lines that start within it, in file
// order. With `writer`, each part writes its messages as it reads them into a continuation of
// it. Fails as ParseTranscript does, with the first failure in the file.
Result<std::vector<Part>> ReadParts(const std::string& path, const TranscriptDetail& detail,
                                    const json::Writer* writer);

// Give the results that parts read after others hold for tool uses in those others; return
// the log's first session identifier.
std::string JoinParts(std::vector<Part>& parts);

}  // namespace wendry
