// A throw-away home for one test: HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME and TMPDIR point
// into a fresh directory (created with a bin/ folder for fake programs, put first on PATH),
// WENDRY_NO_CACHE is unset, and all are restored, and the directory removed, when the object
// dies, failures included. The download server is a closed local port and the plugin's
// version marker is current, so no command tries to install the plugin unless the test
// removes the marker.
#pragma once

#include <string>
#include <vector>

#include "base/files.h"
#include "support/env.h"

namespace wendry::testing {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& path() const { return path_; }        // HOME
  std::string config_home() const;                          // XDG_CONFIG_HOME (path/.xdg)
  std::string cache_home() const;                           // XDG_CACHE_HOME (path/.cache)
  std::string bin_dir() const;                              // path/bin, first on PATH
  // Write `content` to `relative` below the home (parents created); return the full path.
  std::string WriteFile(const std::string& relative, const std::string& content) const;
  // Read a file below the home; "" when missing.
  std::string ReadFile(const std::string& relative) const;
  // Write a config.json holding `api_key` and `api_url`.
  void Login(const std::string& api_key, const std::string& api_url) const;

 private:
  TempDir dir_;
  std::string path_;
  std::vector<ScopedEnv> env_;
};

}  // namespace wendry::testing
