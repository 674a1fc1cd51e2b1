/*
 * Queues texts as encoded records and hands them back in order, in batches. Add encodes into
 * memory_, and once that reaches kSpoolMemory, spill appends it to the file and empties it, so the
 * file always holds the older texts and memory_ the newer. ForEachBatch reads the file block by
 * block, then memory_, through one decoder. The first failure stays in error_, which stops further
 * adds and makes ForEachBatch fail before it reads anything.
 */
#include "server/text_spool.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <utility>
#include <vector>

namespace wendry::server {

namespace {

// Each text is its fixed-size head, then its role and its text. The file is read back by
// the process that wrote it, so numbers go in the machine's own order.
struct Head {
  int64_t message_index;
  int64_t unix_seconds;
  int32_t nanos;
  int32_t offset_seconds;
  // The two lengths are all that separates one record from the next, and they are 32 bits wide,
  // which is why Add refuses longer strings.
  uint32_t role_bytes;
  uint32_t text_bytes;
};

// How much of the file is read at once.
constexpr size_t kReadBlock = size_t{1} << 20;

void encode(std::string& out, const IndexedText& t) {
  Head head{.message_index = t.MessageIndex,
            .unix_seconds = t.At.unix_seconds,
            .nanos = t.At.nanos,
            .offset_seconds = t.At.offset_seconds,
            .role_bytes = static_cast<uint32_t>(t.Role.size()),
            .text_bytes = static_cast<uint32_t>(t.Text.size())};
  out.append(reinterpret_cast<const char*>(&head), sizeof head);
  out += t.Role;
  out += t.Text;
}

// Decode the text that begins at `at` in `bytes` and move `at` past it; nothing when the
// bytes do not hold all of it yet.
std::optional<IndexedText> decode(std::string_view bytes, size_t& at) {
  // `at` must not exceed the size of `bytes`, or this unsigned subtraction would wrap around.
  if (bytes.size() - at < sizeof(Head)) {
    return std::nullopt;
  }
  Head head;
  // Copied rather than cast, since a record can start at any byte offset and need not be aligned
  // for Head.
  std::memcpy(&head, bytes.data() + at, sizeof head);
  const size_t whole = sizeof head + size_t{head.role_bytes} + head.text_bytes;
  if (bytes.size() - at < whole) {
    return std::nullopt;
  }
  const char* p = bytes.data() + at + sizeof head;
  IndexedText t{.MessageIndex = head.message_index,
                .Role = std::string(p, head.role_bytes),
                .At = Time{.unix_seconds = head.unix_seconds,
                           .nanos = head.nanos,
                           .offset_seconds = head.offset_seconds},
                .Text = std::string(p + head.role_bytes, head.text_bytes)};
  at += whole;
  return t;
}

}  // namespace

void TextSpool::Add(const IndexedText& text) {
  if (error_) {
    return;
  }
  if (text.Role.size() > UINT32_MAX || text.Text.size() > UINT32_MAX) {
    error_ = Error{ErrorKind::kBadInput, "index text too long"};
    return;
  }
  encode(memory_, text);
  ++count_;
  if (memory_.size() >= kSpoolMemory) {
    if (auto r = spill(); !r) {
      error_ = r.error();
    }
  }
}

Result<void> TextSpool::spill() {
  // The file is made at the first spill only, so a small upload never touches the disk.
  if (!file_.valid()) {
    if (dir_.empty()) {
      return std::unexpected(Error{ErrorKind::kOther, "index texts: no directory to spool to"});
    }
    auto file = CreateNamelessFileIn(dir_);
    if (!file) {
      return std::unexpected(file.error().Wrap("spool index texts"));
    }
    file_ = std::move(*file);
  }
  if (auto r = WriteAll(file_.get(), memory_, "index texts"); !r) {
    return std::unexpected(r.error());
  }
  // Counted only after the whole write succeeded; ForEachBatch reads exactly this many bytes
  // before it turns to memory_.
  file_bytes_ += memory_.size();
  memory_.clear();
  return {};
}

Result<void> TextSpool::ForEachBatch(const BatchFn& batch) const {
  if (error_) {
    return std::unexpected(*error_);
  }
  std::vector<IndexedText> texts;
  size_t texts_bytes = 0;
  std::string pending;  // read, from `at` on not yet decoded
  size_t at = 0;
  auto decodeAll = [&]() -> Result<void> {
    while (auto t = decode(pending, at)) {
      texts_bytes += t->Text.size();
      texts.push_back(std::move(*t));
      // Checked after the text is added, so a batch can pass the byte limit by its last text, and
      // a single huge text still goes through.
      if (texts.size() >= kSpoolBatchTexts || texts_bytes >= kSpoolBatchBytes) {
        if (auto r = batch(texts); !r) {
          return r;
        }
        texts.clear();
        texts_bytes = 0;
      }
    }
    // What is left is the start of a record cut by the block's end; it stays in front so that the
    // next block completes it.
    pending.erase(0, at);
    at = 0;
    return {};
  };
  std::string block(kReadBlock, '\0');
  for (uint64_t offset = 0; offset < file_bytes_;) {
    // pread leaves the descriptor's own position alone, so reading does not disturb where the next
    // spill writes, and the texts can be read more than once.
    ssize_t n = ::pread(file_.get(), block.data(), block.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return std::unexpected(n < 0 ? ErrnoError("read index texts", errno)
                                   : Error{ErrorKind::kOther, "read index texts: cut short"});
    }
    offset += static_cast<uint64_t>(n);
    pending.append(block.data(), static_cast<size_t>(n));
    if (auto r = decodeAll(); !r) {
      return r;
    }
  }
  // memory_ starts at a record boundary because each spill writes whole records, so it can simply
  // follow the file's bytes.
  pending += memory_;
  if (auto r = decodeAll(); !r) {
    return r;
  }
  // Bytes left now belong to a record whose head promises more than was stored.
  if (!pending.empty()) {
    return std::unexpected(Error{ErrorKind::kOther, "read index texts: cut short"});
  }
  if (!texts.empty()) {
    return batch(texts);
  }
  return {};
}

}  // namespace wendry::server
