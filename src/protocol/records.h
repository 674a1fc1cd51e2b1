// The records that the client and the service exchange, and their one wire form: each record
// has a writer (members in the order below, compact or indented as the Writer is set) and a
// decoder (members matched by ObjectDecoder, a wrong type failing with the member's name).
// Keys are written here and nowhere else. The client's encodings are fixed bytes; the
// service fills in the ids and times the client leaves empty.
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wendry {

struct Project {
  std::string ID;
  std::string UserID;
  std::string Name;
  Time CreatedAt;
};

struct Rule {
  std::string ID;
  std::string ProjectID;  // empty for a rule of the global profile
  std::string UserID;
  std::string Content;
  std::string Tag;  // "project" or "global"
  Time CreatedAt;
};

struct Profile {
  std::string ID;
  std::string UserID;
  std::string Name;
  bool IsGlobal = false;
  Time CreatedAt;
};

// A skill or agent of the account, as GET /api/skills (/api/agents) lists it.
struct Skill {
  std::string ID;
  std::string Name;
  std::optional<std::string> Description;
  std::optional<std::string> ActivationTriggers;
  std::string Content;
  bool IsBuiltin = false;
};

struct Agent {
  std::string ID;
  std::string Name;
  std::optional<std::string> Description;
  std::optional<std::string> Model;
  std::string Content;
  bool IsBuiltin = false;
};

// One rule proposed by the lessons flow; the service adds who, where, when and its status.
struct Suggestion {
  std::string ID;
  std::string UserID;
  std::string ProjectID;  // empty unless the scope is "project"
  std::string Scope;      // "project" or "global"
  std::string Instruction;
  std::string Reasoning;
  std::string Status;  // "pending" until the user decides
  Time CreatedAt;
};

// A blog post; the client sends a draft without id, user and time.
struct Post {
  std::string ID;
  std::string UserID;
  std::string Title;
  std::string Slug;
  std::string Content;
  std::string Excerpt;
  std::optional<std::vector<std::string>> Tags;  // absent is written as null by the client
  bool IsDraft = true;
  std::string SessionID;
  std::string Tool;
  std::string Model;
  int64_t Duration = 0;  // minutes
  Time CreatedAt;
};

// One session file as registered with the service (POST /api/sync).
struct SyncFileInput {
  std::string Path;
  int64_t Size = 0;
  std::string Title;
  std::string Excerpt;
  std::string Tool;
  std::string Model;
  int64_t DurationMinutes = 0;
  int64_t TotalTokens = 0;
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t MessageCount = 0;
  std::vector<std::string> Tags;
  std::string SessionDate;
};

// The service's answer for one registered file: url and expires_at only for a file to
// upload, skipped and reason only for a skipped one.
struct SyncFileResult {
  std::string Path;
  std::string Key;
  std::string URL;
  std::string ExpiresAt;
  bool Skipped = false;
  std::string Reason;
};

void WriteProject(json::Writer& w, const Project& p);
Result<void> DecodeProject(const json::Value& v, Project& out);
void WriteRule(json::Writer& w, const Rule& r);
Result<void> DecodeRule(const json::Value& v, Rule& out);
void WriteProfile(json::Writer& w, const Profile& p);
Result<void> DecodeProfile(const json::Value& v, Profile& out);

// Absent optional texts are left out.
void WriteSkill(json::Writer& w, const Skill& s);
Result<void> DecodeSkill(const json::Value& v, Skill& out);
void WriteAgent(json::Writer& w, const Agent& a);
Result<void> DecodeAgent(const json::Value& v, Agent& out);

// The service's form of a suggestion, every member.
void WriteSuggestion(json::Writer& w, const Suggestion& s);
Result<void> DecodeSuggestion(const json::Value& v, Suggestion& out);
// The client's request (POST /api/suggestions): keys sorted, project_id only when set.
void WriteSuggestionRequest(json::Writer& w, const Suggestion& s);
// A suggestion as the model proposes it to the lessons flow (which prints it so too): scope,
// instruction and reasoning only, so that nothing else the model writes can fail it.
void WriteSuggestionProposal(json::Writer& w, const Suggestion& s);
Result<void> DecodeSuggestionProposal(const json::Value& v, Suggestion& out);

// The service's form of a post, every member (tags always a list); a listing's form
// (`with_content` false) leaves out the content.
void WritePost(json::Writer& w, const Post& p, bool with_content = true);
// The client's draft (POST /api/posts): keys sorted, duration_minutes only when positive,
// model only when set, absent tags as null.
void WritePostRequest(json::Writer& w, const Post& p);
// Decode a draft: the members the client sends.
Result<void> DecodePost(const json::Value& v, Post& out);

// Empty optional members (all but path, size, title, message_count) are left out.
void WriteSyncFileInput(json::Writer& w, const SyncFileInput& f);
Result<void> DecodeSyncFileInput(const json::Value& v, SyncFileInput& out);
void WriteSyncFileResult(json::Writer& w, const SyncFileResult& r);
Result<void> DecodeSyncFileResult(const json::Value& v, SyncFileResult& out);

// Decode a JSON list of records with `decode`: null leaves `out` absent, an array gives one
// record per element; any other value fails with "expected a list, got <type>", an element
// with "[<index>]" in front of its failure.
template <typename T, typename DecodeFn>
Result<void> ReadRecordList(const json::Value& v, std::optional<std::vector<T>>& out,
                            DecodeFn decode) {
  if (v.is_null()) {
    return {};
  }
  if (!v.is_array()) {
    return json::TypeMismatch("a list", v);
  }
  std::vector<T> list;
  list.reserve(v.as_array().size());
  for (const json::Value& element : v.as_array()) {
    T record;
    if (auto r = decode(element, record); !r) {
      return json::InElement(list.size(), r.error());
    }
    list.push_back(std::move(record));
  }
  out = std::move(list);
  return {};
}

}  // namespace wendry
