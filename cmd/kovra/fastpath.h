// SPDX-License-Identifier: MIT
#pragma once
// The hand-written fast paths of vault-string decryption: the two that each save more than
// 3 % of `list` against the plain library call they stand for (bench/RESULTS.md, "Fast
// paths", gives the figures and the ones that were dropped). Each is tested against that call
// on the same inputs, byte for byte (tests/unit/fastpath_test.cpp, tests/fuzz/fastpath_fuzz.cpp).
//
// A vault's strings are short (a name is one or two AES blocks), so what a library call does
// around the work weighs more than the work:
//
// - HMAC-SHA-256 through EVP_MAC re-runs the key setup, or copies a provider context on the
//   heap, for every tag. `HmacPads` keeps the two SHA-256 states a key gives (key xor ipad,
//   key xor opad) and copies them by value for each tag.
// - AES-256-CBC through EVP takes a new IV with several parameter lookups per string.
//   `ChainedCbc` keys one context once and never gives it an IV again: CBC decryption of a
//   block needs only that block and the one before it, so the context goes on chaining from
//   the last block it saw, and the first plaintext block of each string is corrected by
//   xoring it with that block and the string's own IV.
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstddef>
#include <memory>

#include "cmd/kovra/bytes.h"
#include "cmd/kovra/result.h"

namespace kovra {

// HMAC-SHA-256 (RFC 2104) under one key of at most 64 bytes, split at its two SHA-256 passes.
// Both states are as good as the key and are wiped with it.
class HmacPads {
 public:
  HmacPads() = default;
  HmacPads(const HmacPads&) = delete;
  HmacPads& operator=(const HmacPads&) = delete;
  ~HmacPads();

  bool ready() const { return ready_; }
  Status init(ByteView key);
  // The 32-byte tag of a || b into `out`; init must have succeeded.
  void tag(ByteView a, ByteView b, unsigned char* out) const;

 private:
  SHA256_CTX inner_{};
  SHA256_CTX outer_{};
  bool ready_ = false;
};

// AES-256-CBC decryption of whole blocks, without padding, through one context keyed once.
class ChainedCbc {
 public:
  ChainedCbc() = default;
  ChainedCbc(const ChainedCbc&) = delete;
  ChainedCbc& operator=(const ChainedCbc&) = delete;
  ~ChainedCbc();

  // Decrypts n whole blocks (n > 0) of `in` into `out`, where `prev` is the ciphertext block
  // before them (the IV for a string's first). The key is the 32-byte AES key; it is taken
  // on first use and must stay the same for the object's life. False when OpenSSL fails; the
  // next call then starts a new context.
  bool decrypt(ByteView key, const unsigned char* in, std::size_t n, const unsigned char* prev,
               unsigned char* out);

 private:
  struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  };
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx_;
  // The last ciphertext block the context saw: nothing secret.
  unsigned char chain_[16] = {};
};

}  // namespace kovra
