#include "session/summary_cache.h"

#include "base/files.h"
#include "base/paths.h"
#include "base/process.h"
#include "session/summary_cache_codec.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <optional>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unordered_map>
#include <utility>

namespace wendry {
namespace {

using summary_cache::Checksum;
using summary_cache::Decoder;
using summary_cache::Encoder;
using summary_cache::EncodeSummary;
using summary_cache::EncodeUsage;
using summary_cache::SummaryIn;
using summary_cache::UsageIn;

// The first bytes of the file, then its format's number: a file of any other format is
// ignored and replaced.
constexpr std::string_view kMagic = "wendry summary cache\n";
constexpr uint64_t kFormat = 2;

// A log modified this recently is not cached: a file system's clock may be coarser than its
// nanoseconds, and a rewrite of the same size within one tick would keep the key.
constexpr int64_t kSettleNanos = 1'000'000'000;

// What an entry is valid for: the file as stat gives it, symbolic links followed.
struct FileKey {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  friend bool operator==(const FileKey&, const FileKey&) = default;
};

// The key of a regular file of status `info`; none when it is anything else or was not
// reached.
std::optional<FileKey> keyOf(const std::optional<FileInfo>& info) {
  if (!info || !info->is_regular) {
    return std::nullopt;
  }
  return FileKey{info->device, info->inode, info->size,
                 info->mtime_seconds * 1'000'000'000 + info->mtime_nanos};
}

std::optional<FileKey> keyOf(const std::string& path) {
  auto info = Stat(path);
  return info ? keyOf(*info) : std::nullopt;
}

int64_t nowNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The running program, by its executable's key: entries made by another build (other
// counting, other redaction rules) are not trusted.
std::string programIdentity() {
  auto exe = ExecutablePath();
  if (!exe) {
    return {};
  }
  auto key = keyOf(*exe);
  if (!key) {
    return {};
  }
  return fmt::format("{}:{}:{}:{}", key->device, key->inode, key->size, key->mtime_ns);
}

// What an entry may hold, each part kept as encoded until a run asks for it: most runs use
// one part of each entry (`usage` no summary at all), and a warm run is mostly this file.
enum Part : size_t { kPlainSummary = 0, kRedactedSummary = 1, kUsage = 2 };
constexpr size_t kParts = 3;

// The summary is kept once for each way of reading it: as read, and with secrets looked for
// (redacted title and excerpt, redacted size, secret counts).
Part summaryPart(const ScanOptions& options) {
  return options.FindSecrets ? kRedactedSummary : kPlainSummary;
}

struct Entry {
  FileKey key;
  std::string_view parts[kParts];  // empty when absent
  bool seen = false;               // looked up or read by this run
};

// The cache file, mapped rather than read: a warm run is mostly this file, and a mapping
// filled in one call costs neither a copy nor a fault for each page. Safe because the file
// is only ever replaced whole, by a rename, and never cut short in place.
class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile() {
    if (data_ != nullptr) {
      ::munmap(data_, size_);
    }
  }

  // Map the regular file at `path`; false when it can't be opened or mapped, or is empty.
  bool Map(const std::string& path) {
    auto opened = OpenRegularFile(path);
    if (!opened) {
      return false;
    }
    UniqueFd fd(*opened);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || st.st_size <= 0) {
      return false;
    }
    void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ,
                     MAP_PRIVATE | MAP_POPULATE, fd.get(), 0);
    if (p == MAP_FAILED) {
      return false;
    }
    data_ = p;
    size_ = static_cast<size_t>(st.st_size);
    return true;
  }
  std::string_view View() const { return {static_cast<const char*>(data_), size_}; }

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
};

// The entries of the cache file, by the absolute path of their log.
class SummaryCache {
 public:
  // Read the cache file; a missing, unreadable or foreign one leaves the cache empty (and
  // to be written anew). Entries view the file's bytes in place: the object never moves.
  SummaryCache() {
    path_ = SummaryCachePath();
    if (path_.empty()) {
      return;
    }
    program_ = programIdentity();
    if (!file_.Map(path_) || !decode()) {
      entries_.clear();
      dirty_ = true;
    }
  }
  SummaryCache(const SummaryCache&) = delete;
  SummaryCache& operator=(const SummaryCache&) = delete;

  // Return the entry of `name` when it was made for `key`; a stale entry is dropped.
  Entry* Find(std::string_view name, const FileKey& key) {
    auto it = entries_.find(name);
    if (it == entries_.end()) {
      return nullptr;
    }
    if (!(it->second.key == key)) {
      entries_.erase(it);
      dirty_ = true;
      return nullptr;
    }
    it->second.seen = true;
    return &it->second;
  }

