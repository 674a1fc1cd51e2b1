#include "session/redact.h"

#include "base/json.h"
#include "base/signature.h"
#include "session/jsonl.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace wendry {
namespace {

// Each case is the content of one JSON string as written in a log line (escapes included) and
// the content wanted after redaction; a case that wants its text unchanged is a near-miss.
struct Case {
  const char* name;
  std::string text;
  std::string want;
};

const std::string kJWT =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4ifQ."
    "SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c";
const std::string kPEM =
    "-----BEGIN RSA PRIVATE KEY-----\\nMIIEowIBAAKCAQEA7bq98sUVmkBEq\\n"
    "Nd2pIAGKJl7hXq\\n-----END RSA PRIVATE KEY-----";

const Case kCases[] = {
    // Provider tokens, recognised by their prefix where a word starts.
    {"anthropic", "key sk-ant-api03-AbCdEfGhIjKlMnOpQrStUvWxYz0123456789 ok",
     "key [REDACTED:anthropic] ok"},
    {"openai project", "OPENAI sk-proj-Ab3dEf0123456789GhIjKlMnOpQrSt_x-Y",
     "OPENAI [REDACTED:openai]"},
    {"openai classic", "sk-AbCdEf0123456789GhIjKlMnOpQrStUvWx", "[REDACTED:openai]"},
    {"aws key id", "id AKIAIOSFODNN7EXAMPLE, next", "id [REDACTED:aws], next"},
    {"aws session key id", "ASIAY34FZKBOKMUTVV7A", "[REDACTED:aws]"},
    {"aws secret with escaped slashes",
     "aws_secret_access_key = wJalrXUtnFEMI\\/K7MDENG\\/bPxRfiCYEXAMPLEKEY\\n",
     "aws_secret_access_key = [REDACTED:aws]\\n"},
    {"github classic after an escape", "a\\nghp_0123456789abcdefghijABCDEFGHIJ0123456789",
     "a\\n[REDACTED:github]"},
    {"github fine-grained", "github_pat_11ABCDEFG0123456789_abcdefghijklmnopqrstuvwxyz",
     "[REDACTED:github]"},
    {"gitlab", "glpat-xY3z_AbCdEfGhIjKlMnO", "[REDACTED:gitlab]"},
    {"slack token", "xoxb-1234567890-0987654321-AbCdEfGhIj", "[REDACTED:slack]"},
    {"slack hook, slashes escaped",
     "POST https:\\/\\/hooks.slack.com\\/services\\/T0000000\\/B0000000\\/XXXXXXXXXXXXXXXX done",
     "POST https:\\/\\/hooks.slack.com[REDACTED:slack] done"},
    {"google", "AIzaSyA-1234567890abcdefghijklmnopqrstu", "[REDACTED:google]"},
    {"stripe", "sk_live_4eC39HqLyjWDarjtT1zdp7dc", "[REDACTED:stripe]"},
    {"npm", "//registry/:_authToken=npm_abcdefghijklmnopqrstuvwxyz0123456789",
     "//registry/:_authToken=[REDACTED:npm]"},
    {"pypi", "pypi-AgEIcHlwaS5vcmcCJGE4ZGRlYjc1LTQ3MjAtNDk3ZC04ZjQ3LWZmYzE4NjQwMzJlMAACKl",
     "[REDACTED:pypi]"},
    {"jwt", "token: " + kJWT, "token: [REDACTED:jwt]"},
    {"private key with escaped line ends", "key:\\n" + kPEM + "\\nafter",
     "key:\\n[REDACTED:private-key]\\nafter"},
    {"private key cut off", "-----BEGIN OPENSSH PRIVATE KEY-----\\nb3BlbnNzaC1rZXktdjEA",
     "[REDACTED:private-key]"},
    {"bearer in escaped quotes", "-H \\\"Authorization: Bearer abcDEF0123456789xyz\\\"",
     "-H \\\"Authorization: Bearer [REDACTED:bearer]\\\""},
    {"url password", "postgres://admin:hunter2pass@db.example.com:5432/app",
     "postgres://admin:[REDACTED:url-password]@db.example.com:5432/app"},
    {"url password, slashes escaped", "redis:\\/\\/:s3cretpw@cache",
     "redis:\\/\\/:[REDACTED:url-password]@cache"},
    {"export", "export DB_PASSWORD=hunter2x && run", "export DB_PASSWORD=[REDACTED:env-secret] && run"},
    {"yaml", "client_secret: abc123def456", "client_secret: [REDACTED:env-secret]"},
    {"escaped quotes around key and value", "{\\\"apiKey\\\":\\\"q1w2e3r4t5\\\"}",
     "{\\\"apiKey\\\":\\\"[REDACTED:env-secret]\\\"}"},
    {"query parameter", "GET /x?access_token=AbC123xyz&page=2",
     "GET /x?access_token=[REDACTED:env-secret]&page=2"},
    {"secret value of a known kind", "GITHUB_TOKEN=ghp_0123456789abcdefghijABCDEFGHIJ0123456789",
     "GITHUB_TOKEN=[REDACTED:github]"},
    {"two on one line", "AKIAIOSFODNN7EXAMPLE AKIAI44QH8DHBEXAMPLE",
     "[REDACTED:aws] [REDACTED:aws]"},

    // Near-misses: left exactly as written.
    {"camelCase identifier", "getAuthTokenForRendererWithRetries", ""},
    {"git sha", "commit 3f786850e387550fdab836ed7e6dc881de23001b", ""},
    {"uuid", "id 7dd88f80-dc99-47a5-b6ec-e45ca2900d46", ""},
    {"sk- inside words", "task-list disk-usage and sk-learn-contrib-imbalanced-learn", ""},
    {"prefix inside a word", "XAKIAIOSFODNN7EXAMPLE myghp_0123456789abcdefghijABCDEFGHIJ0123456789",
     ""},
    {"aws id too short", "AKIAIOSFODNN7EXAMPL", ""},
    {"empty value", "password= next", ""},
    {"variable reference", "password=${DB_PASSWORD} token=$TOKEN", ""},
    {"token counts", "max_tokens: 4096, input_tokens=12", ""},
    {"type annotation", "password: string; token: str", ""},
    {"call", "token = get_token() and api_key = os.getenv", ""},
    {"comparison", "if token == expected", ""},
    {"url without password", "http://localhost:8080/path and https://user@host/x", ""},
    {"url password reference", "postgres://app:${PGPASS}@db/app", ""},
    {"bearer placeholder", "Authorization: Bearer $TOKEN, the bearer of authentication", ""},
    {"public key", "-----BEGIN PUBLIC KEY-----\\nMIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8A", ""},
    {"two-part dotted words", "eyJhbGciOiJIUzI1NiJ9.payloadonly", ""},
};

std::string lineOf(const std::string& content) {
  return R"({"type":"user","message":{"content":")" + content + R"("},"n":1})";
}

TEST(RedactTest, FindsEachKindAndLeavesNearMissesAlone) {
  std::vector<SecretSpan> spans;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string line = lineOf(c.text);
    FindSecrets(line, spans);
    std::string out;
    AppendRedacted(line, spans, out);
    std::string want = lineOf(c.want.empty() ? c.text : c.want);
    EXPECT_EQ(out, want);
    EXPECT_EQ(spans.empty(), c.want.empty());
    // The redacted line is still JSON, and the string's bytes outside the spans stay.
    EXPECT_TRUE(json::Parse(out).has_value()) << out;
    SecretCounts counts;
    CountSecrets(line, spans, counts);
    EXPECT_EQ(static_cast<int64_t>(line.size()) + counts.SizeChange,
              static_cast<int64_t>(out.size()));
  }
}

