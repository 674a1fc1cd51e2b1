#include "session/search_query.h"

#include <algorithm>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cctype>
#include <cstring>
#include <locale.h>
#include <regex.h>
#include <utility>
#include <vector>
#include <wctype.h>

namespace wendry {

namespace {

// The locale whose character classes the folding and regular expressions use: UTF-8 whatever
// the user's locale, since logs are UTF-8. Null when the C library lacks it; then only ASCII
// letters fold, and a regular expression reads bytes.
locale_t utf8Locale() {
  static locale_t loc = [] {
    locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

// A byte that is not part of valid UTF-8 decodes to a value no code point has, so that it
// matches only itself.
constexpr char32_t kBadByte = 0x80000000;

// Decode the character at `text[i]`; set `len` to its length in bytes.
char32_t decodeAt(std::string_view text, size_t i, size_t& len) {
  auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) {
    len = 1;
    return b;
  }
  size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
  if (n == 0 || b > 0xF4 || i + n > text.size()) {
    len = 1;
    return kBadByte | b;
  }
  char32_t c = b & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    auto cont = static_cast<unsigned char>(text[i + k]);
    if ((cont & 0xC0) != 0x80) {
      len = 1;
      return kBadByte | b;
    }
    c = (c << 6) | (cont & 0x3F);
  }
  // Overlong forms and surrogates are not valid UTF-8.
  static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kLeast[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    len = 1;
    return kBadByte | b;
  }
  len = n;
  return c;
}

char32_t foldASCII(char32_t c) {
  return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}

// Whether the byte may stand for itself in a JSON text in any writer's output.
bool plainInJSON(unsigned char c) {
  return c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '/' && c != '<' && c != '>' &&
         c != '&';
}

// Return the longest run of `text` that a JSON writer puts down as it is; with `ignore_case`,
// runs end also at the letters that fold together with a non-ASCII character (KELVIN SIGN,
// LONG S), which a raw line could hold in their place.
std::string longestPlainPiece(std::string_view text, bool ignore_case) {
  std::string_view best;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    bool plain = false;
    if (i < text.size()) {
      auto c = static_cast<unsigned char>(text[i]);
      char lower = static_cast<char>(foldASCII(c));
      plain = plainInJSON(c) && !(ignore_case && (lower == 'k' || lower == 's'));
    }
    if (!plain) {
      if (i - start > best.size()) {
        best = text.substr(start, i - start);
      }
      start = i + 1;
    }
  }
  return std::string(best);
}

// Return a run of characters that every match of the extended regular expression `pattern`
// holds, as far as plain reading of it shows; empty when none is obvious. Alternation, groups,
// bracket expressions, classes and optional characters end runs or give up.
std::string requiredLiteral(std::string_view pattern) {
  if (pattern.find('|') != std::string_view::npos) {
    return {};
  }
  std::string best, run;
  auto flush = [&] {
    if (run.size() > best.size()) {
      best = run;
    }
    run.clear();
  };
  int depth = 0;
  size_t n = pattern.size();
  for (size_t i = 0; i < n; ++i) {
    char c = pattern[i];
    if (c == '[') {
      flush();
      ++i;
      if (i < n && pattern[i] == '^') {
        ++i;
      }
      if (i < n && pattern[i] == ']') {
        ++i;
      }
      while (i < n && pattern[i] != ']') {
        if (pattern[i] == '[' && i + 1 < n &&
            (pattern[i + 1] == ':' || pattern[i + 1] == '.' || pattern[i + 1] == '=')) {
          size_t close = pattern.find(std::string{pattern[i + 1], ']'}, i + 2);
          i = close == std::string_view::npos ? n : close + 1;
          continue;
        }
        ++i;
      }
      continue;
    }
    if (c == '(' || c == ')') {
      depth += c == '(' ? 1 : -1;
      flush();
      continue;
    }
    if (depth > 0) {
      continue;
    }
    char literal;
    if (c == '\\') {
      if (i + 1 >= n || std::isalnum(static_cast<unsigned char>(pattern[i + 1]))) {
        flush();  // \w, \b, \1 and the like
        ++i;
        continue;
      }
      literal = pattern[++i];
    } else if (std::strchr(".^$*+?{}", c) != nullptr) {
      flush();
      continue;
    } else {
      literal = c;
    }
    char next = i + 1 < n ? pattern[i + 1] : '\0';
    if (next == '*' || next == '?' || next == '{') {
      flush();  // the character may be absent
      continue;
    }
    run += literal;
    if (next == '+') {
      flush();
    }
  }
  flush();
  return best;
}

// Return how common byte `c` is in session logs, roughly: higher is more common. JSON's
// punctuation, lower-case letters (hexadecimal ones most, for identifiers) and digits come
// first; upper-case letters and other punctuation are rare.
int byteRank(unsigned char c) {
  static constexpr std::string_view kLower = "etaoinsrhldcumfpgwybvkxjqz";
  if (c == ' ' || c == '"' || c == ':' || c == ',' || c == '\\') {
    return 255;
  }
  if (c >= 'a' && c <= 'z') {
    int rank = 240 - static_cast<int>(kLower.find(static_cast<char>(c))) * 4;
    return c <= 'f' ? rank + 10 : rank;
  }
  if (c >= '0' && c <= '9') {
    return 200;
  }
  if (c == '-' || c == '.' || c == '_' || c == '{' || c == '}' || c == '[' || c == ']') {
    return 190;
  }
  if (c >= 'A' && c <= 'Z') {
    return 100;
  }
  return 120;
}

// Finds a piece of text (lower case when matching whatever the case) in raw lines: the two
// rarest bytes of the piece are looked for together, sixteen places at a time where the
// machine has SSE2, and each place both occur at their distance is checked whole.
class PieceFinder {
 public:
  PieceFinder(std::string piece, bool ignore_case)
      : piece_(std::move(piece)), ignore_case_(ignore_case) {
    for (size_t k = 1; k < piece_.size(); ++k) {
      if (rank(k) < rank(a_)) {
        a_ = k;
      }
    }
    b_ = a_ == 0 ? std::min<size_t>(1, piece_.size() - 1) : 0;
    for (size_t k = 0; k < piece_.size(); ++k) {
      if (k != a_ && rank(k) < rank(b_)) {
        b_ = k;
      }
    }
  }

