// `wendry transcript`: a whole log through the transcript parser, written as text and as JSON
// both ways the command writes it.
#include "base/json.h"
#include "fuzz_support.h"
#include "session/transcript.h"
#include "session/transcript_render.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace {

std::string log_path;
std::FILE* devnull = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  wendry::fuzz::IsolateEnvironment();
  log_path = wendry::fuzz::ScratchDir() + "/session.jsonl";
  devnull = std::fopen("/dev/null", "w");
  if (devnull == nullptr) {
    wendry::fuzz::Die("cannot open /dev/null");
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using wendry::fuzz::Check;
  namespace json = wendry::json;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (wendry::fuzz::NestedDeeperThan(input, wendry::fuzz::kMaxDepth)) {
    return -1;
  }
  wendry::fuzz::WriteFileOrDie(log_path, input);

  auto full = wendry::ParseTranscript(log_path);
  if (!full) {
    return 0;
  }
  (void)full->GetMetadata();

  // The JSON of the whole transcript is valid, and the form streamed while reading is the
  // same document.
  json::Writer whole(json::Indented());
  wendry::WriteTranscriptJSON(whole, *full);
  Check(json::Parse(whole.str()).has_value(), "transcript JSON does not parse");
  json::Writer streamed(json::Indented());
  auto read = wendry::TranscriptJSON::Read(log_path, streamed);
  Check(read.has_value(), "streamed transcript failed where the parser succeeded");
  Check(read->Empty() == full->Messages.empty(), "streamed transcript disagrees on emptiness");
  std::move(*read).WriteTo(streamed);
  Check(streamed.str() == whole.str(), "streamed transcript JSON differs");

  // The text shown without tool inputs reads only the detail kShownDetail keeps.
  auto shown = wendry::ParseTranscript(log_path, wendry::kShownDetail);
  Check(shown.has_value(), "transcript with shown detail failed");
  for (bool thinking : {false, true}) {
    Check(wendry::TranscriptToString(*shown, false, thinking) ==
              wendry::TranscriptToString(*full, false, thinking),
          "text from the shown detail differs");
    (void)wendry::TranscriptToString(*full, true, thinking);
  }
  wendry::PrintTranscriptWithHeader(devnull, *full, true, true);

  // At a terminal, whatever the log holds, the only escape sequences are our colour codes.
  const wendry::TextStyle terminal{.inert = true, .color = true, .width = 20};
  std::string styled = wendry::TranscriptHeader(*full, terminal) +
                       wendry::TranscriptToString(*full, true, true, terminal);
  for (size_t at = styled.find('\x1b'); at != std::string::npos;
       at = styled.find('\x1b', at + 1)) {
    size_t end = styled.find_first_not_of("0123456789;", at + 2);
    Check(styled.compare(at, 2, "\x1b[") == 0 && end != std::string::npos && styled[end] == 'm',
          "an escape sequence other than our colour codes reached the terminal");
  }
  return 0;
}
