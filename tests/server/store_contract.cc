/*
 * Checks the rules a record store must keep, whichever backend is behind it: the tests are
 * parameterised, and the backend under test is whatever the parameter's open function returns.
 * SetUp gives each test a store in a temporary directory of its own, and Reopen closes and opens
 * that store again on the same directory. Most tests fill the store through small helpers, then
 * compare what it lists with expected lines of text, so a wrong order fails as well as a wrong
 * value. Uploads run in two steps, registration and then marking as uploaded, tied together by the
 * key and generation that registration returns; no file contents are involved, just sizes, indexes
 * and a callback standing for putting the file in place. Dump takes a whole user's view as one
 * string, which lets a test show that nothing changed.
 */
#include "store_contract.h"

#include "server/crypto.h"
#include "support/cli.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace wendry::server {

// Each assertion here guards the dereference after it. A fatal failure in SetUp makes GoogleTest
// skip the test body, so the tests may use store_ without checking it first.
void StoreContract::SetUp() {
  ASSERT_TRUE(InitCrypto());
  auto dir = TempDir::Create("wendry-store-*");
  ASSERT_TRUE(dir) << dir.error().message;
  dir_ = std::move(*dir);
  auto store = GetParam().open(dir_->path());
  ASSERT_TRUE(store) << store.error().message;
  store_ = std::move(*store);
}

// The old store is destroyed before the directory is opened again, so two stores never hold it at
// once here. The assertion returns from this function alone: when opening fails, store_ stays null
// and the calling test goes on, which is why callers check store_ after calling.
void StoreContract::Reopen() {
  store_.reset();
  auto store = GetParam().open(dir_->path());
  ASSERT_TRUE(store) << store.error().message;
  store_ = std::move(*store);
}

// CreateUser fills in the user through its second argument. A conflict or an error is recorded as
// a failure but does not stop the test, so the user returned may then have an empty id.
User StoreContract::AddUser(const std::string& name) {
  User user;
  auto change = store_->CreateUser(name, user);
  EXPECT_TRUE(change && *change == Change::kDone) << name;
  return user;
}

// Works like AddUser: the project is filled in by the store, and a name the user already has is a
// test failure here. Tests that expect a conflict call CreateProject themselves.
Project StoreContract::AddProject(const User& user, const std::string& name) {
  Project project;
  auto change = store_->CreateProject(user.ID, name, project);
  EXPECT_TRUE(change && *change == Change::kDone) << name;
  return project;
}

// Gives GoogleTest the suffix of each parameterised test's name. Such names must be unique, not
// empty, and made of letters, digits and underscores, so a backend's name has to keep to that.
std::string StoreBackendName(const ::testing::TestParamInfo<StoreBackend>& info) {
  return info.param.name;
}

namespace {

// The value of `r`, recording its failure (and giving a default value) when it failed.
template <typename T>
T Must(Result<T> r) {
  // The streamed text is evaluated just when the check fails, so error() is not asked of a result
  // that holds a value.
  EXPECT_TRUE(r) << r.error().message;
  return r ? std::move(*r) : T{};
}

// Overload for calls that give nothing back. The template above cannot serve them, as there is no
// void value to move out, and overload resolution prefers this plain function for a Result<void>.
void Must(Result<void> r) {
  EXPECT_TRUE(r) << r.error().message;
}

// Puts a comma after every tag rather than between tags: {"a", "b"} gives "a,b,", no tags give "",
// and one empty tag gives ",", so the last two stay apart.
std::string TagsLine(const std::vector<std::string>& tags) {
  std::string out;
  for (const std::string& t : tags) {
    out += t + ",";
  }
  return out;
}

// Everything `user` can read of the store, one line a record: two dumps are equal when
// nothing the user sees changed.
std::string Dump(Store& store, const User& user) {
  // Lines follow the order of the store's own listings, so a changed order makes two dumps differ
  // just as a changed value does.
  std::string out;
  // Ends each field with a bar, empty ones too, so a line keeps its number of fields: {"item", "",
  // "x"} becomes "item||x|".
  auto line = [&](std::initializer_list<std::string> fields) {
    for (const std::string& f : fields) {
      out += f + "|";
    }
    out += "\n";
  };
  for (const Project& p : Must(store.ListProjects(user.ID))) {
    line({"project", p.ID, p.UserID, p.Name, FormatRFC3339(p.CreatedAt)});
  }
  for (const Rule& r : Must(store.ListAllRules(user.ID))) {
    line({"rule", r.ID, r.UserID, r.ProjectID, r.Content, r.Tag});
  }
  for (const Profile& p : Must(store.ListProfiles(user.ID))) {
    line({"profile", p.ID, p.UserID, p.Name, std::to_string(p.IsGlobal)});
  }
  for (const Suggestion& s : Must(store.ListSuggestions(user.ID))) {
    line({"suggestion", s.ID, s.UserID, s.ProjectID, s.Scope, s.Instruction, s.Status});
  }
  for (const APIKeyInfo& k : Must(store.ListKeys(user.ID))) {
    line({"key", std::to_string(k.ID), k.UserID, k.Prefix, k.Name, std::to_string(k.Revoked)});
  }
  for (const Post& listed : Must(store.ListPosts(user.ID))) {
    // Listings leave a post's content out, so each post is read again by its id. A post that is
    // listed but cannot be read gives a line of empty fields, which still differs from a good
    // dump.
    auto p = Must(store.GetPost(user.ID, listed.ID)).value_or(Post{});
    line({"post", p.ID, p.UserID, p.Title, p.Slug, p.Content, p.Excerpt,
          TagsLine(p.Tags.value_or(std::vector<std::string>{})), std::to_string(p.IsDraft)});
  }
  for (ItemKind kind : {ItemKind::kSkill, ItemKind::kAgent}) {
    // The listing holds the builtin items as well as the user's own, so a dump can have item lines
    // for a user who has stored nothing. An absent description or extra text prints as "-", an
    // empty one as nothing.
    for (const Item& i : Must(store.ListItems(kind, user.ID))) {
      line({"item", i.ID, i.UserID, i.Name, i.Description.value_or("-"), i.Extra.value_or("-"),
            i.Content});
    }
  }
  // This listing includes files that are registered but not uploaded. The "-" stands for an upload
  // without a reading, so a lost reading shows up in the dump.
  for (const StoredSession& s : Must(store.ListSessions(user.ID))) {
    line({"session", s.File.Key, s.File.UserID, s.File.Path, std::to_string(s.File.RegisteredSize),
          std::to_string(s.File.UploadedSize), s.Parsed ? s.Parsed->Title : "-"});
  }
  for (const UsageSum& u : Must(store.SumUsage(user.ID, UsageQuery{.Group = UsageGroup::kDay}))) {
    line({"usage", u.Key, u.Model, std::to_string(u.Sessions), std::to_string(u.InputTokens),
          std::to_string(u.OutputTokens), std::to_string(u.CacheCreationTokens),
          std::to_string(u.CacheReadTokens)});
  }
  return out;
}

// The sums of `user`'s usage that `query` gives, one line each: key, model, sessions and the
// four counts.
std::vector<std::string> Sums(Store& store, const User& user, const UsageQuery& query) {
  std::vector<std::string> out;
  for (const UsageSum& u : Must(store.SumUsage(user.ID, query))) {
    // Usage without a day has an empty key when grouped by date, so its line begins with a space,
    // as in " m1 1 1 0 0 0".
    out.push_back(fmt::format("{} {} {} {} {} {} {}", u.Key, u.Model, u.Sessions, u.InputTokens,
                              u.OutputTokens, u.CacheCreationTokens, u.CacheReadTokens));
  }
  return out;
}

// An index whose only content is `usage`.
SessionIndex UsageIndex(std::vector<DayUsage> usage) {
  SessionIndex index;
  index.Usage = std::move(usage);
  return index;
}

// Joins content and tag, as in "p1/project", and keeps the store's order, so one comparison covers
// the rules' texts, their scope and their sequence.
std::vector<std::string> RuleContents(const std::vector<Rule>& rules) {
  std::vector<std::string> out;
  for (const Rule& r : rules) {
    out.push_back(r.Content + "/" + r.Tag);
  }
  return out;
}

// The size is just a number told to the store; no file of that size exists. The element count is
// checked before front() is called, and a failed registration gives a default one, so the test
// goes on to fail at its own checks.
Registration RegisterOne(Store& store, const User& user, const std::string& path, int64_t size) {
  auto r = store.RegisterFiles(user.ID, {SyncFileInput{.Path = path, .Size = size}});
  EXPECT_TRUE(r && r->size() == 1) << path;
  return r && r->size() == 1 ? r->front() : Registration{};
}

// Record the upload of `reg` with `size` bytes; `placed`, when given, says whether the store
// asked for the file to be put in place.
Change MarkUploaded(Store& store, const Registration& reg, int64_t size,
                    const std::optional<ParsedSession>& parsed = std::nullopt,
                    bool* placed = nullptr, const SessionIndex& index = {}) {
  // An error from the store becomes a recorded failure, while a refusal such as kConflict comes
  // back as the value for the caller to judge. `placed` is set to true when the callback runs and
  // is not cleared otherwise, so a caller must set it to false before each use.
  return Must(
      store.MarkUploaded(reg.Key, reg.Generation, size, parsed, index, [placed]() -> Result<void> {
        if (placed != nullptr) {
          *placed = true;
        }
        return {};
      }));
}

// The id by which the user reads back the session of `reg`.
std::string SessionIDOf(const Registration& reg) {
  // Keys have the form user id, slash, session id, so "u1/abc" gives "abc". Without a slash, find
  // gives npos, npos + 1 wraps to 0, and the whole key comes back.
  return reg.Key.substr(reg.Key.find('/') + 1);
}

// An index of texts at `time`, one per entry of `texts`, numbered in order, with one token of
// usage on the day of `time`.
SessionIndex IndexOf(const std::vector<std::string>& texts, const std::string& time) {
  // `time` must be a valid RFC 3339 text, as its parse result is dereferenced below without a
  // check. Its first ten characters are the day, so "2026-01-01T00:00:00Z" counts its one token on
  // 2026-01-01.
  SessionIndex index{.Complete = true,
                     .SessionID = "log-id",
                     .Spans = {},
                     .Texts = {},
                     .Usage = {{.Day = time.substr(0, 10), .Model = "m", .InputTokens = 1}}};
  for (size_t i = 0; i < texts.size(); ++i) {
    // Made-up spans of ten bytes each, unrelated to the texts' real lengths: text 0 covers 0 to 10
    // and text 1 covers 10 to 20. Tests that read the spans back rely on these numbers.
    index.Spans.push_back({i * 10, i * 10 + 10});
    index.Texts.Add(
        {static_cast<int64_t>(i), i % 2 == 0 ? "user" : "tool", *ParseRFC3339(time), texts[i]});
  }
  return index;
}

// The users are added as carol, alice, bob, so a listing in order of creation cannot pass for one
// in order of name.
TEST_P(StoreContract, UsersAreUniqueByNameAndEachHasAGlobalProfile) {
  User carol = AddUser("carol");
  User alice = AddUser("alice");
  AddUser("bob");
  EXPECT_FALSE(alice.ID.empty());
  EXPECT_NE(alice.ID, carol.ID);
  EXPECT_EQ(alice.Name, "alice");
  User again;
  EXPECT_EQ(Must(store_->CreateUser("alice", again)), Change::kConflict);

  auto found = Must(store_->FindUserByName("alice"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->ID, alice.ID);
  // The time handed back at creation must equal the one read later, so a backend may not return a
  // finer time than it stores.
  EXPECT_EQ(found->CreatedAt, alice.CreatedAt);
  // Names match exactly: no pattern, no prefix, no case folding.
  for (const char* other : {"nobody", "", "alic", "alice ", "ALICE", "_lice", "%"}) {
    // "_lice" and "%" would find alice if the name went into an SQL LIKE pattern, and "alice "
    // would if trailing spaces were ignored.
    EXPECT_FALSE(Must(store_->FindUserByName(other))) << other;
  }

  std::vector<std::string> names;
  for (const User& u : Must(store_->ListUsers())) {
    names.push_back(u.Name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"alice", "bob", "carol"}));

  auto profiles = Must(store_->ListProfiles(alice.ID));
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_EQ(profiles[0].UserID, alice.ID);
  // No call in this test makes a profile: it comes with CreateUser, one for each user.
  EXPECT_EQ(profiles[0].Name, "Global");
  EXPECT_TRUE(profiles[0].IsGlobal);
  EXPECT_TRUE(Must(store_->ListProfiles("no-such-user")).empty());
}

// Alice has two keys and Bob one, so a key revoked, looked up or listed for the wrong user or the
// wrong digest shows.
TEST_P(StoreContract, KeysFindTheirUserUntilRevokedByThatUser) {
  User alice = AddUser("alice");
  User bob = AddUser("bob");
  APIKeyInfo a1 = Must(store_->AddKey(alice.ID, "hash-a1", "wdy_a1", ""));
  APIKeyInfo a2 = Must(store_->AddKey(alice.ID, "hash-a2", "wdy_a2", ""));
  APIKeyInfo b1 = Must(store_->AddKey(bob.ID, "hash-b1", "wdy_b1", ""));
  EXPECT_EQ(a1.UserID, alice.ID);
  EXPECT_EQ(a1.Prefix, "wdy_a1");
  EXPECT_FALSE(a1.Revoked);
  EXPECT_NE(a1.ID, a2.ID);
  // A digest names one key: a second key with it is refused, whoever adds it.
  EXPECT_FALSE(store_->AddKey(bob.ID, "hash-a1", "wdy_xx", ""));

  auto keys = Must(store_->ListKeys(alice.ID));
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].ID, a1.ID);
  EXPECT_EQ(keys[0].CreatedAt, a1.CreatedAt);
  EXPECT_EQ(keys[1].ID, a2.ID);
  EXPECT_EQ(Must(store_->ListKeys(bob.ID)).size(), 1u);

  // The rows run in order and depend on it: the third revokes a1, so the fourth finds nothing left
  // to revoke. The unknown id is the sum of the three ids plus 1000, which is larger than each of
  // them as long as ids are positive.
  struct Case {
    const char* name;
    std::string user;
    int64_t key;
    Change want;
  } cases[] = {
      {"another user's key", bob.ID, a1.ID, Change::kNotFound},
      {"no such key", alice.ID, b1.ID + a1.ID + a2.ID + 1000, Change::kNotFound},
      {"own key", alice.ID, a1.ID, Change::kDone},
      {"already revoked", alice.ID, a1.ID, Change::kNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Must(store_->RevokeKey(c.user, c.key)), c.want);
  }

  // These lookups come after a1 was revoked, so its digest now finds nobody. "hash-a" is a prefix
  // of real digests, "HASH-A2" differs in case alone, and the empty text must not match either.
  struct Lookup {
    std::string hash;
    std::string want_user;  // empty: no user
  } lookups[] = {
      {"hash-a1", ""}, {"hash-a2", alice.ID}, {"hash-b1", bob.ID}, {"hash-a", ""},
      {"", ""},        {"HASH-A2", ""},
  };
  for (const Lookup& l : lookups) {
    SCOPED_TRACE(l.hash);
    auto owner = Must(store_->UserForKeyHash(l.hash));
    EXPECT_EQ(owner ? owner->Owner.ID : "", l.want_user);
    if (owner) {
      // With a1 revoked, a2 and b1 are the keys that still find a user, so the owner tells which
      // key id to expect.
      EXPECT_EQ(owner->KeyID, owner->Owner.ID == bob.ID ? b1.ID : a2.ID);
    }
  }
  // Revoking marks a key and keeps its row: the listing still has two keys, with the first now
  // shown as revoked.
  keys = Must(store_->ListKeys(alice.ID));
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_TRUE(keys[0].Revoked);
  EXPECT_FALSE(keys[1].Revoked);
}

