#include "session/redact.h"

#include "base/json.h"
#include "base/line_reader.h"
#include "base/signature.h"

#include <algorithm>
#include <cstring>
#include <optional>

#if defined(__x86_64__) && defined(__GNUC__)
#define WENDRY_ANCHORS_AVX2 1
#include <immintrin.h>
#else
#define WENDRY_ANCHORS_AVX2 0
#endif

namespace wendry {
namespace {

constexpr std::array<std::string_view, kSecretKinds> kKindNames = {
    "anthropic", "openai", "aws",    "github",      "gitlab", "slack",        "google",
    "stripe",    "npm",    "pypi",   "jwt",         "private-key",            "bearer",
    "url-password",        "env-secret"};

// The rules work on the line as written: a JSON string is matched between its quotes with its
// escape sequences as they stand, which keeps every replacement from cutting one in two.

bool isAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
// A byte that continues a word: a token next to one of these is part of a longer word.
bool isWordByte(char c) { return isAlnum(c) || c == '_' || c == '-'; }
bool isBase64URL(char c) { return isAlnum(c) || c == '_' || c == '-'; }
char upper(char c) { return isLower(c) ? static_cast<char>(c - 'a' + 'A') : c; }
bool oneOf(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

// True when the backslash at `j` escapes the byte after it (an odd run of backslashes ends
// there).
bool escapesNext(std::string_view s, size_t j) {
  size_t n = 0;
  for (size_t k = j + 1; k > 0 && s[k - 1] == '\\'; --k) {
    ++n;
  }
  return n % 2 == 1;
}

// True when a token may start at `i`: after a byte that cannot continue a word, or right
// after an escape sequence (a letter after "\n" belongs to the next word, not to "n").
bool startsToken(std::string_view s, size_t i) {
  if (i == 0 || !isWordByte(s[i - 1])) {
    return true;
  }
  if (i >= 2 && s[i - 2] == '\\' && escapesNext(s, i - 2)) {
    return true;
  }
  return i >= 6 && s[i - 6] == '\\' && s[i - 5] == 'u' && escapesNext(s, i - 6);
}

bool hasPrefix(std::string_view s, size_t i, std::string_view prefix) {
  return s.size() - i >= prefix.size() && s.compare(i, prefix.size(), prefix) == 0;
}

bool hasPrefixFolded(std::string_view s, size_t i, std::string_view upper_prefix) {
  if (s.size() - i < upper_prefix.size()) {
    return false;
  }
  for (size_t k = 0; k < upper_prefix.size(); ++k) {
    if (upper(s[i + k]) != upper_prefix[k]) {
      return false;
    }
  }
  return true;
}

// Return the end of the run of bytes from `i` on that `accept` takes.
template <typename Pred>
size_t runEnd(std::string_view s, size_t i, Pred accept) {
  while (i < s.size() && accept(s[i])) {
    ++i;
  }
  return i;
}

// The body of a token with a known prefix: `body` bytes from `i`, at least `min` (and at
// most `max` when not 0), ending where a word ends. Returns the end, or 0.
template <typename Pred>
size_t tokenBody(std::string_view s, size_t i, size_t min, size_t max, Pred body) {
  size_t end = runEnd(s, i, body);
  size_t n = end - i;
  if (n < min || (max != 0 && n > max)) {
    return 0;
  }
  if (end < s.size() && isWordByte(s[end])) {
    return 0;
  }
  return end;
}

// True when s[begin, end) mixes digits, upper- and lower-case letters, as generated keys do
// and words, names and identifiers rarely do.
bool mixesCase(std::string_view s, size_t begin, size_t end, bool need_upper = true) {
  bool digit = false, up = false, low = false;
  for (size_t k = begin; k < end; ++k) {
    digit |= isDigit(s[k]);
    up |= isUpper(s[k]);
    low |= isLower(s[k]);
  }
  return digit && low && (up || !need_upper);
}

struct Match {
  size_t begin = 0;
  size_t end = 0;
  SecretKind kind = SecretKind::kEnvSecret;
  bool found() const { return end > begin; }
};

Match at(size_t begin, size_t end, SecretKind kind) {
  return end > begin ? Match{begin, end, kind} : Match{};
}

// Tokens recognised by their prefix, tried where a word starts.
Match matchToken(std::string_view s, size_t i) {
  if (!startsToken(s, i)) {
    return {};
  }
  auto alnum = [](char c) { return isAlnum(c); };
  switch (s[i]) {
    case 's':
      if (hasPrefix(s, i, "sk-ant-")) {
        return at(i, tokenBody(s, i + 7, 20, 0, isBase64URL), SecretKind::kAnthropic);
      }
      if (hasPrefix(s, i, "sk-")) {
        size_t body = i + 3;
        for (std::string_view scope : {"proj-", "svcacct-", "admin-"}) {
          if (hasPrefix(s, body, scope)) {
            body += scope.size();
            break;
          }
        }
        size_t end = tokenBody(s, body, 20, 0, isBase64URL);
        return end != 0 && mixesCase(s, body, end) ? at(i, end, SecretKind::kOpenAI) : Match{};
      }
      [[fallthrough]];
    case 'r':
      for (std::string_view p : {"sk_live_", "sk_test_", "rk_live_", "rk_test_"}) {
        if (hasPrefix(s, i, p)) {
          return at(i, tokenBody(s, i + p.size(), 16, 0, alnum), SecretKind::kStripe);
        }
      }
      return {};
    case 'A':
      for (std::string_view p : {"AKIA", "ASIA", "ABIA", "ACCA"}) {
        if (hasPrefix(s, i, p)) {
          auto base32 = [](char c) { return isUpper(c) || isDigit(c); };
          return at(i, tokenBody(s, i + 4, 16, 16, base32), SecretKind::kAWS);
        }
      }
      if (hasPrefix(s, i, "AIza")) {
        return at(i, tokenBody(s, i + 4, 35, 35, isBase64URL), SecretKind::kGoogle);
      }
      return {};
    case 'g':
      if (hasPrefix(s, i, "github_pat_")) {
        auto body = [](char c) { return isAlnum(c) || c == '_'; };
        return at(i, tokenBody(s, i + 11, 22, 0, body), SecretKind::kGitHub);
      }
      if (s.size() - i > 4 && s[i + 1] == 'h' && oneOf(s[i + 2], "pousr") && s[i + 3] == '_') {
        return at(i, tokenBody(s, i + 4, 36, 0, alnum), SecretKind::kGitHub);
      }
      if (hasPrefix(s, i, "glpat-")) {
        return at(i, tokenBody(s, i + 6, 20, 0, isBase64URL), SecretKind::kGitLab);
      }
      return {};
    case 'x':
      if (s.size() - i > 5 && hasPrefix(s, i, "xox") && oneOf(s[i + 3], "abprs") &&
          s[i + 4] == '-') {
        auto body = [](char c) { return isAlnum(c) || c == '-'; };
        size_t end = tokenBody(s, i + 5, 10, 0, body);
        return end != 0 && mixesCase(s, i + 5, end, false) ? at(i, end, SecretKind::kSlack)
                                                           : Match{};
      }
      return {};
    case 'n':
      if (hasPrefix(s, i, "npm_")) {
        return at(i, tokenBody(s, i + 4, 36, 36, alnum), SecretKind::kNPM);
      }
      return {};
    case 'p':
      if (hasPrefix(s, i, "pypi-AgEI")) {
        return at(i, tokenBody(s, i + 9, 50, 0, isBase64URL), SecretKind::kPyPI);
      }
      return {};
    case 'e':
      if (hasPrefix(s, i, "eyJ")) {
        // header.payload.signature, each base64url; the payload is a JSON object too.
        size_t dot1 = runEnd(s, i + 3, isBase64URL);
        if (dot1 - i < 10 || dot1 >= s.size() || s[dot1] != '.' || !hasPrefix(s, dot1 + 1, "ey")) {
          return {};
        }
        size_t dot2 = runEnd(s, dot1 + 1, isBase64URL);
        if (dot2 - dot1 < 10 || dot2 >= s.size() || s[dot2] != '.') {
          return {};
        }
        size_t end = runEnd(s, dot2 + 1, isBase64URL);
        if (end - dot2 <= 16 || (end < s.size() && s[end] == '.')) {
          return {};
        }
        return at(i, end, SecretKind::kJWT);
      }
      return {};
    default:
      return {};
  }
}

// Return the end of the escape sequence at `j` (a backslash), or `j` when it is cut short.
size_t escapeEnd(std::string_view s, size_t j) {
  if (j + 1 >= s.size()) {
    return j;
  }
  size_t len = s[j + 1] == 'u' ? 6 : 2;
  return j + len <= s.size() ? j + len : j;
}

// A value taken up to where a word of a command or a configuration line ends. Escapes are
// stepped over whole: "\/" is part of a value (JSON may write "/" that way), any other ends it.
size_t valueEnd(std::string_view s, size_t i) {
  while (i < s.size()) {
    char c = s[i];
    if (c == '\\') {
      if (i + 1 < s.size() && s[i + 1] == '/') {
        i += 2;
        continue;
      }
      break;
    }
    if (c == ' ' || c == '\t' || oneOf(c, "\"',;&()[]{}<>`|")) {
      break;
    }
    ++i;
  }
  return i;
}

// Number of characters the value s[begin, end) stands for ("\/" counts one).
size_t decodedLength(std::string_view s, size_t begin, size_t end) {
  size_t n = 0;
  for (size_t k = begin; k < end; ++k) {
    if (s[k] == '\\') {
      ++k;
    }
    ++n;
  }
  return n;
}

// The end of a quoted value from `i` to the quote `quote` ("\"" for an escaped double quote),
// escapes stepped over whole; 0 when the string ends first.
size_t quotedEnd(std::string_view s, size_t i, std::string_view quote) {
  while (i < s.size()) {
    if (hasPrefix(s, i, quote)) {
      return i;
    }
    if (s[i] == '"') {
      return 0;  // the JSON string ends
    }
    if (s[i] == '\\') {
      size_t e = escapeEnd(s, i);
      if (e == i) {
        return 0;
      }
      i = e;
      continue;
    }
    ++i;
  }
  return 0;
}

// "Bearer <token>": the token, when it looks generated (long, with digits).
Match matchBearer(std::string_view s, size_t i) {
  if (!startsToken(s, i) || !hasPrefixFolded(s, i, "BEARER ")) {
    return {};
  }
  size_t begin = runEnd(s, i + 7, [](char c) { return c == ' '; });
  size_t end = begin;
  while (end < s.size()) {
    char c = s[end];
    if (isAlnum(c) || oneOf(c, "._~+=-")) {
      ++end;
    } else if (c == '/' || (c == '\\' && end + 1 < s.size() && s[end + 1] == '/')) {
      end += c == '/' ? 1 : 2;
    } else {
      break;
    }
  }
  if (decodedLength(s, begin, end) < 16 || !mixesCase(s, begin, end, false)) {
    return {};
  }
  return at(begin, end, SecretKind::kBearer);
}

// "scheme://user:password@host" at the colon after the scheme: the password.
Match matchURLPassword(std::string_view s, size_t i) {
  size_t after;
  if (hasPrefix(s, i, "://")) {
    after = i + 3;
  } else if (hasPrefix(s, i, ":\\/\\/")) {
    after = i + 5;
  } else {
    return {};
  }
  size_t scheme = i;
  while (scheme > 0 && (isAlnum(s[scheme - 1]) || oneOf(s[scheme - 1], "+.-"))) {
    --scheme;
  }
  if (scheme == i || !isAlnum(s[scheme])) {
    return {};
  }
  auto userinfo = [](char c) {
    return c != ':' && c != '@' && c != '/' && c != '\\' && c != ' ' && c != '"' &&
           !oneOf(c, "'<>?#");
  };
  size_t colon = runEnd(s, after, userinfo);
  if (colon >= s.size() || s[colon] != ':') {
    return {};
  }
  size_t at_sign = runEnd(s, colon + 1, userinfo);
  if (at_sign >= s.size() || s[at_sign] != '@' || at_sign == colon + 1 || s[colon + 1] == '$' ||
      s[colon + 1] == '*' || at_sign + 1 >= s.size() || !isAlnum(s[at_sign + 1])) {
    return {};
  }
  return at(colon + 1, at_sign, SecretKind::kURLPassword);
}

// Key names whose value is a secret, upper-cased without separators, matched at the key's end.
constexpr std::string_view kSecretKeyEnds[] = {
    "PASSWORD", "PASSWD", "PASSPHRASE", "SECRET", "SECRETKEY", "TOKEN", "APIKEY",
    "PRIVATEKEY", "ACCESSKEY", "CREDENTIALS", "CREDENTIAL", "AUTHKEY"};

// The last letters of kSecretKeyEnds, in either case.
const std::array<bool, 256> kSecretKeyLast = [] {
  std::array<bool, 256> last{};
  for (std::string_view end : kSecretKeyEnds) {
    last[static_cast<unsigned char>(end.back())] = true;
    last[static_cast<unsigned char>(end.back() - 'A' + 'a')] = true;
  }
  return last;
}();

// Values that name a secret rather than hold one.
bool isPlaceholder(std::string_view v) {
  static constexpr std::string_view kWords[] = {
      "string", "str", "number", "int", "bool", "boolean", "null", "none",
      "undefined", "true", "false", "any", "optional", "required", "redacted"};
  std::string folded;
  for (char c : v) {
    folded += static_cast<char>(isUpper(c) ? c - 'A' + 'a' : c);
  }
  for (std::string_view w : kWords) {
    if (folded == w) {
      return true;
    }
  }
  return v.find_first_not_of('*') == std::string_view::npos ||
         v.find_first_not_of('x') == std::string_view::npos;
}

bool isIdentifierPath(std::string_view v) {
  if (v.empty() || isDigit(v[0])) {
    return false;
  }
  return std::all_of(v.begin(), v.end(),
                     [](char c) { return isAlnum(c) || c == '_' || c == '.'; }) &&
         std::none_of(v.begin(), v.end(), isDigit);
}

// The key before the operator `i` of "KEY=value" or "KEY: value" (also with the key in
// escaped quotes, as in JSON printed by a tool), when it names a secret.
struct SecretKey {
  bool found = false;
  bool spaced = false;  // spaces between the key and the operator
  bool aws = false;     // an AWS secret access key
};

SecretKey secretKeyBefore(std::string_view s, size_t i) {
  const bool equals = s[i] == '=';
  if (equals) {
    if ((i + 1 < s.size() && (s[i + 1] == '=' || s[i + 1] == '>' || s[i + 1] == '~')) ||
        (i > 0 && oneOf(s[i - 1], "=!<>+-*/%|&^:~"))) {
      return {};
    }
  }
  // The key, before spaces and an escaped closing quote.
  size_t k = i;
  bool spaced = false;
  while (k > 0 && s[k - 1] == ' ') {
    --k;
    spaced = true;
  }
  if (!equals && spaced) {
    return {};
  }
  bool quoted_key = k >= 2 && s[k - 1] == '"' && s[k - 2] == '\\' && escapesNext(s, k - 2);
  if (quoted_key) {
    k -= 2;
  }
  auto keyByte = [](char c) { return isAlnum(c) || c == '_' || c == '-' || c == '.'; };
  size_t key_end = k;
  if (k > 0 && isAlnum(s[k - 1]) && !kSecretKeyLast[static_cast<unsigned char>(s[k - 1])]) {
    return {};  // no key word ends with this letter: the usual case, told at once
  }
  while (k > 0 && keyByte(s[k - 1])) {
    --k;
  }
  if (k == key_end) {
    return {};
  }
  // Whether the key's letters and digits, upper-cased, end with `end`: compared from the back,
  // since most keys that reach here (times, words before a colon) differ in their last letter.
  auto endsWith = [&](std::string_view end) {
    size_t at = key_end;
    for (size_t e = end.size(); e > 0; --e, --at) {
      while (at > k && !isAlnum(s[at - 1])) {
        --at;
      }
      if (at == k || upper(s[at - 1]) != end[e - 1]) {
        return false;
      }
    }
    return true;
  };
  for (std::string_view end : kSecretKeyEnds) {
    if (endsWith(end)) {
      std::string key;
      for (size_t n = k; n < key_end; ++n) {
        if (isAlnum(s[n])) {
          key += upper(s[n]);
        }
      }
      return {true, spaced, key.find("SECRETACCESSKEY") != std::string::npos};
    }
  }
  return {};
}

// "KEY=value", "KEY: value" at the operator `i`, when the key names a secret: the value.
Match matchKeyValue(std::string_view s, size_t i) {
  const bool equals = s[i] == '=';
  SecretKey key = secretKeyBefore(s, i);
  if (!key.found) {
    return {};
  }
  bool spaced = key.spaced;

  size_t v = i + 1;
  while (v < s.size() && s[v] == ' ') {
    ++v;
    spaced = true;
  }
  size_t begin = v, end = v;
  bool quoted = false;
  if (hasPrefix(s, v, "\\\"")) {
    begin = v + 2;
    end = quotedEnd(s, begin, "\\\"");
    quoted = true;
  } else if (hasPrefix(s, v, "'")) {
    begin = v + 1;
    end = quotedEnd(s, begin, "'");
    quoted = true;
  } else {
    if (!equals && v == i + 1) {
      return {};  // "key:value" without a space is more often a scope or a time than a secret
    }
    end = valueEnd(s, begin);
    if (end < s.size() && s[end] == '(') {
      return {};  // a call that fetches the secret
    }
  }
  if (end <= begin || s[begin] == '$' || s[begin] == '%' || s[begin] == '<' ||
      decodedLength(s, begin, end) < 4) {
    return {};
  }
  std::string_view value = s.substr(begin, end - begin);
  if (isPlaceholder(value) || value.starts_with("[REDACTED") ||
      (!quoted && (spaced || !equals) && isIdentifierPath(value))) {
    return {};
  }
  // A value that is a token of a known kind is reported as that kind.
  if (Match token = matchToken(s, begin); token.found() && token.end == end) {
    return token;
  }
  SecretKind kind = SecretKind::kEnvSecret;
  if (key.aws && decodedLength(s, begin, end) == 40) {
    kind = SecretKind::kAWS;
  }
  return at(begin, end, kind);
}

// "-----BEGIN ... PRIVATE KEY-----" up to its END line, or to the end of the string when the
// block was cut off (a key is no less secret for being cut).
Match matchPrivateKey(std::string_view s, size_t i) {
  if (!hasPrefix(s, i, "-----BEGIN ")) {
    return {};
  }
  size_t label = runEnd(s, i + 11, [](char c) { return isUpper(c) || isDigit(c) || c == ' '; });
  std::string_view head = s.substr(i + 11, label - i - 11);
  if (!hasPrefix(s, label, "-----") ||
      !(head.ends_with("PRIVATE KEY") || head.ends_with("PRIVATE KEY BLOCK"))) {
    return {};
  }
  size_t k = label + 5;
  while (k < s.size() && s[k] != '"') {
    if (s[k] == '\\') {
      size_t e = escapeEnd(s, k);
      if (e == k) {
        break;
      }
      k = e;
      continue;
    }
    if (hasPrefix(s, k, "-----END ")) {
      size_t close = s.find("-----", k + 9);
      size_t quote = s.find('"', k + 9);
      if (close != std::string_view::npos && (quote == std::string_view::npos || close < quote)) {
        return at(i, close + 5, SecretKind::kPrivateKey);
      }
      break;
    }
    ++k;
  }
  // Cut off: up to the string's end, before a trailing backslash of a cut escape.
  return at(i, k, SecretKind::kPrivateKey);
}

// Bytes that may begin a rule's match inside a string, and the string's own '"' and '\\'.
struct Triggers {
  std::array<bool, 256> on{};
  Triggers() {
    for (unsigned char c : std::string_view("\"\\srAgxnpeBb-:=h")) {
      on[c] = true;
    }
  }
};
const Triggers kTriggers;

// "https://hooks.slack.com/services/T.../B.../...": the path after the host.
Match matchSlackHook(std::string_view s, size_t i) {
  if (!hasPrefix(s, i, "hooks.slack.com")) {
    return {};
  }
  size_t path = i + 15;
  if (!hasPrefix(s, path, "/services/") && !hasPrefix(s, path, "\\/services\\/")) {
    return {};
  }
  size_t end = path;
  while (end < s.size()) {
    if (isAlnum(s[end]) || s[end] == '_' || s[end] == '-' || s[end] == '/') {
      ++end;
    } else if (s[end] == '\\' && end + 1 < s.size() && s[end + 1] == '/') {
      end += 2;
    } else {
      break;
    }
  }
  return decodedLength(s, path, end) > 20 ? at(path, end, SecretKind::kSlack) : Match{};
}

// What every match of a rule holds, found on the raw line before its bytes are walked one by
// one: most lines hold none and cost one quick pass. A rule added above declares its anchors
// here; the tests check that every secret they know passes.
struct Anchor {
  std::string_view text;
  bool folded = false;  // matched in any case (`text` upper-cased)
  char needs = 0;       // a byte the line must also hold
};

constexpr Anchor kAnchors[] = {
    // matchToken (also the values of matchKeyValue)
    {"sk-"}, {"sk_"}, {"rk_"}, {"AKIA"}, {"ASIA"}, {"ABIA"}, {"ACCA"}, {"AIza"},
    {"github_pat_"}, {"ghp_"}, {"gho_"}, {"ghu_"}, {"ghs_"}, {"ghr_"}, {"glpat-"}, {"xox"},
    {"npm_"}, {"pypi-AgEI"}, {"eyJ"},
    // matchBearer
    {"BEARER ", true},
    // matchURLPassword: the password ends at an '@'
    {"://", false, '@'}, {":\\/\\/", false, '@'},
    // matchPrivateKey
    {"-----BEGIN "},
    // matchSlackHook
    {"hooks.slack.com"},
};
// matchKeyValue is anchored at its operator, ':' or '=', and passes where secretKeyBefore
// finds a secret key, the same test it starts with.

// The pairs of bytes that may begin an anchor or an operator, one bit each.
struct AnchorPairs {
  std::array<uint64_t, 65536 / 64> bits{};
  std::array<uint32_t, 256> starting{};  // for each byte, the anchors that may begin with it
  void set(unsigned char a, unsigned char b) {
    size_t k = size_t{a} << 8 | b;
    bits[k / 64] |= uint64_t{1} << (k % 64);
  }
  bool has(unsigned char a, unsigned char b) const {
    size_t k = size_t{a} << 8 | b;
    return (bits[k / 64] >> (k % 64)) & 1;
  }
  AnchorPairs() {
    static_assert(std::size(kAnchors) <= 32);
    for (size_t k = 0; k < std::size(kAnchors); ++k) {
      const Anchor& anchor = kAnchors[k];
      char a = anchor.text[0], b = anchor.text[1];
      auto lower = [](char c) { return isUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; };
      starting[static_cast<unsigned char>(a)] |= uint32_t{1} << k;
      set(a, b);
      if (anchor.folded) {
        starting[static_cast<unsigned char>(lower(a))] |= uint32_t{1} << k;
        set(lower(a), b);
        set(a, lower(b));
        set(lower(a), lower(b));
      }
    }
    for (int b = 0; b < 256; ++b) {
      set(':', static_cast<unsigned char>(b));
      set('=', static_cast<unsigned char>(b));
    }
  }
};
const AnchorPairs kAnchorPairs;

// True when a rule may match at `i`, whose pair of bytes begins an anchor or an operator.
bool anchoredAt(std::string_view s, size_t i, int& has_at_sign) {
  if (s[i] == ':' || s[i] == '=') {
    if (secretKeyBefore(s, i).found) {
      return true;
    }
  }
  const char first = s[i], second = i + 1 < s.size() ? s[i + 1] : '\0';
  for (uint32_t which = kAnchorPairs.starting[static_cast<unsigned char>(first)]; which != 0;
       which &= which - 1) {
    const Anchor& anchor = kAnchors[__builtin_ctz(which)];
    if (anchor.folded ? upper(first) != anchor.text[0] || upper(second) != anchor.text[1]
                      : first != anchor.text[0] || second != anchor.text[1]) {
      continue;
    }
    if (!(anchor.folded ? hasPrefixFolded(s, i, anchor.text) : hasPrefix(s, i, anchor.text))) {
      continue;
    }
    if (anchor.needs == 0) {
      return true;
    }
    if (has_at_sign < 0) {
      has_at_sign = s.find(anchor.needs) != std::string_view::npos ? 1 : 0;
    }
    if (has_at_sign == 1) {
      return true;
    }
  }
  return false;
}

// True when a rule may match at `i`: the pair of bytes there begins an anchor or an
// operator, and the anchor is all there.
bool mayMatchAt(std::string_view s, size_t i, int& has_at_sign) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  return kAnchorPairs.has(p[i], i + 1 < s.size() ? p[i + 1] : 0) && anchoredAt(s, i, has_at_sign);
}

#if WENDRY_ANCHORS_AVX2
// Most lines hold no anchor at all, and a byte-by-byte pass costs more than parsing them: 32
// places at a time, a few bytes at fixed distances from each tell whether an anchor or an
// operator may begin there. They are chosen so that every place mayMatchAt passes is among
// them, and so that the bytes of ordinary text and JSON rarely fill them in. Each place found
// is then checked as above.

bool haveAVX2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}

// 32 copies of each ASCII byte, read from memory by the comparisons. Made in registers, the
// two dozen bytes compared would cost as many instructions again as the comparisons; written
// so that the compiler cannot see through the table and make them in registers all the same.
struct Splat {
  alignas(32) char bytes[32];
};
struct Splats {
  std::array<Splat, 128> rows;
  Splats() {
    for (size_t c = 0; c < rows.size(); ++c) {
      std::memset(rows[c].bytes, static_cast<int>(c), sizeof rows[c].bytes);
    }
  }
};
Splats kSplats;

// What follows is compiled for AVX2 and runs only where haveAVX2() says so; the table above is
// not, as it is made at start on every machine.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

inline __m256i load(const unsigned char* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
inline __m256i splat(char c) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(kSplats.rows[static_cast<size_t>(c)].bytes));
}
inline __m256i is(__m256i v, char c) { return _mm256_cmpeq_epi8(v, splat(c)); }
// Letters compared whatever their case: the bit that tells the cases apart is set first.
inline __m256i folded(__m256i v, char c) { return is(_mm256_or_si256(v, splat(' ')), c); }
inline __m256i both(__m256i a, __m256i b) { return _mm256_and_si256(a, b); }
inline __m256i either(__m256i a, __m256i b) { return _mm256_or_si256(a, b); }

