/*
 * Derives a session's project and listing position, and packs message spans into bytes. The
 * functions share no state, but SpansBlob and SpansOf mirror one 16-byte layout, Begin then End,
 * and must change together.
 */
#include "server/store_values.h"

#include <cstring>

namespace wendry::server {

std::string ProjectOfPath(std::string_view path) {
  constexpr std::string_view kProjects = ".claude/projects/";
  size_t at = path.rfind(kProjects);
  // Only a match at the start of a path component counts: "/h/.claude/projects/p/s.jsonl" gives
  // "p".
  if (at != std::string_view::npos && (at == 0 || path[at - 1] == '/')) {
    std::string_view rest = path.substr(at + kProjects.size());
    return std::string(rest.substr(0, rest.find('/')));
  }
  if (!path.empty() && path[0] != '/') {
    size_t slash = path.find('/');
    return slash == std::string_view::npos ? "" : std::string(path.substr(0, slash));
  }
  size_t last = path.rfind('/');
  if (last == std::string_view::npos || last == 0) {
    return "";
  }
  // The path is absolute here, so a slash always precedes `last`: "/logs/app/s.jsonl" has them at
  // 5 and 9, which gives "app".
  size_t before = path.rfind('/', last - 1);
  return std::string(path.substr(before + 1, last - before - 1));
}

int64_t DateKey(const Time& t) {
  return t.unix_seconds * 1000 + t.nanos / 1000000;
}

std::string SpansBlob(const std::vector<MessageSpan>& spans) {
  // Little-endian, as every machine the service runs on keeps them.
  std::string out(spans.size() * 16, '\0');
  for (size_t i = 0; i < spans.size(); ++i) {
    std::memcpy(out.data() + 16 * i, &spans[i].Begin, 8);
    std::memcpy(out.data() + 16 * i + 8, &spans[i].End, 8);
  }
  return out;
}

std::vector<MessageSpan> SpansOf(std::string_view blob) {
  // Bytes after the last whole 16 are ignored: 40 bytes give two spans.
  std::vector<MessageSpan> spans(blob.size() / 16);
  for (size_t i = 0; i < spans.size(); ++i) {
    std::memcpy(&spans[i].Begin, blob.data() + 16 * i, 8);
    std::memcpy(&spans[i].End, blob.data() + 16 * i + 8, 8);
  }
  return spans;
}

}  // namespace wendry::server
