// What the service keeps: users and their API keys, projects, rules and profiles,
// suggestions, posts, skills and agents, and the session logs registered and uploaded. One
// interface over the database, so that another database can stand behind it: callers see
// records and results only, never a statement or a connection.
//
// Every operation that reads or changes a user's data takes that user's id and touches no
// record of another user: ownership is checked here, not by callers. The records that the
// client sees too (projects, rules, posts...) are those of protocol/.
#pragma once

#include "base/error.h"
#include "base/time.h"
#include "protocol/records.h"
#include "server/text_spool.h"
#include "session/transcript_pages.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendry::server {

struct User {
  std::string ID;
  std::string Name;
  Time CreatedAt;
};

// An API key as the service keeps it: its hash, never the key.
struct APIKeyInfo {
  int64_t ID = 0;
  std::string UserID;
  std::string Prefix;  // the key's first characters, to tell keys apart in listings
  std::string Name;    // the user's name for it ("laptop"), empty when none was given
  Time CreatedAt;
  bool Revoked = false;
};

// A skill or an agent: one record for both, `Extra` being a skill's activation triggers or
// an agent's model.
enum class ItemKind { kSkill, kAgent };
struct Item {
  std::string ID;
  std::string UserID;  // empty for a builtin item, which every user has
  std::string Name;
  std::optional<std::string> Description;
  std::optional<std::string> Extra;
  std::string Content;
  bool IsBuiltin = false;
  Time CreatedAt;
};

// The service's answer for one registered file: skipped, or to be uploaded under `Key`.
struct Registration {
  std::string Path;
  std::string Key;
  bool Skipped = false;
  std::string Reason;
  int64_t Generation = 0;  // of this registration of the path; its upload address names it
};

// A registered file as the upload sees it.
struct StoredFile {
  std::string Key;
  std::string UserID;
  std::string Path;
  int64_t RegisteredSize = 0;
  int64_t UploadedSize = -1;  // -1 until an upload completed
  int64_t Generation = 0;      // of the latest registration
};

// What the service's own reading of an uploaded log found, stored with its record.
struct ParsedSession {
  std::string Title;
  std::string Model;
  int64_t MessageCount = 0;
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t TotalTokens = 0;
  int64_t CacheCreationTokens = 0;
  int64_t CacheReadTokens = 0;
  int64_t DurationMinutes = 0;
  std::string SessionDate;
};

// The token use of a session's replies of one UTC day with one model, counted as the
// client counts it (usage per reply, counted once).
struct DayUsage {
  std::string Day;    // YYYY-MM-DD, UTC; "" for replies without a time
  std::string Model;  // as the log names it; "" when the replies name none
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t CacheCreationTokens = 0;
  int64_t CacheReadTokens = 0;
};

// What reading an upload whole gives for reading it a page at a time, for search and for
// usage.
struct SessionIndex {
  bool Complete = false;           // false when the log could not be read as a transcript
  std::string SessionID;           // the log's own session identifier
  std::vector<MessageSpan> Spans;  // where each message of its transcript lies
  TextSpool Texts;                 // in message order
  // By day, then model. Counted with the summary, not from the transcript: kept whatever
  // `Complete` says.
  std::vector<DayUsage> Usage;
};

// A session as the service gives it back: an uploaded log with what was read from it (what
// the client said at registration where the upload could not be read).
struct SessionRecord {
  std::string ID;  // opaque; unique among the user's sessions
  std::string Path;
  std::string Project;  // the log's project directory
  std::string Title;
  std::string Model;
  Time Date;  // the log's first timestamp; the zero time when unknown
  int64_t DurationMinutes = 0;
  int64_t MessageCount = 0;
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t CacheCreationTokens = 0;
  int64_t CacheReadTokens = 0;
  int64_t Size = 0;  // of the uploaded log
};

// Where a listing of sessions goes on: after the session `ID`, whose place in the order
// the store gave as `Position`.
struct SessionCursor {
  int64_t Position = 0;
  std::string ID;
};

// Which of a user's sessions a listing shows. Empty texts and unset bounds filter nothing.
struct SessionQuery {
  std::string Project;
  std::string Text;            // full text: sessions with a message that matches
  std::optional<Time> Since;   // sessions of this time or later
  std::optional<Time> Before;  // sessions before this time
  std::optional<SessionCursor> After;
  size_t Limit = 50;
};

struct SessionPage {
  std::vector<SessionRecord> Sessions;
  std::optional<SessionCursor> Next;  // set when more sessions follow
};

// One session with what reading it a page at a time needs.
struct SessionDetail {
  SessionRecord Record;
  std::string Key;                                // of its stored file
  std::string SessionID;                          // the log's own identifier, "" when unknown
  std::optional<std::vector<MessageSpan>> Spans;  // none when the upload has no index
};