  // Set `part` of the entry of `name` for `key` to `encoded`, in a new entry unless the one
  // held was made for that key; nothing when the log is too fresh to be known by its key.
  void Store(const std::string& name, const FileKey& key, int64_t now, Part part,
             std::string encoded) {
    if (path_.empty() || key.mtime_ns > now - kSettleNanos) {
      return;
    }
    auto it = entries_.find(name);
    if (it == entries_.end()) {
      it = entries_.emplace(stored_.emplace_back(name), Entry{}).first;
    }
    Entry& e = it->second;
    if (!(e.key == key)) {
      e = Entry{};
      e.key = key;
    }
    e.parts[part] = stored_.emplace_back(std::move(encoded));
    e.seen = true;
    dirty_ = true;
  }

  // Write the cache when this run changed it, without the entries of logs that are gone or
  // changed since; failures are left unsaid (the next run reads the logs instead).
  void Save() {
    if (path_.empty() || !dirty_) {
      return;
    }
    std::erase_if(entries_, [](const auto& item) {
      if (item.second.seen) {
        return false;
      }
      auto key = keyOf(std::string(item.first));
      return !key || !(*key == item.second.key);
    });
    Encoder e;
    e.Raw(kMagic);
    e.U(kFormat);
    e.S(program_);
    e.U(entries_.size());
    for (const auto& [name, entry] : entries_) {
      e.S(name);
      e.U(entry.key.device);
      e.U(entry.key.inode);
      e.I(entry.key.size);
      e.I(entry.key.mtime_ns);
      for (std::string_view part : entry.parts) {
        e.S(part);
      }
    }
    uint64_t sum = Checksum(e.Text());
    for (int i = 0; i < 8; ++i) {
      e.Text() += static_cast<char>(sum >> (8 * i));
    }
    if (!MkdirAll(DirName(path_), 0700)) {
      return;
    }
    (void)WriteFileAtomic(path_, e.Text(), 0600, LinkPolicy::kReplaceLink);
  }

 private:
  // Index the entries of the file; the parts stay encoded, viewed in place.
  bool decode() {
    std::string_view data = file_.View();
    if (data.size() < 8) {
      return false;
    }
    std::string_view body = data.substr(0, data.size() - 8);
    uint64_t stored = 0;
    for (int i = 0; i < 8; ++i) {
      stored |= static_cast<uint64_t>(static_cast<unsigned char>(data[body.size() + i])) << (8 * i);
    }
    if (stored != Checksum(body)) {
      return false;
    }
    Decoder d(body);
    if (!d.Literal(kMagic) || d.U() != kFormat || d.View() != program_ || !d.ok) {
      return false;
    }
    uint64_t count = d.U();
    entries_.reserve(std::min<uint64_t>(count, body.size()));
    for (uint64_t i = 0; d.ok && i < count; ++i) {
      std::string_view name = d.View();
      Entry entry;
      entry.key.device = d.U();
      entry.key.inode = d.U();
      entry.key.size = d.I();
      entry.key.mtime_ns = d.I();
      for (std::string_view& part : entry.parts) {
        part = d.View();
      }
      entries_.insert_or_assign(name, entry);
    }
    return d.ok && d.AtEnd();
  }

  std::string path_;  // empty: no cache at all
  std::string program_;
  MappedFile file_;  // which entries view
  // What this run encoded, which entries view; a deque keeps each string where it is.
  std::deque<std::string> stored_;
  std::unordered_map<std::string_view, Entry> entries_;
  bool dirty_ = false;
};

// A log of one run that the cache could not answer, with the name and key it is cached under.
struct Miss {
  size_t index = 0;  // in the run's logs
  std::string name;
  std::optional<FileKey> key;
};

// Look each of `logs` up, calling `serve(i, entry)` for those whose entry is current; it
// returns false when the entry lacks what is asked, and the log is read. Return the logs to
// be read.
template <typename Serve>
std::vector<Miss> lookUp(SummaryCache& cache, std::span<const SessionLog> logs, Serve serve) {
  std::vector<Miss> misses;
  std::optional<Result<std::string>> wd;  // asked once, for the first relative path
  std::string made;
  for (size_t i = 0; i < logs.size(); ++i) {
    // Logs are cached by absolute path; one found below an absolute directory already is
    // one, and is looked up as it is.
    const std::string& path = logs[i].path;
    std::string_view name = path;
    if (!IsCleanAbsPath(path)) {
      if (IsAbsPath(path)) {
        made = CleanPath(path);
      } else {
        if (!wd) {
          wd = WorkingDir();
        }
        made = *wd ? JoinPath(**wd, path) : path;
      }
      name = made;
    }
    std::optional<FileKey> key = keyOf(logs[i].info);
    Entry* entry = key ? cache.Find(name, *key) : nullptr;
    if (entry == nullptr || !serve(i, *entry)) {
      misses.push_back(Miss{i, std::string(name), key});
    }
  }
  return misses;
}