// Strings hold the secrets: keys and values of the log's own records are not matched, nor
// are bytes between strings.
TEST(RedactTest, MatchesOnlyInsideStrings) {
  const std::string line =
      R"({"password":"hunter2x","n":1,"s":"a\"b AKIAIOSFODNN7EXAMPLE\\","t":"\\"})";
  std::vector<SecretSpan> spans;
  FindSecrets(line, spans);
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(line.substr(spans[0].Begin, spans[0].End - spans[0].Begin), "AKIAIOSFODNN7EXAMPLE");
  FindSecrets(R"({"k":1} AKIAIOSFODNN7EXAMPLE)", spans);
  EXPECT_TRUE(spans.empty());
}

TEST(RedactTest, DescribesCountsMostFirst) {
  SecretCounts counts;
  counts.ByKind[static_cast<size_t>(SecretKind::kGitHub)] = 2;
  counts.ByKind[static_cast<size_t>(SecretKind::kAWS)] = 3;
  EXPECT_EQ(DescribeSecrets(counts), "5 secrets (3 aws, 2 github)");
  SecretCounts one;
  one.ByKind[static_cast<size_t>(SecretKind::kJWT)] = 1;
  EXPECT_EQ(DescribeSecrets(one), "1 secret (1 jwt)");
  EXPECT_EQ(SecretFingerprint("abc"), "ba7816bf8f01");
  // Plain text, as a title or an excerpt holds it, is redacted by the same rules.
  EXPECT_EQ(RedactText("key\n\"AKIAIOSFODNN7EXAMPLE\" <b>"), "key\n\"[REDACTED:aws]\" <b>");
  EXPECT_EQ(RedactText("nothing here"), "nothing here");
}

