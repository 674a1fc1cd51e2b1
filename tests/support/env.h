// Environment variables set for one scope: the old value (or its absence) comes back when
// the object dies, failed assertions included.
#pragma once

#include <optional>
#include <string>

namespace wendry::testing {

class ScopedEnv {
 public:
  // Set `name` to `value`, or unset it when `value` is std::nullopt.
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ScopedEnv(ScopedEnv&& other) noexcept;
  ScopedEnv& operator=(ScopedEnv&&) = delete;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

  // Change the value again within the same scope (std::nullopt unsets).
  void Set(const std::optional<std::string>& value) const;

 private:
  std::string name_;
  std::optional<std::string> old_;
  bool owner_ = true;
};

}  // namespace wendry::testing
