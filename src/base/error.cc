/*
 * Builds Error values: MakeError and Fail from a ready message, ErrnoError from an errno value,
 * and Wrap by putting context before an existing message while keeping its kind.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace wendry {

Error Error::Wrap(std::string_view context) const {
  Error wrapped{kind, std::string(context)};
  wrapped.message += ": ";
  wrapped.message += message;
  return wrapped;
}

Error MakeError(std::string message, ErrorKind kind) { return Error{kind, std::move(message)}; }

std::unexpected<Error> Fail(std::string message, ErrorKind kind) {
  return std::unexpected(MakeError(std::move(message), kind));
}

Error ErrnoError(std::string_view path, int err) {
  std::string text = std::strerror(err);
  // Match the usual lower-case style of error texts ("no such file or directory").
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  // For path "a.txt" and ENOENT this gives "a.txt: no such file or directory", and the kind
  // becomes kNotFound below.
  std::string message = path.empty() ? text : std::string(path) + ": " + text;
  ErrorKind kind = ErrorKind::kOther;
  if (err == ENOENT) {
    kind = ErrorKind::kNotFound;
  } else if (err == ENOSPC || err == EDQUOT || err == EFBIG) {
    kind = ErrorKind::kNoSpace;
  }
  return Error{kind, std::move(message)};
}

}  // namespace wendry