// The quick first pass changes nothing found: on every case above, on lines that put a rule's
// anchor where the pass must still see it, and on real logs, the spans are those of the byte by
// byte walk alone.
TEST(RedactTest, FirstPassKeepsEverySecret) {
  std::vector<std::string> lines;
  for (const Case& c : kCases) {
    lines.push_back(lineOf(c.text));
    if (!c.want.empty()) {
      EXPECT_TRUE(MayHoldSecret(lineOf(c.text))) << c.name;
    }
  }
  for (const std::string& text : {
           std::string("P-A-S-S.W_O_R_D=hunter2x"),         // separators inside the key word
           std::string("api-Key:  'abcd1234'"),             // any case, quoted value
           std::string("bEaReR abcdef0123456789abcdef"),    // any case
           std::string("x \\\"db_Secret\\\": \\\"s3cr3tvalue\\\""),
           std::string("redis:\\/\\/u:pa55word@cache"),     // '@' after the escaped slashes
           std::string("mysql://root:pa55word@db:3306"),
           std::string("AKIAIOSFODNN7EXAMPLE"),             // the whole string
           std::string("TOKEN=abcd"),                       // shortest value
       }) {
    lines.push_back(lineOf(text));
    EXPECT_TRUE(MayHoldSecret(lineOf(text))) << text;
  }
  for (const std::string& raw : {std::string(R"({"a":"TOKEN=abcd)"), std::string("sk-"),
                                 std::string(":"), std::string("")}) {
    lines.push_back(raw);  // cut short: a match must not need bytes past the end
  }
  size_t real = 0;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(std::string(WENDRY_FIXTURES) + "/real_logs")) {
    if (entry.path().extension() != ".jsonl") {
      continue;
    }
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line); ++real) {
      lines.push_back(line);
    }
  }
  EXPECT_GT(real, 100u);

  // Each case again at every offset across the first pass's blocks of bytes, and up against
  // the line's end, where the pass reads no further than the line.
  for (const Case& c : kCases) {
    for (size_t pad = 0; pad < 80; ++pad) {
      std::string filler(pad, ' ');
      for (size_t k = 0; k < pad; ++k) {
        filler[k] = "ab :=-_k\"xz"[k % 12];
      }
      lines.push_back(R"({"a":")" + filler.substr(0, pad / 2) + c.text + "\"}");
      lines.push_back(filler + "\"" + c.text);
    }
  }

  std::vector<SecretSpan> fast, slow;
  for (const std::string& line : lines) {
    FindSecrets(line, fast);
    ScanForSecrets(line, slow);
    ASSERT_EQ(fast.size(), slow.size()) << line;
    for (size_t k = 0; k < fast.size(); ++k) {
      EXPECT_EQ(fast[k].Begin, slow[k].Begin) << line;
      EXPECT_EQ(fast[k].End, slow[k].End) << line;
      EXPECT_EQ(fast[k].Kind, slow[k].Kind) << line;
    }
  }
  // A clean line, even one full of the letters tokens start with, is rejected.
  EXPECT_FALSE(MayHoldSecret(
      R"({"type":"assistant","message":{"content":"see https://example.com, keys: skip a=b"}})"));
}

// Redaction is fixed by its rules alone: real logs and a log of every case, at offsets that
// move each one across the first pass's blocks, redact to the very bytes they always have.
TEST(RedactTest, RedactedBytesStayTheSame) {
  testing::TempHome home;
  std::vector<std::string> paths;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(std::string(WENDRY_FIXTURES) + "/real_logs")) {
    if (entry.path().extension() == ".jsonl") {
      paths.push_back(entry.path().string());
    }
  }
  std::sort(paths.begin(), paths.end());
  std::string cases;
  for (size_t pad = 0; pad < 70; pad += 3) {
    for (const Case& c : kCases) {
      cases += lineOf(std::string(pad, '.') + c.text + " " + c.text) + (pad % 2 ? "\r\n" : "\n");
    }
  }
  paths.push_back(home.WriteFile("cases.jsonl", cases));

  std::string all;
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    auto reader = RedactedLogReader::Open(path);
    ASSERT_TRUE(reader.has_value());
    std::string redacted, buffer(1 << 16, '\0');
    for (;;) {
      auto n = reader->Read(buffer);
      ASSERT_TRUE(n.has_value());
      if (*n == 0) {
        break;
      }
      redacted.append(buffer, 0, *n);
    }
    auto meta = ParseJSONLFile(path, ScanOptions{.FindSecrets = true});
    ASSERT_TRUE(meta.has_value());
    EXPECT_EQ(meta->RedactedBytes, static_cast<int64_t>(redacted.size()));
    all += redacted;
  }
  EXPECT_EQ(SHA256Hex(all), "746d4b607ee80cd74b5f4e41405596fb88bf7d98f4dc7e127c16da5050f1af0f");
}

