// The admin commands: users, their API keys, and skills and agents, each on the store of
// the data directory given by --data (or the default one), or on the database --database
// names. They work while the service runs.
#include "base/files.h"
#include "base/options.h"
#include "base/time.h"
#include "server/accounts.h"
#include "server/commands.h"
#include "server/records.h"
#include "server/server.h"

#include <fmt/core.h>

#include <charconv>
#include <memory>

namespace wendry::server {
namespace {

int fail(const std::string& message) {
  fmt::print(stderr, "wendry-server: {}\n", message);
  return 1;
}

std::string dataHelp() {
  return "Data directory (default $XDG_DATA_HOME/wendry-server or ~/.local/share/wendry-server)";
}

// Where the admin commands find the store: the data directory's SQLite database, or the one
// --database names.
struct StoreOptions {
  std::string data;
  std::string database;
};

void addStoreOptions(OptionParser& parser, StoreOptions& options) {
  parser.String("data", &options.data, dataHelp());
  parser.String("database", &options.database, kDatabaseHelp);
}

// Open the store `options` name; reports and returns null on failure.
std::unique_ptr<Store> openStore(const StoreOptions& options) {
  std::string default_sqlite;
  if (options.database.empty()) {
    std::string data = options.data;
    if (data.empty()) {
      auto dir = DefaultDataDir();
      if (!dir) {
        fail(dir.error().message);
        return nullptr;
      }
      data = *dir;
    }
    auto paths = PrepareDataDir(data);
    if (!paths) {
      fail(paths.error().message);
      return nullptr;
    }
    default_sqlite = paths->Database();
  }
  auto store = OpenStore(options.database, default_sqlite);
  if (!store) {
    fail(store.error().message);
    return nullptr;
  }
  return std::move(*store);
}

// Parse `args` for `name` with --data and exactly `want` positional arguments named in
// `usage`. Returns -1 to go on, else the exit status.
int parseWithData(OptionParser& parser, Args args, size_t want, std::string_view usage) {
  if (int status = OptionParser::ExitStatus(parser.Parse(args)); status >= 0) {
    return status;
  }
  if (parser.Args().size() != want) {
    fmt::print(stderr, "Usage: wendry-server {}\n", usage);
    parser.PrintDefaults(stderr);
    return 2;
  }
  return -1;
}

// Look up user `name`; reports and returns nothing when there is none.
std::optional<User> findUser(Store& store, const std::string& name) {
  auto user = store.FindUserByName(name);
  if (!user) {
    fail(user.error().message);
    return std::nullopt;
  }
  if (!*user) {
    fail("no user named \"" + name + "\"");
    return std::nullopt;
  }
  return **user;
}

bool isUserName(std::string_view name) {
  if (name.empty() || name.size() > 64) {
    return false;
  }
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
          c == '_' || c == '-' || c == '@')) {
      return false;
    }
  }
  return true;
}

}  // namespace

int runUserAdd(Args args) {
  StoreOptions data;
  OptionParser parser("user add");
  addStoreOptions(parser, data);
  parser.Operands("the name", "NAME");
  if (int s = parseWithData(parser, args, 1, "user add [--data DIR] [--database URL] NAME");
      s >= 0) {
    return s;
  }
  const std::string name = parser.Args()[0];
  if (!isUserName(name)) {
    return fail("user names are 1 to 64 of A-Z, a-z, 0-9, '.', '_', '-' and '@'");
  }
  auto store = openStore(data);
  if (!store) {
    return 1;
  }
  User user;
  auto change = store->CreateUser(name, user);
  if (!change) {
    return fail(change.error().message);
  }
  if (*change == Change::kConflict) {
    return fail("a user named \"" + name + "\" exists");
  }
  auto key = IssueKey(*store, user.ID);
  if (!key) {
    return fail(key.error().message);
  }
  // The key alone on the last line, for scripts; it is shown this once.
  fmt::print("Created user {} ({}). Their API key, shown only now:\n{}\n", user.Name, user.ID,
             key->Key);
  return 0;
}

int runUserList(Args args) {
  StoreOptions data;
  OptionParser parser("user list");
  addStoreOptions(parser, data);
  if (int s = parseWithData(parser, args, 0, "user list [--data DIR] [--database URL]"); s >= 0) {
    return s;
  }
  auto store = openStore(data);
  if (!store) {
    return 1;
  }
  auto users = store->ListUsers();
  if (!users) {
    return fail(users.error().message);
  }
  for (const User& u : *users) {
    fmt::print("{}  {}  {}\n", u.Name, u.ID, FormatRFC3339(u.CreatedAt, true));
  }
  return 0;
}

