// Unpacking gzip-compressed tar archives (ustar, PAX and GNU forms, long names included).
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace wendry {

// Unpack the archive in the file at `archive_path` into the existing directory `target`.
// Every entry's name is checked before anything of it is written: joined onto `target` and
// cleaned, it must lie strictly inside `target` ("invalid tar path: <name>"); a leading "/"
// is taken as relative. Regular files get the entry's permission bits (0644 when it has
// none), directories 0755; links, devices and FIFOs are skipped. Entries beyond
// `max_total_bytes` of file data in all fail the unpacking. Errors: "failed to create gzip
// reader: ...", "tar read error: ...", and the file system's, naming the target path.
Result<void> ExtractTarGz(const std::string& archive_path, const std::string& target,
                          int64_t max_total_bytes);

}  // namespace wendry
