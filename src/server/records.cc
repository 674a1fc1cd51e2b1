#include "server/records.h"

namespace wendry::server {
namespace {

void writeOptional(json::Writer& w, std::string_view key, const std::optional<std::string>& s) {
  if (s) {
    w.Key(key).String(*s);
  }
}

Result<void> decode(json::ObjectDecoder& d, const json::Value& v) {
  if (!v.is_object()) {
    return Fail("expected a JSON object, got " + std::string(v.TypeName()), ErrorKind::kBadInput);
  }
  return d.Decode(v);
}

// Field readers that name the member whose value has the wrong type.
json::ObjectDecoder::Setter text(std::string_view key, std::string& out) {
  return [key, &out](const json::Value& v) -> Result<void> {
    if (auto r = json::ReadString(v, out); !r) {
      return Fail(std::string(key) + ": expected a string", ErrorKind::kBadInput);
    }
    return {};
  };
}

json::ObjectDecoder::Setter optionalText(std::string_view key, std::optional<std::string>& out) {
  return [key, &out](const json::Value& v) -> Result<void> {
    if (auto r = json::ReadOptionalString(v, out); !r) {
      return Fail(std::string(key) + ": expected a string", ErrorKind::kBadInput);
    }
    return {};
  };
}

json::ObjectDecoder::Setter integer(std::string_view key, int64_t& out) {
  return [key, &out](const json::Value& v) -> Result<void> {
    if (auto r = json::ReadInt64(v, out); !r) {
      return Fail(std::string(key) + ": expected an integer", ErrorKind::kBadInput);
    }
    return {};
  };
}

json::ObjectDecoder::Setter boolean(std::string_view key, bool& out) {
  return [key, &out](const json::Value& v) -> Result<void> {
    if (auto r = json::ReadBool(v, out); !r) {
      return Fail(std::string(key) + ": expected true or false", ErrorKind::kBadInput);
    }
    return {};
  };
}

json::ObjectDecoder::Setter textList(std::string_view key, std::vector<std::string>& out) {
  return [key, &out](const json::Value& v) -> Result<void> {
    std::optional<std::vector<std::string>> list;
    if (auto r = json::ReadStringList(v, list); !r) {
      return Fail(std::string(key) + ": expected a list of strings", ErrorKind::kBadInput);
    }
    out = list.value_or(std::vector<std::string>{});
    return {};
  };
}

}  // namespace

void WriteProject(json::Writer& w, const Project& p) {
  w.BeginObject();
  w.Key("id").String(p.ID);
  w.Key("user_id").String(p.UserID);
  w.Key("name").String(p.Name);
  w.Key("created_at").TimeValue(p.CreatedAt);
  w.EndObject();
}

void WriteRule(json::Writer& w, const Rule& r) {
  w.BeginObject();
  w.Key("id").String(r.ID);
  w.Key("project_id").String(r.ProjectID);
  w.Key("user_id").String(r.UserID);
  w.Key("content").String(r.Content);
  w.Key("tag").String(r.Tag);
  w.Key("created_at").TimeValue(r.CreatedAt);
  w.EndObject();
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

void WriteSuggestion(json::Writer& w, const Suggestion& s) {
  w.BeginObject();
  w.Key("id").String(s.ID);
  w.Key("user_id").String(s.UserID);
  w.Key("project_id").String(s.ProjectID);
  w.Key("scope").String(s.Scope);
  w.Key("instruction").String(s.Instruction);
  w.Key("reasoning").String(s.Reasoning);
  w.Key("status").String(s.Status);
  w.Key("created_at").TimeValue(s.CreatedAt);
  w.EndObject();
}

void WritePost(json::Writer& w, const Post& p) {
  w.BeginObject();
  w.Key("id").String(p.ID);
  w.Key("user_id").String(p.UserID);
  w.Key("title").String(p.Title);
  w.Key("slug").String(p.Slug);
  w.Key("content").String(p.Content);
  w.Key("excerpt").String(p.Excerpt);
  w.Key("tags").BeginArray();
  for (const std::string& tag : p.Tags) {
    w.String(tag);
  }
  w.EndArray();
  w.Key("is_draft").Bool(p.IsDraft);
  w.Key("session_id").String(p.SessionID);
  w.Key("tool").String(p.Tool);
  w.Key("model").String(p.Model);
  w.Key("duration_minutes").Int(p.DurationMinutes);
  w.Key("created_at").TimeValue(p.CreatedAt);
  w.EndObject();
}

void WriteItem(json::Writer& w, ItemKind kind, const Item& item) {
  w.BeginObject();
  w.Key("id").String(item.ID);
  w.Key("name").String(item.Name);
  writeOptional(w, "description", item.Description);
  if (kind == ItemKind::kSkill) {
    writeOptional(w, "activation_triggers", item.Extra);
  } else {
    writeOptional(w, "model", item.Extra);
  }
  w.Key("content").String(item.Content);
  w.Key("is_builtin").Bool(item.IsBuiltin);
  w.EndObject();
}

void WriteSyncResult(json::Writer& w, const SyncResult& r) {
  w.BeginObject();
  w.Key("path").String(r.Reg.Path);
  w.Key("key").String(r.Reg.Key);
  if (!r.URL.empty()) {
    w.Key("url").String(r.URL);
  }
  if (!r.ExpiresAt.empty()) {
    w.Key("expires_at").String(r.ExpiresAt);
  }
  if (r.Reg.Skipped) {
    w.Key("skipped").Bool(true);
  }
  if (!r.Reg.Reason.empty()) {
    w.Key("reason").String(r.Reg.Reason);
  }
  w.EndObject();
}

Result<SessionFileInput> DecodeSessionFile(const json::Value& v) {
  SessionFileInput f;
  json::ObjectDecoder d;
  d.Field("path", text("path", f.Path));
  d.Field("size", integer("size", f.Size));
  d.Field("title", text("title", f.Title));
  d.Field("excerpt", text("excerpt", f.Excerpt));
  d.Field("tool", text("tool", f.Tool));
  d.Field("model", text("model", f.Model));
  d.Field("duration_minutes", integer("duration_minutes", f.DurationMinutes));
  d.Field("total_tokens", integer("total_tokens", f.TotalTokens));
  d.Field("input_tokens", integer("input_tokens", f.InputTokens));
  d.Field("output_tokens", integer("output_tokens", f.OutputTokens));
  d.Field("message_count", integer("message_count", f.MessageCount));
  d.Field("tags", textList("tags", f.Tags));
  d.Field("session_date", text("session_date", f.SessionDate));
  if (auto r = decode(d, v); !r) {
    return std::unexpected(r.error());
  }
  return f;
}

bool IsPlainName(std::string_view name, size_t max_length) {
  if (name.empty() || name.size() > max_length || name.front() == '.') {
    return false;
  }
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
          c == '_' || c == '-')) {
      return false;
    }
  }
  return true;
}

