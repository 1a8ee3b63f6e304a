// SPDX-License-Identifier: MIT
#pragma once
// Text: numbers in decimal, letter case, white space, control characters, error wording.

#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/kovra/result.h"

namespace kovra {

// Reads an optional "+" or "-" followed by decimal digits and nothing else, in the 64-bit range.
Result<std::int64_t> parseInt64(std::string_view text);

// A message from a library or the system as an error line here starts: its first letter in
// lower case ("Couldn't connect" gives "couldn't connect"), unless the next one is a capital
// too, as in an acronym ("SSL ...").
std::string lowerFirst(std::string message);
// Unicode helpers over UTF-8: each character mapped to its simple lower or upper case, and
// leading and trailing white space (Unicode's White_Space set) removed. Bytes that are not
// valid UTF-8 are kept as they are.
std::string toLowerUnicode(std::string_view s);
std::string toUpperUnicode(std::string_view s);
std::string_view trimSpace(std::string_view s);
// The text with every control character made visible, for showing text that came from
// elsewhere (an item name, a server's error page) on a terminal: C0 controls and DEL as
// "\t", "\n", "\r" or "\xHH", C1 controls (U+0080 to U+009F) as "\u0080" to "\u009f",
// and each byte that is not valid UTF-8 as "\xHH". Everything else, backslashes included,
// is kept as it is.
std::string escapeControls(std::string_view s);
// Equal when ASCII letters are compared without regard to case; other bytes must be equal.
// Inline: records match member names with it, once per key.
inline bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace kovra