// Return a mask of the places [i, i + 32) of `p` where an anchor may begin. Reads the bytes
// from i - 2 to i + 32 + 6.
inline uint32_t anchorMask(const unsigned char* p, size_t i) {
  const unsigned char* q = p + i;
  const __m256i b0 = load(q), b1 = load(q + 1), b2 = load(q + 2), b3 = load(q + 3);
  const __m256i b5 = load(q + 5), b6 = load(q + 6);
  const __m256i underscore3 = is(b3, '_');

  // ':' and '=' of "KEY=value", "KEY: value"; a ':' right after the closing quote of a JSON key
  // has no key word before it, unless the quote is an escaped one of JSON inside a string. The
  // ':' of "://" and ":\/\/" is kept whatever comes before it.
  const __m256i colon = is(b0, ':');
  const __m256i after_key = _mm256_andnot_si256(is(load(q - 2), '\\'), is(load(q - 1), '"'));
  __m256i hit = either(is(b0, '='), either(_mm256_andnot_si256(after_key, colon),
                                           both(colon, either(is(b1, '/'), is(b1, '\\')))));
  // "sk-", "sk_", "rk_"
  hit = either(hit, both(is(b1, 'k'), either(is(b2, '-'), is(b2, '_'))));
  // "AKIA", "ASIA", "ABIA", "ACCA", "AIza"
  hit = either(hit, both(is(b0, 'A'), either(is(b3, 'A'), is(b1, 'I'))));
  // "ghp_" and the like, "github_pat_", "glpat-"
  hit = either(hit, both(is(b0, 'g'), either(underscore3, either(is(b6, '_'), is(b5, '-')))));
  // "xox", "npm_", "pypi-AgEI", "eyJ"
  hit = either(hit, both(is(b0, 'x'), is(b2, 'x')));
  hit = either(hit, both(is(b0, 'n'), underscore3));
  hit = either(hit, both(is(b0, 'p'), is(load(q + 4), '-')));
  hit = either(hit, both(is(b0, 'e'), is(b2, 'J')));
  // "Bearer " in any case
  hit = either(hit, both(both(folded(b0, 'b'), folded(b3, 'r')), is(b6, ' ')));
  // "-----BEGIN ", "hooks.slack.com"
  hit = either(hit, both(is(b0, '-'), is(b5, 'B')));
  hit = either(hit, both(is(b0, 'h'), is(b5, '.')));
  return static_cast<uint32_t>(_mm256_movemask_epi8(hit));
}

