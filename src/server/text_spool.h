// The texts of one upload's search index on their way to the store: written out as they are
// read from the log and read back in batches inside the store's transaction, so that what an
// upload costs in memory does not grow with its log.
#pragma once

#include "base/error.h"
#include "base/files.h"
#include "base/time.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace wendry::server {

// One text of a session that full-text search finds: a message's own text, or the tool
// calls (inputs and results) it made.
struct IndexedText {
  int64_t MessageIndex = 0;  // the message's number in the transcript
  std::string Role;          // "user", "assistant" or "tool"
  Time At;                   // the message's time; the zero time when unknown
  std::string Text;
};

// How many texts, and about how many bytes of them, a batch read back from a spool holds at
// most (a batch holds one text at least, whatever its size).
inline constexpr size_t kSpoolBatchTexts = 1024;
inline constexpr size_t kSpoolBatchBytes = size_t{4} << 20;

// Texts kept in order: the first ones in memory, and from kSpoolMemory bytes on in a file of
// the directory given, which no directory entry names (it goes with the spool, however the
// process ends). A spool made without a directory holds no more than kSpoolMemory bytes:
// past them it fails.
//
// A failure to write the file is kept and returned by ForEachBatch: Add itself never fails,
// so that a reader can add texts from a callback that cannot report one; texts added after
// a failure are dropped.
class TextSpool {
 public:
  // The most of the spool's texts kept in memory.
  static constexpr size_t kSpoolMemory = size_t{256} << 10;

  TextSpool() = default;
  explicit TextSpool(std::string dir) : dir_(std::move(dir)) {}
  TextSpool(TextSpool&&) noexcept = default;
  TextSpool& operator=(TextSpool&&) noexcept = default;
  TextSpool(const TextSpool&) = delete;
  TextSpool& operator=(const TextSpool&) = delete;

  void Add(const IndexedText& text);
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // Whether the texts went beyond memory into a file.
  bool InFile() const { return file_.valid(); }

  // Call `batch` with the texts in the order they were added, a batch at a time (see
  // kSpoolBatchTexts); fails with the first failure to write or read the file, or `batch`'s.
  using BatchFn = std::function<Result<void>(std::span<const IndexedText>)>;
  Result<void> ForEachBatch(const BatchFn& batch) const;

 private:
  Result<void> spill();

  std::string dir_;
  UniqueFd file_;
  uint64_t file_bytes_ = 0;
  std::string memory_;  // the texts not in the file, encoded as there
  size_t count_ = 0;
  std::optional<Error> error_;
};

}  // namespace wendry::server
