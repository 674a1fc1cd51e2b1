/*
 * Runs claude over session text and delivers what comes back. The lessons flow gets text already
 * rendered and rules already fetched by its caller; it shows claude's plain answer, or decodes
 * suggestions from a JSON run, pushes them if asked and then prints them. The blog flow starts
 * from a log's path, reads it itself and posts claude's draft. Each step that talks to the service
 * builds its own client, so a lessons run without a push needs none here.
 */
#include "commands/transcript_flows.h"

#include "base/files.h"
#include "base/io.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/progress.h"
#include "base/terminal.h"
#include "base/time.h"
#include "claude/blog.h"
#include "claude/claude_cli.h"
#include "claude/lessons.h"
#include "config/local_config.h"
#include "service/api_client.h"
#include "session/jsonl.h"
#include "session/transcript.h"
#include "session/transcript_render.h"

#include <fmt/core.h>

#include <cstdio>
#include <unistd.h>

namespace wendry {
namespace {

constexpr char kClaudeWorking[] = "claude is working...";

// An absent list is written as null and an empty one as [], so readers of the JSON can tell them
// apart.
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
      WriteSuggestionProposal(w, s);
    }
    w.EndArray();
  }
  w.Key("meta").BeginObject();
  // An estimate of four bytes to a token, rounded down: 4,003 bytes give 1,000.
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

// Push each suggestion in turn; the first failure ends it.
Result<void> pushSuggestions(const std::vector<Suggestion>& suggestions) {
  // With nothing to push, no client is made, so a missing configuration is no error here.
  if (suggestions.empty()) {
    return {};
  }
  auto client = APIClient::New();
  if (!client) {
    return Fail(
        fmt::format("failed to load config: {} (run 'wendry login' first)", client.error().message),
        client.error().kind);
  }
  std::string project_id = GetCurrentProjectID();
  for (const Suggestion& s : suggestions) {
    // Suggestions sent before a failure stay with the service; nothing here takes them back.
    if (auto r = client->PushSuggestion(s, project_id); !r) {
      return r;
    }
  }
  return {};
}

Result<void> pushBlogToAPI(Post post, const std::string& session_path) {
  auto client = APIClient::New();
  if (!client) {
    return std::unexpected(client.error().Wrap("failed to load config"));
  }
  // The session is named by its file without the last extension: "logs/a.b.jsonl" gives "a.b", and
  // a name without a dot stays whole.
  post.SessionID = BaseName(session_path);
  if (size_t dot = post.SessionID.rfind('.'); dot != std::string::npos) {
    post.SessionID.resize(dot);
  }
  return client->CreatePost(post);
}

}  // namespace

std::vector<std::string> fetchExistingRules() {
  auto client = APIClient::New();
  if (!client) {
    return {};
  }
  auto rules = client->ExistingRules();
  // Two checks: the call succeeded, and it returned a list. Failing either gives an empty list
  // without a message, so lessons can still be drawn.
  return rules && *rules ? std::move(**rules) : std::vector<std::string>{};
}

// `push` acts only together with `json_output`; runTranscriptCmd turns JSON on when both lessons
// and push are asked for.
int RunLessonsFlow(const std::string& text, int sessions_analyzed, bool json_output, bool push,
                   const std::vector<std::string>& existing) {
  std::string prompt = buildLessonsPrompt(existing);
  Progress waiting(stderr);
  if (!json_output) {
    // At a terminal claude's answer is held until it ends, so the spinner and the answer
    // never share the screen, and is then shown with its control characters inert.
    bool capture = IsTerminal(STDOUT_FILENO);
    waiting.Spin(kClaudeWorking);
    auto r = RunClaudePlain(prompt, text, capture);
    // The spinner is cleared before the result is looked at, so neither an error nor the answer
    // lands on its line.
    waiting.Clear();
    if (!r) {
      std::fflush(stdout);
      PrintShown(stderr, "Error running claude: {}\n", r.error().message);
      return 1;
    }
    WriteShown(stderr, r->err);
    WriteShown(stdout, r->out);
    return 0;
  }
  waiting.Spin(kClaudeWorking);
  auto resp = RunClaudeJSON(prompt, text);
  waiting.Clear();
  if (!resp) {
    PrintShown(stderr, "Error running claude: {}\n", resp.error().message);
    return 1;
  }
  auto suggestions = DecodeSuggestions(stripMarkdownJSON(resp->Result));
  if (!suggestions) {
    PrintShown(stderr, "Error parsing suggestions JSON: {}\n", suggestions.error().message);
    return 1;
  }
  // Encoded before the push but written after it: a failed push returns 1 with nothing on standard
  // output.
  std::string out = EncodeLessonsResult(*suggestions, text.size(), *resp, sessions_analyzed);
  if (push) {
    const std::vector<Suggestion> empty;
    // `list` is a reference, so `empty` must outlive it. A null answer thus pushes nothing and is
    // reported as 0.
    const std::vector<Suggestion>& list = suggestions->has_value() ? **suggestions : empty;
    if (auto r = pushSuggestions(list); !r) {
      PrintShown(stderr, "Error pushing suggestions: {}\n", r.error().message);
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

int runBlogGeneration(const std::string& path) {
  auto transcript = ParseTranscript(path, kShownDetail);
  if (!transcript) {
    PrintShown(stderr, "Error parsing transcript: {}\n", transcript.error().message);
    return 1;
  }
  // The log is read a second time for its tool, model and duration. Both reads come before claude
  // runs, so an unreadable log costs no claude call.
  auto meta = ParseJSONLFile(path);
  if (!meta) {
    PrintShown(stderr, "Error parsing session metadata: {}\n", meta.error().message);
    return 1;
  }
  std::string text = TranscriptToString(*transcript, false, false);
  fmt::print("Generating blog template from session...\n");
  // Flushed so that this line comes out before the spinner starts on standard error.
  std::fflush(stdout);
  Progress waiting(stderr);
  waiting.Spin(kClaudeWorking);
  auto blog = generateBlogWithClaude(text);
  waiting.Clear();
  if (!blog) {
    PrintShown(stderr, "Error generating blog: {}\n", blog.error().message);
    return 1;
  }
  Post t;
  t.Title = blog->Title;
  t.Slug = generateSlug(blog->Title, FormatYYYYMMDD(Now()));
  t.Content = blog->Content;
  t.Excerpt = blog->Excerpt;
  t.Tags = blog->Tags;
  t.IsDraft = true;
  t.Tool = meta->Tool;
  t.Model = meta->Model;
  t.Duration = meta->DurationMinutes;
  if (auto r = pushBlogToAPI(t, path); !r) {
    PrintShown(stderr, "Error pushing blog to API: {}\n", r.error().message);
    return 1;
  }
  PrintShown(stdout, "Blog template created: {}\n", t.Title);
  return 0;
}

}  // namespace wendry