// How far past a block anchorMask reads.
constexpr size_t kAnchorReach = 32 + 6;

// Check the places of `s` from `i` on, 32 at a time, while a whole block can be read; leave
// `i` at the first place not checked. Needs `i` >= 2.
bool anchoredInBlocks(std::string_view s, size_t& i, int& has_at_sign) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (; i + kAnchorReach <= s.size(); i += 32) {
    for (uint32_t mask = anchorMask(p, i); mask != 0; mask &= mask - 1) {
      if (mayMatchAt(s, i + static_cast<size_t>(__builtin_ctz(mask)), has_at_sign)) {
        return true;
      }
    }
  }
  return false;
}

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif

}  // namespace

bool MayHoldSecret(std::string_view line) {
  const size_t n = line.size();
  const auto* p = reinterpret_cast<const unsigned char*>(line.data());
  int has_at_sign = -1;  // not looked for yet
  size_t i = 0;
#if WENDRY_ANCHORS_AVX2
  if (n >= 2 + kAnchorReach && haveAVX2()) {
    for (; i < 2; ++i) {
      if (mayMatchAt(line, i, has_at_sign)) {
        return true;
      }
    }
    if (anchoredInBlocks(line, i, has_at_sign)) {
      return true;
    }
  }
#endif
  for (; i < n; ++i) {
    if (kAnchorPairs.has(p[i], i + 1 < n ? p[i + 1] : 0) && anchoredAt(line, i, has_at_sign)) {
      return true;
    }
  }
  return false;
}

