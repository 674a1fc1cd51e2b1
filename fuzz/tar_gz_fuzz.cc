// Unpacking the plugin archive: each input into a fresh directory, removed afterwards. Input
// that starts with the gzip magic is taken as the whole archive; anything else is gzipped here
// first, so that mutations reach the tar headers rather than dying in the deflate stream.
#include "base/tar_gz.h"
#include "fuzz_support.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

std::string gzip(std::string_view data) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_raw(a);
  std::string out(data.size() + 1024, '\0');
  size_t used = 0;
  if (archive_write_open_memory(a, out.data(), out.size(), &used) != ARCHIVE_OK) {
    wendry::fuzz::Die("cannot start gzip");
  }
  archive_entry* e = archive_entry_new();
  archive_entry_set_filetype(e, AE_IFREG);
  archive_write_header(a, e);
  archive_entry_free(e);
  if (archive_write_data(a, data.data(), data.size()) != static_cast<la_ssize_t>(data.size()) ||
      archive_write_close(a) != ARCHIVE_OK) {
    wendry::fuzz::Die("cannot gzip");
  }
  archive_write_free(a);
  out.resize(used);
  return out;
}

std::string archive_path;
std::string unpack_root;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  wendry::fuzz::IsolateEnvironment();
  archive_path = wendry::fuzz::ScratchDir() + "/plugin.tar.gz";
  unpack_root = wendry::fuzz::ScratchDir() + "/unpack";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using wendry::fuzz::Check;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  bool gzipped = input.size() >= 2 && input[0] == '\x1f' && input[1] == '\x8b';
  wendry::fuzz::WriteFileOrDie(archive_path, gzipped ? std::string(input) : gzip(input));

  // The target sits alone in a folder of its own, so that anything written beside it shows.
  const std::string target = unpack_root + "/target";
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) {
    wendry::fuzz::Die("cannot create " + target);
  }
  constexpr int64_t kLimit = 1 << 20;
  (void)wendry::ExtractTarGz(archive_path, target, kLimit);

  for (const fs::directory_entry& e : fs::directory_iterator(unpack_root)) {
    Check(e.path().filename() == "target", "the archive wrote beside its target");
  }
  int64_t written = 0;
  for (auto it = fs::recursive_directory_iterator(target); it != fs::recursive_directory_iterator();
       ++it) {
    struct stat st;
    Check(::lstat(it->path().c_str(), &st) == 0, "an unpacked entry vanished");
    Check(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode), "unpacking made a link, device or FIFO");
    written += S_ISREG(st.st_mode) ? st.st_size : 0;
  }
  Check(written <= kLimit, "unpacking wrote more than its limit");
  fs::remove_all(unpack_root, ec);
  if (ec) {
    wendry::fuzz::Die("cannot remove " + unpack_root);
  }
  return 0;
}
