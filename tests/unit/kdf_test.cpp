// SPDX-License-Identifier: MIT
#include "cmd/kovra/kdf.h"

#include <argon2.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cmd/kovra/sha256.h"
#include "cmd/kovra/testing.h"
#include "tests/unit/crypto_ref.h"

namespace kovra {
namespace {

// RFC 7914 section 11.
TEST(Pbkdf2, Rfc7914Vectors) {
  Result<SecretBytes> a = pbkdf2Sha256("passwd", "salt", 1, 64);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(toHex(view(*a)),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
            "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
  Result<SecretBytes> b = pbkdf2Sha256("Password", "NaCl", 80000, 64);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(toHex(view(*b)),
            "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
            "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d");

  // The master key is the first 32 bytes, with the address trimmed and lower-cased.
  Result<SecretBytes> mk = deriveMasterKey("passwd", " SALT\n", 0, 1, 0, 0);
  ASSERT_TRUE(mk.ok());
  EXPECT_EQ(toHex(view(*mk)), toHex(view(*a)).substr(0, 64));
}

TEST(Kdf, Pbkdf2Selection) {
  auto derive = [](std::string_view email, std::int64_t type, std::uint32_t iter) {
    Result<SecretBytes> r = deriveMasterKey("pw", email, type, iter, 64, 1);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? toHex(view(*r)) : std::string();
  };
  const std::string want = derive("user@example.com", 0, 600);
  EXPECT_EQ(want.size(), 64u);
  EXPECT_NE(derive("user@example.com", 1, 1), want);
  // No other number is taken for PBKDF2.
  for (std::int64_t type : {2, 7, -1}) {
    Result<SecretBytes> r = deriveMasterKey("pw", "user@example.com", type, 600, 64, 1);
    ASSERT_FALSE(r.ok()) << type;
    EXPECT_EQ(r.error().message(), "kdf: unknown type " + std::to_string(type));
  }
  EXPECT_EQ(derive(" User@Example.COM\n", 0, 600), want);
  EXPECT_EQ(derive("\xc2\xa0USER@EXAMPLE.COM\xe3\x80\x80\t", 0, 600), want);
  EXPECT_EQ(derive("ÄRGER@x.de", 0, 600), derive("ärger@x.de", 0, 600));
  EXPECT_EQ(derive("a@b", 0, 0), derive("a@b", 0, 1));
  EXPECT_NE(derive("a@b", 0, 2), derive("a@b", 0, 1));
  EXPECT_EQ(derive("", 0, 1).size(), 64u);  // empty salt and empty password are accepted
}

// Known answers from the argon2 command-line tool, given the SHA-256 of "user@example.com" as
// salt: echo -n password | argon2 <digest> -id -t 2 -m 16 -p N -l 32 -r
TEST(Argon2, KnownAnswers) {
  struct Case {
    std::uint32_t parallelism;
    std::string hex;
  };
  const std::vector<Case> cases = {
      {1, "aecb4fa03fe986fc3c3ce1c1637070590c7cc5c7b9e8ff2a0d5cd7d899156706"},
      {4, "b90ad5d3fd0a205e8a514abaa8b9729bd7a896c520aa0fd15c8561e19fcfc9c5"},
  };
  for (const auto& c : cases) {
    Result<SecretBytes> mk = deriveMasterKey("password", " User@Example.COM\n", 1, 2, 64, c.parallelism);
    ASSERT_TRUE(mk.ok()) << mk.error().message();
    EXPECT_EQ(toHex(view(*mk)), c.hex) << c.parallelism;
  }
}

TEST(Argon2, MatchesLibrary) {
  // Empty password, two lanes, the smallest memory in MiB.
  Bytes salt = *sha256Sum("a@b");
  unsigned char want[32];
  ASSERT_EQ(argon2id_hash_raw(1, 1024, 2, "", 0, salt.data(), salt.size(), want, sizeof want), ARGON2_OK);
  Result<SecretBytes> mk = deriveMasterKey("", "A@B", 1, 1, 1, 2);
  ASSERT_TRUE(mk.ok()) << mk.error().message();
  EXPECT_EQ(toHex(view(*mk)), toHex(ByteView(reinterpret_cast<char*>(want), sizeof want)));
}

TEST(Argon2, Rejects) {
  struct Case {
    std::uint32_t iterations, memory, parallelism;
    std::string message;
  };
  const std::vector<Case> cases = {
      {0, 64, 1, "argon2id: iterations must be at least 1"},
      {3, 64, 0, "argon2id: parallelism must be at least 1"},
      {3, 64, 0x1000000, "argon2id: parallelism of 16777216 is too large"},  // not its low bits
      {3, 64, UINT32_MAX, "argon2id: parallelism of 4294967295 is too large"},
      {3, 0, 1, "argon2id: memory must be at least 8 kib per lane"},
      {3, 1, 255, "argon2id: memory must be at least 8 kib per lane"},  // 1024 KiB < 2040
      {3, 4194304, 1, "argon2id: memory of 4194304 mib is too large"},
      {3, UINT32_MAX, 1, "argon2id: memory of 4294967295 mib is too large"},
  };
  for (const auto& c : cases) {
    Result<SecretBytes> r = deriveMasterKey("pw", "a@b", 1, c.iterations, c.memory, c.parallelism);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(Kdf, MasterPasswordHash) {
  const Bytes mk = unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  for (std::string password : {"correct horse", ""}) {
    // PBKDF2 with one iteration and one block is HMAC(key, salt || 00000001).
    std::string hash = *masterPasswordHash(mk, password);
    EXPECT_EQ(hash, base64Encode(refHmac(mk, password + Bytes("\0\0\0\1", 4)))) << password;
    EXPECT_EQ(hash.size(), 44u);
    EXPECT_EQ(hash.back(), '=');
  }
}

TEST(Kdf, StretchKey) {
  const Bytes mk = unhex("a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf");
  SecretBytes sk = *stretchKey(mk);
  ASSERT_EQ(sk.size(), 64u);
  EXPECT_EQ(toHex(view(sk).substr(0, 32)), toHex(refHmac(mk, "enc\x01")));
  EXPECT_EQ(toHex(view(sk).substr(32)), toHex(refHmac(mk, "mac\x01")));
}

// RFC 5869 test cases 1 and 2 (the expand step from their PRK).
TEST(Kdf, HkdfExpandRfc5869) {
  EXPECT_EQ(toHex(hkdfExpand(unhex("077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5"),
                             unhex("f0f1f2f3f4f5f6f7f8f9"), 42)),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  Bytes info;
  for (int i = 0xb0; i <= 0xff; ++i) info.push_back(static_cast<char>(i));
  EXPECT_EQ(
      toHex(hkdfExpand(unhex("06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244"), info, 82)),
      "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
      "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71"
      "cc30c58179ec3e87c14c01d5c1f3434f1d87");
  EXPECT_EQ(hkdfExpand("k", "i", 0), "");
  EXPECT_EQ(hkdfExpand("k", "i", std::size_t{255} * 32).size(), 255u * 32);
  EXPECT_EQ(hkdfExpand("k", "i", 255 * 32 + 1), "");
}

}  // namespace
}  // namespace kovra
