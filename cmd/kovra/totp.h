// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/kovra/bytes.h"
#include "cmd/kovra/result.h"

namespace kovra {

// The six-digit RFC 6238 code (HMAC-SHA-1, 30-second steps) for a base32 secret at `at`.
// Spaces and hyphens are removed, letters upper-cased and padding added before decoding.
Result<std::string> totpNow(std::string_view secretB32, std::chrono::system_clock::time_point at);

// How the one-time code of a login item is made, read from its `login.totp` value.
struct TotpParams {
  enum class Algorithm { Sha1, Sha256, Sha512 };
  enum class Style {
    Digits,  // RFC 6238: `digits` decimal digits
    Steam,   // Steam Guard: five characters of its own alphabet (with SHA-1 and 30 seconds)
  };
  Style style = Style::Digits;
  Algorithm algorithm = Algorithm::Sha1;
  int digits = 6;
  std::uint32_t period = 30;  // seconds
  SecretBytes key;
};

// Reads what users keep in `login.totp`: an "otpauth://totp/LABEL?secret=...[&algorithm=]
// [&digits=][&period=]" URI (scheme, type, parameter names and algorithm names in any letter
// case; values percent-decoded; the first of a repeated parameter counts; others ignored), a
// "steam://SECRET" value, or else a bare base32 secret (spaces, hyphens and lower case allowed,
// padding optional). A counter-based "otpauth://hotp/" URI is refused: no counter is kept.
// Errors never show the secret.
Result<TotpParams> parseTotpValue(std::string_view value);
// The code of `p` for the time step holding `at`.
Result<std::string> totpCode(const TotpParams& p, std::chrono::system_clock::time_point at);

}  // namespace kovra