std::string_view SecretKindName(SecretKind kind) {
  return kKindNames[static_cast<size_t>(kind)];
}

int64_t SecretCounts::Total() const {
  int64_t n = 0;
  for (int64_t c : ByKind) {
    n += c;
  }
  return n;
}

void SecretCounts::Add(const SecretCounts& other) {
  for (size_t k = 0; k < kSecretKinds; ++k) {
    ByKind[k] += other.ByKind[k];
  }
  SizeChange += other.SizeChange;
}

void FindSecrets(std::string_view line, std::vector<SecretSpan>& out) {
  out.clear();
  if (MayHoldSecret(line)) {
    ScanForSecrets(line, out);
  }
}

void ScanForSecrets(std::string_view line, std::vector<SecretSpan>& out) {
  out.clear();
  bool in_string = false;
  size_t i = 0;
  size_t after_escape = 0;  // where the last escape sequence ended
  const size_t n = line.size();
  while (i < n) {
    char c = line[i];
    if (!kTriggers.on[static_cast<unsigned char>(c)]) {
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = !in_string;
      ++i;
      continue;
    }
    if (!in_string) {
      ++i;
      continue;
    }
    if (c == '\\') {
      size_t e = escapeEnd(line, i);
      i = e == i ? n : e;
      after_escape = i;
      continue;
    }
    // Most letters sit inside words, where no rule starts: the cheap test comes first.
    if (isAlnum(c) && i > 0 && isWordByte(line[i - 1]) && i != after_escape) {
      ++i;
      continue;
    }
    Match m;
    switch (c) {
      case '-':
        if (i + 1 < n && line[i + 1] == '-') {
          m = matchPrivateKey(line, i);
        }
        break;
      case 'B':
      case 'b':
        m = matchBearer(line, i);
        break;
      case 'h':
        m = matchSlackHook(line, i);
        break;
      case ':':
        m = matchURLPassword(line, i);
        if (!m.found()) {
          m = matchKeyValue(line, i);
        }
        break;
      case '=':
        m = matchKeyValue(line, i);
        break;
      default:
        m = matchToken(line, i);
        break;
    }
    if (m.found()) {
      out.push_back({m.begin, m.end, m.kind});
      i = m.end;
    } else {
      ++i;
    }
  }
}

