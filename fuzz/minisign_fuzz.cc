// Signatures of downloads: the input as the text of a .minisig file, checked with a fixed key
// over fixed data (the seeds are real signatures of it, so the checks run to their end), and
// each of its lines as a public key.
#include "base/signature.h"
#include "fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

// Made with `minisign -G -W`; the seeds sign kData with it, prehashed and legacy.
constexpr std::string_view kKey = "RWTuragO/UPAlKMcKghsnqJHDjTsRnhXWWYFuMiry40DqlmEv1bnXKMe";
constexpr std::string_view kData = "wendry plugin\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using wendry::fuzz::Check;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  static const wendry::MinisignKey key = [] {
    auto parsed = wendry::ParseMinisignKey(kKey);
    if (!parsed) {
      wendry::fuzz::Die("the fixed key does not parse");
    }
    return *parsed;
  }();
  (void)wendry::VerifyMinisign(key, kData, input);

  while (!input.empty()) {
    size_t end = input.find('\n');
    auto parsed = wendry::ParseMinisignKey(input.substr(0, end));
    if (parsed) {
      // As minisign prints it: one to sixteen upper-case hex digits, no leading zero.
      std::string id = wendry::KeyIdText(*parsed);
      Check(!id.empty() && id.size() <= 16 && (id == "0" || id[0] != '0') &&
                id.find_first_not_of("0123456789ABCDEF") == std::string::npos,
            "a key id not written as minisign writes it");
    }
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  }
  return 0;
}
