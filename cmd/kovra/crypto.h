// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/kovra/bytes.h"
#include "cmd/kovra/result.h"

namespace kovra {

// An encrypted string: type 0 (AES-256-CBC, no tag, read only), or types 1 and 2
// (AES-256-CBC with HMAC-SHA-256 over IV || CT). Text form "2.iv|ct|mac" in base64.
struct EncString {
  std::uint8_t Type = 0;
  Bytes IV;
  Bytes CT;
  Bytes MAC;

  std::string String() const;
};

Result<EncString> ParseEncString(std::string_view s);

// Verify-then-decrypt and encrypt-then-MAC with a 64-byte key (AES half, then HMAC half).
Result<Bytes> symDecrypt(ByteView key64, const EncString& es);
Result<std::string> symEncrypt(ByteView key64, ByteView plaintext);

Result<Bytes> aesCBCDecrypt(ByteView key, ByteView iv, ByteView ct);
Result<Bytes> aesCBCEncrypt(ByteView key, ByteView iv, ByteView pt);
Bytes pad(ByteView b);
Result<Bytes> unpad(ByteView b);

// Key derivation. kdfType 1 is Argon2id; every other value is PBKDF2-HMAC-SHA256.
// Argon2id parameters the derivation cannot use are rejected with an error.
Result<SecretBytes> deriveMasterKey(std::string_view password, std::string_view email, std::int64_t kdfType,
                                    std::uint32_t iterations, std::uint32_t memory,
                                    std::uint32_t parallelism);
std::string masterPasswordHash(ByteView masterKey, std::string_view password);
SecretBytes stretchKey(ByteView masterKey);
Bytes hkdfExpand(ByteView key, ByteView info, std::size_t length);

}  // namespace kovra
