#include "claude/lessons.h"

#include <fmt/core.h>

#include <cstdio>

#include "base/http_client.h"
#include "base/io.h"
#include "base/json.h"
#include "base/strings.h"
#include "claude/claude_cli.h"
#include "config/config.h"
#include "config/local_config.h"

namespace wendry {
namespace {

constexpr long kSuggestionTimeoutSeconds = 10;

constexpr std::string_view kLessonsPrompt =
    "Analyze this coding session transcript to extract actionable suggestions for future "
    "sessions.\n"
    "\n"
    "Look for moments where:\n"
    "1. The user corrected Claude's approach or output\n"
    "2. Claude made an assumption that was wrong\n"
    "3. A tool call failed and required retry\n"
    "4. The user expressed a preference for how things should be done\n"
    "5. Claude had to redo work due to misunderstanding\n"
    "\n"
    "For each lesson, generate a suggestion in this JSON format:\n"
    "{\n"
    "  \"suggestions\": [\n"
    "    {\n"
    "      \"scope\": \"global|project\",\n"
    "      \"instruction\": \"Imperative instruction like a CLAUDE.md entry\",\n"
    "      \"reasoning\": \"Brief explanation of what happened that led to this suggestion\"\n"
    "    }\n"
    "  ]\n"
    "}\n"
    "\n"
    "Guidelines for suggestions:\n"
    "- \"instruction\" must be imperative voice (\"Always X\", \"Never Y\", \"Prefer X over "
    "Y\")\n"
    "- \"instruction\" must be concise (1-2 sentences max)\n"
    "- \"scope\" should be \"global\" for user preferences/behavioral patterns, \"project\" for "
    "codebase-specific conventions\n"
    "- \"reasoning\" explains the source incident so the user can decide whether to approve\n"
    "- If no lessons found, return {\"suggestions\": []}\n"
    "\n"
    "Output ONLY valid JSON, no other text.";

constexpr std::string_view kExistingRulesHeader =
    "\n\nIMPORTANT: The following rules already exist. Do NOT suggest duplicates or rules that "
    "are semantically equivalent:\n";

Result<void> DecodeSuggestion(const json::Value& v, Suggestion& s) {
  json::ObjectDecoder d;
  d.Field("scope", [&](const json::Value& x) { return json::ReadString(x, s.Scope); });
  d.Field("instruction", [&](const json::Value& x) { return json::ReadString(x, s.Instruction); });
  d.Field("reasoning", [&](const json::Value& x) { return json::ReadString(x, s.Reasoning); });
  return d.Decode(v);
}

std::string EncodeLessonsResult(const std::optional<std::vector<Suggestion>>& suggestions,
                                size_t text_bytes, const ClaudeResponse& resp,
                                int sessions_analyzed) {
  json::Writer w(json::Indented());
  w.BeginObject();
  w.Key("suggestions");
  if (!suggestions) {
    w.Null();
  } else {
    w.BeginArray();
    for (const Suggestion& s : *suggestions) {
      w.BeginObject();
      w.Key("scope").String(s.Scope);
      w.Key("instruction").String(s.Instruction);
      w.Key("reasoning").String(s.Reasoning);
      w.EndObject();
    }
    w.EndArray();
  }
  w.Key("meta").BeginObject();
  w.Key("transcript_tokens").Int(static_cast<int64_t>(text_bytes / 4));
  w.Key("analysis_tokens").BeginObject();
  w.Key("input").Int(resp.Usage.InputTokens);
  w.Key("output").Int(resp.Usage.OutputTokens);
  w.Key("cache_read").Int(resp.Usage.CacheReadInputTokens);
  w.Key("cache_creation").Int(resp.Usage.CacheCreationInputTokens);
  w.EndObject();
  w.Key("cost_usd").Double(resp.TotalCostUSD);
  w.Key("sessions_analyzed").Int(sessions_analyzed);
  w.EndObject();
  w.EndObject();
  std::string out = w.Take();
  out += '\n';
  return out;
}

}  // namespace

std::vector<std::string> fetchExistingRules() {
  auto config = LoadConfig();
  if (!config) {
    return {};
  }
  HttpRequest request;
  request.url = config->APIURL + "/api/suggestions/context";
  request.headers = {{"X-API-Key", config->APIKey}};
  request.timeout_seconds = kSuggestionTimeoutSeconds;
  auto response = HttpDo(request);
  if (!response || response->status != 200) {
    return {};
  }
  auto value = json::Parse(response->body);
  if (!value) {
    return {};
  }
  std::optional<std::vector<std::string>> rules;
  json::ObjectDecoder d;
  d.Field("existing_rules", [&](const json::Value& x) { return json::ReadStringList(x, rules); });
  if (!d.Decode(*value)) {
    return {};
  }
  return rules.value_or(std::vector<std::string>{});
}

std::string buildLessonsPrompt(const std::vector<std::string>& existingRules) {
  std::string prompt(kLessonsPrompt);
  if (!existingRules.empty()) {
    prompt += kExistingRulesHeader;
    for (const std::string& rule : existingRules) {
      prompt += "- ";
      prompt += rule;
      prompt += "\n";
    }
  }
  return prompt;
}

std::string stripMarkdownJSON(std::string_view s) {
  s = TrimSpace(s);
  if (StartsWith(s, "```json")) {
    s.remove_prefix(7);
  } else if (StartsWith(s, "```")) {
    s.remove_prefix(3);
  }
  if (EndsWith(s, "```")) {
    s.remove_suffix(3);
  }
  return std::string(TrimSpace(s));
}

Result<std::optional<std::vector<Suggestion>>> DecodeSuggestions(std::string_view text) {
  auto value = json::Parse(text);
  if (!value) {
    return std::unexpected(value.error());
  }
  std::optional<std::vector<Suggestion>> suggestions;
  json::ObjectDecoder d;
  d.Field("suggestions", [&](const json::Value& x) -> Result<void> {
    if (x.is_null()) {
      return {};
    }
    if (!x.is_array()) {
      return Fail(fmt::format("cannot decode {} into suggestions list", x.TypeName()),
                  ErrorKind::kBadInput);
    }
    std::vector<Suggestion> list;
    for (const json::Value& item : x.as_array()) {
      Suggestion s;
      if (auto r = DecodeSuggestion(item, s); !r) {
        return r;
      }
      list.push_back(std::move(s));
    }
    suggestions = std::move(list);
    return {};
  });
  if (auto r = d.Decode(*value); !r) {
    return std::unexpected(r.error());
  }
  return suggestions;
}

Result<void> pushSuggestions(const std::vector<Suggestion>& suggestions) {
  if (suggestions.empty()) {
    return {};
  }
  auto config = LoadConfig();
  if (!config) {
    return Fail(fmt::format("failed to load config: {} (run 'wendry login' first)",
                            config.error().message),
                config.error().kind);
  }
  std::string project_id = GetCurrentProjectID();
  for (const Suggestion& s : suggestions) {
    json::Writer w;
    w.BeginObject();
    w.Key("instruction").String(s.Instruction);
    if (s.Scope == "project" && !project_id.empty()) {
      w.Key("project_id").String(project_id);
    }
    w.Key("reasoning").String(s.Reasoning);
    w.Key("scope").String(s.Scope);
    w.EndObject();

    HttpRequest request;
    request.method = "POST";
    request.url = config->APIURL + "/api/suggestions";
    request.headers = {{"Content-Type", "application/json"}, {"X-API-Key", config->APIKey}};
    request.body = w.Take();
    request.timeout_seconds = kSuggestionTimeoutSeconds;
    auto response = HttpDo(request);
    if (!response) {
      if (response.error().kind == ErrorKind::kBadInput) {
        return std::unexpected(response.error().Wrap("failed to create request"));
      }
      return std::unexpected(response.error().Wrap("API request failed"));
    }
    if (response->status != 200 && response->status != 201) {
      return Fail(fmt::format("API returned status {}: {}", response->status, response->body));
    }
  }
  return {};
}

int RunLessonsFlow(const std::string& text, int sessions_analyzed, bool json_output, bool push,
                   const std::vector<std::string>& existing) {
  std::string prompt = buildLessonsPrompt(existing);
  if (!json_output) {
    if (auto r = RunClaudePlain(prompt, text); !r) {
      std::fflush(stdout);
      fmt::print(stderr, "Error running claude: {}\n", r.error().message);
      return 1;
    }
    return 0;
  }
  auto resp = RunClaudeJSON(prompt, text);
  if (!resp) {
    fmt::print(stderr, "Error running claude: {}\n", resp.error().message);
    return 1;
  }
  auto suggestions = DecodeSuggestions(stripMarkdownJSON(resp->Result));
  if (!suggestions) {
    fmt::print(stderr, "Error parsing suggestions JSON: {}\n", suggestions.error().message);
    return 1;
  }
  std::string out = EncodeLessonsResult(*suggestions, text.size(), *resp, sessions_analyzed);
  if (push) {
    const std::vector<Suggestion> empty;
    const std::vector<Suggestion>& list = suggestions->has_value() ? **suggestions : empty;
    if (auto r = pushSuggestions(list); !r) {
      fmt::print(stderr, "Error pushing suggestions: {}\n", r.error().message);
      return 1;
    }
    fmt::print(stderr, "Pushed {} suggestion(s) to API\n", list.size());
  }
  if (auto r = WriteStdout(out); !r) {
    fmt::print(stderr, "Error encoding JSON: {}\n", r.error().message);
    return 1;
  }
  return 0;
}

}  // namespace wendry
