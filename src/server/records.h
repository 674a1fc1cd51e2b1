// The wire form of the service's records: how each is written in answers, and how request
// bodies are read into them. Keys are written once, here.
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "server/store.h"

#include <string>
#include <vector>

namespace wendry::server {

void WriteProject(json::Writer& w, const Project& p);
void WriteRule(json::Writer& w, const Rule& r);
void WriteProfile(json::Writer& w, const Profile& p);
void WriteSuggestion(json::Writer& w, const Suggestion& s);
void WritePost(json::Writer& w, const Post& p);
// A skill (`Extra` as activation_triggers) or an agent (`Extra` as model); absent optional
// texts are left out.
void WriteItem(json::Writer& w, ItemKind kind, const Item& item);

// One registration answer: url and expires_at only for files to upload, skipped and reason
// only for skipped ones.
struct SyncResult {
  Registration Reg;
  std::string URL;
  std::string ExpiresAt;
};
void WriteSyncResult(json::Writer& w, const SyncResult& r);

// Decode the members of a sync registration's file record; fails on a wrong type.
Result<SessionFileInput> DecodeSessionFile(const json::Value& v);

// True when `name` is one plain file name on every system: 1 to `max_length` of A-Z, a-z,
// 0-9, ".", "_" and "-", not beginning with "." (so neither "." nor ".." nor a dot file).
bool IsPlainName(std::string_view name, size_t max_length);

// True when `name` can name a skill's or agent's directory on every client.
inline bool IsValidItemName(std::string_view name) {
  return IsPlainName(name, 100);
}

// Decode a skill or agent as created through the API.
Result<Item> DecodeItem(const json::Value& v, ItemKind kind);

// Decode a post as the client creates it.
Result<Post> DecodePost(const json::Value& v);

}  // namespace wendry::server
