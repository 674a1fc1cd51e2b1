#include "session/summary_cache.h"

#include "base/files.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/saturating.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <unordered_map>
#include <utility>

namespace wendry {
namespace {

// The first bytes of the file, then its format's number: a file of any other format is
// ignored and replaced.
constexpr std::string_view kMagic = "wendry summary cache\n";
constexpr uint64_t kFormat = 1;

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

// The key of the regular file at `path`; none when it is anything else or can't be reached.
std::optional<FileKey> keyOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  return FileKey{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                 static_cast<int64_t>(st.st_size),
                 static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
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

// Variable-length integers (7 bits a byte, low first), signed ones zigzagged, and strings
// as their length then their bytes.
class Encoder {
 public:
  void U(uint64_t v) {
    while (v >= 0x80) {
      out_ += static_cast<char>(v | 0x80);
      v >>= 7;
    }
    out_ += static_cast<char>(v);
  }
  void I(int64_t v) { U((static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63)); }
  void S(std::string_view s) {
    U(s.size());
    out_ += s;
  }
  void Raw(std::string_view s) { out_ += s; }
  std::string& Text() { return out_; }

 private:
  std::string out_;
};

// Reads what Encoder wrote; any read past the end or malformed value sets `ok` false for
// good, and the caller drops everything read.
class Decoder {
 public:
  explicit Decoder(std::string_view in) : in_(in) {}
  bool ok = true;

  uint64_t U() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (at_ >= in_.size()) {
        break;
      }
      auto byte = static_cast<unsigned char>(in_[at_++]);
      v |= static_cast<uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) {
        return v;
      }
    }
    ok = false;
    return 0;
  }
  int64_t I() {
    uint64_t v = U();
    return static_cast<int64_t>((v >> 1) ^ (~(v & 1) + 1));
  }
  std::string S() { return std::string(View()); }
  // A string as S reads it, without a copy.
  std::string_view View() {
    uint64_t n = U();
    if (!ok || n > in_.size() - at_) {
      ok = false;
      return {};
    }
    std::string_view s = in_.substr(at_, n);
    at_ += n;
    return s;
  }
  bool Literal(std::string_view s) {
    if (!in_.substr(at_).starts_with(s)) {
      ok = false;
      return false;
    }
    at_ += s.size();
    return true;
  }
  bool AtEnd() const { return at_ == in_.size(); }

 private:
  std::string_view in_;
  size_t at_ = 0;
};

// FNV-1a over 64-bit words (then the last bytes one by one): catches a file cut short or
// damaged, not a forgery (the file is the user's own), at a few bytes a cycle. Words are read
// in the machine's byte order: the file never leaves it.
uint64_t checksum(std::string_view data) {
  constexpr uint64_t kPrime = 1099511628211ull;
  uint64_t h = 14695981039346656037ull;
  size_t at = 0;
  for (; at + 8 <= data.size(); at += 8) {
    uint64_t word;
    std::memcpy(&word, data.data() + at, 8);
    h = (h ^ word) * kPrime;
    h ^= h >> 29;
  }
  for (; at < data.size(); ++at) {
    h = (h ^ static_cast<unsigned char>(data[at])) * kPrime;
  }
  return h;
}

void encodeSummary(Encoder& e, const SessionMetadata& m) {
  e.S(m.Title);
  e.S(m.Excerpt);
  e.S(m.Tool);
  e.S(m.Model);
  e.I(m.SessionDate.unix_seconds);
  e.I(m.SessionDate.nanos);
  e.I(m.SessionDate.offset_seconds);
  for (int64_t n : {m.DurationMinutes, m.MessageCount, m.InputTokens, m.OutputTokens, m.TotalTokens,
                    m.CacheCreationTokens, m.CacheReadTokens, m.Bytes, m.RedactedBytes}) {
    e.I(n);
  }
  e.U(m.Secrets.ByKind.size());
  for (int64_t n : m.Secrets.ByKind) {
    e.I(n);
  }
  e.I(m.Secrets.SizeChange);
}

