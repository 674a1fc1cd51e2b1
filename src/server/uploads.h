// Uploaded session logs on disk: <root>/<user id>/<file id>.jsonl. An upload is written to a
// temporary file in the same directory and renamed into place only once complete and on
// disk, so a stored log is never seen half-written, whatever stops the service.
#pragma once

#include "base/error.h"
#include "base/files.h"

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

namespace wendry::server {

// Return true when `key` has the form the service issues: "<uuid>/<uuid>", lower-case.
bool IsValidStorageKey(std::string_view key);

class UploadDir {
 public:
  explicit UploadDir(std::string root) : root_(std::move(root)) {}

  // Return where the log of `key` (a valid storage key) is kept.
  std::string PathFor(std::string_view key) const;

  // Remove what uploads that never finished left behind; the service calls this before it
  // takes requests.
  Result<void> RemoveLeftovers() const;

  // Remove the stored log of `key`; none there is no failure.
  Result<void> Remove(std::string_view key) const;

  // Remove every log of user `user_id`, and their directory.
  Result<void> RemoveUser(std::string_view user_id) const;

  // Remove the logs of every user not in `users`: of accounts deleted while the service
  // stopped before their logs were gone.
  Result<void> RemoveUsersOtherThan(const std::set<std::string>& users) const;

  // Fail (kNoSpace) when an upload of `length` bytes cannot fit: the file system has less
  // room free for it, or the service may not write a file that large.
  Result<void> CheckRoom(int64_t length) const;

  // Start the upload of `key`: a new temporary file beside its final place.
  Result<NewFile> Begin(std::string_view key) const;

  // Finish writing an upload begun with Begin: flush `file` to disk and close it. On failure
  // the temporary file is removed.
  Result<void> Seal(NewFile& file) const;

  // Put an upload sealed with Seal in place of the log of `key`, for good once this returns.
  // On failure the temporary file is removed.
  Result<void> Place(NewFile& file, std::string_view key) const;

  // Give up an upload begun with Begin.
  void Abandon(NewFile& file) const;

  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

}  // namespace wendry::server