  bool Empty() const { return piece_.empty(); }
  const std::string& Piece() const { return piece_; }

  // Return where the piece first occurs in `text`; npos when nowhere.
  size_t Find(std::string_view text) const {
    size_t n = piece_.size();
    if (n == 0) {
      return 0;
    }
    if (n > text.size()) {
      return std::string_view::npos;
    }
    const char* s = text.data();
    size_t last = text.size() - n;  // the last place the piece may start
    size_t i = 0;
#if defined(__SSE2__)
    if (n > 1) {
      const __m128i ca = _mm_set1_epi8(static_cast<char>(piece_[a_]));
      const __m128i cb = _mm_set1_epi8(static_cast<char>(piece_[b_]));
      // Letters compared whatever their case: the bit that tells the cases apart is set first.
      const __m128i fa = _mm_set1_epi8(folds(a_) ? 0x20 : 0);
      const __m128i fb = _mm_set1_epi8(folds(b_) ? 0x20 : 0);
      for (; i + 16 <= last + 1; i += 16) {
        __m128i xa =
            _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + a_)), fa);
        __m128i xb =
            _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + b_)), fb);
        auto mask = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(xa, ca), _mm_cmpeq_epi8(xb, cb))));
        while (mask != 0) {
          size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
          if (whole(s + at)) {
            return at;
          }
          mask &= mask - 1;
        }
      }
    }
#endif
    for (; i <= last; ++i) {
      if (whole(s + i)) {
        return i;
      }
    }
    return std::string_view::npos;
  }

 private:
  int rank(size_t k) const {
    return byteRank(static_cast<unsigned char>(piece_[k]));
  }
  bool folds(size_t k) const {
    return ignore_case_ && piece_[k] >= 'a' && piece_[k] <= 'z';
  }

  bool whole(const char* at) const {
    if (!ignore_case_) {
      return std::memcmp(at, piece_.data(), piece_.size()) == 0;
    }
    for (size_t k = 0; k < piece_.size(); ++k) {
      if (foldASCII(static_cast<unsigned char>(at[k])) != static_cast<unsigned char>(piece_[k])) {
        return false;
      }
    }
    return true;
  }

  std::string piece_;
  bool ignore_case_;
  size_t a_ = 0, b_ = 0;  // the places of the two rarest bytes in the piece
};

// Makes `loc` the calling thread's locale while it lives.
class ThreadLocale {
 public:
  explicit ThreadLocale(locale_t loc)
      : saved_(loc != static_cast<locale_t>(0) ? ::uselocale(loc) : static_cast<locale_t>(0)) {}
  ~ThreadLocale() {
    if (saved_ != static_cast<locale_t>(0)) {
      ::uselocale(saved_);
    }
  }
  ThreadLocale(const ThreadLocale&) = delete;
  ThreadLocale& operator=(const ThreadLocale&) = delete;

 private:
  locale_t saved_;
};

}  // namespace

char32_t FoldCase(char32_t c) {
  if (c < 0x80) {
    return foldASCII(c);
  }
  locale_t loc = utf8Locale();
  if (c == 0x130 || c == 0x131 || (c & kBadByte) != 0 || loc == static_cast<locale_t>(0)) {
    return c;
  }
  return static_cast<char32_t>(::towlower_l(::towupper_l(static_cast<wint_t>(c), loc), loc));
}

