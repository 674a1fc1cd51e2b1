/*
 * Packs an account into a compressed tar and sends it as a download. SendAccountArchive makes a
 * scratch file, has WriteAccountArchive fill it, and starts the answer only once the archive is
 * complete, so a failure on the way becomes an error answer and not a cut-off download.
 * WriteAccountArchive adds the JSON records first, each built whole in memory, and then the logs,
 * which are streamed from the blob store. The store is read in many separate calls, so a change
 * made meanwhile may show in one part and not in another.
 */
#include "server/account_export.h"

#include "base/files.h"
#include "base/tar_gz.h"
#include "base/time.h"
#include "server/records.h"
#include "server/sqlite_sessions.h"

#include <cerrno>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace wendry::server {
namespace {

// Sessions are read for sessions.json this many at a time.
constexpr size_t kSessionBatch = 500;

// Return the name in the archive of a log synced from `path`: sessions/<project>/ and the
// rest of the path below the project's directory (its file name alone when the path names
// no project), without empty, "." and ".." parts, control characters as "_". A name
// already `used` gets "-2", "-3"... before its ".jsonl".
std::string archiveName(std::string_view path, std::string_view fallback,
                        std::set<std::string>& used) {
  // For "/home/a/projects/demo/x.jsonl" and project "demo", the last "/demo/" is found and the
  // name keeps "demo/x.jsonl". A path that itself begins with "demo/" has no slash in front to
  // find, so it is compared separately and kept whole.
  const std::string project = ProjectOfPath(path);
  std::string_view rest = path.substr(path.rfind('/') + 1);
  if (!project.empty()) {
    const std::string dir = "/" + project + "/";
    if (size_t at = path.rfind(dir); at != std::string_view::npos) {
      rest = path.substr(at + 1);
    } else if (path.substr(0, dir.size() - 1) == dir.substr(1)) {
      rest = path;
    }
  }
  std::string name;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == "." || part == "..") {
      continue;
    }
    name += name.empty() ? "" : "/";
    for (char c : part) {
      // The cast matters where char is signed: bytes of UTF-8 letters would be negative, count as
      // below 0x20 and turn into "_".
      name += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '_' : c;
    }
  }
  if (name.empty()) {
    name = std::string(fallback) + ".jsonl";
  }
  name = "sessions/" + name;
  std::string stem = name, suffix;
  if (name.size() > 6 && name.compare(name.size() - 6, 6, ".jsonl") == 0) {
    stem = name.substr(0, name.size() - 6);
    suffix = ".jsonl";
  }
  // The insert both tests and reserves the name. The number is put on the unchanged stem, so a
  // third "a.jsonl" becomes "a-3.jsonl", not "a-2-3.jsonl".
  for (int n = 2; !used.insert(name).second; ++n) {
    name = stem + "-" + std::to_string(n) + suffix;
  }
  return name;
}

json::Writer indentedWriter() {
  return json::Writer(json::Indented());
}

Result<std::string> accountJSON(Service& service, const User& user) {
  auto keys = service.store.ListKeys(user.ID);
  if (!keys) {
    return std::unexpected(keys.error());
  }
  auto days = service.store.GetRetention(user.ID);
  if (!days) {
    return std::unexpected(days.error());
  }
  json::Writer w = indentedWriter();
  w.BeginObject().Key("id").String(user.ID).Key("name").String(user.Name);
  w.Key("created_at").TimeValue(user.CreatedAt).Key("retain_days");
  // The outer value is the store's answer, the inner one the user's setting. Without a setting
  // null is written, which keeps that case apart from a number of days.
  if (*days) {
    w.Int(**days);
  } else {
    w.Null();
  }
  w.Key("keys").BeginArray();
  for (const APIKeyInfo& k : *keys) {
    w.BeginObject().Key("id").Int(k.ID).Key("name").String(k.Name).Key("prefix").String(k.Prefix);
    w.Key("created_at").TimeValue(k.CreatedAt).Key("revoked").Bool(k.Revoked).EndObject();
  }
  w.EndArray().EndObject();
  return w.Take();
}

// Return `records` as a JSON array, each written by `write`.
template <typename T, typename WriteFn>
std::string arrayJSON(const std::vector<T>& records, WriteFn write) {
  json::Writer w = indentedWriter();
  w.BeginArray();
  for (const T& r : records) {
    write(w, r);
  }
  w.EndArray();
  return w.Take();
}

// Takes the store's result as it comes, so that a failed read is passed on instead of being
// written as an empty array.
template <typename T, typename WriteFn>
Result<std::string> listJSON(const Result<std::vector<T>>& records, WriteFn write) {
  if (!records) {
    return std::unexpected(records.error());
  }
  return arrayJSON(*records, write);
}

Result<std::string> postsJSON(Service& service, const User& user) {
  // The listing leaves out each post's content: read them one by one.
  auto listed = service.store.ListPosts(user.ID);
  if (!listed) {
    return std::unexpected(listed.error());
  }
  std::vector<Post> posts;
  for (const Post& p : *listed) {
    auto post = service.store.GetPost(user.ID, p.ID);
    if (!post) {
      return std::unexpected(post.error());
    }
    // A post deleted since the listing comes back empty and is left out.
    if (*post) {
      posts.push_back(std::move(**post));
    }
  }
  return arrayJSON(posts, WritePost);
}

// Items marked as built in are dropped, as they are not the user's own.
Result<std::string> itemsJSON(Service& service, const User& user, ItemKind kind) {
  auto items = service.store.ListItems(kind, user.ID);
  if (!items) {
    return std::unexpected(items.error());
  }
  std::vector<Item> own;
  for (Item& item : *items) {
    if (!item.IsBuiltin) {
      own.push_back(std::move(item));
    }
  }
  return arrayJSON(own, [kind](json::Writer& w, const Item& item) { WriteItem(w, kind, item); });
}

