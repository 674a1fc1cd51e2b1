// The wire form of the records the client and the service exchange: the exact compact text
// written for a full and for an empty record, that text read back, and wrong types refused
// with the member's path.
#include "protocol/records.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace wendry {
namespace {

// A post as the service answers it, content included.
void writeWholePost(json::Writer& w, const Post& p) {
  WritePost(w, p);
}

Time At(std::string_view text) {
  auto t = ParseRFC3339Strict(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(Time{});
}

template <typename T>
using WriteFn = void (*)(json::Writer&, const T&);
template <typename T>
using DecodeFn = Result<void> (*)(const json::Value&, T&);

template <typename T>
std::string Compact(WriteFn<T> write, const T& record) {
  json::Writer w;
  write(w, record);
  return w.Take();
}

struct Golden {
  std::string name;
  std::string want;
  std::string written;
  std::string reread;  // `want` decoded and written again; "" when the form is not read
};

// Write `record`, and read `want` back with `decode` (when given) to write it again.
template <typename T>
Golden Make(std::string name, WriteFn<T> write, DecodeFn<T> decode, const T& record,
            std::string want) {
  Golden g{.name = std::move(name), .want = want, .written = Compact(write, record), .reread = ""};
  if (decode != nullptr) {
    T back;
    auto value = json::Parse(want);
    if (!value) {
      g.reread = "parse: " + value.error().message;
    } else if (auto r = decode(*value, back); !r) {
      g.reread = "decode: " + r.error().message;
    } else {
      g.reread = Compact(write, back);
    }
  }
  return g;
}

TEST(RecordsTest, GoldenTextWrittenAndReadBack) {
  const Time when = At("2025-01-15T10:30:00.5+02:00");
  const std::string zero = R"("created_at":"0001-01-01T00:00:00Z")";
  const Golden cases[] = {
      Make<Project>("project", WriteProject, DecodeProject,
                    {.ID = "p1", .UserID = "u1", .Name = "web <&>", .CreatedAt = when},
                    R"({"id":"p1","user_id":"u1","name":"web \u003c\u0026\u003e",)"
                    R"("created_at":"2025-01-15T10:30:00.5+02:00"})"),
      Make<Project>("empty project", WriteProject, DecodeProject, {},
                    R"({"id":"","user_id":"","name":"",)" + zero + "}"),
      Make<Rule>("rule", WriteRule, DecodeRule,
                 {.ID = "r1",
                  .ProjectID = "p1",
                  .UserID = "u1",
                  .Content = "Use tabs",
                  .Tag = "project",
                  .CreatedAt = when},
                 R"({"id":"r1","project_id":"p1","user_id":"u1","content":"Use tabs",)"
                 R"("tag":"project","created_at":"2025-01-15T10:30:00.5+02:00"})"),
      Make<Rule>("empty rule", WriteRule, DecodeRule, {},
                 R"({"id":"","project_id":"","user_id":"","content":"","tag":"",)" + zero + "}"),
      Make<Profile>(
          "profile", WriteProfile, DecodeProfile,
          {.ID = "g", .UserID = "u1", .Name = "Global", .IsGlobal = true, .CreatedAt = when},
          R"({"id":"g","user_id":"u1","name":"Global","is_global":true,)"
          R"("created_at":"2025-01-15T10:30:00.5+02:00"})"),
      Make<Profile>("empty profile", WriteProfile, DecodeProfile, {},
                    R"({"id":"","user_id":"","name":"","is_global":false,)" + zero + "}"),
      Make<Skill>("skill", WriteSkill, DecodeSkill,
                  {.ID = "s1",
                   .Name = "lint",
                   .Description = "Checks",
                   .ActivationTriggers = "on save",
                   .Content = "a<b",
                   .IsBuiltin = true},
                  R"({"id":"s1","name":"lint","description":"Checks",)"
                  R"("activation_triggers":"on save","content":"a\u003cb","is_builtin":true})"),
      // Present but empty optional texts are written; absent ones are left out.
      Make<Skill>("skill with empty description", WriteSkill, DecodeSkill,
                  {.ID = "",
                   .Name = "",
                   .Description = "",
                   .ActivationTriggers = std::nullopt,
                   .Content = "",
                   .IsBuiltin = false},
                  R"({"id":"","name":"","description":"","content":"","is_builtin":false})"),
      Make<Skill>("empty skill", WriteSkill, DecodeSkill, {},
                  R"({"id":"","name":"","content":"","is_builtin":false})"),
      Make<Agent>("agent", WriteAgent, DecodeAgent,
                  {.ID = "a1",
                   .Name = "rev",
                   .Description = "Reviews",
                   .Model = "opus",
                   .Content = "Body",
                   .IsBuiltin = false},
                  R"({"id":"a1","name":"rev","description":"Reviews","model":"opus",)"
                  R"("content":"Body","is_builtin":false})"),
      Make<Agent>("empty agent", WriteAgent, DecodeAgent, {},
                  R"({"id":"","name":"","content":"","is_builtin":false})"),
      Make<Suggestion>("suggestion", WriteSuggestion, DecodeSuggestion,
                       {.ID = "x1",
                        .UserID = "u1",
                        .ProjectID = "p1",
                        .Scope = "project",
                        .Instruction = "Always run tests",
                        .Reasoning = "Tests broke & nobody saw",
                        .Status = "pending",
                        .CreatedAt = when},
                       R"({"id":"x1","user_id":"u1","project_id":"p1","scope":"project",)"
                       R"("instruction":"Always run tests",)"
                       R"("reasoning":"Tests broke \u0026 nobody saw","status":"pending",)"
                       R"("created_at":"2025-01-15T10:30:00.5+02:00"})"),
      Make<Suggestion>("empty suggestion", WriteSuggestion, DecodeSuggestion, {},
                       R"({"id":"","user_id":"","project_id":"","scope":"","instruction":"",)"
                       R"("reasoning":"","status":"",)" +
                           zero + "}"),
      Make<Suggestion>("suggestion request", WriteSuggestionRequest, DecodeSuggestion,
                       {.ID = "x1",
                        .UserID = "u1",
                        .ProjectID = "p1",
                        .Scope = "project",
                        .Instruction = "Prefer <b>",
                        .Reasoning = "r",
                        .Status = "pending",
                        .CreatedAt = when},
                       R"({"instruction":"Prefer \u003cb\u003e","project_id":"p1",)"
                       R"("reasoning":"r","scope":"project"})"),
      Make<Suggestion>("empty suggestion request", WriteSuggestionRequest, DecodeSuggestion, {},
                       R"({"instruction":"","reasoning":"","scope":""})"),
      Make<Suggestion>("suggestion proposal", WriteSuggestionProposal, DecodeSuggestionProposal,
                       {.ID = "x1",
                        .UserID = "u1",
                        .ProjectID = "p1",
                        .Scope = "global",
                        .Instruction = "Never <guess>",
                        .Reasoning = "r",
                        .Status = "pending",
                        .CreatedAt = when},
                       R"({"scope":"global","instruction":"Never \u003cguess\u003e",)"
                       R"("reasoning":"r"})"),
      Make<Suggestion>("empty suggestion proposal", WriteSuggestionProposal,
                       DecodeSuggestionProposal, {},
                       R"({"scope":"","instruction":"","reasoning":""})"),
      Make<Post>("post", writeWholePost, nullptr,
                 {.ID = "7",
                  .UserID = "u1",
                  .Title = "A & B",
                  .Slug = "a-b-20250115",
                  .Content = "## Overview",
                  .Excerpt = "Short.",
                  .Tags = std::vector<std::string>{"c++", "cli"},
                  .IsDraft = false,
                  .SessionID = "abc",
                  .Tool = "claude-code",
                  .Model = "opus",
                  .Duration = 12,
                  .CreatedAt = when},
                 R"({"id":"7","user_id":"u1","title":"A \u0026 B","slug":"a-b-20250115",)"
                 R"("content":"## Overview","excerpt":"Short.","tags":["c++","cli"],)"
                 R"("is_draft":false,"session_id":"abc","tool":"claude-code","model":"opus",)"
                 R"("duration_minutes":12,"created_at":"2025-01-15T10:30:00.5+02:00"})"),
      // A listing leaves the content out, and only that.
      Make<Post>("post listing", WritePostListing, nullptr,
                 {.ID = "7", .Title = "T", .Content = "## Overview", .Tags = {}, .Duration = 3},
                 R"({"id":"7","user_id":"","title":"T","slug":"","excerpt":"",)"
                 R"("tags":[],"is_draft":true,"session_id":"","tool":"","model":"",)"
                 R"("duration_minutes":3,)" +
                     zero + "}"),
      // The service always answers with a list of tags.
      Make<Post>("empty post", writeWholePost, nullptr, {},
                 R"({"id":"","user_id":"","title":"","slug":"","content":"","excerpt":"",)"
                 R"("tags":[],"is_draft":true,"session_id":"","tool":"","model":"",)"
                 R"("duration_minutes":0,)" +
                     zero + "}"),
      Make<Post>("post request", WritePostRequest, DecodePost,
                 {.ID = "7",
                  .UserID = "u1",
                  .Title = "Hello <World> & co",
                  .Slug = "hello-world-co-20250115",
                  .Content = "## Overview\nText",
                  .Excerpt = "Short.",
                  .Tags = std::vector<std::string>{"c++", "cli"},
                  .IsDraft = true,
                  .SessionID = "abc.def",
                  .Tool = "claude-code",
                  .Model = "claude-opus",
                  .Duration = 12,
                  .CreatedAt = when},
                 R"({"content":"## Overview\nText","duration_minutes":12,"excerpt":"Short.",)"
                 R"("is_draft":true,"model":"claude-opus","session_id":"abc.def",)"
                 R"("slug":"hello-world-co-20250115","tags":["c++","cli"],)"
                 R"("title":"Hello \u003cWorld\u003e \u0026 co","tool":"claude-code"})"),
      // Absent tags are null; an empty list stays a list.
      Make<Post>("empty post request", WritePostRequest, DecodePost, {},
                 R"({"content":"","excerpt":"","is_draft":true,"session_id":"","slug":"",)"
                 R"("tags":null,"title":"","tool":""})"),
      Make<Post>("post request with empty tags", WritePostRequest, DecodePost,
                 {.Tags = std::vector<std::string>{}, .Duration = -5},
                 R"({"content":"","excerpt":"","is_draft":true,"session_id":"","slug":"",)"
                 R"("tags":[],"title":"","tool":""})"),
      Make<SyncFileInput>("sync file", WriteSyncFileInput, DecodeSyncFileInput,
                          {.Path = "/h/p/s.jsonl",
                           .Size = 2048,
                           .Title = "Fix <login>",
                           .Excerpt = "e",
                           .Tool = "claude-code",
                           .Model = "opus",
                           .DurationMinutes = 12,
                           .TotalTokens = 900,
                           .InputTokens = 600,
                           .OutputTokens = 300,
                           .MessageCount = 8,
                           .Tags = {"go", "&"},
                           .SessionDate = "2025-01-15T10:30:00Z"},
                          R"({"path":"/h/p/s.jsonl","size":2048,"title":"Fix \u003clogin\u003e",)"
                          R"("excerpt":"e","tool":"claude-code","model":"opus",)"
                          R"("duration_minutes":12,"total_tokens":900,"input_tokens":600,)"
                          R"("output_tokens":300,"message_count":8,"tags":["go","\u0026"],)"
                          R"("session_date":"2025-01-15T10:30:00Z"})"),
      Make<SyncFileInput>("empty sync file", WriteSyncFileInput, DecodeSyncFileInput, {},
                          R"({"path":"","size":0,"title":"","message_count":0})"),
      Make<SyncFileResult>("sync result to upload", WriteSyncFileResult, DecodeSyncFileResult,
                           {.Path = "a.jsonl",
                            .Key = "k1",
                            .URL = "http://h/upload/k1?expires=9&sig=x",
                            .ExpiresAt = "2025-01-15T10:30:00Z",
                            .Skipped = false,
                            .Reason = ""},
                           R"({"path":"a.jsonl","key":"k1",)"
                           R"("url":"http://h/upload/k1?expires=9\u0026sig=x",)"
                           R"("expires_at":"2025-01-15T10:30:00Z"})"),
      Make<SyncFileResult>("skipped sync result", WriteSyncFileResult, DecodeSyncFileResult,
                           {.Path = "a.jsonl",
                            .Key = "k1",
                            .URL = "",
                            .ExpiresAt = "",
                            .Skipped = true,
                            .Reason = "unchanged"},
                           R"({"path":"a.jsonl","key":"k1","skipped":true,"reason":"unchanged"})"),
      Make<SyncFileResult>("empty sync result", WriteSyncFileResult, DecodeSyncFileResult, {},
                           R"({"path":"","key":""})"),
      Make<SessionRecord>("session", WriteSessionRecord, DecodeSessionRecord,
                          {.ID = "s1",
                           .Path = "-home-me-web/a<b>.jsonl",
                           .Project = "-home-me-web",
                           .Title = "Fix & ship",
                           .Model = "opus",
                           .Date = "2025-01-15T10:30:00.5+02:00",
                           .DurationMinutes = 12,
                           .MessageCount = 8,
                           .InputTokens = 600,
                           .OutputTokens = 300,
                           .CacheCreationTokens = 40,
                           .CacheReadTokens = 7000,
                           .Size = 2048},
                          R"({"id":"s1","path":"-home-me-web/a\u003cb\u003e.jsonl",)"
                          R"("project":"-home-me-web","title":"Fix \u0026 ship","model":"opus",)"
                          R"("date":"2025-01-15T10:30:00.5+02:00","duration_minutes":12,)"
                          R"("message_count":8,"input_tokens":600,"output_tokens":300,)"
                          R"("cache_creation_tokens":40,"cache_read_tokens":7000,"size":2048})"),
      // An unknown date is left out; every number is written, zero or not.
      Make<SessionRecord>("empty session", WriteSessionRecord, DecodeSessionRecord, {},
                          R"({"id":"","path":"","project":"","title":"","model":"",)"
                          R"("duration_minutes":0,"message_count":0,"input_tokens":0,)"
                          R"("output_tokens":0,"cache_creation_tokens":0,"cache_read_tokens":0,)"
                          R"("size":0})"),
      Make<SearchHit>("search hit", WriteSearchHit, DecodeSearchHit,
                      {.SessionID = "s1",
                       .Path = "p/a.jsonl",
                       .MessageIndex = 3,
                       .Role = "tool",
                       .Time = "2025-01-15T10:30:00Z",
                       .Snippet = "run \u00abmake\u00bb <all>"},
                      "{\"session_id\":\"s1\",\"path\":\"p/a.jsonl\",\"message_index\":3,"
                      "\"role\":\"tool\",\"time\":\"2025-01-15T10:30:00Z\","
                      "\"snippet\":\"run \u00abmake\u00bb \\u003call\\u003e\"}"),
      Make<ServiceFile>("refused file", WriteServiceFile, DecodeServiceFile,
                        {.Path = "p/a.jsonl", .Size = 9, .State = "refused", .Reason = "too large"},
                        R"({"path":"p/a.jsonl","size":9,"state":"refused","reason":"too large"})"),
      Make<ServiceFile>("uploaded file", WriteServiceFile, DecodeServiceFile,
                        {.Path = "p/a.jsonl", .Size = 9, .State = "uploaded", .Reason = ""},
                        R"({"path":"p/a.jsonl","size":9,"state":"uploaded"})"),
  };
  for (const Golden& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.written, c.want);
    if (!c.reread.empty()) {
      EXPECT_EQ(c.reread, c.want);
    }
  }
}

template <typename T>
std::function<std::string(std::string_view)> Reader(DecodeFn<T> decode) {
  return [decode](std::string_view text) -> std::string {
    auto value = json::Parse(text);
    if (!value) {
      return "parse: " + value.error().message;
    }
    T out;
    auto r = decode(*value, out);
    return r ? "ok" : r.error().message;
  };
}

TEST(RecordsTest, WrongTypesNameTheMember) {
  struct Case {
    std::function<std::string(std::string_view)> read;
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {Reader<Project>(DecodeProject), R"({"id":1})", "id: expected a string, got a number"},
      {Reader<Project>(DecodeProject), "[]", "expected an object, got a list"},
      {Reader<Project>(DecodeProject), "null", "ok"},
      {Reader<Rule>(DecodeRule), R"({"project_id":false})",
       "project_id: expected a string, got a boolean"},
      {Reader<Rule>(DecodeRule), R"({"created_at":5})",
       "created_at: expected a time, got a number"},
      {Reader<Profile>(DecodeProfile), R"({"is_global":"yes"})",
       "is_global: expected true or false, got a string"},
      {Reader<Skill>(DecodeSkill), R"({"description":[]})",
       "description: expected a string, got a list"},
      {Reader<Agent>(DecodeAgent), R"({"is_builtin":null,"model":{}})",
       "model: expected a string, got an object"},
      {Reader<Suggestion>(DecodeSuggestion), R"({"scope":"global","reasoning":2})",
       "reasoning: expected a string, got a number"},
      // The model may add members of its own; only the proposal's are read.
      {Reader<Suggestion>(DecodeSuggestionProposal), R"({"id":1,"created_at":"today"})", "ok"},
      {Reader<Suggestion>(DecodeSuggestionProposal), R"({"scope":["global"]})",
       "scope: expected a string, got a list"},
      {Reader<Post>(DecodePost), R"({"tags":["a",2]})", "tags[1]: expected a string, got a number"},
      {Reader<Post>(DecodePost), R"({"tags":"a"})",
       "tags: expected a list of strings, got a string"},
      {Reader<Post>(DecodePost), R"({"duration_minutes":1.5})",
       "duration_minutes: expected an integer, got 1.5"},
      {Reader<SyncFileInput>(DecodeSyncFileInput), R"({"size":"1"})",
       "size: expected an integer, got a string"},
      {Reader<SyncFileInput>(DecodeSyncFileInput), R"({"tags":[null,{}]})",
       "tags[1]: expected a string, got an object"},
      {Reader<SyncFileResult>(DecodeSyncFileResult), R"({"skipped":1})",
       "skipped: expected true or false, got a number"},
      {Reader<SessionRecord>(DecodeSessionRecord), R"({"size":"12"})",
       "size: expected an integer, got a string"},
      {Reader<SessionRecord>(DecodeSessionRecord), R"({"date":20250115})",
       "date: expected a string, got a number"},
      {Reader<SearchHit>(DecodeSearchHit), R"({"message_index":1e3})",
       "message_index: expected an integer, got 1e3"},
      {Reader<ServiceFile>(DecodeServiceFile), R"({"reason":null,"state":["refused"]})",
       "state: expected a string, got a list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.read(c.text), c.want);
  }
}

// A failure deep in a list of records names the whole path to the member.
TEST(RecordsTest, ListFailureNamesThePath) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {R"({"rules":[{},{"tag":2}]})", "rules[1].tag: expected a string, got a number"},
      {R"({"rules":"x"})", "rules: expected a list, got a string"},
      {R"({"rules":[[]]})", "rules[0]: expected an object, got a list"},
      {R"({"rules":null})", "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto value = json::Parse(c.text);
    ASSERT_TRUE(value.has_value());
    std::optional<std::vector<Rule>> rules;
    auto r = json::ObjectDecoder()
                 .Field("rules",
                        [&](const json::Value& v) { return ReadRecordList(v, rules, DecodeRule); })
                 .Decode(*value);
    EXPECT_EQ(r ? "ok" : r.error().message, c.want);
  }
}

}  // namespace
}  // namespace wendry