struct SearchMatcher::Impl {
  SearchQuery query;
  PieceFinder prefilter{"", false};  // lower case when ignoring case
  PieceFinder literal{"", false};    // the literal itself, matched as it is
  bool parse_all = false;            // no piece to look for: every line may match
  // No piece to look for, but the literal itself as the line holds it unescaped, or a
  // backslash that may escape a character of it.
  bool raw_or_escape = false;
  // The literal may stand unescaped in a line: it holds no line break, which JSON escapes.
  bool raw_literal = false;
  std::vector<char32_t> folded;  // the literal folded, when ignoring case
  std::optional<regex_t> re;

  ~Impl() {
    if (re) {
      ::regfree(&*re);
    }
  }

  std::optional<TextMatch> findFolded(std::string_view text, size_t from) const {
    size_t len = 0;
    for (size_t i = from; i < text.size(); i += len) {
      char32_t c = decodeAt(text, i, len);
      if (FoldCase(c) != folded[0]) {
        continue;
      }
      size_t j = i + len;
      size_t k = 1;
      while (k < folded.size() && j < text.size()) {
        size_t l = 0;
        if (FoldCase(decodeAt(text, j, l)) != folded[k]) {
          break;
        }
        j += l;
        ++k;
      }
      if (k == folded.size()) {
        return TextMatch{i, j};
      }
    }
    return std::nullopt;
  }

  std::optional<TextMatch> findRegex(std::string_view text, size_t from) const {
    ThreadLocale in_utf8(utf8Locale());
    regmatch_t m[1];
    m[0].rm_so = static_cast<regoff_t>(from);
    m[0].rm_eo = static_cast<regoff_t>(text.size());
    // REG_STARTEND bounds the text by the offsets, so it need not end in a NUL and may hold one.
    if (::regexec(&*re, text.data(), 1, m, REG_STARTEND) != 0) {
      return std::nullopt;
    }
    return TextMatch{static_cast<size_t>(m[0].rm_so), static_cast<size_t>(m[0].rm_eo)};
  }
};

SearchMatcher::SearchMatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SearchMatcher::SearchMatcher(SearchMatcher&&) noexcept = default;
SearchMatcher& SearchMatcher::operator=(SearchMatcher&&) noexcept = default;
SearchMatcher::~SearchMatcher() = default;

Result<SearchMatcher> SearchMatcher::Compile(const SearchQuery& query) {
  if (query.pattern.empty()) {
    return Fail("empty search text", ErrorKind::kBadInput);
  }
  auto impl = std::make_unique<Impl>();
  impl->query = query;
  std::string piece = longestPlainPiece(
      query.regex ? requiredLiteral(query.pattern) : query.pattern, query.ignore_case);
  if (query.ignore_case) {
    std::transform(piece.begin(), piece.end(), piece.begin(), [](char c) {
      return static_cast<char>(foldASCII(static_cast<unsigned char>(c)));
    });
  }
  impl->prefilter = PieceFinder(std::move(piece), query.ignore_case);
  impl->literal = PieceFinder(query.regex ? std::string() : query.pattern, false);
  impl->parse_all = impl->prefilter.Empty();
  impl->raw_or_escape = impl->parse_all && !query.regex && !query.ignore_case;
  impl->raw_literal = query.pattern.find('\n') == std::string::npos;
  if (query.regex) {
    ThreadLocale in_utf8(utf8Locale());
    impl->re.emplace();
    int flags = REG_EXTENDED | REG_NEWLINE | (query.ignore_case ? REG_ICASE : 0);
    if (int err = ::regcomp(&*impl->re, query.pattern.c_str(), flags); err != 0) {
      char reason[256];
      ::regerror(err, &*impl->re, reason, sizeof reason);
      impl->re.reset();
      return Fail(std::string("bad regular expression: ") + reason, ErrorKind::kBadInput);
    }
  } else if (query.ignore_case) {
    for (size_t i = 0, len = 0; i < query.pattern.size(); i += len) {
      impl->folded.push_back(FoldCase(decodeAt(query.pattern, i, len)));
    }
  }
  return SearchMatcher(std::move(impl));
}

bool SearchMatcher::MayMatch(std::string_view raw) const {
  const Impl& m = *impl_;
  if (m.raw_or_escape) {
    return std::memchr(raw.data(), '\\', raw.size()) != nullptr ||
           (m.raw_literal && m.literal.Find(raw) != std::string_view::npos);
  }
  if (m.parse_all) {
    return true;
  }
  return m.prefilter.Find(raw) != std::string_view::npos;
}

std::optional<TextMatch> SearchMatcher::Find(std::string_view text, size_t from) const {
  const Impl& m = *impl_;
  if (from > text.size()) {
    return std::nullopt;
  }
  if (m.re) {
    return m.findRegex(text, from);
  }
  if (m.query.ignore_case) {
    return m.findFolded(text, from);
  }
  size_t at = m.literal.Find(text.substr(from));
  if (at == std::string_view::npos) {
    return std::nullopt;
  }
  return TextMatch{from + at, from + at + m.query.pattern.size()};
}

const std::string& SearchMatcher::Prefilter() const {
  return impl_->prefilter.Piece();
}

}  // namespace wendry
