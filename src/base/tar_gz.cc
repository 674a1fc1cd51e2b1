/*
 * Unpacks a gzip-compressed tar into a directory, taking the entries in archive order through
 * libarchive. ExtractTarGz checks the file's first bytes, opens the reader, then resolves each
 * name under the target before it creates a file or directory. One byte budget is shared by all
 * entries and shrinks as their data is read. The first error ends the run, and what was written
 * before it stays on disk.
 */
#include "base/tar_gz.h"
#include "base/tar_gz_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "base/files.h"
#include "base/paths.h"

namespace wendry {
namespace {

// Frees the reader on each way out of ExtractTarGz, early error returns included.
struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveDeleter>;

}  // namespace

std::string ArchiveErrorText(archive* a) {
  const char* raw = archive_error_string(a);
  std::string text = raw != nullptr ? raw : "unknown error";
  // The second letter must be lower-case, so "Truncated input" becomes "truncated input" while a
  // word in capitals such as "GZIP" keeps its form.
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

namespace {

// Return a plain "gzip: invalid header" for anything that does not start like gzip:
// libarchive would otherwise read an uncompressed tar just as well.
Result<void> checkGzipMagic(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(ErrnoError("open " + path, errno));
  }
  unsigned char magic[2] = {};
  ssize_t n;
  do {
    n = ::read(fd, magic, sizeof magic);
  } while (n < 0 && errno == EINTR);
  // Kept before close, which may change errno; the value is used only when the read failed.
  int err = errno;
  ::close(fd);
  if (n < 0) {
    return std::unexpected(ErrnoError("read " + path, err));
  }
  if (n == 0) {
    return Fail("EOF");
  }
  if (n < 2 || magic[0] != 0x1f || magic[1] != 0x8b) {
    return Fail("gzip: invalid header");
  }
  return {};
}

// `budget` is the caller's running allowance, taken by reference so that what one file uses up is
// gone for the next.
Result<void> writeEntryData(archive* a, const std::string& path, mode_t mode,
                            int64_t& budget) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link. A repeated
  // name truncates the earlier file; `mode` counts only when the file is created, and the umask
  // still applies to it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    return std::unexpected(
        ErrnoError("open " + path, errno).Wrap(fmt::format("failed to create file {}", path)));
  }
  auto fail = [&](std::string cause) {
    ::close(fd);
    return Fail(fmt::format("failed to write file {}: {}", path, cause));
  };
  char buffer[1 << 16];
  for (;;) {
    la_ssize_t n = archive_read_data(a, buffer, sizeof buffer);
    if (n < 0) {
      return fail(ArchiveErrorText(a));
    }
    if (n == 0) {
      break;
    }
    // Counts the bytes that really come out, not the size the entry claims, and does so before
    // writing: with 10 left, a block of 12 gives -2 and none of it reaches the file.
    budget -= n;
    if (budget < 0) {
      return fail("archive holds more data than allowed");
    }
    // write may take fewer bytes than asked, so the loop goes on from where it stopped.
    for (la_ssize_t done = 0; done < n;) {
      ssize_t w = ::write(fd, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) {
        continue;
      }
      if (w < 0) {
        // The message is built from errno before `fail` runs and closes the descriptor.
        return fail(ErrnoError("write " + path, errno).message);
      }
      done += w;
    }
  }
  // close can report a write error that came late, so its result decides whether the file counts
  // as written.
  if (::close(fd) != 0) {
    return Fail(fmt::format("failed to write file {}: {}", path,
                            ErrnoError("close " + path, errno).message));
  }
  return {};
}

}  // namespace

Result<void> ExtractTarGz(const std::string& archive_path, const std::string& target,
                          int64_t max_total_bytes) {
  if (auto gzip = checkGzipMagic(archive_path); !gzip) {
    return std::unexpected(gzip.error().Wrap("failed to create gzip reader"));
  }
  ArchivePtr reader(archive_read_new());
  if (!reader) {
    return Fail("failed to create gzip reader: out of memory");
  }
  archive* a = reader.get();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  // Opening already reads the first blocks to learn the format: past the gzip magic, what
  // fails there is the archive's content.
  if (archive_read_open_filename(a, archive_path.c_str(), 1 << 16) != ARCHIVE_OK) {
    return Fail(fmt::format("tar read error: {}", ArchiveErrorText(a)));
  }
  const std::string root = CleanPath(target);
  int64_t budget = max_total_bytes;
  for (;;) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a, &entry);
    // The end of the archive is the only way to succeed; an archive without entries gets here at
    // once.
    if (rc == ARCHIVE_EOF) {
      return {};
    }
    // Warnings (an unknown PAX keyword, say) leave the entry usable.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      return Fail(fmt::format("tar read error: {}", ArchiveErrorText(a)));
    }
    const char* raw_name = archive_entry_pathname(entry);
    // A missing name becomes an empty one and is refused below with the same error.
    std::string name = raw_name != nullptr ? raw_name : "";
    auto path = JoinInside(root, name);
    if (!path || name.empty()) {
      return Fail(fmt::format("invalid tar path: {}", name), ErrorKind::kBadInput);
    }
    // A hard link comes as a regular file that names another entry: skipped like the
    // other links.
    if (archive_entry_hardlink(entry) != nullptr) {
      continue;
    }
    switch (archive_entry_filetype(entry)) {
      case AE_IFREG: {
        // An archive may list a file before its directory, or never list the directory at all.
        if (auto parent = MkdirAll(DirName(*path), 0755); !parent) {
          return std::unexpected(
              parent.error().Wrap(fmt::format("failed to create parent directory for {}", *path)));
        }
        // The mask drops the setuid, setgid and sticky bits: 04755 becomes 0755.
        mode_t mode = archive_entry_perm(entry) & 0777;
        if (auto written = writeEntryData(a, *path, mode != 0 ? mode : 0644, budget); !written) {
          return written;
        }
        break;
      }
      case AE_IFDIR:
        if (auto made = MkdirAll(*path, 0755); !made) {
          return std::unexpected(made.error().Wrap(fmt::format("failed to create directory {}", *path)));
        }
        break;
      // Data of a skipped entry needs no reading here: the next archive_read_next_header passes
      // over it.
      default:
        break;
    }
  }
}

}  // namespace wendry
