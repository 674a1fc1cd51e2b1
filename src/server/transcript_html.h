// A session's messages as the dashboard shows them, the way Claude Code does: prompts as
// written, replies in Markdown, each tool call folded with its main argument in view, its
// result folded after it, thinking hidden until asked for.
#pragma once

#include "session/transcript.h"

#include <span>
#include <string>
#include <string_view>

namespace wendry::server {

// Return what a tool call's summary shows of `input` (the call's JSON input as the log wrote
// it) for tool `name`: the command of Bash, the file of Read, Edit or Write, the pattern of
// Grep or Glob, the address of WebFetch...; else the first text member. At most 200 bytes;
// "" when there is nothing to show.
std::string ToolArgument(std::string_view name, std::string_view input);

// Return `messages` as HTML articles, the first numbered `first_index` (each article's id is
// "m" and its number).
std::string TranscriptHTML(std::span<const TranscriptMessage> messages, size_t first_index);

}  // namespace wendry::server