bool CountSecrets(std::string_view line, std::vector<SecretSpan>& scratch, SecretCounts& counts) {
  FindSecrets(line, scratch);
  for (const SecretSpan& span : scratch) {
    ++counts.ByKind[static_cast<size_t>(span.Kind)];
    counts.SizeChange += static_cast<int64_t>(RedactionText(span.Kind).size()) -
                         static_cast<int64_t>(span.End - span.Begin);
  }
  return !scratch.empty();
}

std::string RedactText(std::string_view text, SecretCounts* counts) {
  json::Writer w;
  w.String(text);
  std::string quoted = w.Take();
  std::vector<SecretSpan> spans;
  SecretCounts found;
  if (!CountSecrets(quoted, spans, found)) {
    return std::string(text);
  }
  if (counts != nullptr) {
    counts->Add(found);
  }
  std::string redacted;
  AppendRedacted(quoted, spans, redacted);
  auto value = json::Parse(redacted);
  return value && value->is_string() ? value->as_string() : std::string();
}

std::string RedactionText(SecretKind kind) {
  std::string text = "[REDACTED:";
  text += SecretKindName(kind);
  text += ']';
  return text;
}

void AppendRedacted(std::string_view line, std::span<const SecretSpan> spans, std::string& out) {
  size_t at_byte = 0;
  for (const SecretSpan& span : spans) {
    out.append(line.substr(at_byte, span.Begin - at_byte));
    out += RedactionText(span.Kind);
    at_byte = span.End;
  }
  out.append(line.substr(at_byte));
}

