// What comes back from the service and from `claude`: the sync answer, the suggested rules,
// and the records of protocol/. A record that decodes is written and decoded again
// to the same text.
#include "base/json.h"
#include "claude/lessons.h"
#include "fuzz_support.h"
#include "protocol/records.h"
#include "service/api_client.h"
#include "service/sync.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

namespace json = wendry::json;
using wendry::fuzz::Check;

// Decode `v` as a Record; when it decodes, check that its written form decodes to itself.
template <typename Record, typename Decode, typename Write>
void roundTrip(const json::Value& v, Decode decode, Write write) {
  Record first;
  if (!decode(v, first)) {
    return;
  }
  json::Writer once;
  write(once, first);
  auto reread = json::Parse(once.str());
  Record second;
  Check(reread && decode(*reread, second).has_value(), "a written record does not decode");
  json::Writer twice;
  write(twice, second);
  Check(twice.str() == once.str(), "a record changes when written and read again");
}

void records(const json::Value& v) {
  roundTrip<wendry::Project>(v, wendry::DecodeProject, wendry::WriteProject);
  roundTrip<wendry::Rule>(v, wendry::DecodeRule, wendry::WriteRule);
  roundTrip<wendry::Profile>(v, wendry::DecodeProfile, wendry::WriteProfile);
  roundTrip<wendry::Skill>(v, wendry::DecodeSkill, wendry::WriteSkill);
  roundTrip<wendry::Agent>(v, wendry::DecodeAgent, wendry::WriteAgent);
  roundTrip<wendry::Suggestion>(v, wendry::DecodeSuggestion, wendry::WriteSuggestion);
  roundTrip<wendry::SyncFileInput>(v, wendry::DecodeSyncFileInput, wendry::WriteSyncFileInput);
  roundTrip<wendry::SyncFileResult>(v, wendry::DecodeSyncFileResult, wendry::WriteSyncFileResult);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (wendry::fuzz::NestedDeeperThan(input, wendry::fuzz::kMaxDepth)) {
    return -1;
  }
  (void)wendry::DecodeSyncResponse(input);
  (void)wendry::DecodeSuggestions(wendry::stripMarkdownJSON(input));

  auto value = json::Parse(input);
  if (!value) {
    return 0;
  }
  records(*value);
  if (value->is_array()) {
    for (const json::Value& item : value->as_array()) {
      records(item);
    }
  }
  return 0;
}