// The lookup takes the current time as an argument, so the test can ask about moments past the
// expiry without waiting for them.
TEST_P(StoreContract, WebSessionsLastUntilTheirExpiryOrDeletion) {
  User alice = AddUser("alice");
  APIKeyInfo key = Must(store_->AddKey(alice.ID, "hash-alice", "wdy_alice", ""));
  const int64_t now = Now().unix_seconds;
  const int64_t expires = now + 3600;
  Must(store_->CreateWebSession("token-1", alice.ID, key.ID, "csrf-1", expires));
  Must(store_->CreateWebSession("token-2", alice.ID, key.ID, "csrf-2", expires));

  auto session = Must(store_->FindWebSession("token-1", now));
  ASSERT_TRUE(session);
  EXPECT_EQ(session->Owner.ID, alice.ID);
  EXPECT_EQ(session->KeyID, key.ID);
  EXPECT_EQ(session->Owner.Name, "alice");
  EXPECT_EQ(session->CSRFToken, "csrf-1");
  EXPECT_EQ(session->ExpiresUnix, expires);

  // A session is still good in the very second it expires and gone one second later. "token-" and
  // "token-10" sit on either side of "token-1", so a match by prefix in either direction would be
  // caught.
  struct Case {
    const char* token;
    int64_t at;
    bool found;
  } cases[] = {
      {"token-1", expires, true}, {"token-1", expires + 1, false},
      {"token-", now, false},     {"token-10", now, false},
      {"", now, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.token) + " at " + std::to_string(c.at - now));
    EXPECT_EQ(Must(store_->FindWebSession(c.token, c.at)).has_value(), c.found);
  }

  Must(store_->DeleteWebSession("token-1"));
  // Deleting a token nobody has is not an error, so signing out twice succeeds.
  Must(store_->DeleteWebSession("no-such-token"));
  EXPECT_FALSE(Must(store_->FindWebSession("token-1", now)));
  EXPECT_TRUE(Must(store_->FindWebSession("token-2", now)));

  // Sessions that expired go as new ones come, so the table stays bounded.
  Must(store_->CreateWebSession("stale", alice.ID, key.ID, "csrf-s", now - 60));
  // This creation is what removes the stale session made just before it.
  Must(store_->CreateWebSession("token-3", alice.ID, key.ID, "csrf-3", expires));
  // The lookup asks at time 0, long before the stale session's expiry, so a row still in the table
  // would be found. Finding none shows that the row was deleted and not merely filtered out by its
  // expiry.
  EXPECT_FALSE(Must(store_->FindWebSession("stale", 0)));
}

// A dashboard session ends with the key it was signed in with, and with no other.
TEST_P(StoreContract, WebSessionsEndWhenTheirKeyIsRevoked) {
  User alice = AddUser("alice");
  APIKeyInfo first = Must(store_->AddKey(alice.ID, "hash-1", "wdy_1", ""));
  // Both keys belong to the same user, which shows that sessions end by key: ending all of Alice's
  // sessions would fail the check on "by-second".
  APIKeyInfo second = Must(store_->AddKey(alice.ID, "hash-2", "wdy_2", ""));
  const int64_t now = Now().unix_seconds;
  Must(store_->CreateWebSession("by-first", alice.ID, first.ID, "csrf-1", now + 3600));
  Must(store_->CreateWebSession("also-by-first", alice.ID, first.ID, "csrf-2", now + 3600));
  Must(store_->CreateWebSession("by-second", alice.ID, second.ID, "csrf-3", now + 3600));

  ASSERT_EQ(Must(store_->RevokeKey(alice.ID, first.ID)), Change::kDone);
  EXPECT_FALSE(Must(store_->FindWebSession("by-first", now)));
  EXPECT_FALSE(Must(store_->FindWebSession("also-by-first", now)));
  EXPECT_TRUE(Must(store_->FindWebSession("by-second", now)));
  // A session can't be signed in with a revoked key either.
  Must(store_->CreateWebSession("late", alice.ID, first.ID, "csrf-4", now + 3600));
  // Creating the session with a revoked key reported no error above; the rule is kept by the
  // lookup, which finds no session for it.
  EXPECT_FALSE(Must(store_->FindWebSession("late", now)));
}

// A name is taken for its owner alone: a second "app" of Alice's is a conflict, while Bob's "app"
// is a project of its own with another id.
TEST_P(StoreContract, ProjectNamesAreUniquePerUser) {
  User alice = AddUser("alice");
  User bob = AddUser("bob");
  Project app = AddProject(alice, "app");
  Project lib = AddProject(alice, "lib");
  EXPECT_EQ(app.UserID, alice.ID);
  EXPECT_EQ(app.Name, "app");
  Project dup;
  EXPECT_EQ(Must(store_->CreateProject(alice.ID, "app", dup)), Change::kConflict);
  Project bobs = AddProject(bob, "app");
  EXPECT_NE(bobs.ID, app.ID);

  auto projects = Must(store_->ListProjects(alice.ID));
  ASSERT_EQ(projects.size(), 2u);
  EXPECT_EQ(projects[0].ID, app.ID);
  EXPECT_EQ(projects[0].CreatedAt, app.CreatedAt);
  EXPECT_EQ(projects[1].ID, lib.ID);

  auto got = Must(store_->GetProject(alice.ID, lib.ID));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Name, "lib");
  EXPECT_FALSE(Must(store_->GetProject(alice.ID, "no-such-project")));
  // An empty id means "no project" elsewhere, as for global rules; here it must find nothing
  // rather than some default project.
  EXPECT_FALSE(Must(store_->GetProject(alice.ID, "")));
}

TEST_P(StoreContract, RulesListTheProjectsOwnThenTheGlobalOnesOldestFirst) {
  User alice = AddUser("alice");
  Project app = AddProject(alice, "app");
  Project lib = AddProject(alice, "lib");
  // Global and project rules are added in turns, so the grouped order that ListRules must give
  // differs from the order of adding. An empty project id makes a rule global.
  struct Add {
    std::string project;
    const char* content;
  } adds[] = {{"", "g1"}, {app.ID, "p1"}, {lib.ID, "l1"}, {"", "g2"}, {app.ID, "p2"}};
  std::vector<Rule> added;
  for (const Add& a : adds) {
    Rule rule;
    EXPECT_EQ(Must(store_->AddRule(alice.ID, a.project, a.content, rule)), Change::kDone);
    EXPECT_EQ(rule.ProjectID, a.project);
    EXPECT_EQ(rule.UserID, alice.ID);
    added.push_back(rule);
  }
  Rule none;
  // A rule for a project the user does not have is refused, and the full listing below shows that
  // it left no row.
  EXPECT_EQ(Must(store_->AddRule(alice.ID, "no-such-project", "x", none)), Change::kNotFound);

  using Want = std::vector<std::string>;
  // The project's own rules come first and the global ones after, oldest first within each group,
  // although g1 was added before p1. The rule of the other project, l1, is left out.
  EXPECT_EQ(RuleContents(Must(store_->ListRules(alice.ID, app.ID))),
            (Want{"p1/project", "p2/project", "g1/global", "g2/global"}));
  // Without a project, just the global rules are listed.
  EXPECT_EQ(RuleContents(Must(store_->ListRules(alice.ID, ""))), (Want{"g1/global", "g2/global"}));
  auto all = Must(store_->ListAllRules(alice.ID));
  // ListAllRules does not group: it gives the rules of every project and the global ones in the
  // order they were added, which is what lets the loop below compare by index.
  EXPECT_EQ(RuleContents(all),
            (Want{"g1/global", "p1/project", "l1/project", "g2/global", "p2/project"}));
  ASSERT_EQ(all.size(), added.size());
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].ID, added[i].ID);
    EXPECT_EQ(all[i].ProjectID, added[i].ProjectID);
    EXPECT_EQ(all[i].CreatedAt, added[i].CreatedAt);
  }
}

TEST_P(StoreContract, SuggestionsAreStoredPendingForTheUsersOwnProjects) {
  User alice = AddUser("alice");
  Project app = AddProject(alice, "app");
  Suggestion global{.Scope = "global", .Instruction = "use tabs", .Reasoning = "seen twice"};
  Suggestion local{.ProjectID = app.ID, .Scope = "project", .Instruction = "run make"};
  // Names a project that does not exist. The store must refuse it, and the listing below then has
  // two entries and not three.
  Suggestion stray{.ProjectID = "no-such-project", .Scope = "project", .Instruction = "x"};
  EXPECT_EQ(Must(store_->AddSuggestion(alice.ID, global)), Change::kDone);
  EXPECT_EQ(Must(store_->AddSuggestion(alice.ID, local)), Change::kDone);
  EXPECT_EQ(Must(store_->AddSuggestion(alice.ID, stray)), Change::kNotFound);
  // AddSuggestion writes the id, owner, status and creation time into the object passed to it, so
  // the checks here and in the loop below read them from `global` and `local`.
  EXPECT_EQ(global.UserID, alice.ID);
  EXPECT_EQ(global.Status, "pending");
  EXPECT_NE(global.ID, local.ID);

  auto listed = Must(store_->ListSuggestions(alice.ID));
  ASSERT_EQ(listed.size(), 2u);
  const Suggestion* want[] = {&global, &local};
  for (size_t i = 0; i < listed.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(listed[i].ID, want[i]->ID);
    EXPECT_EQ(listed[i].ProjectID, want[i]->ProjectID);
    EXPECT_EQ(listed[i].Scope, want[i]->Scope);
    EXPECT_EQ(listed[i].Instruction, want[i]->Instruction);
    EXPECT_EQ(listed[i].Reasoning, want[i]->Reasoning);
    EXPECT_EQ(listed[i].Status, "pending");
    EXPECT_EQ(listed[i].CreatedAt, want[i]->CreatedAt);
  }
}

// The rows share one store, so each outcome depends on the rows before it: the second "hello" of
// Alice's conflicts with the first, while Bob's does not.
TEST_P(StoreContract, PostSlugsAreUniquePerUser) {
  User alice = AddUser("alice");
  User bob = AddUser("bob");
  struct Case {
    const User* user;
    const char* slug;
    Change want;
  } cases[] = {
      {&alice, "hello", Change::kDone},
      {&alice, "hello", Change::kConflict},
      {&bob, "hello", Change::kDone},
      {&alice, "hello-2", Change::kDone},
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user->Name + "/" + c.slug);
    // A fresh post is built for each row, so an id or a time that the store filled in for one row
    // cannot reach the next.
    Post post{.Title = "Hello",
              .Slug = c.slug,
              .Content = "body",
              .Tags = std::vector<std::string>{"a", "b"}};
    EXPECT_EQ(Must(store_->CreatePost(c.user->ID, post)), c.want);
    if (c.want == Change::kDone) {
      EXPECT_EQ(post.UserID, c.user->ID);
      EXPECT_NE(post.CreatedAt, Time{});
      ids.push_back(post.ID);
    }
  }
  // std::unique drops equal neighbours alone, so the ids are sorted first; a repeated id then
  // makes the returned end come before ids.end().
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
}

