// The MCP server's cache file: loading never fails on content, and whatever decodes is
// written and read back as the same cache.
#include "fuzz_support.h"
#include "mcp/cache.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace {

std::string cache_path;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Has to run before CachePath, so that the path is looked up with the scratch home in place.
  wendry::fuzz::IsolateEnvironment();
  auto path = wendry::CachePath();
  if (!path) {
    wendry::fuzz::Die("no cache path: " + path.error().message);
  }
  cache_path = *path;
  std::filesystem::create_directories(std::filesystem::path(cache_path).parent_path());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using wendry::fuzz::Check;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (wendry::fuzz::NestedDeeperThan(input, wendry::fuzz::kMaxDepth)) {
    // Returning -1 tells libFuzzer to keep the input out of its corpus.
    return -1;
  }

  wendry::fuzz::WriteFileOrDie(cache_path, input);
  // Loaded before Save below replaces the raw input in the same file.
  auto loaded = wendry::LoadCache();
  Check(loaded.has_value(), "loading a readable cache file failed");

  auto decoded = wendry::Cache::Decode(input);
  if (!decoded) {
    // Content that does not decode must act like a fresh cache, not like an error. Caches are
    // compared through their encodings here and below.
    Check(loaded->Encode() == wendry::NewCache().Encode(), "an undecodable file was not dropped");
    return 0;
  }
  Check(loaded->Encode() == decoded->Encode(), "the loaded cache is not the decoded one");
  Check(decoded->Save().has_value(), "saving a decoded cache failed");
  // The bytes on disk have to equal Encode, and decoding them has to lead to the same bytes again,
  // so saving repeatedly changes nothing.
  const std::string saved = wendry::fuzz::ReadFileOrEmpty(cache_path);
  Check(saved == decoded->Encode(), "the file is not the cache's encoding");
  auto again = wendry::Cache::Decode(saved);
  Check(again && again->Encode() == saved, "a saved cache reads back differently");
  return 0;
}
