// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/kovra/bytes.h"
#include "cmd/kovra/result.h"

namespace kovra {

// An encrypted string: type 0 (AES-256-CBC, no tag: parsed, but refused by every 64-byte
// key, which has a MAC half), or types 1 and 2
// (AES-256-CBC with HMAC-SHA-256 over IV || CT). Text form "2.iv|ct|mac" in base64.
struct EncString {
  std::uint8_t Type = 0;
  Bytes IV;
  Bytes CT;
  Bytes MAC;

  std::string String() const;
};

Result<EncString> ParseEncString(std::string_view s);

// Whether a type-1 or type-2 string could decrypt to a plaintext of `length` bytes: false only
// when the length of its ciphertext, as the decoder reads it, is one that no padding of such a
// plaintext gives (the padding adds 1 to 16 bytes). Anything else, malformed text included,
// could, as far as this tells.
bool mayDecryptTo(std::string_view encText, std::size_t length);

// "unsupported encstring type N", for a type no parser or key here reads.
Error unsupportedEncStringType(std::int64_t type);

}  // namespace kovra
