/*
 * Runs `claude` as a child process, passing the prompt as an argument and the input through
 * standard input. One entry point asks for JSON and decodes text, cost and token usage from it;
 * the other leaves the output as plain text, either captured or sent straight through. Both check
 * that the process ran, then its exit status, before using any output.
 */
#include "claude/claude_cli.h"

#include "base/json.h"
#include "base/process.h"

namespace wendry {
namespace {

Result<void> DecodeUsage(const json::Value& v, ClaudeUsage& u) {
  json::ObjectDecoder d;
  d.Field("input_tokens", u.InputTokens);
  d.Field("output_tokens", u.OutputTokens);
  d.Field("cache_read_input_tokens", u.CacheReadInputTokens);
  d.Field("cache_creation_input_tokens", u.CacheCreationInputTokens);
  return d.Decode(v);
}

Result<ClaudeResponse> DecodeClaudeResponse(std::string_view text) {
  auto value = json::Parse(text);
  if (!value) {
    return std::unexpected(value.error());
  }
  ClaudeResponse resp;
  json::ObjectDecoder d;
  d.Field("result", resp.Result);
  d.Field("total_cost_usd", resp.TotalCostUSD);
  // The nested object gets its own decoder in DecodeUsage, which writes into resp.Usage in place.
  d.Field("usage", [&](const json::Value& x) { return DecodeUsage(x, resp.Usage); });
  if (auto r = d.Decode(*value); !r) {
    return std::unexpected(r.error());
  }
  return resp;
}

}  // namespace

Result<ClaudeResponse> RunClaudeJSON(const std::string& prompt, const std::string& input) {
  ProcessSpec child;
  child.program = "claude";
  // The prompt comes last, after the options; RunClaudePlain keeps the same order.
  child.args = {"-p", "--no-session-persistence", "--output-format", "json", prompt};
  child.stdin_mode = StreamMode::kPipe;
  child.stdin_text = input;
  child.stdout_mode = StreamMode::kPipe;
  child.stderr_mode = StreamMode::kPipe;
  auto run = RunProcess(child);
  if (!run) {
    return std::unexpected(run.error().Wrap("claude command failed"));
  }
  if (run->exit_status != 0) {
    // A non-zero exit is reported before any decoding, so partial output never surfaces as a JSON
    // error.
    return std::unexpected(ExitError(*run).Wrap("claude command failed"));
  }
  auto resp = DecodeClaudeResponse(run->out);
  if (!resp) {
    return std::unexpected(resp.error().Wrap("failed to parse claude response"));
  }
  return resp;
}

Result<ClaudeOutput> RunClaudePlain(const std::string& prompt, const std::string& input,
                                    bool capture) {
  ProcessSpec child;
  child.program = "claude";
  child.args = {"-p", "--no-session-persistence", prompt};
  child.stdin_mode = StreamMode::kPipe;
  child.stdin_text = input;
  // Both streams switch together: the child writes to our own output and error streams unless the
  // caller asked for the text.
  child.stdout_mode = capture ? StreamMode::kPipe : StreamMode::kInherit;
  child.stderr_mode = capture ? StreamMode::kPipe : StreamMode::kInherit;
  auto run = RunProcess(child);
  if (!run) {
    return std::unexpected(run.error());
  }
  if (run->exit_status != 0) {
    return std::unexpected(ExitError(*run));
  }
  return ClaudeOutput{std::move(run->out), std::move(run->err)};
}

}  // namespace wendry
