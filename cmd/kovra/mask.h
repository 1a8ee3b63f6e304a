// SPDX-License-Identifier: MIT
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/kovra/bytes.h"

namespace kovra {

inline constexpr std::string_view kConcealed = "<concealed by kovra>";
// Shorter values are left alone: they turn up in ordinary output by chance.
inline constexpr std::size_t kMinConcealed = 4;

// Replaces every occurrence of the given values in a stream, read piece by piece, with
// kConcealed, also when a value is split between two pieces: the end of a piece that may
// begin a value is held back until the next piece (or the end) decides. Where two values
// could match at one place, the longer wins. What it holds is wiped.
class Concealer {
 public:
  explicit Concealer(const std::vector<std::string_view>& values);

  // Appends to `out` what of the stream so far may be shown.
  void feed(std::string_view piece, std::string& out);
  // Appends the rest, at the end of the stream.
  void finish(std::string& out);

 private:
  void scan(std::string& out, bool atEnd);

  std::vector<SecretBytes> values_;  // longest first
  std::array<bool, 256> starts_{};   // the first bytes of the values
  SecretBytes pending_;
};

}  // namespace kovra