// A text of a session that matched a search, newest first.
struct SearchHit {
  std::string SessionID;  // SessionRecord::ID
  std::string Path;
  int64_t MessageIndex = 0;
  std::string Role;
  Time At;
  std::string Snippet;  // the text around the match, the match between \u00ab and \u00bb
};

// How token use is summed: per UTC day, per week (starting on Monday), per month, per
// project or per model.
enum class UsageGroup { kDay, kWeek, kMonth, kProject, kModel };

// Which usage is summed, and how. Days are YYYY-MM-DD (UTC), both bounds included; an empty
// bound leaves that side open. Replies without a day count only when both are open.
struct UsageQuery {
  UsageGroup Group = UsageGroup::kDay;
  std::string Since;
  std::string Until;
};

// The token use of one group and one model.
struct UsageSum {
  std::string Key;    // the day, the week's Monday (YYYY-MM-DD), the month (YYYY-MM), the
                      // project or the model; "" for usage without a day, grouped by time
  std::string Model;  // "" when the replies name none
  int64_t Sessions = 0;  // how many sessions have usage in this group with this model
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t CacheCreationTokens = 0;
  int64_t CacheReadTokens = 0;
};

// A registered path as `wendry status` reports it.
enum class FileState { kUploaded, kPending, kRefused };
struct RegisteredFile {
  std::string Path;
  int64_t Size = 0;
  FileState State = FileState::kPending;
  std::string Reason;  // why it was refused
};

// A file whose registration the service refused, and why.
struct RefusedFile {
  std::string Path;
  int64_t Size = 0;
  std::string Reason;
};

// A stored session log of a user, for listings.
struct StoredSession {
  StoredFile File;
  SyncFileInput Registered;
  std::optional<ParsedSession> Parsed;  // set once the upload has been read
};

// A signed-in browser session of the dashboard, found by its token's digest. It lasts no
// longer than the API key it was signed in with.
struct WebSession {
  User Owner;
  int64_t KeyID = 0;
  std::string CSRFToken;  // every form of the session carries it
  int64_t ExpiresUnix = 0;
};

// The members of a post that a change sets; those left empty stay as they are. The slug is
// not among them: it names the post for good, whatever its title becomes.
struct PostChange {
  std::optional<std::string> Title;
  std::optional<std::string> Content;
  std::optional<std::string> Excerpt;
  std::optional<std::vector<std::string>> Tags;
  std::optional<bool> IsDraft;
};

// Outcomes that are not failures of the store.
enum class Change { kDone, kNotFound, kConflict };

// What became of a claim on an upload address.
enum class Claim {
  kClaimed,          // the upload may go ahead
  kNotFound,         // no such registered file
  kRegisteredAgain,  // the address is for an earlier registration of the file
  kUsed,             // another upload to the address is under way or completed
};

// An API key's owner, as an authenticated request knows it.
struct KeyOwner {
  User Owner;
  int64_t KeyID = 0;
};

class Store {
 public:
  virtual ~Store() = default;

  // Ask the database a trivial question that reads a table; fails when it can't answer.
  virtual Result<void> Ping() = 0;

  // Users and keys.
  // Create user `name` with its global profile; kConflict when the name is taken.
  virtual Result<Change> CreateUser(std::string_view name, User& out) = 0;
  virtual Result<std::optional<User>> FindUserByName(std::string_view name) = 0;
  virtual Result<std::vector<User>> ListUsers() = 0;
  // Store a key of `user_id` by its hash and prefix, under the user's `name` for it.
  virtual Result<APIKeyInfo> AddKey(std::string_view user_id, std::string_view key_hash,
                                    std::string_view prefix, std::string_view name) = 0;
  virtual Result<std::vector<APIKeyInfo>> ListKeys(std::string_view user_id) = 0;
  // Revoke key `key_id` of `user_id`, ending the dashboard sessions signed in with it;
  // kNotFound when that user has no such live key.
  virtual Result<Change> RevokeKey(std::string_view user_id, int64_t key_id) = 0;
  // Return the user whose live key has the hash `key_hash`, and the key's id, if any.
  virtual Result<std::optional<KeyOwner>> UserForKeyHash(std::string_view key_hash) = 0;

  // Dashboard sessions, kept by the digest of their token, each bound to the key
  // `key_id` of `user_id` it was signed in with.
  virtual Result<void> CreateWebSession(std::string_view token_hash, std::string_view user_id,
                                        int64_t key_id, std::string_view csrf_token,
                                        int64_t expires_unix) = 0;
  // Return the session of `token_hash` unless it expired before `now_unix` or its key was
  // revoked.
  virtual Result<std::optional<WebSession>> FindWebSession(std::string_view token_hash,
                                                           int64_t now_unix) = 0;
  virtual Result<void> DeleteWebSession(std::string_view token_hash) = 0;

