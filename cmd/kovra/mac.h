// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string_view>

#include "cmd/kovra/bytes.h"
#include "cmd/kovra/result.h"

namespace kovra {

// The length of an HMAC-SHA-256 tag.
inline constexpr std::size_t kMacSize = 32;

// HMAC-SHA-256 under `key` over the parts in order, 32 bytes.
Result<Bytes> hmacSha256(ByteView key, std::initializer_list<ByteView> parts);

// A 32-byte key of its own derived from `key` with HKDF (RFC 5869, SHA-256, no salt) and
// `label`: the label makes the key one for this purpose alone, unrelated to any other use of
// `key`.
Result<SecretBytes> labelledKey(ByteView key, std::string_view label);
// HMAC-SHA-256 over a text that comes piece by piece, under labelledKey(key, label).
class LabelledMac {
 public:
  static Result<LabelledMac> make(ByteView key, std::string_view label);
  LabelledMac(LabelledMac&&) noexcept;
  LabelledMac& operator=(LabelledMac&&) noexcept;
  ~LabelledMac();
  Status update(std::string_view piece);
  // The 32-byte tag of everything given so far; the object is used up.
  Result<Bytes> tag();

 private:
  struct Impl;
  explicit LabelledMac(std::unique_ptr<Impl> state);
  std::unique_ptr<Impl> state_;
};
// Whether two tags are equal, in time that does not depend on where they differ.
bool sameTag(ByteView a, ByteView b);

}  // namespace kovra
