// SPDX-License-Identifier: MIT
#include "cmd/kovra/cbc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/kovra/testing.h"
#include "tests/unit/crypto_ref.h"

namespace kovra {
namespace {

// Checks AES-256 in CBC mode against a known vector, then the errors for keys, ivs and ciphertexts
// of wrong length, and last the padding by itself. Encryption pads and decryption unpads, so a
// ciphertext is 1 to 16 bytes longer than its text.
TEST(Cbc, Sp80038aVector) {
  const Bytes key = unhex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const Bytes iv = unhex("000102030405060708090a0b0c0d0e0f");
  const Bytes pt = unhex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  const Bytes ct = unhex(
      "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
      "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b");
  Result<Bytes> enc = aesCBCEncrypt(key, iv, pt);
  ASSERT_TRUE(enc.ok());
  // The text fills four blocks exactly, so padding adds a whole fifth one: 64 + 16 = 80 bytes. The
  // vector has no padding, hence the comparison of the first 64 bytes alone.
  ASSERT_EQ(enc->size(), 80u);
  EXPECT_EQ(toHex(enc->substr(0, 64)), toHex(ct));
  Result<Bytes> dec = aesCBCDecrypt(key, iv, *enc);
  ASSERT_TRUE(dec.ok());
  EXPECT_EQ(*dec, pt);
}

TEST(Cbc, Errors) {
  const Bytes key(32, 'k');
  // Zero is a multiple of 16, but an empty ciphertext is refused all the same, as it lacks even
  // the padding block.
  EXPECT_EQ(errorOf(aesCBCDecrypt(key, kIv, "")), "ciphertext not block aligned");
  EXPECT_EQ(errorOf(aesCBCDecrypt(key, kIv, Bytes(17, 'c'))), "ciphertext not block aligned");
  EXPECT_EQ(errorOf(aesCBCDecrypt(Bytes(31, 'k'), kIv, Bytes(16, 'c'))), "aes key must be 32 bytes");
  EXPECT_EQ(errorOf(aesCBCDecrypt(Bytes(64, 'k'), kIv, Bytes(16, 'c'))), "aes key must be 32 bytes");
  EXPECT_EQ(errorOf(aesCBCEncrypt(Bytes(16, 'k'), kIv, "p")), "aes key must be 32 bytes");
  EXPECT_EQ(errorOf(aesCBCEncrypt(key, "short", "p")), "iv must be 16 bytes");
}

TEST(CbcPadding, PadAndUnpad) {
  EXPECT_EQ(pad(""), Bytes(16, '\x10'));
  EXPECT_EQ(pad(Bytes(15, 'a')), Bytes(15, 'a') + '\x01');
  EXPECT_EQ(pad(Bytes(16, 'a')), Bytes(16, 'a') + Bytes(16, '\x10'));
  // The padding is 16 - 17 % 16 = 15 bytes, each holding that count.
  EXPECT_EQ(pad(Bytes(17, 'a')), Bytes(17, 'a') + Bytes(15, '\x0f'));

  // Only the last byte is examined.
  EXPECT_EQ(*unpad("abcdXY\x03"), "abcd");
  EXPECT_EQ(*unpad(Bytes(16, '\x10')), "");
  EXPECT_EQ(*unpad("a\x01"), "a");
  // Refused are an empty text, a count of 0, a count of 17, and counts larger than the text, such
  // as 5 in two bytes.
  for (const Bytes& bad :
       {Bytes(), Bytes("abc\0", 4), Bytes(15, 'a') + '\x11', Bytes("\x05\x05", 2), Bytes(1, '\xff')}) {
    EXPECT_EQ(errorOf(unpad(bad)), "bad padding") << toHex(bad);
  }
}

}  // namespace
}  // namespace kovra