TEST_P(StoreContract, ItemsListBuiltinsThenTheUsersOwnByNameAndAreReplacedByName) {
  User alice = AddUser("alice");
  User bob = AddUser("bob");
  // PutItem fills in the id, owner and creation time of its argument. The item is taken by value
  // and handed back, so each call returns the record as stored and leaves nothing shared between
  // calls.
  auto put = [&](ItemKind kind, const std::string& user, Item item) {
    Must(store_->PutItem(kind, user, item));
    return item;
  };
  Item review = put(ItemKind::kSkill, "", {.Name = "review", .Content = "builtin review"});
  // zeta is stored before alpha, so a listing by name differs from one in order of creation.
  Item zeta = put(ItemKind::kSkill, alice.ID,
                  {.Name = "zeta", .Description = "z", .Extra = "on zeta", .Content = "z1"});
  // No description and an empty trigger text stay apart.
  Item alpha = put(ItemKind::kSkill, alice.ID, {.Name = "alpha", .Extra = "", .Content = "a1"});
  // The user's own "review" stands beside the builtin of that name and does not replace it: both
  // appear in the listing below.
  put(ItemKind::kSkill, alice.ID, {.Name = "review", .Content = "alice's review"});
  // Skills and agents have separate names, so this "alpha" does not touch the skill "alpha".
  put(ItemKind::kAgent, alice.ID, {.Name = "alpha", .Extra = "opus", .Content = "agent"});
  EXPECT_TRUE(review.IsBuiltin);
  EXPECT_TRUE(review.UserID.empty());
  EXPECT_FALSE(alpha.IsBuiltin);
  EXPECT_EQ(alpha.UserID, alice.ID);

  // Putting an item under a name the user already has for that kind replaces it. The id and
  // creation time stay, and a member left out now is cleared and not kept: zeta's description goes
  // from "z" to null.
  Item replaced = put(ItemKind::kSkill, alice.ID,
                      {.Name = "zeta", .Description = std::nullopt, .Extra = "x", .Content = "z2"});
  EXPECT_EQ(replaced.ID, zeta.ID);
  EXPECT_EQ(replaced.CreatedAt, zeta.CreatedAt);

  auto render = [&](ItemKind kind, const User& user) {
    std::vector<std::string> out;
    for (const Item& i : Must(store_->ListItems(kind, user.ID))) {
      // Prints an absent text as "null" and an empty one as nothing, so alpha's line reads "own
      // alpha:null::a1": no description, an empty extra text, content a1.
      out.push_back((i.IsBuiltin ? "builtin " : "own ") + i.Name + ":" +
                    i.Description.value_or("null") + ":" + i.Extra.value_or("null") + ":" +
                    i.Content);
    }
    return out;
  };
  using Want = std::vector<std::string>;
  EXPECT_EQ(render(ItemKind::kSkill, alice),
            (Want{"builtin review:null:null:builtin review", "own alpha:null::a1",
                  "own review:null:null:alice's review", "own zeta:null:x:z2"}));
  EXPECT_EQ(render(ItemKind::kAgent, alice), (Want{"own alpha:null:opus:agent"}));
  // Bob has no skills of his own and sees just the builtin one, none of Alice's.
  EXPECT_EQ(render(ItemKind::kSkill, bob), (Want{"builtin review:null:null:builtin review"}));
  EXPECT_EQ(render(ItemKind::kAgent, bob), Want{});

  auto listed = Must(store_->ListItems(ItemKind::kSkill, alice.ID));
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[1].ID, alpha.ID);
  EXPECT_EQ(listed[1].CreatedAt, alpha.CreatedAt);
}

TEST_P(StoreContract, RegistrationSkipsOnlyWhatThisUserHoldsAtThatSize) {
  User alice = AddUser("alice");
  User bob = AddUser("bob");
  Registration first = RegisterOne(*store_, alice, "a.jsonl", 10);
  EXPECT_FALSE(first.Skipped);
  EXPECT_EQ(first.Path, "a.jsonl");
  // The key begins with the owner's id and a slash, so two users who register the same path get
  // different keys.
  EXPECT_EQ(first.Key.rfind(alice.ID + "/", 0), 0u);
  // Not uploaded yet, nor begun: the same registration again, whose addresses still serve.
  Registration again = RegisterOne(*store_, alice, "a.jsonl", 10);
  EXPECT_FALSE(again.Skipped);
  EXPECT_EQ(again.Key, first.Key);
  EXPECT_EQ(again.Generation, first.Generation);

  // The size uploaded must be the size registered: 11 bytes against 10 is a conflict. The refusal
  // leaves the registration usable, as the right size is accepted next.
  EXPECT_EQ(MarkUploaded(*store_, again, 11), Change::kConflict);
  EXPECT_EQ(MarkUploaded(*store_, again, 10), Change::kDone);
  // Now the same path at the same size is skipped, with a reason, since its bytes are held.
  Registration held = RegisterOne(*store_, alice, "a.jsonl", 10);
  EXPECT_TRUE(held.Skipped);
  EXPECT_FALSE(held.Reason.empty());
  Registration bobs = RegisterOne(*store_, bob, "a.jsonl", 10);
  EXPECT_FALSE(bobs.Skipped);
  EXPECT_EQ(bobs.Key.rfind(bob.ID + "/", 0), 0u);

  Registration grown = RegisterOne(*store_, alice, "a.jsonl", 20);
  EXPECT_FALSE(grown.Skipped);
  // A path keeps its key when its size changes; the generation is what tells registrations apart.
  EXPECT_EQ(grown.Key, first.Key);
  // Registering the new size twice is not enough to skip it: the bytes held are still those of
  // size 10.
  EXPECT_FALSE(RegisterOne(*store_, alice, "a.jsonl", 20).Skipped);

  auto file = Must(store_->FindFile(first.Key));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->UserID, alice.ID);
  EXPECT_EQ(file->Path, "a.jsonl");
  // The two sizes are kept apart: the last registration asked for 20 bytes, while the last
  // completed upload had 10.
  EXPECT_EQ(file->RegisteredSize, 20);
  EXPECT_EQ(file->UploadedSize, 10);

  // A key nobody registered is found nowhere and cannot be marked uploaded.
  for (const std::string& key : {std::string("no/such-key"), alice.ID + "/", std::string()}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(Must(store_->FindFile(key)));
    // Expects anything but kDone, so a backend may answer an unknown key with kNotFound or
    // kConflict. What matters is that marking does not create a record, as the next line checks.
    EXPECT_NE(MarkUploaded(*store_, Registration{.Key = key, .Generation = 1}, 0), Change::kDone);
    EXPECT_FALSE(Must(store_->FindFile(key)));
  }
}

// An upload answers the registration whose address it came to: one upload claims it, and an
// upload of an earlier registration neither claims nor records anything, nor is its file put
// in place, whatever sizes they have.
TEST_P(StoreContract, AnUploadCountsOnlyForItsOwnRegistration) {
  User alice = AddUser("alice");
  Registration old_reg = RegisterOne(*store_, alice, "a.jsonl", 65);
  EXPECT_EQ(Must(store_->ClaimUpload(old_reg.Key, old_reg.Generation)), Claim::kClaimed);
  // A claim holds for one upload: a second upload to the same address is told that it is used.
  EXPECT_EQ(Must(store_->ClaimUpload(old_reg.Key, old_reg.Generation)), Claim::kUsed);
  // Once an upload has begun, even a registration of the same size is a new one.
  Registration same = RegisterOne(*store_, alice, "a.jsonl", 65);
  // Compare the registration test above, where registering again before any upload began kept the
  // generation. Here the first one is claimed, so the upload in progress must not count for the
  // new registration.
  EXPECT_NE(same.Generation, old_reg.Generation);

  Registration new_reg = RegisterOne(*store_, alice, "a.jsonl", 134);
  ASSERT_EQ(new_reg.Key, old_reg.Key);
  // The old address now belongs to a registration that has been replaced, which the store tells
  // apart from one that is used or unknown.
  EXPECT_EQ(Must(store_->ClaimUpload(old_reg.Key, old_reg.Generation)), Claim::kRegisteredAgain);
  EXPECT_EQ(Must(store_->ClaimUpload(new_reg.Key, new_reg.Generation)), Claim::kClaimed);
  EXPECT_EQ(Must(store_->ClaimUpload(new_reg.Key, new_reg.Generation)), Claim::kUsed);
  // A generation that was never given out gets the same answer as an outdated one: the store asks
  // just whether it is the current one.
  EXPECT_EQ(Must(store_->ClaimUpload(new_reg.Key, new_reg.Generation + 1)),
            Claim::kRegisteredAgain);
  EXPECT_EQ(Must(store_->ClaimUpload(alice.ID + "/none", 1)), Claim::kNotFound);

  bool placed = false;
  EXPECT_EQ(MarkUploaded(*store_, new_reg, 134, std::nullopt, &placed), Change::kDone);
  // The store ran the callback, so a real caller would have put its file in place.
  EXPECT_TRUE(placed);
  // The stale upload finishes last, and a registration of its size came again meanwhile:
  // the generation, not the size, tells it apart.
  placed = false;
  EXPECT_EQ(MarkUploaded(*store_, old_reg, 65, std::nullopt, &placed), Change::kConflict);
  // The refusal comes before the callback runs, so the stale file cannot overwrite the newer one.
  EXPECT_FALSE(placed);
  auto file = Must(store_->FindFile(new_reg.Key));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->UploadedSize, 134);
  EXPECT_TRUE(RegisterOne(*store_, alice, "a.jsonl", 134).Skipped);
  // A completed upload's address stays used, whatever claim of an earlier registration is
  // given back.
  Must(store_->ReleaseUpload(new_reg.Key, old_reg.Generation));
  // The release named the old generation, so it had to leave the current claim alone. Had it
  // cleared that claim, this would answer kClaimed and let a completed upload be written over.
  EXPECT_EQ(Must(store_->ClaimUpload(new_reg.Key, new_reg.Generation)), Claim::kUsed);

  // An upload that did not complete gives its claim back, and the address can be used again.
  Registration grown = RegisterOne(*store_, alice, "a.jsonl", 200);
  EXPECT_EQ(Must(store_->ClaimUpload(grown.Key, grown.Generation)), Claim::kClaimed);
  // Releases with the current generation, unlike the call above, so the next claim succeeds again.
  Must(store_->ReleaseUpload(grown.Key, grown.Generation));
  EXPECT_EQ(Must(store_->ClaimUpload(grown.Key, grown.Generation)), Claim::kClaimed);

  // A failure to put the file in place is the result, and the record stays as it was.
  auto failed = store_->MarkUploaded(grown.Key, grown.Generation, 200, std::nullopt,
                                     IndexOf({"lost words"}, "2026-01-01T00:00:00Z"),
                                     [] { return Result<void>(Fail("disk gone")); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "disk gone");
  file = Must(store_->FindFile(grown.Key));
  ASSERT_TRUE(file);
  // The sizes show what was undone: the uploaded size stays at 134 from the upload before, while
  // 200 comes from the registration, which had already been recorded on its own.
  EXPECT_EQ(file->UploadedSize, 134);
  EXPECT_EQ(file->RegisteredSize, 200);
  // The index was handed over together with the failed upload, so its words must not have been
  // stored either.
  EXPECT_TRUE(Must(store_->Search(alice.ID, "lost", "", 10)).empty());
}

TEST_P(StoreContract, ARegistrationBatchIsAnsweredFileByFile) {
  User alice = AddUser("alice");
  // An empty batch is valid and gives an empty answer.
  EXPECT_TRUE(Must(store_->RegisterFiles(alice.ID, {})).empty());
  Registration done = RegisterOne(*store_, alice, "done.jsonl", 5);
  ASSERT_EQ(MarkUploaded(*store_, done, 5, std::nullopt), Change::kDone);

  // The same path twice in one batch is one file under one key.
  auto regs =
      Must(store_->RegisterFiles(alice.ID, {SyncFileInput{.Path = "b.jsonl", .Size = 1},
                                            SyncFileInput{.Path = "done.jsonl", .Size = 5},
                                            SyncFileInput{.Path = "a.jsonl", .Size = 2},
                                            SyncFileInput{.Path = "b.jsonl", .Size = 3}}));
  // There is one answer for each entry, in the order of the request, even where a path appears
  // twice.
  ASSERT_EQ(regs.size(), 4u);
  struct Want {
    const char* path;
    bool skipped;
  } want[] = {{"b.jsonl", false}, {"done.jsonl", true}, {"a.jsonl", false}, {"b.jsonl", false}};
  for (size_t i = 0; i < regs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(regs[i].Path, want[i].path);
    EXPECT_EQ(regs[i].Skipped, want[i].skipped);
  }
  // A skipped file still gets its key, the one it had from its first registration.
  EXPECT_EQ(regs[1].Key, done.Key);
  EXPECT_EQ(regs[3].Key, regs[0].Key);
  EXPECT_NE(regs[2].Key, regs[0].Key);

  std::vector<std::string> paths;
  for (const StoredSession& s : Must(store_->ListSessions(alice.ID))) {
    paths.push_back(s.File.Path + "@" + std::to_string(s.File.RegisteredSize));
  }
  // For a path given twice in a batch the last entry wins, so b.jsonl has size 3 and not 1. The
  // listing is in order of path and includes files still waiting for their upload.
  EXPECT_EQ(paths, (std::vector<std::string>{"a.jsonl@2", "b.jsonl@3", "done.jsonl@5"}));
}

