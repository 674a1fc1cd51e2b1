// Running the `claude` program in print mode.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace wendry {

struct ClaudeUsage {
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t CacheReadInputTokens = 0;
  int64_t CacheCreationInputTokens = 0;
};

// The JSON result of `claude -p --output-format json`.
struct ClaudeResponse {
  std::string Result;
  double TotalCostUSD = 0;
  ClaudeUsage Usage;
};

// Run `claude -p --no-session-persistence --output-format json <prompt>` with `input` on its
// standard input and decode its answer. Fails with "claude command failed: %w" (not started,
// or a non-zero exit) or "failed to parse claude response: %w".
Result<ClaudeResponse> RunClaudeJSON(const std::string& prompt, const std::string& input);

// What `claude` wrote, when its output was captured.
struct ClaudeOutput {
  std::string out;
  std::string err;
};

// Run `claude -p --no-session-persistence <prompt>` with `input` on its standard input and
// its output going straight to ours, or with `capture` into the result for the caller to
// show. Fails with the start error or "exit status N"; captured output is lost then.
Result<ClaudeOutput> RunClaudePlain(const std::string& prompt, const std::string& input,
                                    bool capture = false);

}  // namespace wendry
