/*
 * Maps records to and from JSON objects, with separate functions where one record has several
 * forms. A writer emits its keys in a fixed order, and the small helpers at the top leave out
 * members that have no value. A decoder binds keys to members of the caller's record and then lets
 * Decode fill them. Calls share nothing but the Writer or record passed in. A new member has to be
 * added to the writer and decoder of each form that should carry it.
 */
#include "protocol/records.h"

namespace wendry {
namespace {

// Tells absent from empty: nullopt drops the key, while an optional holding an empty string is
// still written as "".
void WriteOptional(json::Writer& w, std::string_view key, const std::optional<std::string>& s) {
  if (s) {
    w.Key(key).String(*s);
  }
}

// For plain strings, where empty itself means not set, so a reader cannot tell an empty member
// from an omitted one.
void WriteNonEmpty(json::Writer& w, std::string_view key, const std::string& s) {
  if (!s.empty()) {
    w.Key(key).String(s);
  }
}

// Drops only zero; a negative number is still written.
void WriteNonZero(json::Writer& w, std::string_view key, int64_t i) {
  if (i != 0) {
    w.Key(key).Int(i);
  }
}

// Writes just the value, so the caller must have written the key first. An empty list comes out as
// [].
void WriteTextList(json::Writer& w, const std::vector<std::string>& list) {
  w.BeginArray();
  for (const std::string& s : list) {
    w.String(s);
  }
  w.EndArray();
}

// A list of strings read into a plain vector: null or absent leaves it empty.
json::ObjectDecoder::Setter TextList(std::vector<std::string>& out) {
  // The setter keeps a reference to out, which must outlive the Decode call that runs it. Reading
  // goes into a local list first, so a failed read leaves out as it was, while null replaces
  // earlier contents with an empty list.
  return [&out](const json::Value& v) -> Result<void> {
    std::optional<std::vector<std::string>> list;
    if (auto r = json::ReadStringList(v, list); !r) {
      return r;
    }
    out = list.value_or(std::vector<std::string>{});
    return {};
  };
}

}  // namespace

void WriteProject(json::Writer& w, const Project& p) {
  w.BeginObject();
  // No member is conditional here, so an ID or UserID not yet assigned goes out as "" and the key
  // stays present.
  w.Key("id").String(p.ID);
  w.Key("user_id").String(p.UserID);
  w.Key("name").String(p.Name);
  w.Key("created_at").TimeValue(p.CreatedAt);
  w.EndObject();
}

Result<void> DecodeProject(const json::Value& v, Project& out) {
  json::ObjectDecoder d;
  // Field binds a key to a member by reference and Decode fills it in, so bindings have to come
  // before that call.
  d.Field("id", out.ID).Field("user_id", out.UserID).Field("name", out.Name);
  d.Field("created_at", out.CreatedAt);
  return d.Decode(v);
}

void WriteRule(json::Writer& w, const Rule& r) {
  w.BeginObject();
  w.Key("id").String(r.ID);
  // Written even when empty, so a rule of the global profile carries project_id as "".
  w.Key("project_id").String(r.ProjectID);
  w.Key("user_id").String(r.UserID);
  w.Key("content").String(r.Content);
  w.Key("tag").String(r.Tag);
  w.Key("created_at").TimeValue(r.CreatedAt);
  w.EndObject();
}

Result<void> DecodeRule(const json::Value& v, Rule& out) {
  json::ObjectDecoder d;
  d.Field("id", out.ID).Field("project_id", out.ProjectID).Field("user_id", out.UserID);
  d.Field("content", out.Content).Field("tag", out.Tag).Field("created_at", out.CreatedAt);
  return d.Decode(v);
}

void WriteProfile(json::Writer& w, const Profile& p) {
  w.BeginObject();
  w.Key("id").String(p.ID);
  w.Key("user_id").String(p.UserID);
  w.Key("name").String(p.Name);
  w.Key("is_global").Bool(p.IsGlobal);
  w.Key("created_at").TimeValue(p.CreatedAt);
  w.EndObject();
}

Result<void> DecodeProfile(const json::Value& v, Profile& out) {
  json::ObjectDecoder d;
  d.Field("id", out.ID).Field("user_id", out.UserID).Field("name", out.Name);
  d.Field("is_global", out.IsGlobal).Field("created_at", out.CreatedAt);
  return d.Decode(v);
}

void WriteSkill(json::Writer& w, const Skill& s) {
  w.BeginObject();
  w.Key("id").String(s.ID);
  w.Key("name").String(s.Name);
  // These two keys may be missing from the object; the others, content included, are present even
  // when empty.
  WriteOptional(w, "description", s.Description);
  WriteOptional(w, "activation_triggers", s.ActivationTriggers);
  w.Key("content").String(s.Content);
  w.Key("is_builtin").Bool(s.IsBuiltin);
  w.EndObject();
}

Result<void> DecodeSkill(const json::Value& v, Skill& out) {
  json::ObjectDecoder d;
  d.Field("id", out.ID).Field("name", out.Name).Field("description", out.Description);
  d.Field("activation_triggers", out.ActivationTriggers);
  d.Field("content", out.Content).Field("is_builtin", out.IsBuiltin);
  return d.Decode(v);
}

void WriteAgent(json::Writer& w, const Agent& a) {
  w.BeginObject();
  w.Key("id").String(a.ID);
  w.Key("name").String(a.Name);
  WriteOptional(w, "description", a.Description);
  WriteOptional(w, "model", a.Model);
  w.Key("content").String(a.Content);
  w.Key("is_builtin").Bool(a.IsBuiltin);
  w.EndObject();
}

Result<void> DecodeAgent(const json::Value& v, Agent& out) {
  json::ObjectDecoder d;
  d.Field("id", out.ID).Field("name", out.Name).Field("description", out.Description);
  d.Field("model", out.Model).Field("content", out.Content).Field("is_builtin", out.IsBuiltin);
  return d.Decode(v);
}

void WriteSuggestion(json::Writer& w, const Suggestion& s) {
  w.BeginObject();
  w.Key("id").String(s.ID);
  w.Key("user_id").String(s.UserID);
  // Written even when empty, whereas WriteSuggestionRequest drops the key.
  w.Key("project_id").String(s.ProjectID);
  w.Key("scope").String(s.Scope);
  w.Key("instruction").String(s.Instruction);
  w.Key("reasoning").String(s.Reasoning);
  w.Key("status").String(s.Status);
  w.Key("created_at").TimeValue(s.CreatedAt);
  w.EndObject();
}

Result<void> DecodeSuggestion(const json::Value& v, Suggestion& out) {
  json::ObjectDecoder d;
  d.Field("id", out.ID).Field("user_id", out.UserID).Field("project_id", out.ProjectID);
  d.Field("scope", out.Scope).Field("instruction", out.Instruction);
  d.Field("reasoning", out.Reasoning).Field("status", out.Status);
  d.Field("created_at", out.CreatedAt);
  return d.Decode(v);
}

// ID, UserID, Status and CreatedAt are not sent, whatever s holds. A new key belongs at its
// alphabetical place and not at the end, or the order of the request's bytes changes.
void WriteSuggestionRequest(json::Writer& w, const Suggestion& s) {
  w.BeginObject();
  w.Key("instruction").String(s.Instruction);
  WriteNonEmpty(w, "project_id", s.ProjectID);
  w.Key("reasoning").String(s.Reasoning);
  w.Key("scope").String(s.Scope);
  w.EndObject();
}

void WriteSuggestionProposal(json::Writer& w, const Suggestion& s) {
  w.BeginObject();
  w.Key("scope").String(s.Scope);
  w.Key("instruction").String(s.Instruction);
  w.Key("reasoning").String(s.Reasoning);
  w.EndObject();
}

Result<void> DecodeSuggestionProposal(const json::Value& v, Suggestion& out) {
  json::ObjectDecoder d;
  // With only these keys bound, an id or status in the model's object does not reach out.
  d.Field("scope", out.Scope).Field("instruction", out.Instruction);
  d.Field("reasoning", out.Reasoning);
  return d.Decode(v);
}

void WritePost(json::Writer& w, const Post& p, bool with_content) {
  w.BeginObject();
  w.Key("id").String(p.ID);
  w.Key("user_id").String(p.UserID);
  w.Key("title").String(p.Title);
  w.Key("slug").String(p.Slug);
  if (with_content) {
    w.Key("content").String(p.Content);
  }
  w.Key("excerpt").String(p.Excerpt);
  w.Key("tags");
  // Absent tags become [] here, while WritePostRequest hands the optional itself to StringList to
  // get null.
  WriteTextList(w, p.Tags.value_or(std::vector<std::string>{}));
  w.Key("is_draft").Bool(p.IsDraft);
  w.Key("session_id").String(p.SessionID);
  w.Key("tool").String(p.Tool);
  w.Key("model").String(p.Model);
  w.Key("duration_minutes").Int(p.Duration);
  w.Key("created_at").TimeValue(p.CreatedAt);
  w.EndObject();
}

void WritePostRequest(json::Writer& w, const Post& p) {
  w.BeginObject();
  w.Key("content").String(p.Content);
  // Zero and negative durations are both dropped, a stricter test than the one in WriteNonZero.
  if (p.Duration > 0) {
    w.Key("duration_minutes").Int(p.Duration);
  }
  w.Key("excerpt").String(p.Excerpt);
  w.Key("is_draft").Bool(p.IsDraft);
  WriteNonEmpty(w, "model", p.Model);
  w.Key("session_id").String(p.SessionID);
  w.Key("slug").String(p.Slug);
  w.Key("tags").StringList(p.Tags);
  w.Key("title").String(p.Title);
  w.Key("tool").String(p.Tool);
  w.EndObject();
}

Result<void> DecodePost(const json::Value& v, Post& out) {
  json::ObjectDecoder d;
  // The keys id, user_id and created_at are not bound, so values sent for them are not copied into
  // out. This reads drafts and is not the inverse of WritePost.
  d.Field("title", out.Title).Field("slug", out.Slug).Field("content", out.Content);
  d.Field("excerpt", out.Excerpt).Field("tags", out.Tags).Field("is_draft", out.IsDraft);
  d.Field("session_id", out.SessionID).Field("tool", out.Tool).Field("model", out.Model);
  d.Field("duration_minutes", out.Duration);
  return d.Decode(v);
}

void WriteSyncFileInput(json::Writer& w, const SyncFileInput& f) {
  w.BeginObject();
  w.Key("path").String(f.Path);
  // Size and message_count are written directly, so 0 appears for them, unlike for the duration
  // and token counts in between.
  w.Key("size").Int(f.Size);
  w.Key("title").String(f.Title);
  WriteNonEmpty(w, "excerpt", f.Excerpt);
  WriteNonEmpty(w, "tool", f.Tool);
  WriteNonEmpty(w, "model", f.Model);
  WriteNonZero(w, "duration_minutes", f.DurationMinutes);
  WriteNonZero(w, "total_tokens", f.TotalTokens);
  WriteNonZero(w, "input_tokens", f.InputTokens);
  WriteNonZero(w, "output_tokens", f.OutputTokens);
  w.Key("message_count").Int(f.MessageCount);
  // The test comes before the key, because a key once written needs a value; an empty list leaves
  // out both.
  if (!f.Tags.empty()) {
    w.Key("tags");
    WriteTextList(w, f.Tags);
  }
  WriteNonEmpty(w, "session_date", f.SessionDate);
  w.EndObject();
}

Result<void> DecodeSyncFileInput(const json::Value& v, SyncFileInput& out) {
  json::ObjectDecoder d;
  d.Field("path", out.Path).Field("size", out.Size).Field("title", out.Title);
  d.Field("excerpt", out.Excerpt).Field("tool", out.Tool).Field("model", out.Model);
  d.Field("duration_minutes", out.DurationMinutes).Field("total_tokens", out.TotalTokens);
  d.Field("input_tokens", out.InputTokens).Field("output_tokens", out.OutputTokens);
  // Tags goes through TextList because the member is a plain vector, with no separate state for a
  // null list.
  d.Field("message_count", out.MessageCount).Field("tags", TextList(out.Tags));
  d.Field("session_date", out.SessionDate);
  return d.Decode(v);
}

void WriteSyncFileResult(json::Writer& w, const SyncFileResult& r) {
  w.BeginObject();
  w.Key("path").String(r.Path);
  w.Key("key").String(r.Key);
  WriteNonEmpty(w, "url", r.URL);
  WriteNonEmpty(w, "expires_at", r.ExpiresAt);
  // The key appears only with the value true; its absence stands for false, the default in
  // SyncFileResult.
  if (r.Skipped) {
    w.Key("skipped").Bool(true);
  }
  WriteNonEmpty(w, "reason", r.Reason);
  w.EndObject();
}

Result<void> DecodeSyncFileResult(const json::Value& v, SyncFileResult& out) {
  json::ObjectDecoder d;
  d.Field("path", out.Path).Field("key", out.Key).Field("url", out.URL);
  d.Field("expires_at", out.ExpiresAt).Field("skipped", out.Skipped).Field("reason", out.Reason);
  return d.Decode(v);
}

}  // namespace wendry
