/*
 * Gives a test a throwaway home directory and points the process environment at it until the
 * object dies. The constructor creates the directory with bin and tmp below it, then sets the
 * variables through ScopedEnv, so programs started afterwards inherit them and find fakes in bin
 * before anything else on PATH. WriteFile, ReadFile and Login take their places relative to that
 * directory. Destruction restores the environment first and then opens up locked directories, so
 * that the tree can be removed.
 */
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "config/config.h"

namespace wendry::testing {
namespace {

// A test may leave directories without read or search permission behind (to provoke
// failures); open them up so the whole tree can be removed.
void makeRemovable(const std::string& dir) {
  chmod(dir.c_str(), 0700);
  DIR* stream = opendir(dir.c_str());
  if (stream == nullptr) {
    return;
  }
  std::vector<std::string> subdirs;
  while (dirent* entry = readdir(stream)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    std::string child = dir + "/" + entry->d_name;
    struct stat info {};
    // With lstat a symbolic link is not taken for a directory, so the modes of directories it
    // points to stay untouched.
    if (lstat(child.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      subdirs.push_back(child);
    }
  }
  closedir(stream);
  // Recursing after closedir keeps just one directory stream open, however deep the tree is.
  for (const auto& subdir : subdirs) {
    makeRemovable(subdir);
  }
}

// JSON string text as the program writes it (<, > and & escaped too).
std::string jsonString(std::string_view text) {
  std::string out = "\"";
  // As unsigned char, UTF-8 bytes from 0x80 up do not compare below 0x20 and pass through
  // unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          static const char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

namespace {

TempDir makeHomeDir() {
  Result<TempDir> dir = TempDir::Create("wendry-test-*");
  if (!dir) {
    // There is no home to hand back, so the whole test program ends here, not just the current
    // test.
    ADD_FAILURE() << "TempHome: " << dir.error().message;
    std::abort();
  }
  return std::move(*dir);
}

}  // namespace

TempHome::TempHome() : dir_(makeHomeDir()), path_(dir_.path()) {
  mkdir(bin_dir().c_str(), 0755);
  mkdir((path_ + "/tmp").c_str(), 0700);
  const char* path = std::getenv("PATH");
  std::string search_path = bin_dir();
  // An empty PATH adds nothing, since a trailing ":" would make the shell search the current
  // directory as well.
  if (path != nullptr && path[0] != '\0') {
    search_path += std::string(":") + path;
  }
  env_.reserve(8);
  env_.emplace_back("HOME", path_);
  env_.emplace_back("XDG_CONFIG_HOME", config_home());
  env_.emplace_back("XDG_CACHE_HOME", cache_home());
  // std::nullopt unsets a value the surrounding shell may have exported; it comes back with the
  // others.
  env_.emplace_back("WENDRY_NO_CACHE", std::nullopt);
  env_.emplace_back("TMPDIR", path_ + "/tmp");
  env_.emplace_back("PATH", search_path);
  // Nothing a test runs may reach the real download server: port 1 on the loopback refuses
  // at once. And the plugin counts as installed, so commands go straight to their work.
  env_.emplace_back("WENDRY_DOWNLOAD_URL", "http://127.0.0.1:1");
  env_.emplace_back("WENDRY_DOWNLOAD_PUBKEY", std::nullopt);
  WriteFile(".claude/wendry-plugin-version", kVersion);
}

TempHome::~TempHome() {
  env_.clear();
  makeRemovable(path_);
}

std::string TempHome::config_home() const {
  return path_ + "/.xdg";
}

std::string TempHome::cache_home() const {
  return path_ + "/.cache";
}

std::string TempHome::bin_dir() const {
  return path_ + "/bin";
}

std::string TempHome::WriteFile(const std::string& relative, const std::string& content) const {
  std::string full = path_ + "/" + relative;
  std::error_code ec;
  // An error here shows up below, when the file cannot be opened.
  std::filesystem::create_directories(std::filesystem::path(full).parent_path(), ec);
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) {
    ADD_FAILURE() << "TempHome: cannot write " << full;
  }
  return full;
}

std::string TempHome::ReadFile(const std::string& relative) const {
  std::ifstream in(path_ + "/" + relative, std::ios::binary);
  // A missing file and an empty one both give "", so a test cannot tell them apart by this.
  if (!in) {
    return "";
  }
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void TempHome::Login(const std::string& api_key, const std::string& api_url) const {
  std::string dir = path_ + "/.config";
  // On a repeated Login mkdir fails harmlessly because the directory is there, and O_TRUNC below
  // drops the old text. The mode 0600 counts only when the file is created.
  mkdir(dir.c_str(), 0700);
  dir += "/wendry";
  mkdir(dir.c_str(), 0700);
  std::string text = "{\n  \"api_key\": " + jsonString(api_key) +
                     ",\n  \"api_url\": " + jsonString(api_url) + "\n}";
  std::string file = dir + "/config.json";
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // A short write counts as a failure too.
  if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    ADD_FAILURE() << "TempHome: cannot write " << file;
  }
  if (fd >= 0) {
    close(fd);
  }
}

}  // namespace wendry::testing