// True when the log of `miss` at `path` is still what it was when the run looked it up: one
// that changed while it was read is not cached under the key it had before.
bool unchangedSinceLookUp(const Miss& miss, const std::string& path) {
  auto after = keyOf(path);
  return miss.key && after && *after == *miss.key;
}

template <typename Encode, typename T>
std::string encoded(Encode encode, const T& value) {
  Encoder e;
  encode(e, value);
  return std::move(e.Text());
}

}  // namespace

std::string SummaryCachePath() {
  const char* off = std::getenv("WENDRY_NO_CACHE");
  if (off != nullptr && *off != '\0') {
    return {};
  }
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg != nullptr && IsAbsPath(xdg)) {
    return JoinPath(xdg, "wendry/summaries.bin");
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return {};
  }
  return JoinPath(home, ".cache/wendry/summaries.bin");
}

std::vector<Result<SessionMetadata>> SummariseLogs(std::span<const SessionLog> logs,
                                                   const std::function<void(size_t)>& on_done,
                                                   const ScanOptions& options) {
  SummaryCache cache;
  Part part = summaryPart(options);
  std::vector<Result<SessionMetadata>> results(logs.size(), SessionMetadata{});
  std::vector<Miss> misses = lookUp(cache, logs, [&](size_t i, const Entry& entry) {
    auto summary = SummaryIn(entry.parts[part]);
    if (!summary) {
      return false;
    }
    results[i] = std::move(*summary);
    return true;
  });
  std::atomic<size_t> done{logs.size() - misses.size()};
  if (on_done && done > 0) {
    on_done(done);
  }
  // The token use comes with the summary at little cost, for a later `usage`.
  std::vector<std::vector<UsageRow>> usage(misses.size());
  ReadLogsInParallel(misses.size(), [&](size_t j) {
    size_t i = misses[j].index;
    UsageTally sums;
    auto add = [&](const ReplyUsage& reply) { sums.Add(UsageSlotOf(reply.time), reply); };
    results[i] = ParseJSONLFile(logs[i].path, add, options);
    usage[j] = sums.Take();
    size_t finished = ++done;
    if (on_done) {
      on_done(finished);
    }
  });
  int64_t now = nowNanos();
  for (size_t j = 0; j < misses.size(); ++j) {
    const Miss& miss = misses[j];
    const Result<SessionMetadata>& result = results[miss.index];
    if (!result || !unchangedSinceLookUp(miss, logs[miss.index].path) ||
        result->Bytes != miss.key->size) {
      continue;
    }
    cache.Store(miss.name, *miss.key, now, part, encoded(EncodeSummary, *result));
    cache.Store(miss.name, *miss.key, now, kUsage, encoded(EncodeUsage, usage[j]));
  }
  cache.Save();
  return results;
}

std::vector<Result<std::vector<UsageRow>>> ReadLogsUsageBySlot(std::span<const SessionLog> logs) {
  SummaryCache cache;
  std::vector<Result<std::vector<UsageRow>>> results(logs.size(), std::vector<UsageRow>{});
  std::vector<Miss> misses = lookUp(cache, logs, [&](size_t i, const Entry& entry) {
    auto rows = UsageIn(entry.parts[kUsage]);
    if (!rows) {
      return false;
    }
    results[i] = std::move(*rows);
    return true;
  });
  auto slot_of = [](const Time& t) { return UsageSlotOf(t); };
  ReadLogsInParallel(misses.size(), [&](size_t j) {
    size_t i = misses[j].index;
    results[i] = ReadLogUsage(logs[i].path, slot_of);
  });
  int64_t now = nowNanos();
  for (const Miss& miss : misses) {
    const auto& rows = results[miss.index];
    if (rows && unchangedSinceLookUp(miss, logs[miss.index].path)) {
      cache.Store(miss.name, *miss.key, now, kUsage, encoded(EncodeUsage, *rows));
    }
  }
  cache.Save();
  return results;
}

}  // namespace wendry