// Texts and numbers come back byte for byte, whatever they hold: quotes and wildcards,
// multi-byte characters, a megabyte, the ends of the 64-bit range.
TEST_P(StoreContract, TextsAndNumbersComeBackExactly) {
  User alice = AddUser("alice");
  const std::string texts[] = {
      "",
      "it's \"quoted\"; DROP TABLE users; --",
      "100% _wild_ \\ [a-z]* ?",
      "日本語 ✓ \U0001F642",
      "line\nbreak\ttab\r\n",
      std::string(1 << 20, 'x'),
  };
  for (const std::string& text : texts) {
    // The trace takes 40 bytes at most, which keeps the megabyte out of failure messages.
    SCOPED_TRACE(text.substr(0, 40));
    Rule rule;
    ASSERT_EQ(Must(store_->AddRule(alice.ID, "", text, rule)), Change::kDone);
    // A name is cut short (only the megabyte is longer): a database may index names, and
    // an index bounds the size of its keys.
    const std::string name = "p:" + text.substr(0, 100);
    Project project;
    ASSERT_EQ(Must(store_->CreateProject(alice.ID, name, project)), Change::kDone);
    auto got = Must(store_->GetProject(alice.ID, project.ID));
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->Name == name);
  }
  auto rules = Must(store_->ListAllRules(alice.ID));
  ASSERT_EQ(rules.size(), std::size(texts));
  for (size_t i = 0; i < rules.size(); ++i) {
    // Compared with EXPECT_TRUE, so a failure prints the index and not a megabyte of text.
    EXPECT_TRUE(rules[i].Content == texts[i]) << i;
  }

  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Registers values at the edge of what fits: sizes and counts at or near the largest int64. The
  // tags hold a comma, quotes and an empty text, so a backend that simply joined them with commas
  // could not give them back.
  SyncFileInput in{.Path = "/h/p/\"odd\" 日本.jsonl",
                      .Size = kMax,
                      .Title = texts[1],
                      .Excerpt = texts[3],
                      .Tool = "claude-code",
                      .Model = "claude-sonnet-4-5",
                      .DurationMinutes = 0,
                      .TotalTokens = kMax,
                      .InputTokens = kMax - 1,
                      .OutputTokens = 1,
                      .MessageCount = 7,
                      .Tags = {"a,b", "\"q\"", "", "日本"},
                      .SessionDate = "2025-01-15T10:30:00Z"};
  auto regs = Must(store_->RegisterFiles(alice.ID, {in}));
  ASSERT_EQ(regs.size(), 1u);
  ParsedSession parsed{.Title = texts[2],
                       .Model = "m",
                       .MessageCount = kMax,
                       .InputTokens = 1,
                       .OutputTokens = 2,
                       .TotalTokens = 3,
                       .DurationMinutes = 4,
                       .SessionDate = "2025-01-16T00:00:00Z"};
  // The size given must again equal the registered one, here the largest int64, so it has to pass
  // through the store without rounding.
  EXPECT_EQ(MarkUploaded(*store_, regs[0], kMax, parsed), Change::kDone);

  auto sessions = Must(store_->ListSessions(alice.ID));
  ASSERT_EQ(sessions.size(), 1u);
  const StoredSession& s = sessions[0];
  EXPECT_EQ(s.File.Key, regs[0].Key);
  EXPECT_EQ(s.File.UserID, alice.ID);
  EXPECT_EQ(s.File.UploadedSize, kMax);
  // What the client registered and what was read from the upload are kept side by side. Their
  // titles differ (texts[1] and texts[2]), so one overwriting the other would show.
  const SyncFileInput& r = s.Registered;
  EXPECT_EQ(r.Path, in.Path);
  EXPECT_EQ(r.Size, in.Size);
  EXPECT_EQ(r.Title, in.Title);
  EXPECT_EQ(r.Excerpt, in.Excerpt);
  EXPECT_EQ(r.Tool, in.Tool);
  EXPECT_EQ(r.Model, in.Model);
  EXPECT_EQ(r.DurationMinutes, in.DurationMinutes);
  EXPECT_EQ(r.TotalTokens, in.TotalTokens);
  EXPECT_EQ(r.InputTokens, in.InputTokens);
  EXPECT_EQ(r.OutputTokens, in.OutputTokens);
  EXPECT_EQ(r.MessageCount, in.MessageCount);
  EXPECT_EQ(r.Tags, in.Tags);
  EXPECT_EQ(r.SessionDate, in.SessionDate);
  ASSERT_TRUE(s.Parsed);
  EXPECT_EQ(s.Parsed->Title, parsed.Title);
  EXPECT_EQ(s.Parsed->Model, parsed.Model);
  EXPECT_EQ(s.Parsed->MessageCount, parsed.MessageCount);
  EXPECT_EQ(s.Parsed->InputTokens, parsed.InputTokens);
  EXPECT_EQ(s.Parsed->OutputTokens, parsed.OutputTokens);
  EXPECT_EQ(s.Parsed->TotalTokens, parsed.TotalTokens);
  EXPECT_EQ(s.Parsed->DurationMinutes, parsed.DurationMinutes);
  EXPECT_EQ(s.Parsed->SessionDate, parsed.SessionDate);

  // An upload the service could not read is recorded without a reading.
  Registration plain = RegisterOne(*store_, alice, "plain.jsonl", 3);
  ASSERT_EQ(MarkUploaded(*store_, plain, 3, std::nullopt), Change::kDone);
  sessions = Must(store_->ListSessions(alice.ID));
  ASSERT_EQ(sessions.size(), 2u);
  // The listing is by path, and "/h/..." sorts before "plain.jsonl", so the new session is the
  // second.
  EXPECT_EQ(sessions[1].File.Path, "plain.jsonl");
  EXPECT_FALSE(sessions[1].Parsed);
}

// A decision on a suggestion is taken once: accepting makes it a rule of its project, or a
// global rule when it has none, and neither decision can follow another.
TEST_P(StoreContract, SuggestionsAreDecidedOnceAndAcceptedAsRules) {
  User alice = AddUser("alice");
  Project app = AddProject(alice, "app");
  // Adds a suggestion and returns its id, taken from the copy that the store filled in.
  auto suggest = [&](std::string project, std::string scope, std::string text) {
    Suggestion s{.ProjectID = project, .Scope = scope, .Instruction = text};
    EXPECT_EQ(Must(store_->AddSuggestion(alice.ID, s)), Change::kDone);
    return s.ID;
  };
  const std::string local = suggest(app.ID, "project", "run make");
  const std::string global = suggest("", "global", "be brief");
  const std::string unlinked = suggest("", "project", "from nowhere");
  const std::string refused = suggest("", "global", "use tabs");

  enum class Act { kAccept, kReject };
  // The rows run in order on the same four suggestions: the first three are accepted and the
  // fourth is rejected, and each later try on one of them must conflict. An unknown id is
  // kNotFound, not a conflict.
  struct Case {
    const char* name;
    Act act;
    std::string id;
    Change want;
    std::string rule_project;  // of the rule made, when accepted
  } cases[] = {
      {"project suggestion", Act::kAccept, local, Change::kDone, app.ID},
      {"global suggestion", Act::kAccept, global, Change::kDone, ""},
      {"project scope without a project", Act::kAccept, unlinked, Change::kDone, ""},
      {"accepted twice", Act::kAccept, local, Change::kConflict, ""},
      {"rejected after acceptance", Act::kReject, global, Change::kConflict, ""},
      {"rejected", Act::kReject, refused, Change::kDone, ""},
      {"accepted after rejection", Act::kAccept, refused, Change::kConflict, ""},
      {"rejected twice", Act::kReject, refused, Change::kConflict, ""},
      {"no such suggestion", Act::kAccept, "no-such-id", Change::kNotFound, ""},
      {"no such suggestion to reject", Act::kReject, "", Change::kNotFound, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted before each decision, so that a refused accept, or any reject, can be shown to have
    // added no rule.
    const size_t rules_before = Must(store_->ListAllRules(alice.ID)).size();
    if (c.act == Act::kAccept) {
      Rule rule;
      ASSERT_EQ(Must(store_->AcceptSuggestion(alice.ID, c.id, rule)), c.want);
      if (c.want == Change::kDone) {
        EXPECT_EQ(rule.ProjectID, c.rule_project);
        EXPECT_EQ(rule.Tag, c.rule_project.empty() ? "global" : "project");
        EXPECT_EQ(rule.UserID, alice.ID);
        auto all = Must(store_->ListAllRules(alice.ID));
        ASSERT_FALSE(all.empty());
        // The rule made is the newest one, so it stands last in the listing, which is in order of
        // adding.
        EXPECT_EQ(all.back().ID, rule.ID);
        EXPECT_EQ(all.back().Content, rule.Content);
        // A successful accept adds a rule, so the unchanged count checked at the end of the loop
        // does not apply to it.
        continue;
      }
    } else {
      Suggestion s;
      ASSERT_EQ(Must(store_->RejectSuggestion(alice.ID, c.id, s)), c.want);
      if (c.want == Change::kDone) {
        EXPECT_EQ(s.ID, c.id);
        EXPECT_EQ(s.Status, "rejected");
        // The one row that rejects successfully is the one for `refused`, whose text this is.
        EXPECT_EQ(s.Instruction, "use tabs");
      }
    }
    EXPECT_EQ(Must(store_->ListAllRules(alice.ID)).size(), rules_before);
  }

  std::vector<std::string> statuses;
  for (const Suggestion& s : Must(store_->ListSuggestions(alice.ID))) {
    statuses.push_back(s.Instruction + "/" + s.Status);
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"run make/accepted", "be brief/accepted",
                                                "from nowhere/accepted", "use tabs/rejected"}));
  using Want = std::vector<std::string>;
  // "from nowhere" was suggested with project scope but no project, so its rule is global and
  // listed after the project's own.
  EXPECT_EQ(RuleContents(Must(store_->ListRules(alice.ID, app.ID))),
            (Want{"run make/project", "be brief/global", "from nowhere/global"}));
}

// A change keeps the rule's id, project and creation time and replaces its text alone. A rule that
// is not there gives kNotFound, also when it is deleted a second time.
TEST_P(StoreContract, RulesAreChangedInPlaceAndDeleted) {
  User alice = AddUser("alice");
  Project app = AddProject(alice, "app");
  Rule first, second;
  Must(store_->AddRule(alice.ID, app.ID, "first", first));
  Must(store_->AddRule(alice.ID, "", "second", second));

  Rule changed;
  ASSERT_EQ(Must(store_->UpdateRule(alice.ID, first.ID, "first, changed", changed)), Change::kDone);
  EXPECT_EQ(changed.ID, first.ID);
  EXPECT_EQ(changed.ProjectID, app.ID);
  EXPECT_EQ(changed.Content, "first, changed");
  EXPECT_EQ(changed.CreatedAt, first.CreatedAt);
  EXPECT_EQ(Must(store_->UpdateRule(alice.ID, "no-such-rule", "x", changed)), Change::kNotFound);

  EXPECT_EQ(Must(store_->DeleteRule(alice.ID, second.ID)), Change::kDone);
  EXPECT_EQ(Must(store_->DeleteRule(alice.ID, second.ID)), Change::kNotFound);
  EXPECT_EQ(RuleContents(Must(store_->ListAllRules(alice.ID))),
            std::vector<std::string>{"first, changed/project"});
}

TEST_P(StoreContract, PostsAreListedNewestFirstAndChangedMemberByMember) {
  User alice = AddUser("alice");
  Post older{.Title = "Older", .Slug = "older", .Content = "old body"};
  Post newer{.Title = "Newer",
             .Slug = "newer",
             .Content = "new body",
             .Excerpt = "e",
             .Tags = std::vector<std::string>{"a"},
             .SessionID = "s1",
             .Duration = 7};
  // The two posts are created one right after the other and may fall in the same second, yet the
  // listing must still put the later one first.
  Must(store_->CreatePost(alice.ID, older));
  Must(store_->CreatePost(alice.ID, newer));

  auto listed = Must(store_->ListPosts(alice.ID));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].ID, newer.ID);
  EXPECT_EQ(listed[1].ID, older.ID);
  EXPECT_EQ(listed[0].Content, "");  // listings leave the content out
  EXPECT_EQ(listed[0].Tags, newer.Tags);
  EXPECT_EQ(listed[0].Duration, 7);
  auto got = Must(store_->GetPost(alice.ID, newer.ID));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Content, "new body");
  EXPECT_EQ(got->SessionID, "s1");
  EXPECT_EQ(got->CreatedAt, newer.CreatedAt);
  EXPECT_FALSE(Must(store_->GetPost(alice.ID, "no-such-post")));

  // The rows change the same post one after another, so each expects what the earlier ones left:
  // the second still has the title "Renamed" from the first. A member not given keeps its value,
  // while an empty tag list, which is given, clears the tags. The post was created without setting
  // IsDraft, and the first row expects it to be a draft.
  struct Case {
    const char* name;
    PostChange change;
    std::string want_title, want_content, want_tags;
    bool want_draft;
  } cases[] = {
      {"title only: the slug stays", {.Title = "Renamed"}, "Renamed", "new body", "a,", true},
      {"content and draft",
       {.Content = "edited", .IsDraft = false},
       "Renamed",
       "edited",
       "a,",
       false},
      {"tags emptied", {.Tags = std::vector<std::string>{}}, "Renamed", "edited", "", false},
      {"nothing", {}, "Renamed", "edited", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Post out;
    ASSERT_EQ(Must(store_->UpdatePost(alice.ID, newer.ID, c.change, out)), Change::kDone);
    EXPECT_EQ(out.Title, c.want_title);
    // The slug stays "newer" after the title changes, so the address of a post does not move when
    // it is renamed.
    EXPECT_EQ(out.Slug, "newer");
    EXPECT_EQ(out.Content, c.want_content);
    EXPECT_EQ(TagsLine(out.Tags.value_or(std::vector<std::string>{})), c.want_tags);
    EXPECT_EQ(out.IsDraft, c.want_draft);
    EXPECT_EQ(out.Excerpt, "e");
  }
  Post none;
  EXPECT_EQ(Must(store_->UpdatePost(alice.ID, "no-such-post", {.Title = "x"}, none)),
            Change::kNotFound);

  EXPECT_EQ(Must(store_->DeletePost(alice.ID, older.ID)), Change::kDone);
  EXPECT_EQ(Must(store_->DeletePost(alice.ID, older.ID)), Change::kNotFound);
  // The slug of a deleted post is free again.
  Post again{.Title = "Again", .Slug = "older"};
  EXPECT_EQ(Must(store_->CreatePost(alice.ID, again)), Change::kDone);
  // Two posts: the changed one and the one that took over the freed slug. The deleted one is gone.
  EXPECT_EQ(Must(store_->ListPosts(alice.ID)).size(), 2u);
}

