// Throughput of the session log scan over generated logs: many small files on all readers, and
// one large file with long tool outputs on one.
#include "base/files.h"
#include "session/jsonl.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

namespace wendry {
namespace {

// Return a log of about `size` bytes shaped like Claude Code's: a prompt, replies written as
// several assistant lines sharing one usage, tool results, and every `long_every`-th tool
// result `long_size` bytes long.
std::string MakeLog(size_t size, int long_every, size_t long_size) {
  std::string log;
  std::string output;
  // The size is tested only between turns, so the log ends on a whole turn and may run past `size`
  // by up to one turn.
  for (int turn = 0; log.size() < size; ++turn) {
    log += fmt::format(
        R"({{"parentUuid":null,"isSidechain":false,"userType":"external","cwd":"/home/dev/app",)"
        R"("sessionId":"s","version":"2.1.114","type":"user","message":{{"role":"user",)"
        R"("content":"Please fix the failing test number {} and explain the \"cause\"."}},)"
        R"("uuid":"u{}","timestamp":"2025-06-01T10:{:02d}:00.000Z"}})"
        "\n",
        turn, turn, turn % 60);
    // The three lines share one message id and request id but not the output count: parts 0 and 1
    // say 3, part 2 says 278.
    for (int part = 0; part < 3; ++part) {
      log += fmt::format(
          R"({{"parentUuid":"u{}","type":"assistant","requestId":"req_{}","message":{{)"
          R"("id":"msg_{}","type":"message","role":"assistant","model":"claude-opus-4-7",)"
          R"("content":[{{"type":"text","text":"Looking at the test output, step {}."}}],)"
          R"("usage":{{"input_tokens":4,"cache_creation_input_tokens":1200,)"
          R"("cache_read_input_tokens":53000,"output_tokens":{}}}}},"uuid":"a{}-{}",)"
          R"("timestamp":"2025-06-01T10:{:02d}:05.000Z"}})"
          "\n",
          turn, turn, turn, part, part == 2 ? 278 : 3, turn, part, turn % 60);
    }
    // Zero for long_every turns long results off, and testing it first avoids a division by zero.
    // With 40, turns 0, 40, 80 and so on are long.
    size_t n = long_every > 0 && turn % long_every == 0 ? long_size : 2000;
    output.assign(n, 'x');
    // Puts in a backslash and an n, the JSON escape for a line end, not a real one, which would
    // split the log line. Two characters replace two, at 80, 161, 242 and so on.
    for (size_t i = 80; i < n; i += 81) {
      output.replace(i, 2, "\\n");
    }
    // The output appears twice, as content and as stdout, so a 2 MiB result makes a line of about
    // 4 MiB.
    log += fmt::format(
        R"({{"type":"user","message":{{"role":"user","content":[{{"type":"tool_result",)"
        R"("tool_use_id":"t{}","content":"{}"}}]}},"toolUseResult":{{"stdout":"{}"}},)"
        R"("timestamp":"2025-06-01T10:{:02d}:09.000Z"}})"
        "\n",
        turn, output, output, turn % 60);
  }
  return log;
}

class ScanFixture : public benchmark::Fixture {
 public:
  // Google Benchmark calls this before every run of a benchmark, so a filled dir_ means that this
  // fixture object already has its logs.
  void SetUp(const benchmark::State&) override {
    if (dir_) {
      return;
    }
    dir_.emplace(std::move(*TempDir::Create("wendry-bench-*")));
    // 256 files of about 256 KiB come to about 64 MiB, close to the size of the one large log
    // below.
    std::string small = MakeLog(256 << 10, 0, 0);
    for (int i = 0; i < 256; ++i) {
      small_paths_.push_back(fmt::format("{}/small-{}.jsonl", dir_->path(), i));
      (void)WriteFile(small_paths_.back(), small, 0644);
      // Adds the real size, which is a little over the one asked for, so that the throughput is
      // exact.
      small_bytes_ += small.size();
    }
    // One turn in 40 brings about 4 MiB, so most of this log's bytes sit in a few very long lines.
    std::string large = MakeLog(64 << 20, 40, 2 << 20);
    large_path_ = dir_->path() + "/large.jsonl";
    (void)WriteFile(large_path_, large, 0644);
    large_bytes_ = large.size();
  }

 protected:
  std::optional<TempDir> dir_;
  std::vector<std::string> small_paths_;
  size_t small_bytes_ = 0;
  std::string large_path_;
  size_t large_bytes_ = 0;
};

BENCHMARK_DEFINE_F(ScanFixture, ManySmallLogs)(benchmark::State& state) {
  for (auto _ : state) {
    auto results = ParseJSONLFiles(small_paths_);
    // Keeps the compiler from dropping a parse whose result is not used. Freeing the results at
    // the end of the pass is timed as well.
    benchmark::DoNotOptimize(results);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * small_bytes_));
}

BENCHMARK_DEFINE_F(ScanFixture, OneLargeLog)(benchmark::State& state) {
  for (auto _ : state) {
    auto result = ParseJSONLFile(large_path_);
    benchmark::DoNotOptimize(result);
  }
  // Bytes of one pass times the number of passes, from which the library derives the rate.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * large_bytes_));
}

// Wall time: the small logs are read on worker threads.
BENCHMARK_REGISTER_F(ScanFixture, ManySmallLogs)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_REGISTER_F(ScanFixture, OneLargeLog)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace wendry
