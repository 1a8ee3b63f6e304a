// SPDX-License-Identifier: MIT
#pragma once
// Byte codecs: hexadecimal, base64 and base32.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "cmd/kovra/bytes.h"
#include "cmd/kovra/result.h"

namespace kovra {

// Lower-case hexadecimal, two digits per byte, high half first.
std::string toHex(ByteView bytes);
// toHex of a key, written straight into a secret's buffer.
SecretBytes secretHex(ByteView bytes);
// Accepts both letter cases; fails on odd length or a non-hex character. "" gives "".
Result<Bytes> fromHex(std::string_view text);

// Standard base64 (RFC 4648 section 4) with "=" padding.
std::string base64Encode(ByteView bytes);
// Strict: padding required, non-zero trailing bits rejected; CR and LF are skipped.
Result<Bytes> base64Decode(std::string_view text);
// The allocation-free fast path of base64Decode for hot loops: decodes only the canonical
// form (whole groups of four, "=" only to pad the last group, unused bits zero, no CR or LF)
// into `out` and returns the number of bytes written. Any other text, valid or not, and any
// result longer than `out` give kNotCanonical; the caller then asks base64Decode, which
// decodes the same bytes from every text accepted here and has the error message otherwise.
// A plain number rather than an optional, which GCC returns through memory in a way that
// stalls the caller on every short piece.
inline constexpr std::size_t kNotCanonical = static_cast<std::size_t>(-1);
std::size_t base64DecodeCanonical(std::string_view text, std::span<char> out);
// Strict RFC 4648 base32, standard alphabet, padding required.
Result<Bytes> base32Decode(std::string_view text);

}  // namespace kovra