TEST_P(StoreContract, KeysKeepTheirNames) {
  User alice = AddUser("alice");
  for (const char* name : {"", "laptop", "work <desk> & \"home\""}) {
    SCOPED_TRACE(name);
    // The digest includes the name because a digest may belong to one key alone; the prefix
    // "wdy_k" is the same for all three keys, and that is allowed.
    APIKeyInfo key = Must(store_->AddKey(alice.ID, std::string("hash-") + name, "wdy_k", name));
    EXPECT_EQ(key.Name, name);
    auto keys = Must(store_->ListKeys(alice.ID));
    ASSERT_FALSE(keys.empty());
    // Keys are listed in the order they were added, so the one just made is the last.
    EXPECT_EQ(keys.back().ID, key.ID);
    EXPECT_EQ(keys.back().Name, name);
  }
}

// Deleting an account removes every record of the user and nothing of another user's; the
// name is free again afterwards.
TEST_P(StoreContract, DeletingAnAccountLeavesNothingOfIt) {
  const int64_t now = Now().unix_seconds;
  // Gives a user records of many kinds, with texts that contain the user's name, and returns the
  // user and the key of the uploaded file. Running it for both users with the same project name,
  // slug and path means that a deletion going by such a name, without the owner, would hit Bob as
  // well.
  auto fill = [&](const std::string& name) {
    User user = AddUser(name);
    Project app = AddProject(user, "app");
    Rule rule;
    Must(store_->AddRule(user.ID, app.ID, name + "'s rule", rule));
    Suggestion s{.ProjectID = app.ID, .Scope = "project", .Instruction = name + "'s"};
    Must(store_->AddSuggestion(user.ID, s));
    APIKeyInfo key = Must(store_->AddKey(user.ID, "hash-" + name, "wdy_" + name, "laptop"));
    Must(store_->CreateWebSession("token-" + name, user.ID, key.ID, "csrf", now + 3600));
    Item skill{.Name = "mine", .Content = name + "'s skill"};
    Must(store_->PutItem(ItemKind::kSkill, user.ID, skill));
    Post post{.Title = "t", .Slug = "hello"};
    Must(store_->CreatePost(user.ID, post));
    Registration file = RegisterOne(*store_, user, "s.jsonl", 4);
    MarkUploaded(*store_, file, 4, ParsedSession{.Title = name + "'s session"}, nullptr,
                 UsageIndex({{"2026-01-01", name + "'s model", 1, 2, 3, 4}}));
    return std::pair(user, file.Key);
  };
  auto [alice, alice_file] = fill("alice");
  auto [bob, bob_file] = fill("bob");
  Item builtin{.Name = "shared", .Content = "for all"};
  Must(store_->PutItem(ItemKind::kSkill, "", builtin));
  // Taken after the builtin skill was added, as that skill is part of Bob's view too.
  const std::string bob_before = Dump(*store_, bob);

  ASSERT_EQ(Must(store_->DeleteAccount(alice.ID)), Change::kDone);
  EXPECT_EQ(Must(store_->DeleteAccount(alice.ID)), Change::kNotFound);
  // The dump below cannot show whether the name, the key's digest, the session token or the file's
  // key still lead to a record, so each is looked up directly.
  EXPECT_FALSE(Must(store_->FindUserByName("alice")));
  EXPECT_FALSE(Must(store_->UserForKeyHash("hash-alice")));
  EXPECT_FALSE(Must(store_->FindWebSession("token-alice", now)));
  EXPECT_FALSE(Must(store_->FindFile(alice_file)));
  // What is left under her id is what every user has: the builtin skill.
  EXPECT_EQ(Dump(*store_, alice), "item|" + builtin.ID + "||shared|-|-|for all|\n");

  EXPECT_EQ(Dump(*store_, bob), bob_before);
  EXPECT_TRUE(Must(store_->FindWebSession("token-bob", now)));
  EXPECT_TRUE(Must(store_->FindFile(bob_file)));
  std::vector<std::string> names;
  for (const User& u : Must(store_->ListUsers())) {
    names.push_back(u.Name);
  }
  EXPECT_EQ(names, std::vector<std::string>{"bob"});
  User again;
  EXPECT_EQ(Must(store_->CreateUser("alice", again)), Change::kDone);
  // The new account gets a new id, so anything still holding the old id does not reach it.
  EXPECT_NE(again.ID, alice.ID);
}

// Bob, holding every id of Alice's, reads none of her rows and changes none.
TEST_P(StoreContract, AnotherUserNeitherReadsNorChangesAUsersRows) {
  User alice = AddUser("alice");
  User bob = AddUser("bob");
  Project app = AddProject(alice, "app");
  Rule rule;
  Must(store_->AddRule(alice.ID, app.ID, "alice's rule", rule));
  // Writes into the same `rule` again, so from here on it holds the global rule. That is the one
  // whose id Bob tries to change and delete further down.
  Must(store_->AddRule(alice.ID, "", "alice's global rule", rule));
  Suggestion suggestion{.ProjectID = app.ID, .Scope = "project", .Instruction = "alice's"};
  Must(store_->AddSuggestion(alice.ID, suggestion));
  APIKeyInfo key = Must(store_->AddKey(alice.ID, "hash-alice", "wdy_alice", ""));
  Item skill{.Name = "mine", .Content = "alice's skill"};
  Must(store_->PutItem(ItemKind::kSkill, alice.ID, skill));
  Post post{.Title = "t", .Slug = "hello"};
  Must(store_->CreatePost(alice.ID, post));
  Registration file = RegisterOne(*store_, alice, "s.jsonl", 4);
  MarkUploaded(*store_, file, 4, ParsedSession{.Title = "alice's session"}, nullptr,
               UsageIndex({{"2026-01-01", "alice's model", 1, 2, 3, 4}}));
  const std::string alice_before = Dump(*store_, alice);
  // Makes sure that the dump really holds Alice's session and usage. Without this, the later
  // checks that her dump stayed the same would pass even if Dump missed them.
  ASSERT_NE(alice_before.find("alice's session"), std::string::npos);
  ASSERT_NE(alice_before.find("alice's model"), std::string::npos);

  // What Bob reads holds nothing of Alice's.
  EXPECT_FALSE(Must(store_->GetProject(bob.ID, app.ID)));
  // Alice also has a global rule, so an empty list shows that neither her project's rules nor her
  // global ones reach Bob.
  EXPECT_TRUE(Must(store_->ListRules(bob.ID, app.ID)).empty());
  const std::string bob_view = Dump(*store_, bob);
  // The texts stored for Alice, such as her rules, her session title and her model name, contain
  // "alice's", so one search covers those beside the ids.
  for (const std::string& of_alice :
       {alice.ID, app.ID, skill.ID, file.Key, suggestion.ID, std::string("alice's")}) {
    EXPECT_EQ(bob_view.find(of_alice), std::string::npos) << of_alice << " in\n" << bob_view;
  }

  // What Bob writes with Alice's ids is refused, or lands in his own rows.
  Rule bobs_rule;
  EXPECT_EQ(Must(store_->AddRule(bob.ID, app.ID, "bob's", bobs_rule)), Change::kNotFound);
  Suggestion bobs_suggestion{.ProjectID = app.ID, .Scope = "project", .Instruction = "bob's"};
  // A project id of another user is answered exactly like one that does not exist, so the answer
  // does not tell Bob whether it is real.
  EXPECT_EQ(Must(store_->AddSuggestion(bob.ID, bobs_suggestion)), Change::kNotFound);
  EXPECT_EQ(Must(store_->RevokeKey(bob.ID, key.ID)), Change::kNotFound);
  Project bobs_app;
  EXPECT_EQ(Must(store_->CreateProject(bob.ID, "app", bobs_app)), Change::kDone);
  Post bobs_post{.Title = "t", .Slug = "hello"};
  EXPECT_EQ(Must(store_->CreatePost(bob.ID, bobs_post)), Change::kDone);
  Item bobs_skill{.Name = "mine", .Content = "bob's skill"};
  Must(store_->PutItem(ItemKind::kSkill, bob.ID, bobs_skill));
  // The skill has the same name as Alice's, so a replacement by name without the owner would have
  // reused her id and overwritten her content.
  EXPECT_NE(bobs_skill.ID, skill.ID);
  Registration bobs_file = RegisterOne(*store_, bob, "s.jsonl", 4);
  // Alice already holds this path at this size. Bob must still upload his own copy: skipping it
  // would tell him that someone has the file.
  EXPECT_FALSE(bobs_file.Skipped);
  EXPECT_NE(bobs_file.Key, file.Key);
  EXPECT_EQ(MarkUploaded(*store_, bobs_file, 4, ParsedSession{.Title = "bob's"}, nullptr,
                         UsageIndex({{"2026-01-01", "bob's model", 5, 6, 7, 8}})),
            Change::kDone);

  // Changes and deletions by Bob of Alice's records find nothing.
  Rule changed_rule;
  EXPECT_EQ(Must(store_->UpdateRule(bob.ID, rule.ID, "bob's", changed_rule)), Change::kNotFound);
  EXPECT_EQ(Must(store_->DeleteRule(bob.ID, rule.ID)), Change::kNotFound);
  EXPECT_EQ(Must(store_->AcceptSuggestion(bob.ID, suggestion.ID, changed_rule)), Change::kNotFound);
  Suggestion decided;
  EXPECT_EQ(Must(store_->RejectSuggestion(bob.ID, suggestion.ID, decided)), Change::kNotFound);
  EXPECT_FALSE(Must(store_->GetPost(bob.ID, post.ID)));
  Post changed_post;
  EXPECT_EQ(Must(store_->UpdatePost(bob.ID, post.ID, PostChange{.Title = "bob's"}, changed_post)),
            Change::kNotFound);
  EXPECT_EQ(Must(store_->DeletePost(bob.ID, post.ID)), Change::kNotFound);
  for (const Post& p : Must(store_->ListPosts(bob.ID))) {
    // The title and slug of Bob's post equal those of Alice's, so the id is what tells them apart.
    EXPECT_EQ(p.ID, bobs_post.ID);
  }

  // The whole view is compared, so a change made by any of Bob's calls to something a dump covers
  // would show here.
  EXPECT_EQ(Dump(*store_, alice), alice_before);
  auto owner = Must(store_->UserForKeyHash("hash-alice"));
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->Owner.ID, alice.ID);
}

// What the health check asks: a fresh store answers, one with rows does, and so does one
// opened again.
TEST_P(StoreContract, PingAnswersFreshWithRowsAndReopened) {
  EXPECT_TRUE(store_->Ping()) << store_->Ping().error().message;
  AddUser("alice");
  EXPECT_TRUE(store_->Ping());
  Reopen();
  // Reopen's own assertion ends just Reopen, so a failed opening has to be caught here before
  // store_ is used.
  ASSERT_TRUE(store_);
  EXPECT_TRUE(store_->Ping());
}

TEST_P(StoreContract, ReopeningKeepsEverything) {
  User alice = AddUser("alice");
  AddProject(alice, "app");
  Must(store_->AddKey(alice.ID, "hash-alice", "wdy_alice", ""));
  Item skill{.Name = "review", .Content = "builtin"};
  Must(store_->PutItem(ItemKind::kSkill, "", skill));
  Registration file = RegisterOne(*store_, alice, "s.jsonl", 4);
  MarkUploaded(*store_, file, 4, ParsedSession{.Title = "read"});
  const std::string before = Dump(*store_, alice);

  Reopen();
  ASSERT_TRUE(store_);
  // The stores before and after are compared by what the user can read, so each backend is free in
  // how it keeps its data.
  EXPECT_EQ(Dump(*store_, alice), before);
  User again;
  // The rule that names are unique must survive the reopening too, and not just the rows.
  EXPECT_EQ(Must(store_->CreateUser("alice", again)), Change::kConflict);
}

// The service's worker threads share one store: concurrent writers and readers each see
// their own writes, and none is lost.
TEST_P(StoreContract, ConcurrentCallersLoseNothing) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20;
  // The vector is complete before the first thread starts and is just read after that, so the
  // threads need no lock for it.
  std::vector<User> users;
  for (int t = 0; t < kThreads; ++t) {
    users.push_back(AddUser("user" + std::to_string(t)));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it while the threads run. The
    // rest is captured by reference, which holds because the threads are joined before these
    // variables go.
    threads.emplace_back([&, t] {
      const User& u = users[static_cast<size_t>(t)];
      for (int i = 0; i < kRounds; ++i) {
        const std::string n = std::to_string(i);
        Project p;
        EXPECT_EQ(Must(store_->CreateProject(u.ID, "p" + n, p)), Change::kDone);
        Rule r;
        EXPECT_EQ(Must(store_->AddRule(u.ID, p.ID, "r" + n, r)), Change::kDone);
        // The size is the round's number, so round 0 registers and uploads a file of no bytes,
        // which must work like any other.
        Registration reg = RegisterOne(*store_, u, "f" + n, i);
        EXPECT_EQ(MarkUploaded(*store_, reg, i, std::nullopt), Change::kDone);
        // The project is new in this round and the user has no global rules, so exactly the rule
        // just added is expected: a thread sees its own write at once.
        EXPECT_EQ(Must(store_->ListRules(u.ID, p.ID)).size(), 1u);
        EXPECT_TRUE(Must(store_->GetProject(u.ID, p.ID)));
      }
    });
  }
  // Counting starts after the last thread has ended; before that the totals could still grow.
  for (std::thread& t : threads) {
    t.join();
  }
  for (const User& u : users) {
    SCOPED_TRACE(u.Name);
    EXPECT_EQ(Must(store_->ListProjects(u.ID)).size(), size_t{kRounds});
    EXPECT_EQ(Must(store_->ListAllRules(u.ID)).size(), size_t{kRounds});
    auto sessions = Must(store_->ListSessions(u.ID));
    ASSERT_EQ(sessions.size(), size_t{kRounds});
    for (const StoredSession& s : sessions) {
      // Each file has a size of its own, from 0 to 19, so a size recorded under another file would
      // break this equality.
      EXPECT_EQ(s.File.UploadedSize, s.File.RegisteredSize);
    }
  }
}

}  // namespace
}  // namespace wendry::server