  // Projects, rules and profiles.
  virtual Result<std::vector<Project>> ListProjects(std::string_view user_id) = 0;
  // kConflict when the user has a project of that name.
  virtual Result<Change> CreateProject(std::string_view user_id, std::string_view name,
                                       Project& out) = 0;
  virtual Result<std::optional<Project>> GetProject(std::string_view user_id,
                                                    std::string_view project_id) = 0;
  // The project's rules, then the user's global rules, each oldest first.
  virtual Result<std::vector<Rule>> ListRules(std::string_view user_id,
                                              std::string_view project_id) = 0;
  // Every rule of the user, oldest first.
  virtual Result<std::vector<Rule>> ListAllRules(std::string_view user_id) = 0;
  // Add a rule to the user's project `project_id`, or to the global profile when it is
  // empty; kNotFound when the user has no such project.
  virtual Result<Change> AddRule(std::string_view user_id, std::string_view project_id,
                                 std::string_view content, Rule& out) = 0;
  // Set the content of rule `rule_id` of the user; kNotFound when the user has no such rule.
  virtual Result<Change> UpdateRule(std::string_view user_id, std::string_view rule_id,
                                    std::string_view content, Rule& out) = 0;
  // kNotFound when the user has no such rule.
  virtual Result<Change> DeleteRule(std::string_view user_id, std::string_view rule_id) = 0;
  virtual Result<std::vector<Profile>> ListProfiles(std::string_view user_id) = 0;

  // Suggestions, stored pending. kNotFound when a project id names no project of the user.
  virtual Result<Change> AddSuggestion(std::string_view user_id, Suggestion& in_out) = 0;
  virtual Result<std::vector<Suggestion>> ListSuggestions(std::string_view user_id) = 0;
  // In one transaction, make the user's pending suggestion `suggestion_id` a rule of its
  // project (a global rule when it has none), returned in `out`, and mark it "accepted".
  // kNotFound when the user has no such suggestion, kConflict when it is not pending.
  virtual Result<Change> AcceptSuggestion(std::string_view user_id, std::string_view suggestion_id,
                                          Rule& out) = 0;
  // Mark the user's pending suggestion "rejected", returned in `out`; kNotFound and
  // kConflict as for AcceptSuggestion.
  virtual Result<Change> RejectSuggestion(std::string_view user_id, std::string_view suggestion_id,
                                          Suggestion& out) = 0;

  // Posts. kConflict when the user has a post with that slug.
  virtual Result<Change> CreatePost(std::string_view user_id, Post& in_out) = 0;
  // The user's posts, newest first, each without its content (left empty).
  virtual Result<std::vector<Post>> ListPosts(std::string_view user_id) = 0;
  virtual Result<std::optional<Post>> GetPost(std::string_view user_id,
                                              std::string_view post_id) = 0;
  // Apply `change` to the user's post `post_id` and return it whole in `out`; kNotFound
  // when the user has no such post.
  virtual Result<Change> UpdatePost(std::string_view user_id, std::string_view post_id,
                                    const PostChange& change, Post& out) = 0;
  // kNotFound when the user has no such post.
  virtual Result<Change> DeletePost(std::string_view user_id, std::string_view post_id) = 0;

  // Skills and agents: the builtin items, then the user's own, each by name.
  virtual Result<std::vector<Item>> ListItems(ItemKind kind, std::string_view user_id) = 0;
  // Create or replace the item of that name, the user's own or (with an empty `user_id`)
  // a builtin one.
  virtual Result<void> PutItem(ItemKind kind, std::string_view user_id, Item& in_out) = 0;

  // Session logs.
  // Register `files` of `user_id` in one transaction; a file already held at the same size
  // is skipped, any other gets a storage key (kept from an earlier registration of the path)
  // and a new generation, which no upload has claimed yet.
  virtual Result<std::vector<Registration>> RegisterFiles(
      std::string_view user_id, const std::vector<SyncFileInput>& files) = 0;
  virtual Result<std::optional<StoredFile>> FindFile(std::string_view key) = 0;
  // Claim the upload of registration `generation` of `key` for one upload: of uploads to
  // the same address, at once or one after the other, one only is claimed.
  virtual Result<Claim> ClaimUpload(std::string_view key, int64_t generation) = 0;
  // Give back the claim of an upload that did not complete, so the address can be used again.
  virtual Result<void> ReleaseUpload(std::string_view key, int64_t generation) = 0;
  // Record that the upload of registration `generation` of `key` completed with `size`
  // bytes, read as `parsed` and `index` (which replaces the index of any earlier upload of
  // the file): in one step with that check, `put_in_place` puts the upload's file in place
  // (a short step: a rename, or a copy inside a bucket; the upload is staged before).
  // kConflict, without calling it, when the file was registered again or deleted meanwhile;
  // a failure of `put_in_place` is the result and leaves the record as it was.
  virtual Result<Change> MarkUploaded(std::string_view key, int64_t generation, int64_t size,
                                      const std::optional<ParsedSession>& parsed,
                                      const SessionIndex& index,
                                      const std::function<Result<void>()>& put_in_place) = 0;
  virtual Result<std::vector<StoredSession>> ListSessions(std::string_view user_id) = 0;
  // Remember that the registration of `files` of `user_id` was refused, until a later
  // registration of the path is accepted.
  virtual Result<void> RecordRefusals(std::string_view user_id,
                                      const std::vector<RefusedFile>& files) = 0;
  // Every path `user_id` registered, by path.
  virtual Result<std::vector<RegisteredFile>> ListFiles(std::string_view user_id) = 0;

