// The user configuration (config.json) and a directory's project link (.wendry), the latter
// often from a cloned repository: each read, written back and read again unchanged.
#include "config/config.h"
#include "config/local_config.h"
#include "fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace {

std::string config_path;
std::string link_path;
std::string saved_link_path;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Sets the scratch home and also changes the working directory, so it has to come before
  // current_path below.
  const std::string home = wendry::fuzz::IsolateEnvironment();
  // WriteFileOrDie creates no directories, so the config's folder has to exist before the first
  // input.
  std::filesystem::create_directories(home + "/.config/wendry");
  config_path = home + "/.config/wendry/config.json";
  // The working directory, where GetCurrentProjectID looks first.
  link_path = std::filesystem::current_path().string() + "/.wendry";
  // A file of its own, so that saving the link leaves the raw input at link_path as it was.
  saved_link_path = wendry::fuzz::ScratchDir() + "/saved.wendry";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using wendry::fuzz::Check;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (wendry::fuzz::NestedDeeperThan(input, wendry::fuzz::kMaxDepth)) {
    return -1;
  }

  wendry::fuzz::WriteFileOrDie(config_path, input);
  // A config that is refused is a fine outcome; only one that loads has to survive saving.
  if (auto config = wendry::LoadConfig(); config) {
    // Saving works on a copy, so the comparison below uses the values as they were loaded.
    wendry::Config saved = *config;
    Check(wendry::SaveConfig(saved).has_value(), "saving a loaded config failed");
    auto again = wendry::LoadConfig();
    Check(again && again->APIKey == config->APIKey && again->APIURL == config->APIURL &&
              again->LastUpdateCheck == config->LastUpdateCheck,
          "a saved config reads back differently");
  }

  wendry::fuzz::WriteFileOrDie(link_path, input);
  std::string project = wendry::GetCurrentProjectID();
  auto link = wendry::LoadLocalConfig(link_path);
  // Both ways of reading must agree. A link that fails to load and one that is absent both count
  // as an empty project ID.
  Check(project == (link && *link ? (*link)->ProjectID : ""), "the project link read two ways");
  if (link && *link) {
    Check(wendry::SaveLocalConfig(saved_link_path, **link).has_value(), "saving a link failed");
    auto again = wendry::LoadLocalConfig(saved_link_path);
    // `again` is tested in two steps, first that the load succeeded and then that it found a link,
    // before its project ID is read.
    Check(again && *again && (*again)->ProjectID == (*link)->ProjectID,
          "a saved link reads back differently");
  }
  return 0;
}
