// The metadata scan of `wendry sync`: each line through the log-line decoder and the scan's
// record, as the log reader hands it over, then the whole input as a log file.
#include "fuzz_support.h"
#include "session/jsonl.h"
#include "session/scan_line.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

std::string log_path;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  wendry::fuzz::IsolateEnvironment();
  log_path = wendry::fuzz::ScratchDir() + "/session.jsonl";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using wendry::fuzz::Check;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (wendry::fuzz::NestedDeeperThan(input, wendry::fuzz::kMaxDepth)) {
    return -1;
  }

  static wendry::LogLineDecoder decoder;
  wendry::LogValue root, content;
  wendry::ScanRecord record;
  std::string text;
  for (size_t start = 0; start <= input.size();) {
    size_t end = input.find('\n', start);
    if (end == std::string_view::npos) {
      end = input.size();
    }
    std::string_view line = input.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    // A copy of its own with exactly the padding the decoder is promised, so that reading
    // further runs into the allocator's red zone.
    std::string padded(line);
    padded.append(64, ' ');
    auto decoded = decoder.Decode(std::string_view(padded.data(), line.size()), root);
    if (decoded && *decoded && wendry::DecodeScanRecord(root, record, content)) {
      wendry::ContentText(content, text);
      Check(wendry::truncateString(text, 200).size() <= 200, "excerpt longer than its limit");
    }
  }
  (void)wendry::extractTextContent(input);

  wendry::fuzz::WriteFileOrDie(log_path, input);
  auto summary = wendry::ParseJSONLFile(log_path);
  if (summary) {
    Check(!summary->Title.empty(), "a log summary without a title");
    Check(summary->Excerpt.size() <= 200, "an excerpt over 200 bytes");
    Check(summary->MessageCount >= 0, "a negative message count");
  }
  return 0;
}