namespace wendry::server {
namespace {

// Register and upload `path` of `user` as read at `date`, with `index`.
Registration Upload(Store& store, const User& user, const std::string& path,
                    const std::string& date, const SessionIndex& index = {}) {
  // The size is 10 for every file, so a test that uploads the same path again must register
  // another size, or the file is skipped as already held. No claim is taken first: MarkUploaded
  // checks the generation and the size, and works without one.
  Registration reg = RegisterOne(store, user, path, 10);
  EXPECT_EQ(MarkUploaded(store, reg, 10, ParsedSession{.Title = path, .SessionDate = date}, nullptr,
                         index),
            Change::kDone);
  return reg;
}

std::vector<std::string> Paths(const std::vector<SessionRecord>& sessions) {
  std::vector<std::string> out;
  for (const SessionRecord& s : sessions) {
    out.push_back(s.Path);
  }
  return out;
}

TEST_P(StoreContract, SessionsListNewestFirstInPagesWithoutGapsOrRepeats) {
  User alice = AddUser("alice");
  User bob = AddUser("bob");
  // Many sessions share a date, so that pages end inside a run of equal dates.
  std::vector<std::string> want;
  for (int i = 0; i < 300; ++i) {
    // The number is padded to three digits and the project goes round p0, p1 and p2, so each
    // project gets 100 of the 300 sessions.
    const std::string path = fmt::format("/h/.claude/projects/p{}/s{:03}.jsonl", i % 3, i);
    // Forty sessions share each day: i from 0 to 39 fall on January 1st, and the last twenty, from
    // 280 to 299, on the 8th.
    Upload(*store_, alice, path, fmt::format("2026-01-{:02}T10:00:00Z", 1 + i / 40));
  }
  // Dated later than all of Alice's, so Bob's session would come first if it leaked into her
  // listing.
  Upload(*store_, bob, "/h/.claude/projects/p0/bob.jsonl", "2026-02-01T00:00:00Z");
  RegisterOne(*store_, alice, "/h/.claude/projects/p0/pending.jsonl", 5);

  std::vector<SessionRecord> all;
  std::optional<SessionCursor> after;
  int pages = 0;
  // Follows the cursor until a page has none. With 7 to a page, 300 sessions take 43 pages, the
  // last holding 6. The limit of 100 ends the test when the cursor stops moving forward.
  do {
    SessionPage page =
        Must(store_->ListSessionRecords(alice.ID, SessionQuery{.After = after, .Limit = 7}));
    ASSERT_LE(page.Sessions.size(), 7u);
    all.insert(all.end(), page.Sessions.begin(), page.Sessions.end());
    after = page.Next;
    ASSERT_LT(++pages, 100);
  } while (after);
  ASSERT_EQ(all.size(), 300u);  // neither bob's nor the one never uploaded
  std::set<std::string> ids;
  for (size_t i = 0; i < all.size(); ++i) {
    // An id seen before means that two pages overlap; the count of 300 above rules out gaps.
    EXPECT_TRUE(ids.insert(all[i].ID).second) << all[i].Path;
    if (i > 0) {
      const auto& a = all[i - 1];
      const auto& b = all[i];
      // The order is strict: by date and, for equal dates, by id, both descending. The tie-break
      // is what lets a cursor continue in the middle of a day that 40 sessions share.
      EXPECT_TRUE(a.Date.unix_seconds > b.Date.unix_seconds ||
                  (a.Date.unix_seconds == b.Date.unix_seconds && a.ID > b.ID))
          << a.Path << " before " << b.Path;
    }
  }
  EXPECT_EQ(FormatRFC3339(all.front().Date), "2026-01-08T10:00:00Z");
  // The part before the project, "/h/.claude/projects/", is 20 characters long, so the two after
  // it are the project's name, such as "p1".
  EXPECT_EQ(all.front().Project, all.front().Path.substr(20, 2));
  EXPECT_EQ(all.front().Title, all.front().Path);

  struct Case {
    std::string name;
    SessionQuery query;
    size_t want;
  };
  // The counts follow from the numbering above. January 8th has sessions 280 to 299, which is 20,
  // and of these the ones divisible by 3 (282, 285, 288, 291, 294, 297) belong to p0, which gives
  // the 6 of "both". The bound `Before` leaves just the 40 of January 1st.
  const Case cases[] = {
      {"project", SessionQuery{.Project = "p1"}, 100},
      {"since", SessionQuery{.Since = *ParseRFC3339("2026-01-08T00:00:00Z")}, 20},
      {"before", SessionQuery{.Before = *ParseRFC3339("2026-01-02T00:00:00Z")}, 40},
      {"both", SessionQuery{.Project = "p0", .Since = *ParseRFC3339("2026-01-08T00:00:00Z")}, 6},
      {"no such project", SessionQuery{.Project = "p9"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionQuery q = c.query;
    // More than the 300 sessions there are, so a single page holds the whole answer and its size
    // is the count.
    q.Limit = 500;
    EXPECT_EQ(Must(store_->ListSessionRecords(alice.ID, q)).Sessions.size(), c.want);
  }
}

TEST_P(StoreContract, SearchFindsTheUsersOwnWordsTakenLiterally) {
  User alice = AddUser("alice");
  User bob = AddUser("bob");
  // IndexOf numbers the texts from 0, so "flaky build" is message 0 of this session and the grep
  // line is message 1; the expected hits below use these numbers.
  Upload(*store_, alice, "/h/.claude/projects/app/old.jsonl", "2026-01-01T00:00:00Z",
         IndexOf({"the flaky build again", "grep -rn \"NEAR(x y)\" src/*.cc: 3 hits"},
                 "2026-01-01T00:00:00Z"));
  Registration fresh = Upload(
      *store_, alice, "/h/.claude/projects/web/new.jsonl", "2026-03-01T00:00:00Z",
      IndexOf({"the build is green", "col:value (a OR b) AND NOT c"}, "2026-03-01T00:00:00Z"));
  // The latest session of all and one that contains "build", so it would be the first hit if the
  // search looked beyond Alice's own texts.
  Upload(*store_, bob, "/h/.claude/projects/app/bob.jsonl", "2026-05-01T00:00:00Z",
         IndexOf({"bob's secret build"}, "2026-05-01T00:00:00Z"));

  struct Case {
    std::string name, text, project;
    std::vector<std::string> want;  // path:message_index, newest first
  };
  // Many of these texts are syntax in full-text query languages: quotes, stars, column names, OR,
  // NOT and parentheses. Each must be taken as plain words, so "fla*" does not find "flaky", and a
  // text without any word gives no hits instead of an error.
  const Case cases[] = {
      {"a word, newest first",
       "build",
       "",
       {"/h/.claude/projects/web/new.jsonl:0", "/h/.claude/projects/app/old.jsonl:0"}},
      {"every word must be there", "flaky build", "", {"/h/.claude/projects/app/old.jsonl:0"}},
      {"case and order do not matter", "BUILD Flaky", "", {"/h/.claude/projects/app/old.jsonl:0"}},
      {"a project", "build", "web", {"/h/.claude/projects/web/new.jsonl:0"}},
      {"quotes", "\"NEAR(x", "", {"/h/.claude/projects/app/old.jsonl:1"}},
      {"a star is no prefix", "fla*", "", {}},
      {"column syntax", "col:value", "", {"/h/.claude/projects/web/new.jsonl:1"}},
      {"operators are words", "OR", "", {"/h/.claude/projects/web/new.jsonl:1"}},
      {"NOT alone", "NOT", "", {"/h/.claude/projects/web/new.jsonl:1"}},
      {"parentheses", "(a", "", {"/h/.claude/projects/web/new.jsonl:1"}},
      {"unbalanced quote", "\"", "", {}},
      {"punctuation only", "*:()^", "", {}},
      {"another user's words", "secret", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto hits = store_->Search(alice.ID, c.text, c.project, 50);
    // A query that the database rejects as malformed would fail here, before its hits are
    // compared.
    ASSERT_TRUE(hits) << hits.error().message;
    std::vector<std::string> got;
    for (const SearchHit& h : *hits) {
      got.push_back(h.Path + ":" + std::to_string(h.MessageIndex));
    }
    EXPECT_EQ(got, c.want);
  }
  auto hits = Must(store_->Search(alice.ID, "green", "", 50));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].SessionID, SessionIDOf(fresh));
  EXPECT_EQ(hits[0].Role, "user");
  EXPECT_EQ(FormatRFC3339(hits[0].At), "2026-03-01T00:00:00Z");
  // The matching word is set between « and » in the snippet, written here as escapes.
  EXPECT_EQ(hits[0].Snippet, "the build is \u00abgreen\u00bb");
  // Two of Alice's texts contain "build", so a single hit shows that the limit is applied.
  EXPECT_EQ(Must(store_->Search(alice.ID, "build", "", 1)).size(), 1u);

  // Sessions with a match, the same words.
  SessionPage page = Must(store_->ListSessionRecords(alice.ID, SessionQuery{.Text = "NOT c"}));
  EXPECT_EQ(Paths(page.Sessions), std::vector<std::string>{"/h/.claude/projects/web/new.jsonl"});
}

TEST_P(StoreContract, AnUploadAgainReplacesItsTextsAndDeletionLeavesNothing) {
  User alice = AddUser("alice");
  User bob = AddUser("bob");
  Registration reg =
      Upload(*store_, alice, "/h/.claude/projects/app/a.jsonl", "2026-01-01T00:00:00Z",
             IndexOf({"first words"}, "2026-01-01T00:00:00Z"));
  // The new size is needed for an upload again: at 10 bytes the registration would be skipped.
  Registration grown = RegisterOne(*store_, alice, reg.Path, 20);
  ASSERT_EQ(MarkUploaded(*store_, grown, 20, ParsedSession{}, nullptr,
                         IndexOf({"first words", "more words"}, "2026-01-01T00:00:00Z")),
            Change::kDone);
  // "first words" is in both indexes. One hit and not two shows that the texts of the first upload
  // were replaced and not added to.
  EXPECT_EQ(Must(store_->Search(alice.ID, "first", "", 50)).size(), 1u);
  EXPECT_EQ(Must(store_->Search(alice.ID, "words", "", 50)).size(), 2u);

  const std::string id = SessionIDOf(reg);
  auto detail = Must(store_->GetSession(alice.ID, id));
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->Record.Size, 20);
  EXPECT_EQ(detail->SessionID, "log-id");
  ASSERT_TRUE(detail->Spans);
  EXPECT_EQ(detail->Spans->size(), 2u);
  // The second span that IndexOf makes, 10 to 20, so the spans come from the later upload and keep
  // their order.
  EXPECT_EQ((*detail->Spans)[1], (MessageSpan{10, 20}));

  // Another user neither reads nor deletes it, and no file goes.
  std::vector<std::string> removed;
  // Stands for removing the file: it notes each key it is asked for, which shows when the store
  // calls it and with what.
  auto remove = [&removed](const std::string& key) -> Result<void> {
    removed.push_back(key);
    return {};
  };
  EXPECT_FALSE(Must(store_->GetSession(bob.ID, id)));
  EXPECT_EQ(Must(store_->DeleteSession(bob.ID, id, remove)), Change::kNotFound);
  // The store must refuse Bob before it asks for the file to be removed, as a removed file could
  // not be brought back.
  EXPECT_TRUE(removed.empty());

  // A failure to remove the file leaves everything as it was.
  EXPECT_FALSE(store_->DeleteSession(
      alice.ID, id, [](const std::string&) { return Result<void>(Fail("busy")); }));
  // The record is still there, so a later try can find the session and remove its file again.
  EXPECT_TRUE(Must(store_->GetSession(alice.ID, id)));

  EXPECT_EQ(Must(store_->DeleteSession(alice.ID, id, remove)), Change::kDone);
  // The key appears once: Bob's refused try did not reach this callback, and the failed try used
  // another one.
  EXPECT_EQ(removed, std::vector<std::string>{reg.Key});
  EXPECT_FALSE(Must(store_->GetSession(alice.ID, id)));
  EXPECT_TRUE(Must(store_->Search(alice.ID, "words", "", 50)).empty());
  EXPECT_TRUE(Must(store_->ListSessionRecords(alice.ID, SessionQuery{})).Sessions.empty());
  // The registration goes with the session, so the path is no longer listed as a file, not even as
  // a pending one.
  EXPECT_TRUE(Must(store_->ListFiles(alice.ID)).empty());
  EXPECT_EQ(Must(store_->DeleteSession(alice.ID, id, remove)), Change::kNotFound);

  // An upload of the deleted file that finishes now finds no record and places nothing.
  Registration again = RegisterOne(*store_, alice, "/h/.claude/projects/app/b.jsonl", 10);
  ASSERT_EQ(Must(store_->ClaimUpload(again.Key, again.Generation)), Claim::kClaimed);
  ASSERT_EQ(MarkUploaded(*store_, again, 10), Change::kDone);
  // Registered at 30 bytes while the first upload of 10 is held, so an address for the larger file
  // is still out when the session is deleted.
  Registration late = RegisterOne(*store_, alice, again.Path, 30);
  ASSERT_EQ(Must(store_->DeleteSession(alice.ID, SessionIDOf(again), remove)), Change::kDone);
  bool placed = false;
  EXPECT_EQ(MarkUploaded(*store_, late, 30, std::nullopt, &placed), Change::kConflict);
  // A file put in place now would have no record, and nothing would ever remove it.
  EXPECT_FALSE(placed);
}

// Texts spooled to a file, more than one batch of them, are all stored in order of time, in
// the record's transaction: a failure of the transaction stores none. Either way the spool
// leaves nothing in its directory once the index goes.
TEST_P(StoreContract, TextsBeyondABatchComeFromTheSpoolInTheRecordsTransaction) {
  User alice = AddUser("alice");
  const std::string spool_dir = dir_->path() + "/spool";
  ASSERT_TRUE(MkdirAll(spool_dir, 0700));
  // Two full batches and seven texts more, so the store has to read at least three times and the
  // last read is a short one.
  const size_t count = 2 * kSpoolBatchTexts + 7;
  // Builds an index of `count` texts that begin with `word` and then carry their own number as a
  // word, such as "n5". One search can count them all, and another can pick out a single one.
  auto spooled = [&](const std::string& word) {
    SessionIndex index{.Complete = true, .SessionID = "log-id", .Spans = {}, .Texts = {}};
    index.Texts = TextSpool(spool_dir);
    for (size_t i = 0; i < count; ++i) {
      // A second apart, so that search gives them newest first; long enough to need a file.
      index.Texts.Add({.MessageIndex = static_cast<int64_t>(i),
                       .Role = "user",
                       .At = Time{.unix_seconds = 1767225600 + static_cast<int64_t>(i)},
                       .Text = fmt::format("{} n{} {}", word, i, std::string(1000, '.'))});
    }
    // Confirms that the texts really went to a file; were they still in memory, the rest of the
    // test would not reach the code it is about.
    EXPECT_TRUE(index.Texts.InFile());
    return index;
  };
  Registration reg = RegisterOne(*store_, alice, "/h/.claude/projects/app/a.jsonl", 10);
  {
    // The block limits the life of the index, and so of its spool, so that the check after it sees
    // the state once both are gone.
    SessionIndex index = spooled("spooled");
    // The directory lists no entry even while the spool is in use: the file is open but has no
    // name there.
    EXPECT_TRUE(Must(ListDir(spool_dir)).empty());
    ASSERT_EQ(MarkUploaded(*store_, reg, 10, ParsedSession{}, nullptr, index), Change::kDone);
  }
  EXPECT_TRUE(testing::OpenFilesIn(spool_dir).empty());
  // The limit is one more than the number of texts, so a text stored twice would make the count
  // too high instead of being cut off.
  std::vector<SearchHit> hits = Must(store_->Search(alice.ID, "spooled", "", count + 1));
  ASSERT_EQ(hits.size(), count);
  for (size_t i = 0; i < count; ++i) {
    // The times rise by a second with each text and hits come newest first, so the first hit is
    // message count - 1 and the last is message 0.
    EXPECT_EQ(hits[i].MessageIndex, static_cast<int64_t>(count - 1 - i));
  }
  // Each text whole, on either side of a batch's end.
  for (size_t n : {size_t{0}, kSpoolBatchTexts - 1, kSpoolBatchTexts, count - 1}) {
    SCOPED_TRACE(n);
    std::vector<SearchHit> one = Must(store_->Search(alice.ID, fmt::format("n{}", n), "", 5));
    // Words match whole, so "n0" finds one text, and "n5" would not find "n50".
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].MessageIndex, static_cast<int64_t>(n));
  }

