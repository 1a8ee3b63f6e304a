// SPDX-License-Identifier: MIT
#pragma once

#include <memory>
#include <string_view>

#include "cmd/kovra/bytes.h"
#include "cmd/kovra/result.h"

namespace kovra {

// RSA: the account's private key, which opens the organization keys sealed to the account.

// An RSA private key read once from its PKCS#8 DER form (the plaintext of the profile's
// "privateKey"). Unwrapping accepts only the sealed forms the servers use for symmetric keys:
// "4." followed by the base64 of RSA-OAEP with SHA-1 and MGF1-SHA-1, and "3." the same with
// SHA-256; the plaintext must be a 64-byte symmetric key. Anything else is an error.
class RsaPrivateKey {
 public:
  // Fails with "not an rsa pkcs#8 key" on anything but an RSA key in PKCS#8 DER.
  static Result<RsaPrivateKey> fromPkcs8(ByteView der);

  RsaPrivateKey(RsaPrivateKey&&) noexcept;
  RsaPrivateKey& operator=(RsaPrivateKey&&) noexcept;
  ~RsaPrivateKey();

  // The 64-byte key sealed in `encText`. Errors: those of the type header as ParseEncString
  // words them, "unsupported encstring type %d" for a type other than 3 or 4, "rsa encstring
  // needs one base64 piece", the base64 decoder's, "rsa decryption failed" (wrong key, wrong
  // padding or hash), "unwrapped key must be 64 bytes".
  Result<SecretBytes> unwrapKey(std::string_view encText) const;

 private:
  struct Impl;
  explicit RsaPrivateKey(std::unique_ptr<Impl> state);
  std::unique_ptr<Impl> state_;
};

}  // namespace kovra
