// SPDX-License-Identifier: MIT
#include "cmd/kovra/rsa.h"

#include <gtest/gtest.h>

#include <string>

#include "cmd/kovra/codec.h"
#include "tests/unit/rsa_fixture.h"

namespace kovra {
namespace {

using testing::kRsaPkcs8Hex;

// Checks the RSA step by itself: reading a PKCS#8 private key and unwrapping a sealed 64-byte key
// with it. The fixture's hex is decoded and parsed into a key, which then gets sealed strings,
// good ones and ones altered in the header, the length or the number of pieces. Each refusal is
// compared by its message, which here has no "organization key: " or "private key: " in front.
std::string der() { return *fromHex(kRsaPkcs8Hex); }

std::string sealedKey() {
  std::string k;
  for (int i = 0; i < 64; ++i) k.push_back(static_cast<char>(i));
  return k;
}

RsaPrivateKey rsaKey() { return std::move(*RsaPrivateKey::fromPkcs8(der())); }

TEST(RsaTest, UnwrapsBothOaepTypes) {
  const RsaPrivateKey k = rsaKey();
  for (const char* sealed : {testing::kSealedType4, testing::kSealedType3}) {
    // unwrapKey reads the type from the text and picks the OAEP hash from it, so the caller passes
    // no hash.
    Result<SecretBytes> key = k.unwrapKey(sealed);
    ASSERT_TRUE(key.ok()) << sealed << ": " << key.error().message();
    EXPECT_EQ(std::string(view(*key)), sealedKey());
  }
}

TEST(RsaTest, RefusesWhatIsNotASealedKey) {
  const RsaPrivateKey k = rsaKey();
  const std::string t4 = testing::kSealedType4;
  // Drops "4." and keeps the bare base64, so that the rows below can put other headers before it.
  const std::string body = t4.substr(2);
  struct Case {
    std::string text;
    std::string error;
  };
  // Wrong hash, wrong padding, wrong key and wrong length share one message. body.substr(4) drops
  // one base64 group, which leaves valid base64 for 253 bytes instead of 256. 260 is 256 + 4, so a
  // type number cut down to one byte would pass for type 4.
  const Case cases[] = {
      // The hash of the header must be the one the key was sealed with.
      {"3." + body, "rsa decryption failed"},
      {std::string("4.") + (testing::kSealedType3 + 2), "rsa decryption failed"},
      {testing::kSealedPkcs1, "rsa decryption failed"},
      {testing::kSealedOtherKey, "rsa decryption failed"},
      {"4." + body.substr(4), "rsa decryption failed"},
      {testing::kSealedShortKey, "unwrapped key must be 64 bytes"},
      {"2." + body, "unsupported encstring type 2"},
      {"5." + body, "unsupported encstring type 5"},
      {"6." + body, "unsupported encstring type 6"},
      {"260." + body, "unsupported encstring type 260"},
      {"4." + body + "|" + body, "rsa encstring needs one base64 piece"},
      {"", "empty encstring"},
      {body, "encstring missing type header"},
  };
  for (const Case& c : cases) {
    Result<SecretBytes> key = k.unwrapKey(c.text);
    ASSERT_FALSE(key.ok()) << c.text;
    EXPECT_EQ(key.error().message(), c.error) << c.text;
  }
  // Only the failure is required here; the wording of the base64 error is left open.
  Result<SecretBytes> notBase64 = k.unwrapKey("4.not base64!");
  ASSERT_FALSE(notBase64.ok());
  Result<SecretBytes> badHeader = k.unwrapKey("x4." + body);
  ASSERT_FALSE(badHeader.ok());
  EXPECT_EQ(badHeader.error().message().rfind("bad encstring type: ", 0), 0u);
}

TEST(RsaTest, ReadsOnlyRsaKeysInPkcs8) {
  const std::string d = der();
  // The RSAPrivateKey inside the PKCS#8 structure: the older RSA-only form.
  const std::string pkcs1 = d.substr(26);
  // 0x30 is the DER tag of a SEQUENCE, so this confirms that offset 26 really is where the inner
  // key starts.
  ASSERT_EQ(static_cast<unsigned char>(pkcs1[0]), 0x30u);
  // The two-byte string needs its explicit length because it ends in a zero byte. One byte too
  // many and one too few are both refused, so the structure must fill the input exactly. The last
  // entry has the length of the real key, 1218 bytes, but no DER structure.
  for (const std::string& bad : {std::string(), std::string("\x30\x00", 2), pkcs1, d + std::string(1, '\0'),
                                 d.substr(0, d.size() - 1), std::string(1218, 'x')}) {
    Result<RsaPrivateKey> k = RsaPrivateKey::fromPkcs8(bad);
    ASSERT_FALSE(k.ok()) << bad.size();
    EXPECT_EQ(k.error().message(), "not an rsa pkcs#8 key");
  }
}

}  // namespace
}  // namespace kovra
