// A transcript's messages written as JSON: WriteTranscriptJSON and TranscriptJSON (declared
// in transcript.h) write whole documents; the builder of a log read in parts writes each
// message as soon as no later line can change it.
#pragma once

#include "base/json.h"
#include "session/transcript.h"

namespace wendry {

// Write `m` as one JSON object into `w` (members in record order, empty ones left out).
void WriteMessageJSON(json::Writer& w, const TranscriptMessage& m);

}  // namespace wendry
