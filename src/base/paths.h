// Path text operations, lexical only (no file system access but the working directory of
// AbsPath), as Go's path/filepath.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace wendry {

std::string CleanPath(std::string_view path);              // "a//b/../c/" -> "a/c", "" -> "."
std::string JoinPath(std::string_view a, std::string_view b);  // Clean(a + "/" + b); empty parts skipped
std::string BaseName(std::string_view path);               // last element; "" -> "."
std::string DirName(std::string_view path);
std::string Extension(std::string_view path);              // from the last "." of the base name
bool IsAbsPath(std::string_view path);
// True when `path` is absolute and CleanPath leaves it as it is, so that it may serve as its
// own clean form without a copy.
bool IsCleanAbsPath(std::string_view path);
// Return the absolute, cleaned form of `path` (relative to the working directory).
Result<std::string> AbsPath(std::string_view path);
// Return `dir` joined with `name` when the cleaned result lies strictly inside the cleaned
// `dir` (it begins with dir + "/"); fails (kBadInput) otherwise: "", ".", "..", "../x".
Result<std::string> JoinInside(std::string_view dir, std::string_view name);

}  // namespace wendry
