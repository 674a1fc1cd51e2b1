// Where uploaded session logs are kept: a blob store, one log per storage key
// "<user id>/<file id>". Two kinds: a local directory (the default, under the data
// directory) and an S3-compatible bucket that several service nodes share. Either way an
// upload arrives in a temporary file on this node's disk (memory stays bounded whatever its
// size), is read there once to index it, and only then put in place, so that a stored log is
// never seen half-written.
#pragma once

#include "base/error.h"
#include "base/files.h"
#include "base/time.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

namespace wendry::server {

// Return true when `key` has the form the service issues: "<uuid>/<uuid>", lower-case.
bool IsValidStorageKey(std::string_view key);

// Return true when `id` is a lower-case UUID, as user ids are.
bool IsUUID(std::string_view id);

// A stored log opened for reading at any offset.
class BlobReader {
 public:
  virtual ~BlobReader() = default;
  // The log's length in bytes.
  virtual uint64_t Size() const = 0;
  // Copy up to `max` bytes from `offset` into `buffer`; return how many, 0 only at the end.
  virtual Result<size_t> ReadAt(uint64_t offset, char* buffer, size_t max) = 0;
};

// Bytes of a stored log in a file on this node, for readers that want a path: the bytes of
// the log from `base` on lie at the start of the file at `path`. A temporary copy is removed
// when the object goes.
class LocalBytes {
 public:
  LocalBytes(std::string path, uint64_t base, bool temporary)
      : path_(std::move(path)), base_(base), temporary_(temporary) {}
  LocalBytes(LocalBytes&& other) noexcept;
  LocalBytes& operator=(LocalBytes&&) = delete;
  LocalBytes(const LocalBytes&) = delete;
  ~LocalBytes();

  const std::string& path() const { return path_; }
  uint64_t base() const { return base_; }
  void set_base(uint64_t base) { base_ = base; }

 private:
  std::string path_;
  uint64_t base_ = 0;
  bool temporary_ = false;
};

// How long after it was last written a staged upload or temporary upload file is surely
// abandoned: far longer than any upload's exchange may last.
inline constexpr int64_t kUploadLeftoverAge = 24 * 60 * 60;

// Return whether the upload staged for registration `generation` of `key` may still be put in
// place by some node: false once the file was registered again, deleted, or its upload of
// that registration recorded (the copy made). A failure leaves the staged upload alone.
using CommitCheck = std::function<Result<bool>(const std::string& key, int64_t generation)>;

class BlobStore {
 public:
  virtual ~BlobStore() = default;

  // Name the store for the log and the start line: "file:///path" or "s3://bucket/prefix",
  // never a credential.
  virtual std::string Describe() const = 0;

  // Return true when other nodes may see the same store (so this node does not own it).
  virtual bool Shared() const = 0;

  // Fail (kNoSpace) when an upload of `length` bytes cannot be taken in on this node's disk.
  virtual Result<void> CheckRoom(int64_t length) const = 0;

  // Start the upload of `key`: a new temporary file on this node, named for this node (see
  // TempUploadPattern).
  virtual Result<NewFile> Begin(std::string_view key) const = 0;

  // Putting an upload sealed with SealUpload in place of the log of `key` takes two steps,
  // so that the slow one runs outside the record's transaction and the one inside it is
  // short. Stage does the slow part for registration `generation` of `key`: a bucket
  // receives the upload under a staging name beside the log, a directory keeps the file
  // where it is. It returns the staged upload's name, for Commit or Discard; the temporary
  // file is the store's from then on (removed on failure). Nobody reading the log of `key`
  // sees a staged upload.
  virtual Result<std::string> Stage(NewFile& file, std::string_view key,
                                    int64_t generation) const = 0;

  // Make the upload staged as `staged` the log of `key`, for good and whole once this
  // returns: a rename in a directory, a copy inside a bucket. A failure leaves the log of
  // `key` as it was and the staged upload for Discard.
  virtual Result<void> Commit(const std::string& staged, std::string_view key) const = 0;

