/*
 * Changes environment variables for one scope and builds the null-terminated arrays execve takes.
 * ScopedEnv saves the old value before its first Set and restores it through Set. ExecVectors
 * reads environ when constructed, so it picks up what live ScopedEnv objects have set by then.
 */
#include "support/env.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <utility>

extern char** environ;

namespace wendry::testing {

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) {
    old_ = old;
  }
  Set(value);
}

ScopedEnv::ScopedEnv(ScopedEnv&& other) noexcept
    : name_(std::move(other.name_)), old_(std::move(other.old_)), owner_(other.owner_) {
  // Only one object may restore the variable; the moved-from one has also given up its name.
  other.owner_ = false;
}

ScopedEnv::~ScopedEnv() {
  if (owner_) {
    Set(old_);
  }
}

void ScopedEnv::Set(const std::optional<std::string>& value) const {
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ExecVectors::ExecVectors(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& set,
                         const std::vector<std::string>& unset)
    : argv_text_{program} {
  argv_text_.insert(argv_text_.end(), args.begin(), args.end());
  auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string_view> names;
  // Given "A=1" and "A=2", the first is kept, and an inherited A is skipped below.
  for (const std::string& entry : set) {
    if (std::find(names.begin(), names.end(), nameOf(entry)) == names.end()) {
      names.push_back(nameOf(entry));
      env_text_.push_back(entry);
    }
  }
  names.insert(names.end(), unset.begin(), unset.end());
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::find(names.begin(), names.end(), nameOf(*entry)) == names.end()) {
      env_text_.emplace_back(*entry);
    }
  }
  // Pointers are taken once both text vectors are complete, since growth could move the strings.
  for (std::string& arg : argv_text_) {
    argv_.push_back(arg.data());
  }
  argv_.push_back(nullptr);
  for (std::string& entry : env_text_) {
    envp_.push_back(entry.data());
  }
  envp_.push_back(nullptr);
}

}  // namespace wendry::testing