namespace {

// What a `key` command works on: the store of its --data, the user its first argument
// names, and the arguments after that.
struct KeyCommand {
  std::unique_ptr<Store> store;
  User user;
  std::vector<std::string> rest;
};

// Parse `key <verb> [--data DIR] [--database URL] USER <more>` with `more_args` arguments after
// USER, open the store and find the user. Returns -1 to go on with `out` filled, else the exit
// status. `key_name`, when given, takes the option --name.
int openKeyCommand(std::string_view verb, Args args, std::string_view more, size_t more_args,
                   KeyCommand& out, std::string* key_name = nullptr) {
  StoreOptions data;
  const std::string name = fmt::format("key {}", verb);
  OptionParser parser(name);
  addStoreOptions(parser, data);
  if (key_name != nullptr) {
    parser.String("name", key_name, "A name for the key, shown in listings (\"laptop\")");
  }
  const std::string operands = fmt::format("USER{}{}", more.empty() ? "" : " ", more);
  parser.Operands("the user", operands);
  const std::string usage = fmt::format("{} [--data DIR] [--database URL]{} {}", name,
                                        key_name != nullptr ? " [--name NAME]" : "", operands);
  if (int s = parseWithData(parser, args, 1 + more_args, usage); s >= 0) {
    return s;
  }
  out.store = openStore(data);
  if (!out.store) {
    return 1;
  }
  auto user = findUser(*out.store, parser.Args()[0]);
  if (!user) {
    return 1;
  }
  out.user = std::move(*user);
  out.rest.assign(parser.Args().begin() + 1, parser.Args().end());
  return -1;
}

}  // namespace

int runKeyAdd(Args args) {
  KeyCommand cmd;
  std::string name;
  if (int s = openKeyCommand("add", args, "", 0, cmd, &name); s >= 0) {
    return s;
  }
  if (!IsValidKeyName(name)) {
    return fail("key names are at most 100 bytes, without control characters");
  }
  auto key = IssueKey(*cmd.store, cmd.user.ID, name);
  if (!key) {
    return fail(key.error().message);
  }
  fmt::print("New API key {} for {}, shown only now:\n{}\n", key->Info.ID, cmd.user.Name,
             key->Key);
  return 0;
}

int runKeyList(Args args) {
  KeyCommand cmd;
  if (int s = openKeyCommand("list", args, "", 0, cmd); s >= 0) {
    return s;
  }
  auto keys = cmd.store->ListKeys(cmd.user.ID);
  if (!keys) {
    return fail(keys.error().message);
  }
  for (const APIKeyInfo& k : *keys) {
    // The name last: it is the one column that may hold spaces.
    fmt::print("{}  {}...  {}  {}{}{}\n", k.ID, k.Prefix, FormatRFC3339(k.CreatedAt, true),
               k.Revoked ? "revoked" : "active", k.Name.empty() ? "" : "  ", k.Name);
  }
  return 0;
}

int runKeyRevoke(Args args) {
  KeyCommand cmd;
  if (int s = openKeyCommand("revoke", args, "KEY-ID", 1, cmd); s >= 0) {
    return s;
  }
  const std::string& id_text = cmd.rest[0];
  int64_t id = 0;
  auto [end, ec] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), id);
  if (ec != std::errc() || end != id_text.data() + id_text.size()) {
    return fail("key revoke: KEY-ID is the number `key list` shows");
  }
  auto change = cmd.store->RevokeKey(cmd.user.ID, id);
  if (!change) {
    return fail(change.error().message);
  }
  if (*change == Change::kNotFound) {
    return fail(fmt::format("{} has no active key {}", cmd.user.Name, id));
  }
  fmt::print("Revoked key {} of {}\n", id, cmd.user.Name);
  return 0;
}

namespace {

int itemAdd(Args args, ItemKind kind) {
  const bool skill = kind == ItemKind::kSkill;
  StoreOptions data;
  std::string user_name, description, extra;
  bool builtin = false;
  OptionParser parser(skill ? "skill add" : "agent add");
  addStoreOptions(parser, data);
  parser.String("user", &user_name, "The user whose own item it is");
  parser.Bool("builtin", &builtin, "A builtin item, which every user has");
  parser.String("description", &description, "Description");
  if (skill) {
    parser.String("triggers", &extra, "Activation triggers");
  } else {
    parser.String("model", &extra, "The model the agent runs on");
  }
  std::string usage = fmt::format(
      "{} add [--data DIR] [--database URL] (--user NAME | --builtin) [options] NAME CONTENT-FILE",
      skill ? "skill" : "agent");
  parser.Operands("the name", "NAME CONTENT-FILE");
  if (int s = parseWithData(parser, args, 2, usage); s >= 0) {
    return s;
  }
  if (builtin == !user_name.empty()) {
    return fail("give either --user NAME or --builtin");
  }
  Item item;
  item.Name = parser.Args()[0];
  if (!IsValidItemName(item.Name)) {
    return fail("names are 1 to 100 of A-Z, a-z, 0-9, '.', '_' and '-', not beginning with '.'");
  }
  auto content = ReadFile(parser.Args()[1]);
  if (!content) {
    return fail(content.error().message);
  }
  item.Content = *content;
  if (!description.empty()) {
    item.Description = description;
  }
  if (!extra.empty()) {
    item.Extra = extra;
  }
  auto store = openStore(data);
  if (!store) {
    return 1;
  }
  std::string user_id;
  if (!builtin) {
    auto user = findUser(*store, user_name);
    if (!user) {
      return 1;
    }
    user_id = user->ID;
  }
  if (auto r = store->PutItem(kind, user_id, item); !r) {
    return fail(r.error().message);
  }
  fmt::print("Saved {} {} ({})\n", skill ? "skill" : "agent", item.Name,
             builtin ? "builtin" : user_name);
  return 0;
}

}  // namespace

int runSkillAdd(Args args) {
  return itemAdd(args, ItemKind::kSkill);
}

int runAgentAdd(Args args) {
  return itemAdd(args, ItemKind::kAgent);
}

}  // namespace wendry::server
