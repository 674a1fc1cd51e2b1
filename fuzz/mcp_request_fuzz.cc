// `wendry mcp`: the input read as the server reads its standard input, each line through the
// request handling. The server has no API key, so every tool that would call the service
// fails before sending anything; argument decoding and the answers still run.
#include "base/json.h"
#include "base/line_reader.h"
#include "fuzz_support.h"
#include "mcp/server.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

using wendry::fuzz::Check;

struct Line {
  std::string_view text;
  size_t raw_size;  // with the "\r" that was dropped, without the line end
};

// Lines as the reader should give them: split at "\n", each without a "\r" at its end (the
// last line's too, line end or not).
std::vector<Line> splitLines(std::string_view input) {
  std::vector<Line> lines;
  while (!input.empty()) {
    size_t end = input.find('\n');
    std::string_view line = input.substr(0, end);
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    size_t raw_size = line.size();
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    lines.push_back({line, raw_size});
  }
  return lines;
}

void checkAnswer(std::string_view answer) {
  Check(!answer.empty() && answer.back() == '\n', "an answer without its line end");
  answer.remove_suffix(1);
  Check(answer.find('\n') == std::string_view::npos, "an answer of more than one line");
  auto response = wendry::json::Parse(answer);
  Check(response && response->is_object(), "an answer that is not a JSON object");
  const wendry::json::Value* version = response->Find("jsonrpc");
  Check(version != nullptr && version->is_string() && version->as_string() == "2.0",
        "an answer without jsonrpc 2.0");
  Check((response->Find("result") != nullptr) != (response->Find("error") != nullptr),
        "an answer with neither or both of result and error");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  wendry::fuzz::IsolateEnvironment();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (wendry::fuzz::NestedDeeperThan(input, wendry::fuzz::kMaxDepth)) {
    return -1;
  }
  static const int in = [] {
    int fd = ::memfd_create("mcp-input", MFD_CLOEXEC);
    if (fd < 0) {
      wendry::fuzz::Die("memfd_create failed");
    }
    return fd;
  }();
  if (::ftruncate(in, 0) != 0 ||
      ::pwrite(in, input.data(), input.size(), 0) != static_cast<ssize_t>(input.size()) ||
      ::lseek(in, 0, SEEK_SET) != 0) {
    wendry::fuzz::Die("cannot reset the server's input");
  }

  // A small buffer and limit, so that growing it and refusing a long line are reached too.
  constexpr size_t kMaxLine = 1024;
  wendry::LineReader reader(in, 16, kMaxLine);
  wendry::MCPServer server(wendry::Config{}, wendry::NewCache());
  const std::vector<Line> want = splitLines(input);
  std::string line;
  for (size_t i = 0;; ++i) {
    auto more = reader.Next(line);
    if (!more) {
      Check(more.error().kind == wendry::ErrorKind::kTooLong && i < want.size() &&
                want[i].raw_size >= kMaxLine,
            "the reader failed short of a line over its limit");
      break;
    }
    if (!*more) {
      Check(i == want.size(), "the reader ended early");
      break;
    }
    Check(i < want.size() && line == want[i].text, "the reader split the input differently");
    Check(want[i].raw_size < kMaxLine, "the reader passed a line over its limit");
    std::string answer = server.HandleLine(line);
    if (!answer.empty()) {
      checkAnswer(answer);
    }
  }
  return 0;
}
