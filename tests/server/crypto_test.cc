/*
 * Checks the hex SHA-256 and HMAC-SHA-256 helpers against published test vectors, once InitCrypto
 * has succeeded; if it fails, the ASSERT ends the test before either runs.
 */
#include "base/signature.h"
#include "server/crypto.h"

#include <gtest/gtest.h>

namespace wendry::server {
namespace {

TEST(Crypto, DigestsMatchKnownValues) {
  ASSERT_TRUE(InitCrypto());
  EXPECT_EQ(SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231, test case 2.
  EXPECT_EQ(HMACSHA256Hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

}  // namespace
}  // namespace wendry::server