// The upload's stream gives the redacted log byte for byte, line ends as written, whatever the
// size of the reads, and its length is the one the scan computed.
TEST(RedactTest, ReaderStreamsTheRedactedLogTheScanMeasured) {
  testing::TempHome home;
  const std::string secret_line =
      R"({"type":"user","message":{"role":"user","content":"AKIAIOSFODNN7EXAMPLE"}})";
  const std::string clean_line =
      R"({"type":"assistant","message":{"role":"assistant","content":"ok"}})";
  const std::string log = secret_line + "\r\n" + clean_line + "\n" + secret_line;
  const std::string want =
      R"({"type":"user","message":{"role":"user","content":"[REDACTED:aws]"}})" "\r\n" +
      clean_line + "\n" +
      R"({"type":"user","message":{"role":"user","content":"[REDACTED:aws]"}})";
  std::string path = home.WriteFile("log.jsonl", log);

  auto meta = ParseJSONLFile(path, ScanOptions{.FindSecrets = true});
  ASSERT_TRUE(meta.has_value()) << meta.error().message;
  EXPECT_EQ(meta->Bytes, static_cast<int64_t>(log.size()));
  EXPECT_EQ(meta->RedactedBytes, static_cast<int64_t>(want.size()));
  EXPECT_EQ(meta->Secrets.ByKind[static_cast<size_t>(SecretKind::kAWS)], 2);
  auto plain = ParseJSONLFile(path);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->RedactedBytes, plain->Bytes);
  EXPECT_EQ(plain->Secrets.Total(), 0);

  for (size_t chunk : {size_t{1}, size_t{7}, size_t{1} << 16}) {
    SCOPED_TRACE(chunk);
    auto reader = RedactedLogReader::Open(path);
    ASSERT_TRUE(reader.has_value());
    for (int pass = 0; pass < 2; ++pass) {
      std::string got;
      std::string buffer(chunk, '\0');
      while (true) {
        auto n = reader->Read(buffer);
        ASSERT_TRUE(n.has_value());
        if (*n == 0) {
          break;
        }
        got.append(buffer, 0, *n);
      }
      EXPECT_EQ(got, want);
      ASSERT_TRUE(reader->Rewind().has_value());
    }
  }

  auto found = FindSecretsInLog(path);
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[1].Line, 3);
  EXPECT_EQ((*found)[1].Fingerprint, SecretFingerprint("AKIAIOSFODNN7EXAMPLE"));
}

}  // namespace
}  // namespace wendry
