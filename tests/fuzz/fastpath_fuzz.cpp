// SPDX-License-Identifier: MIT
// The fast paths against the library calls they stand for: HmacPads against HMAC() over the
// input split at the place its first byte names, and ChainedCbc, run on from input to input
// as it is for the strings of a vault, against a fresh EVP context given the input's IV.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

#include "cmd/kovra/fastpath.h"
#include "tests/fuzz/fuzz.h"

using namespace kovra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string key = fuzz::fixedKey();
  static HmacPads pads;
  if (!pads.ready()) fuzz::require(pads.init(ByteView(key).substr(32)).ok(), "hmac key setup");
  const std::string in = fuzz::text(data, size);

  const std::size_t cut = in.empty() ? 0 : static_cast<unsigned char>(in[0]) % (in.size() + 1);
  unsigned char fast[32], lib[32];
  unsigned len = 0;
  pads.tag(ByteView(in).substr(0, cut), ByteView(in).substr(cut), fast);
  HMAC(EVP_sha256(), key.data() + 32, 32, data, size, lib, &len);
  fuzz::require(len == 32 && std::memcmp(fast, lib, 32) == 0, "HmacPads differs from HMAC");

  // The first 16 bytes are the IV, the whole blocks after them the ciphertext.
  if (size < 32) return 0;
  const std::size_t n = (size - 16) / 16 * 16;
  static ChainedCbc chained;
  std::string out(n, '\0'), want(n, '\0');
  fuzz::require(chained.decrypt(ByteView(key).substr(0, 32), data + 16, n, data,
                                reinterpret_cast<unsigned char*>(out.data())),
                "ChainedCbc failed");
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int got = 0;
  const bool ok =
      EVP_DecryptInit_ex2(c, EVP_aes_256_cbc(), reinterpret_cast<const unsigned char*>(key.data()), data,
                          nullptr) == 1 &&
      EVP_CIPHER_CTX_set_padding(c, 0) == 1 &&
      EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(want.data()), &got, data + 16,
                        static_cast<int>(n)) == 1;
  EVP_CIPHER_CTX_free(c);
  fuzz::require(ok && static_cast<std::size_t>(got) == n, "EVP decryption failed");
  fuzz::require(out == want, "ChainedCbc differs from EVP");
  return 0;
}
