// Writing a .tar.gz, apart from reading one: a program that only reads archives (the client,
// linked statically for releases) then links none of libarchive's writers, whose formats need
// libraries of their own (nettle's digests for PAX).
#include "base/tar_gz.h"
#include "base/tar_gz_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "base/files.h"

namespace wendry {

struct TarGzWriter::State {
  struct Deleter {
    void operator()(archive* a) const { archive_write_free(a); }
  };
  std::unique_ptr<archive, Deleter> writer;
};

TarGzWriter::TarGzWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
TarGzWriter::TarGzWriter(TarGzWriter&&) noexcept = default;
TarGzWriter& TarGzWriter::operator=(TarGzWriter&&) noexcept = default;
TarGzWriter::~TarGzWriter() = default;

Result<TarGzWriter> TarGzWriter::Open(int fd) {
  auto state = std::make_unique<State>();
  state->writer.reset(archive_write_new());
  archive* a = state->writer.get();
  if (a == nullptr) {
    return Fail("failed to create gzip writer: out of memory");
  }
  if (archive_write_add_filter_gzip(a) != ARCHIVE_OK ||
      archive_write_set_format_pax_restricted(a) != ARCHIVE_OK ||
      archive_write_open_fd(a, fd) != ARCHIVE_OK) {
    return Fail(fmt::format("failed to create gzip writer: {}", ArchiveErrorText(a)));
  }
  return TarGzWriter(std::move(state));
}

Result<void> TarGzWriter::header(std::string_view name, int64_t size, int64_t mtime) {
  archive* a = state_->writer.get();
  std::unique_ptr<archive_entry, EntryDeleter> entry(archive_entry_new());
  if (!entry) {
    return Fail("tar write error: out of memory");
  }
  // Names are stored as the bytes given (UTF-8 from logs and users). Under a locale that
  // can't convert them (the C locale and any byte above 0x7f) libarchive keeps the bytes,
  // marks that entry's name as binary and warns: the entry is whole.
  archive_entry_copy_pathname(entry.get(), std::string(name).c_str());
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), 0644);
  archive_entry_set_size(entry.get(), size);
  archive_entry_set_mtime(entry.get(), mtime, 0);
  if (int rc = archive_write_header(a, entry.get()); rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
    return Fail(fmt::format("tar write error: {}: {}", name, ArchiveErrorText(a)));
  }
  return {};
}

Result<void> TarGzWriter::AddData(std::string_view name, std::string_view data, int64_t mtime) {
  if (auto r = header(name, static_cast<int64_t>(data.size()), mtime); !r) {
    return r;
  }
  archive* a = state_->writer.get();
  if (archive_write_data(a, data.data(), data.size()) != static_cast<la_ssize_t>(data.size())) {
    return Fail(fmt::format("tar write error: {}: {}", name, ArchiveErrorText(a)));
  }
  return {};
}

Result<void> TarGzWriter::AddFile(std::string_view name, int64_t size, int64_t mtime,
                                  ReadAt read) {
  if (auto r = header(name, size, mtime); !r) {
    return r;
  }
  archive* a = state_->writer.get();
  std::vector<char> buffer(size_t{1} << 16);
  for (int64_t done = 0; done < size;) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(size - done, 1 << 16));
    auto n = read(static_cast<uint64_t>(done), buffer.data(), want);
    if (!n) {
      return std::unexpected(n.error().Wrap(std::string(name)));
    }
    // The header already promised `size` bytes: padding the rest would make up content.
    if (*n == 0) {
      return Fail(fmt::format("{}: file shrank while archived", name));
    }
    if (archive_write_data(a, buffer.data(), *n) != static_cast<la_ssize_t>(*n)) {
      return Fail(fmt::format("tar write error: {}: {}", name, ArchiveErrorText(a)));
    }
    done += static_cast<int64_t>(*n);
  }
  return {};
}

Result<void> TarGzWriter::AddFile(std::string_view name, int fd, int64_t size, int64_t mtime) {
  return AddFile(name, size, mtime, [&](uint64_t offset, char* buffer, size_t max) -> Result<size_t> {
    for (;;) {
      ssize_t n = ::pread(fd, buffer, max, static_cast<off_t>(offset));
      if (n >= 0) {
        return static_cast<size_t>(n);
      }
      if (errno != EINTR) {
        return std::unexpected(ErrnoError("read", errno));
      }
    }
  });
}

Result<void> TarGzWriter::Finish() {
  archive* a = state_->writer.get();
  if (archive_write_close(a) != ARCHIVE_OK) {
    return Fail(fmt::format("tar write error: {}", ArchiveErrorText(a)));
  }
  return {};
}

}  // namespace wendry
