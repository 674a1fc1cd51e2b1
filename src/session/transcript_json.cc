/*
 * Writes transcripts as JSON documents by two routes that share WriteMessageJSON.
 * WriteTranscriptJSON walks messages already in memory straight into the caller's writer.
 * TranscriptJSON::Read has the parts of a log write their messages while the log is read, joins
 * the parts, and WriteTo later splices the pieces into the caller's document in file order. Read
 * takes a writer only to learn the level at which the pieces will stand.
 */
#include "session/transcript_json.h"

#include "session/transcript_parts.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace wendry {

namespace {

// Room for a message's texts with some escaping and the members around them.
size_t estimateJSON(const TranscriptMessage& m) {
  size_t estimate = 256 + m.Model.size() + m.UUID.size();
  for (const TranscriptBlock& b : m.Content) {
    size_t text = b.Text.size() + b.Name.size() + b.Result.size() + b.ID.size();
    // A block with 800 bytes of text and no input adds 192 + 800 + 100 = 1092.
    estimate += 192 + text + text / 8 + (b.Input ? 2 * b.Input->size() : 0);
  }
  return estimate;
}

}  // namespace

void WriteMessageJSON(json::Writer& w, const TranscriptMessage& m) {
  w.BeginObject();
  w.Key("role").String(m.Role);
  w.Key("timestamp").TimeValue(m.Timestamp);
  w.Key("content").BeginArray();
  for (const TranscriptBlock& b : m.Content) {
    w.BeginObject();
    w.Key("type").String(b.Type);
    if (!b.Text.empty()) {
      w.Key("text").String(b.Text);
    }
    if (!b.Name.empty()) {
      w.Key("name").String(b.Name);
    }
    // Tested for presence, not emptiness, and written raw because it already is JSON; String would
    // quote it.
    if (b.Input) {
      w.Key("input").Raw(*b.Input);
    }
    if (!b.Result.empty()) {
      w.Key("result").String(b.Result);
    }
    if (b.Error) {
      w.Key("error").Bool(true);
    }
    if (!b.ID.empty()) {
      w.Key("id").String(b.ID);
    }
    w.EndObject();
  }
  w.EndArray();
  if (!m.Model.empty()) {
    w.Key("model").String(m.Model);
  }
  if (!m.UUID.empty()) {
    w.Key("uuid").String(m.UUID);
  }
  w.EndObject();
}

struct TranscriptJSON::Parts {
  std::string session_id;
  std::vector<Part> parts;
};

TranscriptJSON::TranscriptJSON(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
TranscriptJSON::TranscriptJSON(TranscriptJSON&&) noexcept = default;
TranscriptJSON& TranscriptJSON::operator=(TranscriptJSON&&) noexcept = default;
// Defined here, where Parts is complete: destroying a unique_ptr needs the full type.
TranscriptJSON::~TranscriptJSON() = default;

Result<TranscriptJSON> TranscriptJSON::Read(const std::string& path, const json::Writer& at) {
  // A writer at the level of the transcript's messages, for the parts to continue.
  json::Writer messages = at.Continuation();
  // These opening brackets only set the depth. This writer is dropped when Read returns, and
  // WriteTo writes the brackets of the real document.
  messages.BeginObject().Key("messages").BeginArray();
  auto parts = ReadParts(path, TranscriptDetail{}, &messages);
  if (!parts) {
    return std::unexpected(parts.error());
  }
  auto p = std::make_unique<Parts>();
  // Joining comes before any writing, since it may still fill in tool results in messages that a
  // part kept.
  p->session_id = JoinParts(*parts);
  p->parts = std::move(*parts);
  return TranscriptJSON(std::move(p));
}

bool TranscriptJSON::Empty() const {
  return std::all_of(parts_->parts.begin(), parts_->parts.end(),
                     [](const Part& part) { return part.Empty(); });
}

// Callable only on an rvalue, because it moves each part's text out and leaves the object spent.
void TranscriptJSON::WriteTo(json::Writer& w) && {
  w.BeginObject();
  if (!parts_->session_id.empty()) {
    w.Key("session_id").String(parts_->session_id);
  }
  w.Key("messages").BeginArray();
  for (Part& part : parts_->parts) {
    // The pointer is not checked: it relies on Read having given every part a writer. Messages
    // written during reading go before the kept ones, which were still waiting when the part
    // ended.
    w.Append(std::move(*part.written));
    for (const TranscriptMessage& m : part.kept) {
      json::Writer kept = w.Continuation();
      WriteMessageJSON(kept, m);
      w.Append(std::move(kept));
    }
  }
  w.EndArray();
  w.EndObject();
}

void WriteTranscriptJSON(json::Writer& w, const Transcript& t) {
  size_t estimate = 64;
  for (const TranscriptMessage& m : t.Messages) {
    estimate += estimateJSON(m);
  }
  w.Reserve(estimate);
  w.BeginObject();
  if (!t.SessionID.empty()) {
    w.Key("session_id").String(t.SessionID);
  }
  w.Key("messages").BeginArray();
  for (const TranscriptMessage& m : t.Messages) {
    WriteMessageJSON(w, m);
  }
  w.EndArray();
  w.EndObject();
}

}  // namespace wendry
