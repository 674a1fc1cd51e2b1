#include "support/env.h"

#include <cstdlib>
#include <utility>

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

}  // namespace wendry::testing
