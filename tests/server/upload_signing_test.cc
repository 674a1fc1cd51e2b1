/*
 * Checks that an upload signature passes only for the exact values it was made for, and that the
 * secret kept in a file stays the same from one load to the next. Sign takes the generation and
 * expiry as numbers, while Verify takes them as text, with the present time as a number, and hands
 * the generation back through its last argument. Both tests run InitCrypto first and stop if it
 * fails.
 */
#include "server/upload_signing.h"

#include "server/crypto.h"
#include "support/cli.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace wendry::server {
namespace {

TEST(UploadSigner, OnlyTheExactKeyGenerationExpiryAndSignaturePass) {
  ASSERT_TRUE(InitCrypto());
  UploadSigner signer(std::string(64, 's'));
  const std::string key = "k1/f1";
  const std::string sig = signer.Sign(key, 7, 1000);
  std::string upper = sig;
  for (char& c : upper) {
    // The inner cast matters: toupper is undefined for a negative char.
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  struct Case {
    const char* name;
    // Generation and expiry are text here so that cases can hold spellings no number has, such as
    // 07 or 10x0.
    std::string key, generation, expires, sig;
    int64_t now;
    SignatureCheck want;
  };
  // The expiry second itself still counts: with expiry 1000, a time of 1000 is valid and 1001 is
  // expired. 07 and +1000 equal the signed numbers in value but are refused, as the text must
  // match too.
  const Case cases[] = {
      {"valid", key, "7", "1000", sig, 999, SignatureCheck::kValid},
      {"valid at the last second", key, "7", "1000", sig, 1000, SignatureCheck::kValid},
      {"expired", key, "7", "1000", sig, 1001, SignatureCheck::kExpired},
      {"another key", "k1/f2", "7", "1000", sig, 999, SignatureCheck::kForged},
      {"another registration", key, "8", "1000", sig, 999, SignatureCheck::kForged},
      {"generation with a leading zero", key, "07", "1000", sig, 999, SignatureCheck::kForged},
      {"no generation", key, "", "1000", sig, 999, SignatureCheck::kForged},
      // The parts cannot be shifted into each other.
      {"generation and expiry run together", key, "7\n1000", "", sig, 999,
       SignatureCheck::kForged},
      {"later expiry", key, "7", "2000", sig, 999, SignatureCheck::kForged},
      {"expiry with a plus", key, "7", "+1000", sig, 999, SignatureCheck::kForged},
      {"expiry with a leading zero", key, "7", "01000", sig, 999, SignatureCheck::kForged},
      {"expiry not a number", key, "7", "10x0", sig, 999, SignatureCheck::kForged},
      {"no expiry", key, "7", "", sig, 999, SignatureCheck::kForged},
      {"no signature", key, "7", "1000", "", 999, SignatureCheck::kForged},
      {"signature in capitals", key, "7", "1000", upper, 999, SignatureCheck::kForged},
      {"signature cut short", key, "7", "1000", sig.substr(0, 63), 999,
       SignatureCheck::kForged},
      // A forged expired address says forged, not expired.
      {"forged and old", key, "7", "10", sig, 999, SignatureCheck::kForged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts at -1 in each round, so a 7 can only have come from Verify.
    int64_t generation = -1;
    EXPECT_EQ(signer.Verify(c.key, c.generation, c.expires, c.sig, c.now, generation), c.want);
    if (c.want == SignatureCheck::kValid) {
      EXPECT_EQ(generation, 7);
    }
  }
  int64_t generation = -1;
  // The same arguments as the first valid case, under another secret.
  EXPECT_EQ(UploadSigner(std::string(64, 't')).Verify(key, "7", "1000", sig, 999, generation),
            SignatureCheck::kForged);
}

TEST(UploadSigner, SecretIsCreatedOnceOwnerOnly) {
  ASSERT_TRUE(InitCrypto());
  wendry::testing::TempHome home;
  const std::string path = home.path() + "/secret";
  // The first call finds no file and makes one; the second must give the same secret, or addresses
  // signed before a restart would stop verifying.
  auto first = LoadOrCreateSecret(path);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->size(), 64u);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask covers the group and other bits: mode 0600 gives 0, while 0640 would give 040 and
  // fail.
  EXPECT_EQ(st.st_mode & 0077, 0u);
  auto again = LoadOrCreateSecret(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);

  // A file too short to be a secret is an error, not a reason to return a new one.
  home.WriteFile("short", "abc\n");
  EXPECT_FALSE(LoadOrCreateSecret(home.path() + "/short"));
}

}  // namespace
}  // namespace wendry::server
