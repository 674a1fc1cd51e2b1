// The project link: a `.wendry` file tying a directory, and everything below it, to one
// project on the service. Readers find the nearest one by searching upward.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace wendry {

struct LocalConfig {
  std::string ProjectID;
};

inline constexpr char kLocalConfigName[] = ".wendry";

// Load the link at `path`: std::nullopt when the file does not exist; read and decoding
// errors are returned as they are.
Result<std::optional<LocalConfig>> LoadLocalConfig(const std::string& path);

// Write `cfg` to `path` as two-space indented JSON (mode 0644 when created), replacing the
// file whole; a symbolic link at `path` is replaced, not followed.
Result<void> SaveLocalConfig(const std::string& path, const LocalConfig& cfg);

// Return the nearest `.wendry` at or above `dir` (the root included), "" when none; fails
// only when `dir` cannot be made absolute.
Result<std::string> FindLocalConfig(const std::string& dir);

// Return the project id linked to the working directory, "" when none or on any error.
std::string GetCurrentProjectID();

}  // namespace wendry
