// SPDX-License-Identifier: MIT
#include "cmd/kovra/totp.h"

#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <utility>

#include "cmd/kovra/codec.h"
#include "cmd/kovra/json.h"
#include "cmd/kovra/text.h"

namespace kovra {

namespace {

// Turns a stored one-time-code setting into parameters, and parameters plus a time into the code.
// parseTotpValue picks the form by its prefix and fills a TotpParams; totpCode divides the time by
// the period, passes the resulting counter to truncatedHmac and writes the 31-bit result as
// decimal digits or in the Steam alphabet. totpNow skips the choice of form and uses the default
// parameters. Each form's secret goes through decodeSecret, which cleans the text before the
// base32 decoder sees it.
constexpr int kMaxDigits = 10;  // a 31-bit value has at most ten decimal digits
// The order matters, as a remainder indexes this text, and its length of 26 is the base totpCode
// divides by.
constexpr std::string_view kSteamAlphabet = "23456789BCDFGHJKMNPQRTVWXY";
constexpr int kSteamLength = 5;

// Authenticator apps show secrets in groups and in either case; undo that and add the
// padding the strict decoder requires. Dropping spaces and hyphens in one pass is the same as
// dropping all spaces first and all hyphens after.
std::string cleanSecret(std::string_view secretB32) {
  std::string kept;
  kept.reserve(secretB32.size());
  for (char c : secretB32) {
    if (c != ' ' && c != '-') kept.push_back(c);
  }
  std::string cleaned = toUpperUnicode(kept);
  secureWipe(kept.data(), kept.size());
  // 26 characters leave a rest of 2 and get six "="; 16 or 32 get none, nor does a secret that
  // came with its full padding.
  if (std::size_t rest = cleaned.size() % 8; rest != 0) cleaned.append(8 - rest, '=');
  return cleaned;
}

Result<SecretBytes> decodeSecret(std::string_view secretB32) {
  std::string cleaned = cleanSecret(secretB32);
  Result<Bytes> decoded = base32Decode(cleaned);
  // Wiped before the result is looked at, so a failed decoding clears the text too.
  secureWipe(cleaned.data(), cleaned.size());
  if (!decoded) return decoded.error();
  // The key must be in its SecretBytes before the plain buffer is wiped on the next line.
  SecretBytes key = secret(*decoded);
  secureWipe(decoded->data(), decoded->size());
  return key;
}

// The name serves both as OpenSSL's digest name and in the error text. Without a default label, a
// compiler can warn when an algorithm is added but not handled here.
const char* digestName(TotpParams::Algorithm a) {
  switch (a) {
    case TotpParams::Algorithm::Sha256:
      return "SHA256";
    case TotpParams::Algorithm::Sha512:
      return "SHA512";
    case TotpParams::Algorithm::Sha1:
      break;
  }
  return "SHA1";
}

// RFC 4226: HMAC of the big-endian counter, then dynamic truncation to 31 bits.
Result<std::uint32_t> truncatedHmac(const TotpParams& p, std::uint64_t counter) {
  unsigned char message[8];
  // Filled from the last byte back, so that the most significant byte comes first: counter 1
  // becomes seven zero bytes and a 1.
  for (int i = 7; i >= 0; --i) {
    message[i] = static_cast<unsigned char>(counter & 0xff);
    counter >>= 8;
  }
  // OpenSSL takes a null key as "no key", so an empty one needs a real address.
  static const unsigned char kNothing = 0;
  const auto* keyPtr = p.key.empty() ? &kNothing : reinterpret_cast<const unsigned char*>(p.key.data());
  unsigned char digest[EVP_MAX_MD_SIZE];
  std::size_t digestLen = 0;
  const char* name = digestName(p.algorithm);
  // The length check guards the reads below: the offset is at most 15, so the last byte read is at
  // most digest[18].
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, name, nullptr, keyPtr, p.key.size(), message, sizeof message,
                digest, sizeof digest, &digestLen) == nullptr ||
      digestLen < 20) {
    return Error(std::string("hmac-") + name + " failed");
  }
  // The low four bits of the last byte choose where to read: 0x5a gives offset 10, hence bytes 10
  // to 13. Clearing the top bit of the first of them keeps the value below 2^31.
  unsigned offset = digest[digestLen - 1] & 0x0f;
  std::uint32_t value = (std::uint32_t{digest[offset]} & 0x7f) << 24 |
                        std::uint32_t{digest[offset + 1]} << 16 | std::uint32_t{digest[offset + 2]} << 8 |
                        std::uint32_t{digest[offset + 3]};
  secureWipe(digest, sizeof digest);
  return value;
}

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalFoldAscii(s.substr(0, prefix.size()), prefix);
}

