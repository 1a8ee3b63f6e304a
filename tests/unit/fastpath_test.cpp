// SPDX-License-Identifier: MIT
// The fast paths against the library calls they stand for, on the same inputs: HMAC() for
// HmacPads, a fresh EVP context given each string's IV for ChainedCbc.
#include "cmd/kovra/fastpath.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <vector>

namespace kovra {
namespace {

std::string bytesOf(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + std::size_t{seed} * 17 + 7) & 0xff);
  return s;
}

std::string libraryHmac(const std::string& key, const std::string& msg) {
  unsigned char out[32];
  unsigned len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// Raw CBC decryption without padding, as EVP does it from a given IV.
std::string libraryCbc(const std::string& key, const std::string& iv, const std::string& ct) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  std::string out(ct.size(), '\0');
  int n = 0;
  EXPECT_EQ(EVP_DecryptInit_ex2(c, EVP_aes_256_cbc(), reinterpret_cast<const unsigned char*>(key.data()),
                                reinterpret_cast<const unsigned char*>(iv.data()), nullptr),
            1);
  EVP_CIPHER_CTX_set_padding(c, 0);
  EXPECT_EQ(EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &n,
                              reinterpret_cast<const unsigned char*>(ct.data()), static_cast<int>(ct.size())),
            1);
  EVP_CIPHER_CTX_free(c);
  return out;
}

const unsigned char* bytePtr(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

TEST(FastPathHmac, MatchesTheLibraryForEveryLengthAndSplit) {
  // Message lengths around each block edge of SHA-256 (55, 56, 64, 119, 120, 128), split
  // anywhere between the two parts the tag is taken over.
  for (std::size_t keyLen : {0u, 1u, 32u, 63u, 64u}) {
    const std::string key = bytesOf(keyLen, 1);
    HmacPads pads;
    ASSERT_TRUE(pads.init(key).ok());
    for (std::size_t n = 0; n <= 200; ++n) {
      const std::string msg = bytesOf(n, static_cast<unsigned>(n));
      const std::string want = libraryHmac(key, msg);
      for (std::size_t cut : {std::size_t{0}, n / 3, n / 2, n}) {
        unsigned char got[32];
        pads.tag(ByteView(msg).substr(0, cut), ByteView(msg).substr(cut), got);
        ASSERT_EQ(std::string(reinterpret_cast<char*>(got), 32), want) << keyLen << " " << n << " " << cut;
      }
    }
  }
}

TEST(FastPathHmac, RefusesAKeyLongerThanABlock) {
  HmacPads pads;
  EXPECT_FALSE(pads.init(bytesOf(65, 2)).ok());
  EXPECT_FALSE(pads.ready());
}

TEST(FastPathCbc, MatchesTheLibraryStringAfterString) {
  // One context over strings of different lengths, each with its own IV, whole and by their
  // last block alone (which is how a string's padding is checked), and once in place.
  const std::string key = bytesOf(32, 3);
  ChainedCbc chained;
  for (unsigned i = 0; i < 40; ++i) {
    const std::string iv = bytesOf(16, 100 + i);
    const std::string ct = bytesOf(std::size_t{16} * (1 + i % 5), 200 + i);
    const std::string want = libraryCbc(key, iv, ct);
    std::string got(ct.size(), '\0');
    ASSERT_TRUE(chained.decrypt(key, bytePtr(ct), ct.size(), bytePtr(iv),
                                reinterpret_cast<unsigned char*>(got.data())));
    ASSERT_EQ(got, want) << i;

    const std::size_t n = ct.size();
    const unsigned char* prev = n > 16 ? bytePtr(ct) + n - 32 : bytePtr(iv);
    unsigned char last[16];
    ASSERT_TRUE(chained.decrypt(key, bytePtr(ct) + n - 16, 16, prev, last));
    ASSERT_EQ(std::string(reinterpret_cast<char*>(last), 16), want.substr(n - 16)) << i;

    std::string inPlace = ct;
    auto* p = reinterpret_cast<unsigned char*>(inPlace.data());
    ASSERT_TRUE(chained.decrypt(key, p, n, bytePtr(iv), p));
    ASSERT_EQ(inPlace, want) << i;
  }
}

TEST(FastPathCbc, RefusesWhatIsNotWholeBlocksUnderAnAesKey) {
  ChainedCbc chained;
  const std::string iv(16, '\0');
  unsigned char out[48];
  const std::string ct = bytesOf(48, 4);
  EXPECT_FALSE(chained.decrypt(bytesOf(32, 5), bytePtr(ct), 0, bytePtr(iv), out));
  EXPECT_FALSE(chained.decrypt(bytesOf(32, 5), bytePtr(ct), 17, bytePtr(iv), out));
  EXPECT_FALSE(chained.decrypt(bytesOf(31, 5), bytePtr(ct), 16, bytePtr(iv), out));
  EXPECT_TRUE(chained.decrypt(bytesOf(32, 5), bytePtr(ct), 48, bytePtr(iv), out));
}

}  // namespace
}  // namespace kovra