  // Sessions: uploads completed, as the user reads them back.
  // The sessions of `user_id` that `query` selects, newest first (by date, then id).
  virtual Result<SessionPage> ListSessionRecords(std::string_view user_id,
                                                 const SessionQuery& query) = 0;
  // The session `id` of `user_id`, if that user has it.
  virtual Result<std::optional<SessionDetail>> GetSession(std::string_view user_id,
                                                          std::string_view id) = 0;
  // Delete the session `id` of `user_id` with its index; in one step with the record,
  // `remove_file` removes its stored file (given the key). kNotFound when the user has no
  // such session; a failure of `remove_file` is the result and leaves everything as it was.
  virtual Result<Change> DeleteSession(
      std::string_view user_id, std::string_view id,
      const std::function<Result<void>(const std::string& key)>& remove_file) = 0;
  // The texts of the sessions of `user_id` (of project `project` when not empty) that match
  // `text`, a user's words each of which must be found (taken as words, never as query
  // syntax), newest first, at most `limit`.
  virtual Result<std::vector<SearchHit>> Search(std::string_view user_id, std::string_view text,
                                                std::string_view project, size_t limit) = 0;

  // The token use of the sessions of `user_id` that `query` selects, summed per group and
  // model, ordered by key, then model (by bytes).
  virtual Result<std::vector<UsageSum>> SumUsage(std::string_view user_id,
                                                 const UsageQuery& query) = 0;

  // Delete every session, of all users, older than its user keeps sessions at `now`: older
  // than the shorter of `server_days` (0: for ever) and the user's own setting, by its log's
  // date or, when that is unknown, its upload time. Sessions go in batches of at most
  // `batch`, each in one transaction with its index, the refusals recorded for its path and,
  // through `remove_file` (given the key), its stored file. Returns how many went. A failure
  // rolls back the records of its batch; files of it already removed stay removed, and as
  // removing a file that is gone succeeds, the next sweep deletes their records.
  virtual Result<size_t> DeleteExpiredSessions(
      Time now, int64_t server_days, size_t batch,
      const std::function<Result<void>(const std::string& key)>& remove_file) = 0;

  // The account as a whole.
  // How many days `user_id` keeps their sessions; nothing: as long as the service does.
  virtual Result<std::optional<int64_t>> GetRetention(std::string_view user_id) = 0;
  // Set it (nothing clears it); kNotFound when there is no such user.
  virtual Result<Change> SetRetention(std::string_view user_id, std::optional<int64_t> days) = 0;
  // Delete user `user_id` and every record of theirs, in one transaction: their keys and
  // dashboard sessions go with it, so nothing of theirs authenticates afterwards. Their
  // stored logs are files, not records: the caller removes them (see RemoveAccount).
  // kNotFound when there is no such user.
  virtual Result<Change> DeleteAccount(std::string_view user_id) = 0;
};

// Open (creating when missing) the SQLite database at `path` and bring its schema up to
// date.
Result<std::unique_ptr<Store>> OpenSQLiteStore(const std::string& path);

// Connect to the PostgreSQL database of `conninfo` (a postgres:// URL or libpq's key=value
// words) and bring its schema up to date; several services may share the database.
Result<std::unique_ptr<Store>> OpenPostgresStore(const std::string& conninfo);

// Open the store that `database` names: "sqlite:PATH", a "postgres://" or "postgresql://"
// URL, or (when empty) the SQLite database at `default_sqlite`. Fails with kBadInput when it
// names none of these; messages never show a URL's password.
Result<std::unique_ptr<Store>> OpenStore(std::string_view database,
                                         const std::string& default_sqlite);

// Return `database` as messages and logs may show it: a URL's password masked.
std::string DatabaseLabel(std::string_view database);

}  // namespace wendry::server