// "name" with its control characters escaped, for a message.
std::string quoted(std::string_view s) {
  std::string out;
  appendJsonString(out, s);
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes %XX escapes; a "%" not followed by two hexadecimal digits is an error.
Result<std::string> percentDecode(std::string_view s, std::string_view what) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // The length is tested first, so s[i + 1] and s[i + 2] exist when read; a text ending in "%4"
    // fails here. A "+" is not an escape and stays a plus sign.
    if (s.size() - i < 3 || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) {
      // What was decoded so far may be part of a secret. The error names the parameter, not its
      // text.
      secureWipe(out.data(), out.size());
      return Error("bad percent escape in " + std::string(what));
    }
    // "%3D" gives 3 * 16 + 13 = 61, which is "=".
    out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
    i += 2;
  }
  return out;
}

// A whole decimal number in [min, max]: digits only, no sign, no blanks.
std::optional<std::uint64_t> boundedNumber(std::string_view s, std::uint64_t min, std::uint64_t max) {
  // Nineteen digits stay below 10^19, which fits in 64 unsigned bits, so the sum below cannot
  // overflow. Leading zeros count towards the length but are otherwise accepted: "06" is 6.
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n < min || n > max) return std::nullopt;
  return n;
}

// The query parameters of an otpauth URI that a code depends on: the first of each name.
struct OtpauthQuery {
  // These are views into the URI, still percent-encoded, and valid only as long as its text. No
  // value means the parameter was absent; an empty view means it was given without a value.
  std::optional<std::string_view> secret, algorithm, digits, period;
};

OtpauthQuery readQuery(std::string_view query) {
  OtpauthQuery q;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    const std::string_view name = pair.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    for (auto [slot, wanted] : {std::pair{&q.secret, "secret"}, std::pair{&q.algorithm, "algorithm"},
                                std::pair{&q.digits, "digits"}, std::pair{&q.period, "period"}}) {
      // A filled slot is kept even when its value is empty, so "secret=&secret=ABC" counts as an
      // empty secret. Names are compared without undoing percent escapes.
      if (!*slot && equalFoldAscii(name, wanted)) *slot = value;
    }
  }
  return q;
}

Result<TotpParams> parseOtpauth(std::string_view rest) {
  // rest: TYPE/LABEL?QUERY#FRAGMENT, the label being of no use here.
  const std::size_t typeEnd = rest.find_first_of("/?#");
  const std::string_view type = rest.substr(0, typeEnd);
  if (equalFoldAscii(type, "hotp")) {
    return Error(
        "otpauth://hotp is not supported: counter-based codes need a counter, which kovra does not keep");
  }
  if (!equalFoldAscii(type, "totp")) return Error("unknown otpauth type " + quoted(type) + " (want totp)");
  std::string_view query;
  if (const std::size_t mark = rest.find('?'); mark != std::string_view::npos) {
    query = rest.substr(mark + 1);
    query = query.substr(0, query.find('#'));
  }
  const OtpauthQuery q = readQuery(query);

  TotpParams p;
  // A parameter that is absent leaves the default set in TotpParams.
  if (q.algorithm) {
    KOVRA_TRY_ASSIGN(const std::string name, percentDecode(*q.algorithm, "algorithm"));
    if (equalFoldAscii(name, "SHA1")) {
      p.algorithm = TotpParams::Algorithm::Sha1;
    } else if (equalFoldAscii(name, "SHA256")) {
      p.algorithm = TotpParams::Algorithm::Sha256;
    } else if (equalFoldAscii(name, "SHA512")) {
      p.algorithm = TotpParams::Algorithm::Sha512;
    } else {
      return Error("unknown algorithm " + quoted(name) + " (want SHA1, SHA256 or SHA512)");
    }
  }
  if (q.digits) {
    KOVRA_TRY_ASSIGN(const std::string text, percentDecode(*q.digits, "digits"));
    const std::optional<std::uint64_t> n = boundedNumber(text, 1, kMaxDigits);
    if (!n) return Error("digits must be a whole number from 1 to 10");
    p.digits = static_cast<int>(*n);
  }
  if (q.period) {
    KOVRA_TRY_ASSIGN(const std::string text, percentDecode(*q.period, "period"));
    const std::optional<std::uint64_t> n = boundedNumber(text, 1, UINT32_MAX);
    if (!n) return Error("period must be a whole number of seconds from 1 to 4294967295");
    // The upper bound makes the cast lossless, and the lower one keeps totpCode from dividing by
    // zero.
    p.period = static_cast<std::uint32_t>(*n);
  }
  if (!q.secret || q.secret->empty()) return Error("otpauth URI without a secret");
  KOVRA_TRY_ASSIGN(std::string secretText, percentDecode(*q.secret, "secret"));
  Result<SecretBytes> key = decodeSecret(secretText);
  secureWipe(secretText.data(), secretText.size());
  if (!key) return key.error().wrap("secret");
  p.key = std::move(*key);
  return p;
}