// Reads page by page, each starting after the cursor the last one returned, until a page has none.
// The records aren't held all at once, but the JSON text is.
Result<std::string> sessionsJSON(Service& service, const User& user) {
  json::Writer w = indentedWriter();
  w.BeginArray();
  SessionQuery query;
  query.Limit = kSessionBatch;
  for (;;) {
    auto page = service.store.ListSessionRecords(user.ID, query);
    if (!page) {
      return std::unexpected(page.error());
    }
    for (const SessionRecord& r : page->Sessions) {
      w.BeginObject();
      WriteSessionMembers(w, r);
      w.EndObject();
    }
    if (!page->Next) {
      break;
    }
    query.After = page->Next;
  }
  w.EndArray();
  return w.Take();
}

Result<void> addLogs(Service& service, const User& user, TarGzWriter& tar, int64_t now) {
  auto stored = service.store.ListSessions(user.ID);
  if (!stored) {
    return std::unexpected(stored.error());
  }
  std::set<std::string> used;
  for (const StoredSession& s : *stored) {
    if (s.File.UploadedSize < 0) {
      continue;
    }
    auto opened = service.blobs.Open(s.File.Key);
    if (!opened) {
      // The log may have been deleted after the sessions were listed; that is no failure of the
      // export, while other errors end it.
      if (opened.error().kind == ErrorKind::kNotFound) {
        continue;
      }
      return std::unexpected(opened.error());
    }
    // The size of the log opened: a newer upload put in place meanwhile leaves this one whole.
    BlobReader& reader = **opened;
    const std::string fallback = s.File.Key.substr(s.File.Key.find('/') + 1);
    if (auto r = tar.AddFile(archiveName(s.File.Path, fallback, used),
                             static_cast<int64_t>(reader.Size()), now,
                             [&](uint64_t offset, char* buffer, size_t max) {
                               return reader.ReadAt(offset, buffer, max);
                             });
        !r) {
      return r;
    }
  }
  return {};
}

}  // namespace

// After an error, what was written to fd is an incomplete archive that the caller must discard.
// The descriptor stays the caller's to close.
Result<void> WriteAccountArchive(Service& service, const User& user, int fd) {
  auto tar = TarGzWriter::Open(fd);
  if (!tar) {
    return std::unexpected(tar.error());
  }
  Store& store = service.store;
  const std::string& id = user.ID;
  using Make = std::function<Result<std::string>()>;
  // The functions hold references to this call's variables and run only in the loop below, so each
  // JSON text is built just before it is added and freed before the next.
  const std::pair<std::string_view, Make> records[] = {
      {"account.json", [&] { return accountJSON(service, user); }},
      {"projects.json", [&] { return listJSON(store.ListProjects(id), WriteProject); }},
      {"rules.json", [&] { return listJSON(store.ListAllRules(id), WriteRule); }},
      {"suggestions.json", [&] { return listJSON(store.ListSuggestions(id), WriteSuggestion); }},
      {"posts.json", [&] { return postsJSON(service, user); }},
      {"skills.json", [&] { return itemsJSON(service, user, ItemKind::kSkill); }},
      {"agents.json", [&] { return itemsJSON(service, user, ItemKind::kAgent); }},
      {"sessions.json", [&] { return sessionsJSON(service, user); }},
  };
  const int64_t now = Now().unix_seconds;
  for (const auto& [name, make] : records) {
    auto json = make();
    if (!json) {
      return std::unexpected(json.error().Wrap(name));
    }
    if (auto r = tar->AddData(name, *json, now); !r) {
      return r;
    }
  }
  if (auto r = addLogs(service, user, *tar, now); !r) {
    return r;
  }
  return tar->Finish();
}

void SendAccountArchive(Service& service, const User& user, Response& res) {
  auto file = CreateFileIn(service.config.scratch_dir, ".export-*", 0600);
  if (!file) {
    return SendInternalError(service, res, "export account", file.error());
  }
  // Opened again for reading, then nameless: the file goes when both descriptors are
  // closed, once the answer is sent or given up.
  auto reader = OpenRegularFile(file->path);
  // Comes before the check of reader, so that the name is removed even when the second open
  // failed.
  unlink(file->path.c_str());
  if (!reader) {
    return SendInternalError(service, res, "export account", reader.error());
  }
  // Opened separately, this descriptor has its own offset and still stands at the beginning after
  // the archive has been written through the other one.
  UniqueFd read_fd(*reader);
  if (auto r = WriteAccountArchive(service, user, file->fd.get()); !r) {
    return SendInternalError(service, res, "export account", r.error());
  }
  file->fd.Reset();
  if (auto r = SendFile(res, std::move(read_fd), "application/gzip"); !r) {
    return SendInternalError(service, res, "export account", r.error());
  }
  std::string name;
  // The name goes into a quoted header value, which a quote or a line feed would break. It is
  // replaced byte by byte: "Ann Lee" gives "Ann_Lee", and a two-byte letter gives "__".
  for (char c : user.Name) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '_' || c == '.';
    name += plain ? c : '_';
  }
  // The first 10 characters of "2026-03-01T12:00:00Z" are the date, in UTC.
  const std::string day =
      FormatRFC3339(Time{.unix_seconds = Now().unix_seconds, .nanos = 0, .offset_seconds = 0}, true)
          .substr(0, 10);
  res.headers.Set("Content-Disposition",
                  "attachment; filename=\"wendry-" + name + "-" + day + ".tar.gz\"");
  res.headers.Set("Cache-Control", "no-store");
}

}  // namespace wendry::server
