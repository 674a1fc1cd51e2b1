// What every store backend must do, as tests that see only store.h: each backend runs the
// same suite by instantiating StoreContract with a StoreBackend that opens it.
#pragma once

#include "base/error.h"
#include "base/files.h"
#include "server/store.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>

namespace wendry::server {

struct StoreBackend {
  std::string name;  // the tests' suffix: letters, digits and underscores
  // Open the store kept under `dir`, an empty directory of its own for each test; opening it
  // again gives back the same data.
  std::function<Result<std::unique_ptr<Store>>(const std::string& dir)> open;
};

// Test names and failures show a backend by its name.
inline void PrintTo(const StoreBackend& backend, std::ostream* out) {
  *out << backend.name;
}

class StoreContract : public ::testing::TestWithParam<StoreBackend> {
 protected:
  void SetUp() override;

  // Close the store and open it again.
  void Reopen();

  User AddUser(const std::string& name);
  Project AddProject(const User& user, const std::string& name);

  std::optional<TempDir> dir_;
  std::unique_ptr<Store> store_;
};

// The name of a backend's tests, for INSTANTIATE_TEST_SUITE_P.
std::string StoreBackendName(const ::testing::TestParamInfo<StoreBackend>& info);

}  // namespace wendry::server
