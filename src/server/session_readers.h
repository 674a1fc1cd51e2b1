// Reading uploaded logs back with the client's own summary code, on a fixed pair of threads.
// The reader keeps its parser's memory from log to log on the thread that reads (as large as
// the longest line it has seen, several times over): read on the service's many workers, that
// memory would add up to one copy per worker; here it is two, however many clients upload.
#pragma once

#include "base/error.h"
#include "server/store.h"
#include "session/jsonl.h"
#include "session/transcript_pages.h"
#include "session/usage.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wendry::server {

// What reading an uploaded log gives: its summary, and its index (empty when its transcript
// could not be read).
struct SessionReading {
  Result<SessionMetadata> Summary;
  SessionIndex Index;
};

// Return `rows`, whose periods are UTC day numbers (days since 1970-01-01, the int64 minimum
// for replies without a time), as the store keeps them: by day ("" for none), then model.
std::vector<DayUsage> DayUsageOf(const std::vector<UsageRow>& rows);

// The most of one text that search indexes. Tool results (files read, command output) make
// most of a log's bytes and repeat the same files again and again; prompts and replies are
// seldom longer. Past it, a text is found by its beginning only.
inline constexpr size_t kMaxIndexedText = 8 * 1024;

// The most of a tool call's input and of its result that go into its message's tool text.
inline constexpr size_t kToolPiece = 2 * 1024;

// What of a transcript the index needs: results only as far as they are indexed.
inline constexpr TranscriptDetail kIndexDetail{.tool_inputs = true, .result_bytes = kToolPiece};

// Add to `index` the texts of message `number` of a transcript: one for the text of a user or
// assistant, and one for the tool calls of a message that made any, each cut to
// kMaxIndexedText bytes.
void IndexMessage(SessionIndex& index, size_t number, const TranscriptMessage& m);

// Return the index of a transcript read whole with its spans (each message as IndexMessage),
// its texts spooled in directory `spool_dir`.
SessionIndex IndexTranscript(const SpannedTranscript& read, const std::string& spool_dir);

// Return the index of the log at `path`, read once, each message indexed as soon as it is
// complete and then dropped, its texts spooled in directory `spool_dir` (see TextSpool):
// what reading holds is the longest line and the messages still waiting for a tool result
// (a bounded number: see TooLate), neither the transcript nor its texts. The same index as
// IndexTranscript gives for the transcript read whole with the detail it needs, with one more
// text for each result too late for its call: the result, cut to kToolPiece bytes, as a tool
// text of the call's message. Fails as ParseTranscriptSpans does.
Result<SessionIndex> IndexLog(const std::string& path, const std::string& spool_dir);

class SessionReaders {
 public:
  SessionReaders();
  ~SessionReaders();
  SessionReaders(const SessionReaders&) = delete;
  SessionReaders& operator=(const SessionReaders&) = delete;

  // Return the summary (ParseJSONLFile) and the index of the log at `path` (IndexLog, its
  // texts spooled in `spool_dir`), with its usage per UTC day and model counted in the same
  // pass as the summary (kept even when the transcript could not be read), read on one of
  // the reader threads once it is free; the caller waits.
  SessionReading Read(const std::string& path, const std::string& spool_dir);

  // Return messages `first` to `first + count` of the log at `path`, whose message spans are
  // `spans` (ReadTranscriptPage), read on a reader thread.
  Result<std::vector<TranscriptMessage>> ReadPage(const std::string& path,
                                                  const std::vector<MessageSpan>& spans,
                                                  size_t first, size_t count);

  // Return the index of the log at `path` without its texts, read on a reader thread: for a
  // log uploaded before the service kept one.
  Result<SessionIndex> ReadSpans(const std::string& path);

 private:
  // Run `job` on a reader thread once one is free, and wait for it.
  void run(const std::function<void()>& job);
  void loop();

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace wendry::server
