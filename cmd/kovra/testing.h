// SPDX-License-Identifier: MIT
#pragma once
// Operations only the unit tests call: the primitives below are known-answer tested on their
// own, while the program reaches them only through SymmetricKey, stretchKey and KeySlot. Keeping
// them out of the units' headers keeps the program from growing a second way to do each.
#include <cstddef>
#include <string>
#include <string_view>

#include "cmd/kovra/bytes.h"
#include "cmd/kovra/result.h"

namespace kovra {

// Encrypt-then-MAC with a 64-byte key made for the call (SymmetricKey::encrypt).
Result<std::string> symEncrypt(ByteView key64, ByteView plaintext);

// Plain AES-256-CBC with PKCS#7 padding, without a MAC.
Result<Bytes> aesCBCDecrypt(ByteView key, ByteView iv, ByteView ct);
Result<Bytes> aesCBCEncrypt(ByteView key, ByteView iv, ByteView pt);

// HKDF-Expand (RFC 5869) with HMAC-SHA-256 and `key` as the pseudorandom key. A length above
// 255 blocks of 32 bytes gives an empty result, as does a failure inside OpenSSL; the empty
// key then fails every later length check.
Bytes hkdfExpand(ByteView key, ByteView info, std::size_t length);

// One string encrypted under `key` as the payload builders encrypt it.
Result<std::string> encStr(ByteView key, std::string_view s);

}  // namespace kovra
