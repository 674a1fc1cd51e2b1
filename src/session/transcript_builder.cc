/*
 * Builds messages record by record and holds them in the queue `pending_` until no later result
 * can change them. Each line first gives up on calls that have waited too long, then attaches its
 * results or appends a message, after which handOn empties the front of the queue in log order.
 * Messages are numbered from the start of the part, and number n sits at pending_[n - done_]. A
 * message with an open tool use stays queued, so an open entry of `part_.uses` points into the
 * queue. Take comes last, as it moves the part out.
 */
#include "session/transcript_builder.h"

#include "session/transcript_json.h"

#include <utility>

namespace wendry {

namespace {

Time parseTimestamp(std::string_view text) {
  if (text.empty()) {
    return Time{};
  }
  auto t = ParseRFC3339(text);
  return t ? *t : Time{};
}

TranscriptBlock textBlock(std::string_view type, std::string_view text) {
  TranscriptBlock b;
  b.Type = type;
  b.Text = text;
  return b;
}

}  // namespace

// `detail` is held by reference, so it must outlive the builder.
TranscriptBuilder::TranscriptBuilder(const TranscriptDetail& detail, bool first,
                                     std::optional<json::Writer> writer)
    : detail_(detail), first_(first) {
  part_.written = std::move(writer);
}

Part TranscriptBuilder::Take() {
  part_.messages = done_ + pending_.size();
  part_.bytes = bytes_;
  // With 5 messages handed on and 2 pending, a plain read returns all 7 from number 0, since
  // handOn put the first 5 in `kept`; with a writer or a sink only the 2 are kept, from number 5.
  if (!part_.written && !sink_) {
    part_.first_kept = 0;
    part_.kept.reserve(part_.kept.size() + pending_.size());
  } else {
    part_.first_kept = done_;
  }
  for (Pending& p : pending_) {
    part_.kept.push_back(std::move(p.message));
  }
  pending_.clear();
  return std::move(part_);
}

void TranscriptBuilder::Line(std::string_view line, const LogValue& root, bool keep_text) {
  keep_text_ = keep_text;
  touched_.clear();
  line_from_ = bytes_;
  bytes_ += line.size();
  // Done before the line is decoded, so that a result on this very line is refused when its call
  // lies too far back.
  release();
  RecordFields r;
  if (!DecodeRecord(root, r)) {
    return;
  }
  if (part_.session_id.empty() && !r.session_id.empty()) {
    part_.session_id = r.session_id;
  }
  if (!r.has_message) {
    return;
  }
  if (r.type == "user" && !r.is_meta) {
    DecodeContent(r.content, content_);
    addUser(r);
  } else if (r.type == "assistant") {
    DecodeContent(r.content, content_);
    RawInputs inputs(line, r.message_member, r.content_member);
    addAssistant(r, inputs);
  }
}

void TranscriptBuilder::addUser(const RecordFields& r) {
  const ContentFields& content = content_;
  std::vector<TranscriptBlock> blocks;
  if (content.shape == ContentFields::Shape::kString) {
    if (!content.str.empty()) {
      // The test is on the log's text, not on what is kept: a line read without its text still
      // begins a message, so the numbering does not depend on `keep_text`.
      blocks.push_back(textBlock("text", kept(content.str)));
    }
  } else if (content.shape == ContentFields::Shape::kList) {
    bool carried_result = false;
    bool all_results = true;
    for (const BlockFields& b : content.blocks) {
      if (b.type != "tool_result") {
        all_results = false;
        continue;
      }
      carried_result = true;
      auto it = part_.uses.find(b.tool_use_id);
      if (it != part_.uses.end() && it->second.open) {
        // Each tool use takes the first result that names it.
        ToolUse& use = it->second;
        Pending& target = pending_[use.message - done_];
        TranscriptBlock& block = target.message.Content[use.block];
        block.Result = keep_text_ ? ToolResultText(b.content, detail_.result_bytes) : "";
        block.Error = b.is_error;
        --target.open;
        touched_.push_back(use.message);
        // Comes last because in the first part it erases the entry that `use` refers to.
        close(it);
      } else if (auto u = unanswered_.find(b.tool_use_id); u != unanswered_.end()) {
        late_sink_(u->second.message, u->second.at,
                   keep_text_ ? ToolResultText(b.content, detail_.result_bytes) : "", b.is_error);
        unanswered_.erase(u);
      } else if (it == part_.uses.end() && !first_ && !b.tool_use_id.empty()) {
        part_.late.push_back({std::string(b.tool_use_id),
                              keep_text_ ? ToolResultText(b.content, detail_.result_bytes) : "",
                              b.is_error, done_ + pending_.size(), line_from_});
      }
    }
    handOn();
    if (carried_result && all_results) {
      return;
    }
    for (const BlockFields& b : content.blocks) {
      if (b.type == "text" && !b.text.empty()) {
        blocks.push_back(textBlock("text", kept(b.text)));
      }
    }
  }
  if (blocks.empty()) {
    return;
  }
  addMessage("user", r.timestamp, std::move(blocks), {}, r.uuid);
  handOn();
}

void TranscriptBuilder::addAssistant(const RecordFields& r, RawInputs& inputs) {
  const ContentFields& content = content_;
  if (content.shape != ContentFields::Shape::kList) {
    return;
  }
  std::vector<TranscriptBlock> blocks;
  for (size_t i = 0; i < content.blocks.size(); ++i) {
    const BlockFields& b = content.blocks[i];
    if (b.type == "text") {
      if (!b.text.empty()) {
        blocks.push_back(textBlock("text", kept(b.text)));
      }
    } else if (b.type == "thinking") {
      if (!b.thinking.empty()) {
        blocks.push_back(textBlock("thinking", kept(b.thinking)));
      }
    } else if (b.type == "tool_use") {
      TranscriptBlock block;
      block.Type = "tool_use";
      block.Name = b.name;
      block.ID = b.id;
      if (b.input && detail_.tool_inputs && keep_text_) {
        block.Input = inputs.Input(*b.input, i, b.input_member);
      }
      blocks.push_back(std::move(block));
    }
  }
  if (blocks.empty()) {
    return;
  }
  size_t number = done_ + pending_.size();
  Pending& added = addMessage("assistant", r.timestamp, std::move(blocks), r.model, r.uuid);
  const std::vector<TranscriptBlock>& added_blocks = added.message.Content;
  for (size_t i = 0; i < added_blocks.size(); ++i) {
    if (added_blocks[i].Type != "tool_use" || added_blocks[i].ID.empty()) {
      continue;
    }
    // An identifier used twice in one message takes `open` to 1, back to 0 and to 1 again, and the
    // result goes to the second block.
    auto [it, fresh] = part_.uses.try_emplace(added_blocks[i].ID);
    if (!fresh && it->second.open) {
      // A later use of the same identifier takes the results from now on.
      --pending_[it->second.message - done_].open;
    }
    it->second = ToolUse{number, i, true, added.from};
    unanswered_.erase(added_blocks[i].ID);
    ++added.open;
  }
  // Comes last because it may remove the message that `added` refers to.
  handOn();
}

TranscriptBuilder::Pending& TranscriptBuilder::addMessage(std::string_view role,
                                                          std::string_view timestamp,
                                                          std::vector<TranscriptBlock> blocks,
                                                          std::string_view model,
                                                          std::string_view uuid) {
  touched_.push_back(done_ + pending_.size());
  Pending& p = pending_.emplace_back();
  p.from = line_from_;
  TranscriptMessage& m = p.message;
  m.Role = role;
  m.Timestamp = parseTimestamp(timestamp);
  m.Content = std::move(blocks);
  m.Model = model;
  m.UUID = uuid;
  return p;
}

// Outside the first part the closed entry stays, so that addUser can tell a repeated result from
// one meant for an earlier part.
void TranscriptBuilder::close(ToolUseIndex::iterator use) {
  if (first_) {
    part_.uses.erase(use);
  } else {
    use->second.open = false;
  }
}

void TranscriptBuilder::release() {
  // With 4097 messages queued, 4096 began after the front one, which is then too late. Testing the
  // front is enough: those behind it have fewer messages after them and start no earlier.
  while (!pending_.empty() && TooLate(pending_.size() - 1, line_from_ - pending_.front().from)) {
    Pending& front = pending_.front();
    const std::vector<TranscriptBlock>& blocks = front.message.Content;
    for (size_t i = 0; i < blocks.size() && front.open > 0; ++i) {
      // The entry must still point to this message and block: an identifier used again since then
      // belongs to the newer call, which goes on waiting.
      auto it = part_.uses.find(blocks[i].ID);
      if (blocks[i].Type != "tool_use" || it == part_.uses.end() || !it->second.open ||
          it->second.message != done_ || it->second.block != i) {
        continue;
      }
      if (late_sink_) {
        unanswered_[blocks[i].ID] = Unanswered{done_, front.message.Timestamp};
      }
      close(it);
      --front.open;
    }
    // Ensures that handOn removes the front message, so that the loop in release advances.
    front.open = 0;
    handOn();
  }
}

void TranscriptBuilder::handOn() {
  // Stops at the first message still waiting, even if those behind it are complete, which keeps
  // the output in log order.
  while (!pending_.empty() && pending_.front().open == 0) {
    if (sink_) {
      sink_(std::move(pending_.front().message));
    } else if (part_.written) {
      WriteMessageJSON(*part_.written, pending_.front().message);
    } else {
      part_.kept.push_back(std::move(pending_.front().message));
    }
    pending_.pop_front();
    ++done_;
  }
}

}  // namespace wendry
