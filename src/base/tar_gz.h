// Gzip-compressed tar archives: unpacking them (ustar, PAX and GNU forms, long names
// included), and writing them entry by entry to a descriptor.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/function_ref.h"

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

// Writes a .tar.gz (PAX) to a descriptor one entry at a time; a file's content goes through
// one buffer, so an archive of any size costs the same memory. Entries are regular files,
// mode 0644, with the time given.
class TarGzWriter {
 public:
  // Begin an archive on `fd`, which the caller keeps open until Finish has returned.
  static Result<TarGzWriter> Open(int fd);
  TarGzWriter(TarGzWriter&&) noexcept;
  TarGzWriter& operator=(TarGzWriter&&) noexcept;
  ~TarGzWriter();

  // Add the file `name` holding `data`, changed at `mtime` (Unix seconds).
  Result<void> AddData(std::string_view name, std::string_view data, int64_t mtime);
  // Reads up to `max` bytes at `offset` of a file's content into `buffer`; 0 at its end.
  using ReadAt = FunctionRef<Result<size_t>(uint64_t offset, char* buffer, size_t max)>;
  // Add the file `name` with the `size` bytes that `read` gives from offset 0 on. Fails when
  // fewer are there ("<name>: file shrank while archived"): a cut copy is never kept.
  Result<void> AddFile(std::string_view name, int64_t size, int64_t mtime, ReadAt read);
  // The same with the bytes that `fd` holds.
  Result<void> AddFile(std::string_view name, int fd, int64_t size, int64_t mtime);
  // Write the archive's end and flush it to `fd`.
  Result<void> Finish();

 private:
  struct State;
  explicit TarGzWriter(std::unique_ptr<State> state);
  Result<void> header(std::string_view name, int64_t size, int64_t mtime);
  std::unique_ptr<State> state_;
};

}  // namespace wendry