  // Remove an upload staged as `staged` that will not be committed.
  virtual void Discard(const std::string& staged) const = 0;

  // Remove what uploads that never finished left behind where no node can finish them any
  // more: this node's temporary files of processes that are gone; staged uploads that
  // `may_commit` rules out; and any staged upload or temporary file staged or last written
  // longer than kUploadLeftoverAge before `now`, which no upload in progress is. Nothing
  // else is touched. Returns how many went; a failure (the first) ends the sweep, and what
  // is left goes at the next. Safe to run on several nodes at once: what one removes, the
  // others find gone.
  virtual Result<size_t> RemoveLeftovers(Time now, const CommitCheck& may_commit) const = 0;

  // Open the stored log of `key` for reading; kNotFound when there is none.
  virtual Result<std::unique_ptr<BlobReader>> Open(std::string_view key) const = 0;

  // Return bytes `begin` up to `end` (UINT64_MAX: the end) of the log of `key` in a file on
  // this node; kNotFound when there is no such log.
  virtual Result<LocalBytes> Fetch(std::string_view key, uint64_t begin, uint64_t end) const = 0;

  // Remove the stored log of `key`; none there is no failure.
  virtual Result<void> Remove(std::string_view key) const = 0;

  // Remove every log of user `user_id`.
  virtual Result<void> RemoveUser(std::string_view user_id) const = 0;

  // Remove the logs of every user not in `users`: of accounts deleted while the service
  // stopped before their logs were gone.
  virtual Result<void> RemoveUsersOtherThan(const std::set<std::string>& users) const = 0;

  // Check that the store can be reached and used, for health checks.
  virtual Result<void> Ping() const = 0;
};

// Finish writing an upload begun with BlobStore::Begin: flush `file` to disk and close it.
// On failure the temporary file is removed.
Result<void> SealUpload(NewFile& file);

// Give up an upload begun with BlobStore::Begin: close and remove its temporary file.
void AbandonUpload(NewFile& file);

// The name pattern of this node's temporary uploads: ".upload-<pid>-<host>-*". Nodes that
// share a directory (several processes on one data directory, or a shared disk) thus tell
// their own leftovers from uploads another node has in progress.
std::string TempUploadPattern();

// Return true when the temporary upload named `name` (a file name), last written at
// `written`, is a leftover this node may remove: written by an earlier process on this host
// that is no longer running (one with this process's id too, as in a container, when written
// before this process began), or of the older form that named no process.
bool IsOwnLeftover(std::string_view name, const Time& written);

// Remove the temporary uploads in `dir` that no upload in progress holds: this node's
// leftovers (IsOwnLeftover), and any other node's not written for kUploadLeftoverAge before
// `now`. A missing directory is no failure. Returns how many went.
size_t RemoveUploadLeftoversIn(const std::string& dir, Time now);

// Fail (kNoSpace) when `length` bytes cannot be written below `dir`: the file system has less
// room free, or the process may not write a file that large.
Result<void> CheckRoomIn(const std::string& dir, int64_t length);

// The blob store kept in directory `root`: <root>/<user id>/<file id>.jsonl, each upload's
// temporary file beside its final place and renamed into it.
std::unique_ptr<BlobStore> NewFileBlobStore(std::string root);

// Where stored logs go, as `--blobs` names it: a local directory or a bucket.
struct BlobLocation {
  enum class Kind { kFile, kS3 } kind = Kind::kFile;
  std::string path;    // kFile: an absolute directory
  std::string bucket;  // kS3
  std::string prefix;  // kS3: without slashes at either end; may be empty
};

// Parse "file:///ABSOLUTE/PATH" or "s3://BUCKET[/PREFIX]"; fails with the reason otherwise.
Result<BlobLocation> ParseBlobLocation(std::string_view text);

}  // namespace wendry::server
