#include "session/search.h"

#include "base/json.h"
#include "base/line_reader.h"
#include "session/log_line.h"
#include "session/transcript_builder.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>

namespace wendry {

namespace {

// Each thread keeps one decoder, so its parser memory serves every log the thread reads.
thread_local LogLineDecoder search_decoder;

// The bytes of hits that logs read ahead of the one being handed out may hold while they wait
// for it: past them, a thread starts no further log. A rare word thus keeps both threads busy
// to the end, and a common one stays within memory.
constexpr size_t kHeldHitBytes = 256 << 10;

bool isContinuation(std::string_view text, size_t i) {
  return i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
}

// Call `f` with each string value inside the JSON text `input`, in document order; object keys
// are left out.
template <typename F>
void forEachString(std::string_view input, F&& f) {
  auto parsed = json::Parse(input);
  if (!parsed) {
    return;
  }
  std::vector<const json::Value*> stack = {&*parsed};
  while (!stack.empty()) {
    const json::Value* v = stack.back();
    stack.pop_back();
    if (v->is_string()) {
      if (!f(v->as_string())) {
        return;
      }
    } else if (v->is_array()) {
      for (auto it = v->as_array().rbegin(); it != v->as_array().rend(); ++it) {
        stack.push_back(&*it);
      }
    } else if (v->is_object()) {
      for (auto it = v->as_object().rbegin(); it != v->as_object().rend(); ++it) {
        stack.push_back(&it->second);
      }
    }
  }
}

class MessageSearch {
 public:
  MessageSearch(const SearchMatcher& matcher, const SearchFilter& filter,
                std::vector<MessageHit>& out)
      : matcher_(matcher), filter_(filter), out_(out) {}

  void Check(size_t number, const TranscriptMessage& m) {
    if (filter_.since && (m.Timestamp.IsZero() || SubNanos(m.Timestamp, *filter_.since) < 0)) {
      return;
    }
    for (const TranscriptBlock& b : m.Content) {
      if (b.Type == "text") {
        if (try_(number, m, m.Role, b.Text)) {
          return;
        }
      } else if (b.Type == "tool_use" && wants("tool")) {
        bool found = false;
        if (b.Input && matcher_.MayMatch(*b.Input)) {
          forEachString(*b.Input, [&](std::string_view s) {
            found = try_(number, m, "tool", s);
            return !found;
          });
        }
        if (found || try_(number, m, "tool", b.Result)) {
          return;
        }
      }
    }
  }

 private:
  bool wants(std::string_view role) const { return filter_.role.empty() || filter_.role == role; }

  bool try_(size_t number, const TranscriptMessage& m, std::string_view role,
            std::string_view text) {
    if (!wants(role)) {
      return false;
    }
    std::optional<TextMatch> match = matcher_.Find(text);
    if (!match) {
      return false;
    }
    MessageHit hit = MakeSnippet(text, *match, matcher_);
    hit.message = number;
    hit.time = m.Timestamp;
    hit.role = role;
    out_.push_back(std::move(hit));
    return true;
  }