// A bare secret, or the part after "steam://".
Result<SecretBytes> secretOnly(std::string_view text) {
  Result<SecretBytes> key = decodeSecret(text);
  if (!key) return key.error().wrap("secret");
  if (key->empty()) return Error("empty secret");
  return key;
}

}  // namespace

Result<std::string> totpNow(std::string_view secretB32, std::chrono::system_clock::time_point at) {
  TotpParams p;
  KOVRA_TRY_ASSIGN(p.key, decodeSecret(secretB32));
  return totpCode(p, at);
}

Result<TotpParams> parseTotpValue(std::string_view value) {
  const std::string_view v = trimSpace(value);
  constexpr std::string_view kOtpauth = "otpauth://";
  constexpr std::string_view kSteam = "steam://";
  if (startsWithFold(v, kOtpauth)) return parseOtpauth(v.substr(kOtpauth.size()));
  TotpParams p;
  // Only the style changes; SHA-1 and 30 seconds stay as defaults, and the rest is taken as base32
  // without percent decoding.
  if (startsWithFold(v, kSteam)) {
    p.style = TotpParams::Style::Steam;
    KOVRA_TRY_ASSIGN(p.key, secretOnly(v.substr(kSteam.size())));
    return p;
  }
  KOVRA_TRY_ASSIGN(p.key, secretOnly(v));
  return p;
}

Result<std::string> totpCode(const TotpParams& p, std::chrono::system_clock::time_point at) {
  // Whole seconds since the epoch, rounded down, read as unsigned 64 bits.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(at.time_since_epoch()).count();
  // TotpParams can also be filled without the parser, so the divisor is checked here again.
  if (p.period == 0) return Error("period must be a whole number of seconds from 1 to 4294967295");
  // With a period of 30, seconds 30 to 59 give counter 1 and second 60 starts counter 2.
  KOVRA_TRY_ASSIGN(std::uint32_t value, truncatedHmac(p, static_cast<std::uint64_t>(seconds) / p.period));

  std::string code;
  if (p.style == TotpParams::Style::Steam) {
    for (int i = 0; i < kSteamLength; ++i) {
      // The least significant place comes first, and a value that reaches zero goes on giving "2".
      // A value of 1000 leaves 12, 12, 1, 0, 0 and so reads "GG322".
      code.push_back(kSteamAlphabet[value % kSteamAlphabet.size()]);
      value /= static_cast<std::uint32_t>(kSteamAlphabet.size());
    }
    return code;
  }
  // Clamped because the loop and the buffer below rely on at most ten digits.
  const int digits = p.digits < 1 ? 1 : (p.digits > kMaxDigits ? kMaxDigits : p.digits);
  // 64 bits wide, since ten digits need 10^10, which is beyond 32 bits.
  std::uint64_t modulus = 1;
  for (int i = 0; i < digits; ++i) modulus *= 10;
  char text[kMaxDigits + 1];
  // Leading zeros are part of the code: 2147001234 with six digits leaves 1234 and is written
  // "001234".
  std::snprintf(text, sizeof text, "%0*llu", digits, static_cast<unsigned long long>(value % modulus));
  return std::string(text, static_cast<std::size_t>(digits));
}

}  // namespace kovra
