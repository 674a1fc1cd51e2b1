// Errors as values: a kind callers can branch on and a message that carries its causes
// as "context: cause".
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace wendry {

enum class ErrorKind {
  kOther,
  kNotFound,   // a file or directory does not exist
  kTimeout,    // a time limit ran out
  kBadInput,   // a request or value could not be built from what was given
  kEndOfInput, // input ended before what was expected (a prompt without a line feed)
  kTooLong,    // a line over the reader's limit
  kRefused,    // the other side answered, and refused the request with its status
  kNoSpace,    // the disk (or the quota, or the file size limit) has no room for a write
};

struct Error {
  ErrorKind kind = ErrorKind::kOther;
  std::string message;

  // Return "context: message" with the same kind, so the cause stays inspectable.
  Error Wrap(std::string_view context) const;
};

template <typename T>
using Result = std::expected<T, Error>;

// Return an error of `kind` with `message`.
Error MakeError(std::string message, ErrorKind kind = ErrorKind::kOther);

// Return a std::unexpected holding MakeError(message, kind), for `return Fail("...")`.
std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::kOther);

// Return the error for `err` (an errno value) on `path`: "path: strerror", ENOENT as kNotFound.
// An empty `path` gives the strerror text alone.
Error ErrnoError(std::string_view path, int err);

}  // namespace wendry
