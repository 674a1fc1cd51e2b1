/*
 * Checks the parsing of minisign keys and the verification of signatures against what a minisign
 * tool itself produces and accepts. The fixture creates a key pair, signs one file in the current
 * and the legacy form, and parses the public key. The tests then verify those signatures, or
 * copies altered in one respect, and put the same input to the tool so that both must agree.
 * Errors are matched by a part of their message, which tells the causes apart.
 */
#include "base/signature.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/archives.h"
#include "support/cli.h"
#include "support/temp_home.h"

namespace wendry {
namespace {

using testing::MinisignTool;
using testing::TempHome;

// Lines count from 0: untrusted comment, signature, trusted comment, global signature. A final
// newline adds no empty line, each line is written back with one, and an index past the end
// throws.
std::string replaceLine(const std::string& text, size_t index, const std::string& line) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  lines.at(index) = line;
  std::string out;
  for (const std::string& l : lines) {
    out += l + "\n";
  }
  return out;
}

// Flip one bit in the middle of the base64 text of line `index`, keeping it valid base64.
std::string flipBase64(const std::string& text, size_t index) {
  size_t start = 0;
  for (size_t i = 0; i < index; ++i) {
    start = text.find('\n', start) + 1;
  }
  std::string out = text;
  // Twenty base64 characters stand for 15 bytes. In the signature line the first 10 bytes are the
  // algorithm and key id, so the change lands in the signature proper and the key still matches.
  size_t at = start + 20;
  // An A becomes B and anything else becomes A, so the character always changes and stays in the
  // base64 alphabet.
  out[at] = out[at] == 'A' ? 'B' : 'A';
  return out;
}

class SignatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = home_.WriteFile("artifact", "the release bytes\n");
    signature_ = tool_.Sign(file_);
    legacy_ = tool_.Sign(file_, /*legacy=*/true);
    auto key = ParseMinisignKey(tool_.public_key());
    // A fatal failure in SetUp keeps the test body from running, so no test works with an unset
    // key.
    ASSERT_TRUE(key) << key.error().message;
    key_ = *key;
  }

  TempHome home_;
  // Members are initialised in the order they are declared, so home_ has to stay above tool_,
  // which needs its path.
  MinisignTool tool_{home_.path()};
  std::string file_;
  std::string signature_;
  std::string legacy_;
  MinisignKey key_;
};

TEST_F(SignatureTest, AcceptsBothFormsMinisignWrites) {
  ASSERT_NE(signature_.find("\n"), std::string::npos);
  for (const std::string& sig : {signature_, legacy_}) {
    EXPECT_TRUE(VerifyMinisignFile(key_, file_, sig)) << sig;
    EXPECT_TRUE(VerifyMinisign(key_, "the release bytes\n", sig)) << sig;
    EXPECT_TRUE(tool_.Verify(file_, sig));
  }
  // Windows line ends around the same lines read the same.
  std::string crlf;
  // Only the line ends are changed, one newline becoming two characters, so the signed content and
  // the comments stay the same.
  for (char c : signature_) {
    crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  }
  EXPECT_TRUE(VerifyMinisignFile(key_, file_, crlf));
}

TEST_F(SignatureTest, RefusesWhatMinisignRefuses) {
  // This puts a file in the subdirectory before the second tool is pointed there. That tool has
  // its own key and signs identical bytes, so only the key differs in that case.
  home_.WriteFile("other/.keep", "");
  MinisignTool other(home_.path() + "/other");
  std::string other_sig = other.Sign(home_.WriteFile("other/artifact", "the release bytes\n"));
  // "R" begins the base64 of "ED"; "Q" makes the first byte "A", still valid base64.
  std::string unknown_algorithm = signature_;
  unknown_algorithm[signature_.find('\n') + 1] = 'Q';
  struct Case {
    const char* name;
    std::string signature;
    std::string data;
    const char* want;
  };
  const std::string data = "the release bytes\n";
  // The trusted comment is covered by the global signature alone, so changing it leaves the
  // content signature good and gives the longer message. For three lines, the search starts before
  // the final newline and finds the end of line three, which cuts off line four. The short
  // signature line decodes to 12 bytes, where 74 are needed.
  const std::vector<Case> cases = {
      {"content changed", signature_, "the release bytes!\n", "invalid signature"},
      {"legacy content changed", legacy_, "The release bytes\n", "invalid signature"},
      {"another key", other_sig, data, "signed with key"},
      {"trusted comment changed",
       replaceLine(signature_, 2, "trusted comment: file:artifact version:v99"), data,
       "invalid signature of the trusted comment"},
      {"signature bits flipped", flipBase64(signature_, 1), data, "invalid signature"},
      {"global signature bits flipped", flipBase64(signature_, 3),
       data, "invalid signature of the trusted comment"},
      {"empty", "", data, "malformed signature"},
      {"three lines", signature_.substr(0, signature_.rfind('\n', signature_.size() - 2) + 1),
       data, "malformed signature"},
      {"no untrusted comment", replaceLine(signature_, 0, "comment: x"), data,
       "malformed signature"},
      {"not base64", replaceLine(signature_, 1, "RW!!"), data, "malformed signature"},
      {"unknown algorithm", unknown_algorithm, data, "malformed signature: unknown algorithm"},
      {"short signature line", replaceLine(signature_, 1, "RWQAAAAAAAAAAAAA"), data,
       "malformed signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = VerifyMinisign(key_, c.data, c.signature);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find(c.want), std::string::npos) << r.error().message;
    // What we refuse, minisign refuses too.
    std::string path = home_.WriteFile("case", c.data);
    EXPECT_FALSE(tool_.Verify(path, c.signature));
  }
}

TEST(SignatureKeyTest, ParsesOnlyAMinisignPublicKeyLine) {
  TempHome home;
  MinisignTool tool(home.path());
  // Spaces before the key and a newline after it are tolerated.
  auto key = ParseMinisignKey("  " + tool.public_key() + "\n");
  ASSERT_TRUE(key);
  // minisign names the key by the same id in its public key file's comment.
  EXPECT_NE(testing::ReadAll(home.path() + "/key.pub").find(KeyIdText(*key)), std::string::npos);
  for (const char* bad : {"", "RW", "not base64 at all", 
                          // a key of the form of a signature ("ED")
                          "RUQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseMinisignKey(bad));
  }
}

}  // namespace
}  // namespace wendry