  const SearchMatcher& matcher_;
  const SearchFilter& filter_;
  std::vector<MessageHit>& out_;
};

// Whether some line of the log at `path` may hold a match; fails as reading it fails. The
// lines are looked at by the block read, which tells the same as looking at each line.
Result<bool> anyCandidate(const std::string& path, const SearchMatcher& matcher) {
  auto reader = LineReader::Open(path);
  if (!reader) {
    return std::unexpected(reader.error());
  }
  std::string_view lines;
  for (;;) {
    auto more = reader->NextLines(lines);
    if (!more) {
      return std::unexpected(more.error());
    }
    if (!*more) {
      return false;
    }
    if (matcher.MayMatch(lines)) {
      return true;
    }
  }
}

// Return the hits of the log at `path`, one of whose lines may match, read whole.
Result<LogHits> searchWhole(const std::string& path, const SearchMatcher& matcher,
                            const SearchFilter& filter) {
  auto reader = LineReader::Open(path);
  if (!reader) {
    return std::unexpected(reader.error());
  }
  LogHits out;
  // The whole of each tool input and result is searched.
  TranscriptDetail detail;
  TranscriptBuilder builder(detail, true, std::nullopt);
  MessageSearch search(matcher, filter, out.hits);
  size_t number = 0;
  builder.HandOnTo([&](TranscriptMessage&& m) { search.Check(number++, m); });
  // A line that cannot match counts its messages all the same, without their text.
  bool may_match = false;
  auto read = ForEachLogLine(
      *reader, search_decoder, path,
      [&](std::string_view line, const LogValue* root) {
        if (root != nullptr) {
          builder.Line(line, *root, may_match);
        }
      },
      [&](std::string_view line) { return may_match = matcher.MayMatch(line); });
  if (!read) {
    return std::unexpected(read.error());
  }
  Part part = builder.Take();
  for (size_t i = 0; i < part.kept.size(); ++i) {
    search.Check(part.first_kept + i, part.kept[i]);
  }
  if (!out.hits.empty()) {
    out.session_id = std::move(part.session_id);
  }
  return out;
}

// About the memory the hits of `r` take.
size_t heldBytes(const Result<LogHits>& r) {
  if (!r) {
    return sizeof r + r.error().message.size();
  }
  size_t bytes = sizeof r + r->session_id.capacity();
  for (const MessageHit& h : r->hits) {
    bytes += sizeof h + h.snippet.capacity() + h.role.capacity() +
             h.matches.capacity() * sizeof(TextMatch);
  }
  return bytes;
}

}  // namespace

MessageHit MakeSnippet(std::string_view text, TextMatch match, const SearchMatcher& matcher) {
  size_t start = match.begin > kSnippetBefore ? match.begin - kSnippetBefore : 0;
  while (isContinuation(text, start) && start < match.begin) {
    ++start;
  }
  // A long match is shown up to the usual length after its start, at least.
  size_t end = std::max(start + kSnippetBytes, std::min(match.end, match.begin + kSnippetBytes));
  end = std::min(end, text.size());
  while (end > match.begin && isContinuation(text, end)) {
    --end;
  }
  MessageHit hit;
  std::string& s = hit.snippet;
  size_t shift = 0;
  if (start > 0) {
    s = "...";
    shift = s.size();
  }
  for (char c : text.substr(start, end - start)) {
    s += c == '\n' ? ' ' : c;
  }
  if (end < text.size()) {
    s += "...";
  }
  for (std::optional<TextMatch> m = match; m && m->begin < end;) {
    hit.matches.push_back({m->begin - start + shift, std::min(m->end, end) - start + shift});
    // An empty match moves on by one byte, so that the next search gets past it.
    m = matcher.Find(text, m->end > m->begin ? m->end : m->begin + 1);
  }
  return hit;
}

Result<LogHits> SearchLog(const std::string& path, const SearchMatcher& matcher,
                          const SearchFilter& filter) {
  auto candidate = anyCandidate(path, matcher);
  if (!candidate) {
    return std::unexpected(candidate.error());
  }
  if (!*candidate) {
    return LogHits{};
  }
  return searchWhole(path, matcher, filter);
}

void SearchLogs(const std::vector<std::string>& paths, const SearchQuery& query,
                const SearchFilter& filter,
                const std::function<bool(size_t, Result<LogHits>&&)>& emit) {
  std::vector<std::optional<Result<LogHits>>> slots(paths.size());
  std::vector<size_t> slot_bytes(paths.size());  // what each slot holds in memory
  std::mutex mu;
  std::condition_variable cv;
  size_t next = 0;     // the next log to read
  size_t emitted = 0;  // logs handed out so far
  size_t held = 0;     // bytes of the hits read and not handed out
  bool stop = false;
  auto work = [&] {
    // Each thread compiles its own matcher: the C library serialises the callers of one
    // compiled regular expression.
    auto matcher = SearchMatcher::Compile(query);
    for (;;) {
      size_t i;
      {
        // The log being waited for is always read; those after it only while the hits held
        // leave room.
        std::unique_lock lock(mu);
        cv.wait(lock, [&] {
          return stop || next >= paths.size() || next == emitted || held < kHeldHitBytes;
        });
        if (stop || next >= paths.size()) {
          return;
        }
        i = next++;
      }
      Result<LogHits> r = matcher ? SearchLog(paths[i], *matcher, filter)
                                  : Result<LogHits>(std::unexpected(matcher.error()));
      size_t bytes = heldBytes(r);
      std::lock_guard lock(mu);
      slots[i] = std::move(r);
      slot_bytes[i] = bytes;
      held += bytes;
      cv.notify_all();
    }
  };
  // Two readers keep a two-core machine busy, as for the log scan of sync.
  size_t workers =
      std::min<size_t>({2, paths.size(), std::max(1u, std::thread::hardware_concurrency())});
  std::vector<std::thread> threads;
  for (size_t k = 0; k < workers; ++k) {
    threads.emplace_back(work);
  }
  for (size_t i = 0; i < paths.size(); ++i) {
    Result<LogHits> r;
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return slots[i].has_value(); });
      r = std::move(*slots[i]);
      slots[i].reset();
      held -= slot_bytes[i];
      emitted = i + 1;
      cv.notify_all();
    }
    if (!emit(i, std::move(r))) {
      std::lock_guard lock(mu);
      stop = true;
      cv.notify_all();
      break;
    }
  }
  for (std::thread& t : threads) {
    t.join();
  }
}

}  // namespace wendry
