#include "session/transcript_render.h"

#include "base/json.h"
#include "base/terminal.h"
#include "base/time.h"

#include <fmt/format.h>

#include <cstring>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace wendry {
namespace {

constexpr int kMaxResultLines = 10;
constexpr std::string_view kRule =
    "================================================================================\n";

// Keep only the last member of each repeated key, as a decoded map would, in every object
// of the tree; the values still to visit are kept on a list, not the call stack.
void dropRepeatedKeys(json::Value& root) {
  std::vector<json::Value*> pending = {&root};
  while (!pending.empty()) {
    json::Value& v = *pending.back();
    pending.pop_back();
    for (json::Value& e : v.as_array()) {
      pending.push_back(&e);
    }
    if (!v.is_object()) {
      continue;
    }
    json::Object& members = v.as_object();
    std::unordered_set<std::string_view> seen;
    std::vector<bool> last(members.size());
    for (size_t i = members.size(); i-- > 0;) {
      last[i] = seen.insert(members[i].first).second;
    }
    json::Object kept;
    kept.reserve(seen.size());
    for (size_t i = 0; i < members.size(); ++i) {
      if (last[i]) {
        kept.push_back(std::move(members[i]));
      }
    }
    members = std::move(kept);
    for (auto& [key, e] : members) {
      pending.push_back(&e);
    }
  }
}

// The tool input decoded and written again, indented under the "Input: " line.
std::string indentedInput(const std::string& input) {
  auto value = json::Parse(input);
  json::Value v = value ? std::move(*value) : json::Value::Null();
  dropRepeatedKeys(v);
  json::Writer w(json::WriterOptions{.indent = true, .prefix = "   "});
  w.WriteValue(v, true);
  return w.Take();
}

// Cut `s` just before its `maxLines`-th line break and mark the cut with a line "...".
void appendTruncatedLines(std::string& out, std::string_view s, int maxLines) {
  size_t pos = 0;
  for (int breaks = 0; breaks < maxLines; ++breaks) {
    const void* nl = std::memchr(s.data() + pos, '\n', s.size() - pos);
    if (nl == nullptr) {
      out += s;
      return;
    }
    pos = static_cast<const char*>(nl) - s.data() + 1;
  }
  out += s.substr(0, pos - 1);
  out += "\n...";
}

void appendToolUse(std::string& out, const TranscriptBlock& b, bool showToolInputs) {
  out += "\n-> ";
  out += b.Name;
  if (showToolInputs && b.Input) {
    out += "\n   Input: ";
    out += indentedInput(*b.Input);
  }
  if (!b.Result.empty()) {
    std::string_view r = b.Result;
    std::string cut;
    if (r.size() > kShownResultBytes && !showToolInputs) {
      cut.reserve(kShownResultBytes + 3);
      cut.append(r.substr(0, kShownResultBytes));
      cut += "...";
      r = cut;
    }
    if (b.Error) {
      out += "\n   ERROR: ";
      out += r;
    } else {
      out += "\n   Result: ";
      appendTruncatedLines(out, r, kMaxResultLines);
    }
  }
  out += '\n';
}

}  // namespace

std::string TranscriptToString(const Transcript& t, bool showToolInputs, bool showThinking) {
  std::string out;
  for (const TranscriptMessage& m : t.Messages) {
    if (m.Role == "user") {
      out += "\n[";
      out += FormatHHMMSS(m.Timestamp);
      out += "] USER:\n";
      for (const TranscriptBlock& b : m.Content) {
        if (b.Type == "text") {
          out += b.Text;
          out += '\n';
        }
      }
    } else if (m.Role == "assistant") {
      out += "\n[";
      out += FormatHHMMSS(m.Timestamp);
      out += "] ASSISTANT";
      if (!m.Model.empty()) {
        out += " (";
        out += m.Model;
        out += ')';
      }
      out += ":\n";
      for (const TranscriptBlock& b : m.Content) {
        if (b.Type == "text") {
          out += b.Text;
          out += '\n';
        } else if (b.Type == "thinking") {
          if (showThinking) {
            out += "\n<thinking>\n";
            out += b.Text;
            out += "\n</thinking>\n";
          } else {
            out += "[thinking...]\n";
          }
        } else if (b.Type == "tool_use") {
          appendToolUse(out, b, showToolInputs);
        }
      }
    }
  }
  return out;
}

void PrintTranscript(std::FILE* out, const Transcript& t, bool showToolInputs, bool showThinking) {
  // Tool output in logs holds escape sequences verbatim; a terminal is shown them inert.
  WriteShown(out, TranscriptToString(t, showToolInputs, showThinking));
}

void PrintTranscriptWithHeader(std::FILE* out, const Transcript& t, bool showToolInputs,
                               bool showThinking) {
  TranscriptMetadata m = t.GetMetadata();
  std::string header = "\n";
  header += kRule;
  header += fmt::format("SESSION: {}\n", m.SessionID);
  if (!m.FirstMessage.IsZero()) {
    header += fmt::format("DATE: {} - {} ({} min)\n", FormatDateHHMM(m.FirstMessage),
                          FormatHHMM(m.LastMessage), WholeMinutes(m.DurationNanos));
  }
  header += fmt::format("MESSAGES: {}\n", m.MessageCount);
  header += kRule;
  WriteShown(out, header);
  PrintTranscript(out, t, showToolInputs, showThinking);
}

}  // namespace wendry
