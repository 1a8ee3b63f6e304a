// SPDX-License-Identifier: MIT
#include "cmd/kovra/sha256.h"

// SHA-256 through OpenSSL's low-level calls, which it marks deprecated: the first look-up of
// the digest through a provider (EVP_MD_fetch, which SHA256() makes too) costs far more than
// hashing the short texts hashed here (bench/RESULTS.md, "SHA-256 without the provider's
// look-up").
#define OPENSSL_SUPPRESS_DEPRECATED

#include <openssl/sha.h>

namespace kovra {

Result<Bytes> sha256Sum(ByteView bytes) {
  Bytes out(SHA256_DIGEST_LENGTH, '\0');
  SHA256_CTX ctx;
  if (SHA256_Init(&ctx) != 1 || SHA256_Update(&ctx, bytes.data(), bytes.size()) != 1 ||
      SHA256_Final(reinterpret_cast<unsigned char*>(out.data()), &ctx) != 1) {
    return Error("sha-256 failed");
  }
  return out;
}

}  // namespace kovra