std::string DescribeSecrets(const SecretCounts& counts) {
  std::vector<size_t> kinds;
  for (size_t k = 0; k < kSecretKinds; ++k) {
    if (counts.ByKind[k] > 0) {
      kinds.push_back(k);
    }
  }
  std::stable_sort(kinds.begin(), kinds.end(),
                   [&](size_t a, size_t b) { return counts.ByKind[a] > counts.ByKind[b]; });
  int64_t total = counts.Total();
  std::string text = std::to_string(total) + (total == 1 ? " secret (" : " secrets (");
  for (size_t n = 0; n < kinds.size(); ++n) {
    if (n > 0) {
      text += ", ";
    }
    text += std::to_string(counts.ByKind[kinds[n]]);
    text += ' ';
    text += kKindNames[kinds[n]];
  }
  text += ')';
  return text;
}

std::string SecretFingerprint(std::string_view secret) {
  return SHA256Hex(secret).substr(0, 12);
}

Result<std::vector<FoundSecret>> FindSecretsInLog(const std::string& path) {
  auto reader = LineReader::Open(path);
  if (!reader) {
    return std::unexpected(reader.error());
  }
  std::vector<FoundSecret> found;
  std::vector<SecretSpan> spans;
  std::string_view line;
  for (int64_t number = 1;; ++number) {
    auto more = reader->Next(line);
    if (!more) {
      return std::unexpected(more.error());
    }
    if (!*more) {
      break;
    }
    FindSecrets(line, spans);
    for (const SecretSpan& span : spans) {
      found.push_back({number, span.Kind,
                       SecretFingerprint(line.substr(span.Begin, span.End - span.Begin))});
    }
  }
  return found;
}