  // A failed transaction keeps the texts of the upload before.
  Registration again = RegisterOne(*store_, alice, reg.Path, 20);
  {
    SessionIndex index = spooled("replaced");
    // The callback fails although the index is good, so the texts of this upload, wherever they
    // were in the work, must be rolled back with it.
    auto change = store_->MarkUploaded(again.Key, again.Generation, 20, ParsedSession{}, index,
                                       []() -> Result<void> { return Fail("disk gone"); });
    EXPECT_FALSE(change);
  }
  EXPECT_TRUE(testing::OpenFilesIn(spool_dir).empty());
  EXPECT_TRUE(Must(ListDir(spool_dir)).empty());
  EXPECT_TRUE(Must(store_->Search(alice.ID, "replaced", "", 5)).empty());
  // All of the earlier texts are still found, so the failed upload did not delete them on the way
  // to replacing them.
  EXPECT_EQ(Must(store_->Search(alice.ID, "spooled", "", count + 1)).size(), count);
}

TEST_P(StoreContract, FilesSayWhatBecameOfEachPathsLastRegistration) {
  User alice = AddUser("alice");
  User bob = AddUser("bob");
  Registration done = RegisterOne(*store_, alice, "a.jsonl", 10);
  ASSERT_EQ(MarkUploaded(*store_, done, 10), Change::kDone);
  RegisterOne(*store_, alice, "b.jsonl", 20);
  Registration grown = RegisterOne(*store_, alice, "c.jsonl", 5);
  ASSERT_EQ(MarkUploaded(*store_, grown, 5), Change::kDone);
  RegisterOne(*store_, alice, "c.jsonl", 6);
  // Nothing was registered for d.jsonl before: a refusal alone is enough to make the path appear
  // in the listing.
  Must(store_->RecordRefusals(alice.ID, {{"d.jsonl", 99, "file too large"}}));
  // a.jsonl is already uploaded, yet the latest event counts: it is listed as refused, with the
  // refused size of 98 and not the 10 bytes held.
  Must(store_->RecordRefusals(alice.ID, {{"a.jsonl", 98, "file too large now"}}));
  Must(store_->RecordRefusals(bob.ID, {{"b.jsonl", 1, "bob's"}}));

  auto describe = [&](const User& u) {
    std::vector<std::string> out;
    for (const RegisteredFile& f : Must(store_->ListFiles(u.ID))) {
      // A state that is neither uploaded nor refused is printed as pending. c.jsonl is one of
      // these: it was uploaded at 5 bytes, but its last registration, at 6, still waits.
      const char* state = f.State == FileState::kUploaded  ? "uploaded"
                          : f.State == FileState::kRefused ? "refused"
                                                           : "pending";
      out.push_back(fmt::format("{} {} {} {}", f.Path, f.Size, state, f.Reason));
    }
    return out;
  };
  EXPECT_EQ(describe(alice), (std::vector<std::string>{
                                 "a.jsonl 98 refused file too large now",
                                 "b.jsonl 20 pending ",
                                 "c.jsonl 6 pending ",
                                 "d.jsonl 99 refused file too large",
                             }));
  // An accepted registration ends the refusal.
  RegisterOne(*store_, alice, "d.jsonl", 50);
  // The listing is in order of path, so d.jsonl is the fourth entry. Its reason is empty again.
  EXPECT_EQ(describe(alice)[3], "d.jsonl 50 pending ");
  // Bob also has a b.jsonl, and his refusal did not touch Alice's pending one, nor did her
  // registrations touch his.
  EXPECT_EQ(describe(bob), std::vector<std::string>{"b.jsonl 1 refused bob's"});
}

// No setting reads as nullopt, which differs from any number of days, and setting nullopt brings a
// user back to that. An unknown user gives kNotFound, so no setting is kept for an account that
// does not exist.
TEST_P(StoreContract, UsersKeepTheirOwnRetentionUntilCleared) {
  User alice = AddUser("alice");
  EXPECT_EQ(Must(store_->GetRetention(alice.ID)), std::nullopt);
  EXPECT_EQ(Must(store_->SetRetention(alice.ID, 7)), Change::kDone);
  EXPECT_EQ(Must(store_->GetRetention(alice.ID)), 7);
  EXPECT_EQ(Must(store_->SetRetention(alice.ID, std::nullopt)), Change::kDone);
  EXPECT_EQ(Must(store_->GetRetention(alice.ID)), std::nullopt);
  EXPECT_EQ(Must(store_->SetRetention("no-such-user", 7)), Change::kNotFound);
}