SessionMetadata decodeSummary(Decoder& d) {
  SessionMetadata m;
  m.Title = d.S();
  m.Excerpt = d.S();
  m.Tool = d.S();
  m.Model = d.S();
  m.SessionDate.unix_seconds = d.I();
  m.SessionDate.nanos = static_cast<int32_t>(d.I());
  m.SessionDate.offset_seconds = static_cast<int32_t>(d.I());
  for (int64_t* n :
       {&m.DurationMinutes, &m.MessageCount, &m.InputTokens, &m.OutputTokens, &m.TotalTokens,
        &m.CacheCreationTokens, &m.CacheReadTokens, &m.Bytes, &m.RedactedBytes}) {
    *n = d.I();
  }
  if (d.U() != m.Secrets.ByKind.size()) {
    d.ok = false;
    return m;
  }
  for (int64_t& n : m.Secrets.ByKind) {
    n = d.I();
  }
  m.Secrets.SizeChange = d.I();
  return m;
}

// Rows come sorted by slot: each slot is written as its step from the previous one (modulo
// 2^64, which also carries kNoUsageSlot), and each model once per log.
void encodeUsage(Encoder& e, const std::vector<UsageRow>& rows) {
  std::vector<std::string_view> models;
  std::vector<uint64_t> model_of(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    size_t m = 0;
    while (m < models.size() && models[m] != rows[i].model) {
      ++m;
    }
    if (m == models.size()) {
      models.push_back(rows[i].model);
    }
    model_of[i] = m;
  }
  e.U(models.size());
  for (std::string_view m : models) {
    e.S(m);
  }
  e.U(rows.size());
  uint64_t previous = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const UsageRow& row = rows[i];
    auto slot = static_cast<uint64_t>(row.period);
    e.I(static_cast<int64_t>(slot - previous));
    previous = slot;
    e.U(model_of[i]);
    for (const SaturatingSum* sum : {&row.tokens.input, &row.tokens.output,
                                     &row.tokens.cache_creation, &row.tokens.cache_read}) {
      e.I(sum->HighWord());
      e.U(sum->LowWord());
    }
  }
}

