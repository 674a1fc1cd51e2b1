// What the fuzz targets share: a scratch directory for the whole run that stands in for the
// home directory, a check that aborts with a message when a property of our output breaks,
// and the nesting limit that keeps inputs within what the readers can take.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <unistd.h>

namespace wendry::fuzz {

// Nesting of arrays and objects deeper than this is left out: the JSON readers still recurse
// once per level, and deep nesting would only find that again and again.
inline constexpr int kMaxDepth = 64;

// Whether `text` opens more than `max` brackets without closing them, strings or not.
inline bool NestedDeeperThan(std::string_view text, int max) {
  int depth = 0;
  for (char c : text) {
    if (c == '[' || c == '{') {
      if (++depth > max) {
        return true;
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// Abort, naming the broken property, when `ok` is false: libFuzzer keeps the input as a crash.
inline void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
  }
}

// Abort on a failure of the harness itself (a temporary file that can't be written, say).
[[noreturn]] inline void Die(const std::string& what) {
  std::fprintf(stderr, "fuzz harness: %s\n", what.c_str());
  std::abort();
}

inline void WriteFileOrDie(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  if (!out) {
    Die("cannot write " + path);
  }
}

// Return the content of `path`, "" when it can't be read.
inline std::string ReadFileOrEmpty(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The run's scratch directory: made in $TMPDIR (or /tmp) on first use, removed at exit. The
// name is never freed, as the removal at exit runs after static objects are gone.
inline const std::string& ScratchDir() {
  static const std::string& dir = *new std::string([] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/wendry-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      Die("cannot create a scratch directory from " + pattern);
    }
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(ScratchDir(), ec);
    });
    return pattern;
  }());
  return dir;
}

// Point HOME and XDG_CONFIG_HOME into the scratch directory, PATH at an empty directory (so
// no `claude` is ever found), and make a folder of it the working directory. Call once,
// from LLVMFuzzerInitialize. Returns the home directory.
inline std::string IsolateEnvironment() {
  const std::string& scratch = ScratchDir();
  const std::string home = scratch + "/home";
  const std::string bin = scratch + "/empty-bin";
  const std::string work = scratch + "/work";
  std::error_code ec;
  for (const std::string& dir : {home, bin, work}) {
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      Die("cannot create " + dir);
    }
  }
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
  ::setenv("PATH", bin.c_str(), 1);
  if (::chdir(work.c_str()) != 0) {
    Die("cannot enter " + work);
  }
  return home;
}

}  // namespace wendry::fuzz
