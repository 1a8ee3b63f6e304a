// SPDX-License-Identifier: MIT
#include "cmd/kovra/totp.h"

#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <utility>

#include "cmd/kovra/util.h"

namespace kovra {

namespace {

constexpr std::uint64_t kStepSeconds = 30;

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
  if (std::size_t rest = cleaned.size() % 8; rest != 0) cleaned.append(8 - rest, '=');
  return cleaned;
}

}  // namespace

Result<std::string> totpNow(std::string_view secretB32, std::chrono::system_clock::time_point at) {
  std::string cleaned = cleanSecret(secretB32);
  Result<Bytes> decoded = base32Decode(cleaned);
  secureWipe(cleaned.data(), cleaned.size());
  if (!decoded) return decoded.error();
  Bytes key = std::move(*decoded);

  // Whole seconds since the epoch, rounded down, read as unsigned 64 bits.
  auto seconds = std::chrono::floor<std::chrono::seconds>(at.time_since_epoch()).count();
  std::uint64_t counter = static_cast<std::uint64_t>(seconds) / kStepSeconds;
  unsigned char message[8];
  for (int i = 7; i >= 0; --i) {
    message[i] = static_cast<unsigned char>(counter & 0xff);
    counter >>= 8;
  }

  // OpenSSL takes a null key as "no key", so an empty one needs a real address.
  static const unsigned char kNothing = 0;
  const auto* keyPtr = key.empty() ? &kNothing : reinterpret_cast<const unsigned char*>(key.data());
  unsigned char digest[20];
  std::size_t digestLen = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA1", nullptr, keyPtr, key.size(), message, sizeof message,
                digest, sizeof digest, &digestLen) == nullptr ||
      digestLen != sizeof digest) {
    secureWipe(key.data(), key.size());
    return Error("hmac-sha1 failed");
  }
  secureWipe(key.data(), key.size());

  // Dynamic truncation of RFC 4226.
  unsigned offset = digest[19] & 0x0f;
  std::uint32_t value = (std::uint32_t{digest[offset]} & 0x7f) << 24 |
                        std::uint32_t{digest[offset + 1]} << 16 | std::uint32_t{digest[offset + 2]} << 8 |
                        std::uint32_t{digest[offset + 3]};
  char code[7];
  std::snprintf(code, sizeof code, "%06u", static_cast<unsigned>(value % 1000000));
  return std::string(code, 6);
}

}  // namespace kovra
