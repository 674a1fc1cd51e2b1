// Environment variables set for one scope: the old value (or its absence) comes back when
// the object dies, failed assertions included.
#pragma once

#include <optional>
#include <string>
#include <vector>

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

// The argument and environment vectors for exec'ing `program`, built before a fork (the child
// may only call async-signal-safe functions): our environment with `set` ("NAME=value";
// the first of a name wins) replacing or adding variables and the names in `unset` left out.
class ExecVectors {
 public:
  ExecVectors(const std::string& program, const std::vector<std::string>& args,
              const std::vector<std::string>& set, const std::vector<std::string>& unset = {});
  ExecVectors(const ExecVectors&) = delete;
  ExecVectors& operator=(const ExecVectors&) = delete;

  char* const* argv() const { return argv_.data(); }
  char* const* envp() const { return envp_.data(); }

 private:
  std::vector<std::string> argv_text_, env_text_;
  std::vector<char*> argv_, envp_;
};

}  // namespace wendry::testing