std::vector<UsageRow> decodeUsage(Decoder& d) {
  std::vector<std::string> models;
  uint64_t model_count = d.U();
  for (uint64_t i = 0; d.ok && i < model_count; ++i) {
    models.push_back(d.S());
  }
  std::vector<UsageRow> rows;
  uint64_t row_count = d.U();
  uint64_t slot = 0;
  for (uint64_t i = 0; d.ok && i < row_count; ++i) {
    UsageRow row;
    slot += static_cast<uint64_t>(d.I());
    row.period = static_cast<int64_t>(slot);
    uint64_t m = d.U();
    if (m >= models.size()) {
      d.ok = false;
      break;
    }
    row.model = models[m];
    for (SaturatingSum* sum : {&row.tokens.input, &row.tokens.output, &row.tokens.cache_creation,
                               &row.tokens.cache_read}) {
      int64_t high = d.I();
      *sum = SaturatingSum::FromWords(high, d.U());
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Return the summary encoded in `part`; none when it is absent or does not decode.
std::optional<SessionMetadata> summaryIn(std::string_view part) {
  if (part.empty()) {
    return std::nullopt;
  }
  Decoder d(part);
  SessionMetadata m = decodeSummary(d);
  if (!d.ok || !d.AtEnd()) {
    return std::nullopt;
  }
  return m;
}

// Return the usage rows encoded in `part`; none when it is absent or does not decode.
std::optional<std::vector<UsageRow>> usageIn(std::string_view part) {
  if (part.empty()) {
    return std::nullopt;
  }
  Decoder d(part);
  std::vector<UsageRow> rows = decodeUsage(d);
  if (!d.ok || !d.AtEnd()) {
    return std::nullopt;
  }
  return rows;
}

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
    auto data = ReadFile(path_);
    if (data) {
      data_ = std::move(*data);
    }
    if (!data || !decode()) {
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
    uint64_t sum = checksum(e.Text());
    for (int i = 0; i < 8; ++i) {
      e.Text() += static_cast<char>(sum >> (8 * i));
    }
    if (!MkdirAll(DirName(path_), 0700)) {
      return;
    }
    (void)WriteFileAtomic(path_, e.Text(), 0600, LinkPolicy::kReplaceLink);
  }

 private:
  // Index the entries of data_; the parts stay encoded, viewed in place.
  bool decode() {
    std::string_view data = data_;
    if (data.size() < 8) {
      return false;
    }
    std::string_view body = data.substr(0, data.size() - 8);
    uint64_t stored = 0;
    for (int i = 0; i < 8; ++i) {
      stored |= static_cast<uint64_t>(static_cast<unsigned char>(data[body.size() + i])) << (8 * i);
    }
    if (stored != checksum(body)) {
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
  std::string data_;  // the file read, which entries view
  // What this run encoded, which entries view; a deque keeps each string where it is.
  std::deque<std::string> stored_;
  std::unordered_map<std::string_view, Entry> entries_;
  bool dirty_ = false;
};

// The logs of one run, each with the name and key it is cached under, and the indexes of
// those the cache could not answer.
struct Lookup {
  std::vector<std::string> names;
  std::vector<std::optional<FileKey>> keys;
  std::vector<size_t> misses;
};

// Look each of `paths` up, calling `serve(i, entry)` for those whose entry is current; it
// returns false when the entry lacks what is asked, and the log is read.
template <typename Serve>
Lookup lookUp(SummaryCache& cache, const std::vector<std::string>& paths, Serve serve) {
  Lookup l;
  l.names.resize(paths.size());
  l.keys.resize(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    l.names[i] = AbsPath(paths[i]).value_or(paths[i]);
    l.keys[i] = keyOf(paths[i]);
    Entry* entry = l.keys[i] ? cache.Find(l.names[i], *l.keys[i]) : nullptr;
    if (entry == nullptr || !serve(i, *entry)) {
      l.misses.push_back(i);
    }
  }
  return l;
}

// True when log `i` is still what it was when the run looked it up: one that changed while it
// was read is not cached under the key it had before.
bool unchangedSinceLookUp(const Lookup& l, size_t i, const std::string& path) {
  auto after = keyOf(path);
  return l.keys[i] && after && *after == *l.keys[i];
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

std::vector<Result<SessionMetadata>> SummariseLogs(const std::vector<std::string>& paths,
                                                   const std::function<void(size_t)>& on_done,
                                                   const ScanOptions& options) {
  SummaryCache cache;
  Part part = summaryPart(options);
  std::vector<Result<SessionMetadata>> results(paths.size(), SessionMetadata{});
  Lookup l = lookUp(cache, paths, [&](size_t i, const Entry& entry) {
    auto summary = summaryIn(entry.parts[part]);
    if (!summary) {
      return false;
    }
    results[i] = std::move(*summary);
    return true;
  });
  std::atomic<size_t> done{paths.size() - l.misses.size()};
  if (on_done && done > 0) {
    on_done(done);
  }
  // The token use comes with the summary at little cost, for a later `usage`.
  std::vector<std::vector<UsageRow>> usage(l.misses.size());
  ReadLogsInParallel(l.misses.size(), [&](size_t j) {
    size_t i = l.misses[j];
    UsageRowSums sums;
    auto add = [&](const ReplyUsage& reply) { sums.Add(UsageSlotOf(reply.time), reply); };
    results[i] = ParseJSONLFile(paths[i], add, options);
    usage[j] = sums.Take();
    size_t finished = ++done;
    if (on_done) {
      on_done(finished);
    }
  });
  int64_t now = nowNanos();
  for (size_t j = 0; j < l.misses.size(); ++j) {
    size_t i = l.misses[j];
    if (!results[i] || !unchangedSinceLookUp(l, i, paths[i]) ||
        results[i]->Bytes != l.keys[i]->size) {
      continue;
    }
    cache.Store(l.names[i], *l.keys[i], now, part, encoded(encodeSummary, *results[i]));
    cache.Store(l.names[i], *l.keys[i], now, kUsage, encoded(encodeUsage, usage[j]));
  }
  cache.Save();
  return results;
}

std::vector<Result<std::vector<UsageRow>>> ReadLogsUsageBySlot(
    const std::vector<std::string>& paths) {
  SummaryCache cache;
  std::vector<Result<std::vector<UsageRow>>> results(paths.size(), std::vector<UsageRow>{});
  Lookup l = lookUp(cache, paths, [&](size_t i, const Entry& entry) {
    auto rows = usageIn(entry.parts[kUsage]);
    if (!rows) {
      return false;
    }
    results[i] = std::move(*rows);
    return true;
  });
  auto slot_of = [](const Time& t) { return UsageSlotOf(t); };
  ReadLogsInParallel(l.misses.size(), [&](size_t j) {
    size_t i = l.misses[j];
    results[i] = ReadLogUsage(paths[i], slot_of);
  });
  int64_t now = nowNanos();
  for (size_t i : l.misses) {
    if (results[i] && unchangedSinceLookUp(l, i, paths[i])) {
      cache.Store(l.names[i], *l.keys[i], now, kUsage, encoded(encodeUsage, *results[i]));
    }
  }
  cache.Save();
  return results;
}

}  // namespace wendry
