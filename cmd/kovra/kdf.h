// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/kovra/bytes.h"
#include "cmd/kovra/result.h"

namespace kovra {

// PBKDF2 (RFC 8018) with HMAC-SHA-256. An iteration count of 0 gives the result of 1, since
// the first HMAC application of each block is always made.
Result<SecretBytes> pbkdf2Sha256(ByteView password, ByteView salt, std::uint32_t iterations,
                                 std::size_t length);

// Key derivation. kdfType 1 is Argon2id; every other value is PBKDF2-HMAC-SHA256. Both start
// from the e-mail address trimmed and lower-cased. PBKDF2 uses those bytes as its salt;
// Argon2id, which needs a salt of at least 8 bytes, uses their SHA-256 digest, with `memory`
// in MiB, `iterations` passes and `parallelism` lanes, which is how an account's key is
// derived wherever else it is opened. Types other than 0 (PBKDF2) and 1 (Argon2id), and
// Argon2id parameters that cannot be used as given (no passes, no lanes or more than Argon2
// allows, less than 8 KiB per lane, more than 2^32 - 1 KiB) are rejected before anything is
// computed.
Result<SecretBytes> deriveMasterKey(std::string_view password, std::string_view email, std::int64_t kdfType,
                                    std::uint32_t iterations, std::uint32_t memory,
                                    std::uint32_t parallelism);
// The server chooses the key-derivation parameters; a lying one could ask for so little work
// that the password hash it is sent is cheap to crack. Refused, naming the value: a type
// other than 0 (PBKDF2) and 1 (Argon2id); PBKDF2 outside 5,000-2,000,000 iterations; Argon2id
// outside 2-10 passes, 16-1,024 MiB, or a parallelism outside 1-16 (checked whole, so that
// 257 is not taken for its low 8 bits, one lane).
Status checkKdfParameters(std::int64_t kdfType, std::uint32_t iterations, std::uint32_t memory,
                          std::uint32_t parallelism);
// Both fail only when OpenSSL cannot compute them (an allocation failure).
Result<std::string> masterPasswordHash(ByteView masterKey, std::string_view password);
// The two halves are HKDF-Expand (RFC 5869, HMAC-SHA-256) of the master key with "enc" and with "mac".
Result<SecretBytes> stretchKey(ByteView masterKey);

}  // namespace kovra
