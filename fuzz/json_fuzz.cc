// The JSON reader and writer: whatever Parse accepts is written back in every form the writer
// has, and each of those reads back as the same value. Strings that look like timestamps go
// through the RFC 3339 reader and writer as well.
#include "base/json.h"
#include "base/time.h"
#include "fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace json = wendry::json;
using wendry::fuzz::Check;

// The compact form with sorted keys: one text for every way of writing the same value.
std::string canonical(const json::Value& v) {
  json::Writer w;
  w.WriteValue(v);
  return w.Take();
}

// Return the canonical form of what `text` reads as; abort when it does not read.
std::string reread(const std::string& text, const char* what) {
  auto v = json::Parse(text);
  Check(v.has_value(), what);
  return canonical(*v);
}

void checkTime(std::string_view text) {
  for (bool strict : {false, true}) {
    auto t = strict ? wendry::ParseRFC3339Strict(text) : wendry::ParseRFC3339(text);
    if (!t) {
      continue;
    }
    const std::string formatted = wendry::FormatRFC3339(*t);
    // Only what the strict reader took can be expected back: the loose one lets through zone
    // offsets of a day or more (-24:60 is written -25:00, which no reader takes).
    if (strict) {
      auto again = wendry::ParseRFC3339Strict(formatted);
      Check(again.has_value() && *again == *t, "a time does not read back as itself");
      json::Writer w;
      w.TimeValue(*t);
      wendry::Time decoded;
      auto value = json::Parse(w.str());
      Check(value && json::ReadTime(*value, decoded) && decoded == *t,
            "a written time does not decode as itself");
    }
    (void)wendry::FormatHHMMSS(*t);
    (void)wendry::FormatDateHHMM(*t);
    (void)wendry::FormatYYYYMMDD(*t);
    (void)wendry::SubNanos(*t, wendry::Time{});
  }
}

void visit(const json::Value& v) {
  switch (v.type()) {
    case json::Value::Type::kString:
      checkTime(v.as_string());
      break;
    case json::Value::Type::kNumber: {
      int64_t i = 0;
      double d = 0;
      (void)json::ReadInt64(v, i);
      (void)json::ReadDouble(v, d);
      break;
    }
    case json::Value::Type::kArray: {
      std::optional<std::vector<std::string>> list;
      (void)json::ReadStringList(v, list);
      for (const json::Value& item : v.as_array()) {
        visit(item);
      }
      break;
    }
    case json::Value::Type::kObject:
      for (const auto& [key, item] : v.as_object()) {
        visit(item);
      }
      break;
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (wendry::fuzz::NestedDeeperThan(input, wendry::fuzz::kMaxDepth)) {
    return -1;
  }

  // Any text at all can be written as a string and read back, made valid UTF-8.
  auto quoted = json::Parse(json::Quote(input));
  Check(quoted && quoted->is_string() && quoted->as_string() == json::ToValidUTF8(input),
        "a quoted text does not read back");

  auto value = json::Parse(input);
  if (!value) {
    return 0;
  }
  const std::string want = canonical(*value);
  Check(reread(want, "canonical form does not parse") == want, "canonical form is not stable");

  json::Writer unsorted;
  unsorted.WriteValue(*value, /*sort_keys=*/false);
  Check(reread(unsorted.str(), "unsorted form does not parse") == want, "unsorted form differs");

  json::WriterOptions options[4] = {{}, json::Indented(), {}, {}};
  options[1].prefix = "  ";
  options[2].escape_html = false;
  options[3].escape_line_separators = true;
  for (const json::WriterOptions& o : options) {
    json::Writer written(o);
    written.WriteValue(*value);
    Check(reread(written.str(), "written form does not parse") == want, "written form differs");
    json::Writer raw(o);
    raw.Raw(input);
    Check(reread(raw.str(), "re-laid text does not parse") == want, "re-laid text differs");
  }

  visit(*value);
  return 0;
}