Result<Item> DecodeItem(const json::Value& v, ItemKind kind) {
  Item item;
  json::ObjectDecoder d;
  d.Field("name", text("name", item.Name));
  d.Field("description", optionalText("description", item.Description));
  if (kind == ItemKind::kSkill) {
    d.Field("activation_triggers", optionalText("activation_triggers", item.Extra));
  } else {
    d.Field("model", optionalText("model", item.Extra));
  }
  d.Field("content", text("content", item.Content));
  if (auto r = decode(d, v); !r) {
    return std::unexpected(r.error());
  }
  return item;
}

Result<Post> DecodePost(const json::Value& v) {
  Post p;
  json::ObjectDecoder d;
  d.Field("title", text("title", p.Title));
  d.Field("slug", text("slug", p.Slug));
  d.Field("content", text("content", p.Content));
  d.Field("excerpt", text("excerpt", p.Excerpt));
  d.Field("tags", textList("tags", p.Tags));
  d.Field("is_draft", boolean("is_draft", p.IsDraft));
  d.Field("session_id", text("session_id", p.SessionID));
  d.Field("tool", text("tool", p.Tool));
  d.Field("model", text("model", p.Model));
  d.Field("duration_minutes", integer("duration_minutes", p.DurationMinutes));
  if (auto r = decode(d, v); !r) {
    return std::unexpected(r.error());
  }
  return p;
}

}  // namespace wendry::server