TEST_P(StoreContract, ExpiredSessionsGoWithEverythingKeptForThem) {
  User alice = AddUser("alice");  // keeps 10 days, shorter than the service's 30
  User bob = AddUser("bob");      // asks for 60 days: the service's 30 still apply
  User carol = AddUser("carol");  // no setting of her own
  Must(store_->SetRetention(alice.ID, 10));
  Must(store_->SetRetention(bob.ID, 60));
  const Time now = *ParseRFC3339("2026-06-01T00:00:00Z");
  const std::string dir = "/h/.claude/projects/app/";
  struct Case {
    const User& user;
    std::string name;
    std::string date;  // "": unknown, the upload time counts
    bool expired_at_30_days;
    bool expired_for_ever;  // with no limit of the service's
  };
  // The shorter of the user's and the service's limit decides. Alice's 10 days expire the session
  // of 17 days with or without the service's 30. Bob's 60 are cut to 30 by the service, so his
  // session of 40 days goes with it and stays without it, while the one of 61 goes either way.
  // Carol has no limit of her own, so even her session of 1990 stays until the service sets one.
  const std::vector<Case> cases = {
      {alice, "a-7-days.jsonl", "2026-05-25T00:00:00Z", false, false},
      {alice, "a-17-days.jsonl", "2026-05-15T00:00:00Z", true, true},
      {alice, "a-no-date.jsonl", "", false, false},
      {bob, "b-17-days.jsonl", "2026-05-15T00:00:00Z", false, false},
      {bob, "b-40-days.jsonl", "2026-04-22T00:00:00Z", true, false},
      {bob, "b-61-days.jsonl", "2026-04-01T00:00:00Z", true, true},
      {carol, "c-old.jsonl", "1990-01-01T00:00:00Z", true, false},
  };
  for (const Case& c : cases) {
    // Each text names its file, so the searches at the end can ask for one session's words. The
    // index also brings one token of usage, which must go with the session.
    Upload(*store_, c.user, dir + c.name, c.date,
           IndexOf({"words of " + c.name}, "2026-01-01T00:00:00Z"));
    // A refusal is recorded for the same path as well. Were it to outlive the session, the path
    // would still show in ListFiles and so in `kept` below.
    Must(store_->RecordRefusals(c.user.ID, {{dir + c.name, 1, "too large"}}));
  }
  // Registered, never uploaded: no session yet, whatever its date.
  RegisterOne(*store_, carol, dir + "c-pending.jsonl", 10);

  std::vector<std::string> removed;
  auto remove = [&removed](const std::string& key) -> Result<void> {
    removed.push_back(key);
    return {};
  };
  // Reads the names through ListFiles, which covers pending and refused files too, and sorts them
  // so that they compare with want_kept.
  auto kept = [&](const User& u) {
    std::vector<std::string> out;
    for (const RegisteredFile& f : Must(store_->ListFiles(u.ID))) {
      out.push_back(f.Path.substr(f.Path.rfind('/') + 1));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  // Takes a pointer to one of the two flags, so the caller picks which column of the table says
  // what has expired.
  auto want_kept = [&](const User& u, bool Case::*expired) {
    std::vector<std::string> out;
    for (const Case& c : cases) {
      // Users are compared by address: the cases hold references to the three variables above, so
      // this works just for those and not for copies.
      if (&c.user == &u && !(c.*expired)) {
        out.push_back(c.name);
      }
    }
    if (&u == &carol) {
      out.push_back("c-pending.jsonl");
    }
    std::sort(out.begin(), out.end());
    return out;
  };

  // A file that cannot be removed leaves its batch as it was.
  EXPECT_FALSE(store_->DeleteExpiredSessions(
      now, 0, 100, [](const std::string&) { return Result<void>(Fail("busy")); }));
  // Alice's session of 17 days had expired, but its file could not be removed, so her three files
  // are all still listed.
  EXPECT_EQ(kept(alice).size(), 3u);

  // The users' own settings alone, then with the service's, in batches smaller than the work.
  EXPECT_EQ(Must(store_->DeleteExpiredSessions(now, 0, 1, remove)), 2u);
  // The call before, with no limit of the service's, took the two that expired by their owners'
  // settings: a-17-days and b-61-days. This one takes b-40-days and c-old. Each call works in
  // batches of one and returns the total over its batches.
  EXPECT_EQ(Must(store_->DeleteExpiredSessions(now, 30, 1, remove)), 2u);
  for (const User* u : {&alice, &bob, &carol}) {
    SCOPED_TRACE(u->Name);
    EXPECT_EQ(kept(*u), want_kept(*u, &Case::expired_at_30_days));
    std::vector<std::string> listed;
    for (const SessionRecord& r : Must(store_->ListSessionRecords(u->ID, SessionQuery{})).Sessions) {
      listed.push_back(r.Path.substr(r.Path.rfind('/') + 1));
    }
    std::sort(listed.begin(), listed.end());
    std::vector<std::string> want = want_kept(*u, &Case::expired_at_30_days);
    // A file that was never uploaded has no session record, so it is in the list of files but not
    // in this one.
    std::erase(want, "c-pending.jsonl");
    EXPECT_EQ(listed, want);
    // Their usage went with them.
    const std::string n = std::to_string(want.size());
    // Each session left brings one token of model "m", so sessions and input tokens are both n:
    // Alice keeps two, which gives "m m 2 2 0 0 0". With no sessions left there is no line at all,
    // and not a line of zeros.
    EXPECT_EQ(Sums(*store_, *u, {.Group = UsageGroup::kModel}),
              want.empty() ? std::vector<std::string>{}
                           : std::vector<std::string>{fmt::format("m m {} {} 0 0 0", n, n)});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Must(store_->Search(c.user.ID, "words " + c.name, "", 50)).size(),
              c.expired_at_30_days ? 0u : 1u);
  }
  // Two files from each of the two successful calls; the failing call used a callback of its own
  // that recorded nothing.
  EXPECT_EQ(removed.size(), 4u);
  EXPECT_EQ(Must(store_->DeleteExpiredSessions(now, 30, 1, remove)), 0u);

  // A session of unknown date ages from its upload.
  Time later = Now();
  later.unix_seconds += 400 * 86400;
  // 400 days from now every remaining session is too old: a-7-days, a-no-date and b-17-days. The
  // one without a date is counted from its upload, so it goes too.
  EXPECT_EQ(Must(store_->DeleteExpiredSessions(later, 30, 100, remove)), 3u);
  EXPECT_EQ(kept(alice), std::vector<std::string>{});
  // A registration without an upload is not a session, so it stays however late it gets.
  EXPECT_EQ(kept(carol), std::vector<std::string>{"c-pending.jsonl"});
}

TEST_P(StoreContract, UsageIsSummedPerGroupAndModelWithinItsBounds) {
  User alice = AddUser("alice");
  User bob = AddUser("bob");
  // 2026-03-01 is a Sunday, 2026-03-02 a Monday. "M2" sorts before "m1" by bytes, after it
  // in most languages' order.
  Registration a = Upload(*store_, alice, "/h/.claude/projects/app/a.jsonl", "",
                          UsageIndex({{"", "m1", 1, 0, 0, 0},
                                      {"2026-03-01", "M2", 20, 2, 0, 0},
                                      {"2026-03-01", "m1", 10, 1, 100, 1000},
                                      {"2026-03-02", "m1", 5, 5, 5, 5}}));
  // March 31st and April 1st lie in the same week, which begins on Monday March 30th, but in two
  // months, so grouping by week and by month must split this file's usage differently.
  Registration b = Upload(*store_, alice, "/h/.claude/projects/web/b.jsonl", "",
                          UsageIndex({{"2026-03-02", "m1", 7, 0, 0, 0},
                                      {"2026-03-31", "M2", 1, 1, 1, 1},
                                      {"2026-04-01", "m1", 3, 0, 0, 0}}));
  // Bob's counts are far larger than Alice's, so a sum that included him could not be missed.
  Upload(*store_, bob, "/h/.claude/projects/app/a.jsonl", "",
         UsageIndex({{"2026-03-01", "m1", 1000, 1000, 1000, 1000}}));
  // Registered, never uploaded: no usage of its own.
  RegisterOne(*store_, alice, "/h/.claude/projects/app/c.jsonl", 10);

  using Lines = std::vector<std::string>;
  struct Case {
    std::string name;
    UsageQuery query;
    Lines want;
  };
  // Each line is key, model, sessions, then input, output, cache creation and cache read tokens.
  // For March and m1, file a gives 10 + 5 input tokens and file b gives 7, so the line reads
  // "2026-03 m1 2 22 6 105 1005". The 2 counts files and not entries: a has two entries in that
  // month but counts once. Usage without a day has an empty key when grouped by date, yet counts
  // in full by project and by model.
  const std::vector<Case> cases = {
      {"day",
       {.Group = UsageGroup::kDay},
       {" m1 1 1 0 0 0", "2026-03-01 M2 1 20 2 0 0", "2026-03-01 m1 1 10 1 100 1000",
        "2026-03-02 m1 2 12 5 5 5", "2026-03-31 M2 1 1 1 1 1", "2026-04-01 m1 1 3 0 0 0"}},
      {"week",
       {.Group = UsageGroup::kWeek},
       {" m1 1 1 0 0 0", "2026-02-23 M2 1 20 2 0 0", "2026-02-23 m1 1 10 1 100 1000",
        "2026-03-02 m1 2 12 5 5 5", "2026-03-30 M2 1 1 1 1 1", "2026-03-30 m1 1 3 0 0 0"}},
      {"month",
       {.Group = UsageGroup::kMonth},
       {" m1 1 1 0 0 0", "2026-03 M2 2 21 3 1 1", "2026-03 m1 2 22 6 105 1005",
        "2026-04 m1 1 3 0 0 0"}},
      {"project",
       {.Group = UsageGroup::kProject},
       {"app M2 1 20 2 0 0", "app m1 1 16 6 105 1005", "web M2 1 1 1 1 1", "web m1 1 10 0 0 0"}},
      {"model", {.Group = UsageGroup::kModel}, {"M2 M2 2 21 3 1 1", "m1 m1 2 26 6 105 1005"}},
      // Both bounds are included; a bound leaves out usage without a day.
      {"between",
       {.Group = UsageGroup::kDay, .Since = "2026-03-02", .Until = "2026-03-31"},
       {"2026-03-02 m1 2 12 5 5 5", "2026-03-31 M2 1 1 1 1 1"}},
      {"since",
       {.Group = UsageGroup::kModel, .Since = "2026-03-31"},
       {"M2 M2 1 1 1 1 1", "m1 m1 1 3 0 0 0"}},
      {"until",
       {.Group = UsageGroup::kProject, .Until = "2026-03-01"},
       {"app M2 1 20 2 0 0", "app m1 1 10 1 100 1000"}},
      // The bounds are on days, whatever the grouping: a week is cut at them.
      {"week cut",
       {.Group = UsageGroup::kWeek, .Since = "2026-03-31"},
       {"2026-03-30 M2 1 1 1 1 1", "2026-03-30 m1 1 3 0 0 0"}},
      {"none", {.Group = UsageGroup::kDay, .Since = "2026-05-01"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Sums(*store_, alice, c.query), c.want);
  }
  EXPECT_EQ(Sums(*store_, bob, {.Group = UsageGroup::kModel}),
            Lines{"m1 m1 1 1000 1000 1000 1000"});

  // An upload again replaces the file's usage; deleting a session takes its usage away.
  Registration grown = RegisterOne(*store_, alice, a.Path, 20);
  // Replaces all of file a's usage with one entry, also for the days and models that the new index
  // does not mention. What remains is 1 token from a and 7 + 3 from b, so m1 has 11 input tokens
  // in 2 sessions, and M2 is left with b's single entry.
  ASSERT_EQ(MarkUploaded(*store_, grown, 20, ParsedSession{}, nullptr,
                         UsageIndex({{"2026-03-01", "m1", 1, 1, 1, 1}})),
            Change::kDone);
  EXPECT_EQ(Sums(*store_, alice, {.Group = UsageGroup::kModel}),
            (Lines{"M2 M2 1 1 1 1 1", "m1 m1 2 11 1 1 1"}));
  auto removed = [](const std::string&) -> Result<void> { return {}; };
  ASSERT_EQ(Must(store_->DeleteSession(alice.ID, SessionIDOf(b), removed)), Change::kDone);
  // File b is gone with its session, so the one entry of a's second upload is all that Alice has
  // left.
  EXPECT_EQ(Sums(*store_, alice, {.Group = UsageGroup::kDay}), Lines{"2026-03-01 m1 1 1 1 1 1"});
  EXPECT_EQ(Sums(*store_, bob, {.Group = UsageGroup::kModel}),
            Lines{"m1 m1 1 1000 1000 1000 1000"});
  Reopen();
  // The sums come out the same after reopening, so both the replacement and the deletion were
  // written to disk.
  EXPECT_EQ(Sums(*store_, alice, {.Group = UsageGroup::kDay}), Lines{"2026-03-01 m1 1 1 1 1 1"});
}

// Token counts in a log may be as large as any int64; their sums hold at the limits.
TEST_P(StoreContract, UsageSumsHoldAtTheLimits) {
  User alice = AddUser("alice");
  const int64_t most = std::numeric_limits<int64_t>::max();
  const int64_t least = std::numeric_limits<int64_t>::min();
  // Both files put their usage in the same month, so the grouping below has to add the largest
  // int64 to itself, and the smallest to itself.
  Upload(*store_, alice, "a.jsonl", "", UsageIndex({{"2026-03-01", "m", most, least, 1, 0}}));
  Upload(*store_, alice, "b.jsonl", "", UsageIndex({{"2026-03-02", "m", most, least, 1, 0}}));
  // Sums stop at the ends of the range and do not wrap: plain 64-bit addition would turn the
  // largest value added to itself into -2. The third count, 1 + 1 = 2, shows that the counts
  // beside them are still added normally.
  EXPECT_EQ(Sums(*store_, alice, {.Group = UsageGroup::kMonth}),
            std::vector<std::string>{fmt::format("2026-03 m 2 {} {} 2 0", most, least)});
}

// Token use is kept with each upload, replaced by the next upload of the file and removed
// with its session; it is summed per group and model, ordered by key then model.
TEST_P(StoreContract, UsageIsSummedPerGroupAndModelOverTheUsersOwnSessions) {
  User alice = AddUser("alice");
  User bob = AddUser("bob");
  auto indexOf = [](std::vector<DayUsage> usage) {
    SessionIndex index{.Complete = true, .SessionID = "log-id", .Spans = {}, .Texts = {}};
    index.Usage = std::move(usage);
    return index;
  };
  // The other three counts are 1, 2 and 3 in each entry, so they tell in a sum how many entries
  // went into it: "3|6|9" means three entries, whatever the number of sessions.
  auto use = [](std::string day, std::string model, int64_t input) {
    return DayUsage{.Day = std::move(day),
                    .Model = std::move(model),
                    .InputTokens = input,
                    .OutputTokens = 1,
                    .CacheCreationTokens = 2,
                    .CacheReadTokens = 3};
  };
  // 2026-02-28 is a Saturday and 2026-03-01 a Sunday: their week begins on Monday the 23rd.
  Registration a = Upload(*store_, alice, "/h/.claude/projects/app/a.jsonl", "2026-03-01T00:00:00Z",
                          indexOf({use("", "opus", 100), use("2026-03-01", "opus", 10),
                                   use("2026-03-02", "opus", 5), use("2026-03-02", "sonnet", 7)}));
  // The session is dated February 28th but has usage on March 2nd: grouping and bounds go by the
  // day of the usage, not by the date of the session.
  Upload(*store_, alice, "/h/.claude/projects/web/b.jsonl", "2026-02-28T00:00:00Z",
         indexOf({use("2026-02-28", "sonnet", 3), use("2026-03-02", "opus", 20)}));
  Upload(*store_, bob, "/h/.claude/projects/app/c.jsonl", "2026-03-02T00:00:00Z",
         indexOf({use("2026-03-02", "opus", 1000)}));

  auto sums = [&](UsageQuery query) {
    std::vector<std::string> out;
    for (const UsageSum& s : Must(store_->SumUsage(alice.ID, query))) {
      out.push_back(fmt::format("{}|{}|{}|{}|{}|{}|{}", s.Key, s.Model, s.Sessions, s.InputTokens,
                                s.OutputTokens, s.CacheCreationTokens, s.CacheReadTokens));
    }
    return out;
  };
  struct Case {
    std::string name;
    UsageQuery query;
    std::vector<std::string> want;
  };
  // Traced for March and opus: file a gives 10 and 5, file b gives 20, so the line is
  // "2026-03|opus|2|35|3|6|9", two sessions with three entries. The 100 tokens without a day stay
  // out of it and appear under the empty key, but they count for the project, where app has 100 +
  // 10 + 5 = 115. As soon as a bound is set they are left out, so opus since March 2nd is 5 + 20 =
  // 25.
  const Case cases[] = {
      {"day",
       {.Group = UsageGroup::kDay},
       {"|opus|1|100|1|2|3", "2026-02-28|sonnet|1|3|1|2|3", "2026-03-01|opus|1|10|1|2|3",
        "2026-03-02|opus|2|25|2|4|6", "2026-03-02|sonnet|1|7|1|2|3"}},
      {"week from Monday",
       {.Group = UsageGroup::kWeek},
       {"|opus|1|100|1|2|3", "2026-02-23|opus|1|10|1|2|3", "2026-02-23|sonnet|1|3|1|2|3",
        "2026-03-02|opus|2|25|2|4|6", "2026-03-02|sonnet|1|7|1|2|3"}},
      {"month",
       {.Group = UsageGroup::kMonth},
       {"|opus|1|100|1|2|3", "2026-02|sonnet|1|3|1|2|3", "2026-03|opus|2|35|3|6|9",
        "2026-03|sonnet|1|7|1|2|3"}},
      {"project",
       {.Group = UsageGroup::kProject},
       {"app|opus|1|115|3|6|9", "app|sonnet|1|7|1|2|3", "web|opus|1|20|1|2|3",
        "web|sonnet|1|3|1|2|3"}},
      {"model",
       {.Group = UsageGroup::kModel},
       {"opus|opus|2|135|4|8|12", "sonnet|sonnet|2|10|2|4|6"}},
      {"one day, both bounds included",
       {.Group = UsageGroup::kDay, .Since = "2026-03-01", .Until = "2026-03-01"},
       {"2026-03-01|opus|1|10|1|2|3"}},
      {"since alone leaves out replies without a day",
       {.Group = UsageGroup::kModel, .Since = "2026-03-02"},
       {"opus|opus|2|25|2|4|6", "sonnet|sonnet|1|7|1|2|3"}},
      {"until alone",
       {.Group = UsageGroup::kMonth, .Until = "2026-02-28"},
       {"2026-02|sonnet|1|3|1|2|3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sums(c.query), c.want);
  }

  // The next upload of a file replaces its usage; deleting the session removes it.
  Registration again = RegisterOne(*store_, alice, a.Path, 20);
  ASSERT_EQ(MarkUploaded(*store_, again, 20, ParsedSession{}, nullptr,
                         indexOf({use("2026-03-05", "haiku", 1)})),
            Change::kDone);
  // The earlier opus and sonnet usage of file a is gone and its haiku entry is in; the 20 and the
  // 3 that remain are file b's.
  EXPECT_EQ(sums({.Group = UsageGroup::kModel}),
            (std::vector<std::string>{"haiku|haiku|1|1|1|2|3", "opus|opus|1|20|1|2|3",
                                      "sonnet|sonnet|1|3|1|2|3"}));
  ASSERT_EQ(Must(store_->DeleteSession(alice.ID, SessionIDOf(a),
                                       [](const std::string&) -> Result<void> { return {}; })),
            Change::kDone);
  // Deleting the session of file a takes the haiku line away altogether, since no other session
  // used that model.
  EXPECT_EQ(sums({.Group = UsageGroup::kModel}),
            (std::vector<std::string>{"opus|opus|1|20|1|2|3", "sonnet|sonnet|1|3|1|2|3"}));
  EXPECT_EQ(Must(store_->DeleteAccount(alice.ID)), Change::kDone);
  // A query without bounds would find anything left, with or without a day, so the empty answer
  // shows that the account's usage is gone. Bob's single line, checked next, is still there.
  EXPECT_TRUE(Must(store_->SumUsage(alice.ID, UsageQuery{})).empty());
  EXPECT_EQ(Must(store_->SumUsage(bob.ID, UsageQuery{})).size(), 1u);
}

}  // namespace
}  // namespace wendry::server