struct RedactedLogReader::State {
  std::string path;
  std::optional<LineReader> reader;
  std::string pending;  // the redacted line being handed out
  size_t taken = 0;
  std::vector<SecretSpan> spans;
};

RedactedLogReader::RedactedLogReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
RedactedLogReader::RedactedLogReader(RedactedLogReader&&) noexcept = default;
RedactedLogReader& RedactedLogReader::operator=(RedactedLogReader&&) noexcept = default;
RedactedLogReader::~RedactedLogReader() = default;

Result<RedactedLogReader> RedactedLogReader::Open(const std::string& path) {
  auto state = std::make_unique<State>();
  state->path = path;
  RedactedLogReader reader(std::move(state));
  if (auto r = reader.Rewind(); !r) {
    return std::unexpected(r.error());
  }
  return reader;
}

Result<void> RedactedLogReader::Rewind() {
  State& s = *state_;
  s.reader.reset();
  auto reader = LineReader::Open(s.path);
  if (!reader) {
    return std::unexpected(reader.error());
  }
  s.reader.emplace(std::move(*reader));
  s.pending.clear();
  s.taken = 0;
  return {};
}

std::string RedactedLogReader::Name() const { return state_->path; }

Result<size_t> RedactedLogReader::Read(std::span<char> buffer) {
  State& s = *state_;
  size_t filled = 0;
  while (filled < buffer.size()) {
    if (s.taken == s.pending.size()) {
      std::string_view raw;
      auto more = s.reader->NextWithEnd(raw);
      if (!more) {
        return std::unexpected(more.error());
      }
      if (!*more) {
        break;
      }
      // Secrets sit inside strings, never in the line end: the end goes out as it is.
      std::string_view content = raw;
      if (content.ends_with('\n')) {
        content.remove_suffix(1);
      }
      if (content.ends_with('\r')) {
        content.remove_suffix(1);
      }
      FindSecrets(content, s.spans);
      s.pending.clear();
      s.taken = 0;
      AppendRedacted(content, s.spans, s.pending);
      s.pending.append(raw.substr(content.size()));
    }
    size_t n = std::min(buffer.size() - filled, s.pending.size() - s.taken);
    std::memcpy(buffer.data() + filled, s.pending.data() + s.taken, n);
    s.taken += n;
    filled += n;
  }
  return filled;
}

}  // namespace wendry
