// SPDX-License-Identifier: MIT
#include "cmd/kovra/text.h"

#include <utf8proc.h>

#include <cstdint>
#include <string>

namespace kovra {

namespace {

// Reads decimal integers and rewrites or trims UTF-8 text. Bytes below 0x80 are judged directly,
// while the rest go through decodeFront, whose 0 for invalid UTF-8 leaves the choice to the
// caller: case mapping copies the byte, trimming stops there and escaping spells it out in
// hexadecimal. No state is kept between calls. trimSpace returns a view into its argument, so that
// text must outlive the result.
bool isAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Unicode's White_Space set: the ASCII blanks, NEL, NO-BREAK SPACE and the separators.
bool isUnicodeSpace(utf8proc_int32_t cp) {
  if (cp < 0x80) return isAsciiSpace(static_cast<unsigned char>(cp));
  // U+0085 has the general category Cc, so the switch below would miss it.
  if (cp == 0x85 || cp == 0xA0) return true;
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return true;
    default:
      return false;
  }
}

// Decodes one code point at the front of `s`; returns its length, or 0 for invalid UTF-8.
std::size_t decodeFront(std::string_view s, utf8proc_int32_t& cp) {
  utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                        static_cast<utf8proc_ssize_t>(s.size()), &cp);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// Maps every code point through `map`, copying ASCII-only runs with an ASCII mapping and
// bytes that are not valid UTF-8 unchanged.
template <typename AsciiMap>
std::string mapCase(std::string_view s, AsciiMap asciiMap, utf8proc_int32_t (*map)(utf8proc_int32_t)) {
  std::string out;
  // Only a starting size, as a mapped character can take more bytes: U+0250 has two and its upper
  // case U+2C6F has three.
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(asciiMap(static_cast<char>(c)));
      ++i;
      continue;
    }
    utf8proc_int32_t cp = 0;
    std::size_t n = decodeFront(s.substr(i), cp);
    // Only one byte is passed over, so decoding starts afresh at the next one.
    if (n == 0) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t len = utf8proc_encode_char(map(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
    i += n;
  }
  return out;
}

}  // namespace

Result<std::int64_t> parseInt64(std::string_view text) {
  auto failure = [&](const char* why) { return Error("parsing \"" + std::string(text) + "\": " + why); };
  std::size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return failure("invalid syntax");
  // Accumulate the magnitude unsigned; the negative range reaches one further than the
  // positive one.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t value = 0;
  bool overflow = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return failure("invalid syntax");
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests value * 10 + digit > limit without computing a product that could wrap. For a positive
    // number ending in 8, with value 922337203685477580, the right side is 922337203685477579, so
    // 9223372036854775808 is refused; after a "-" the limit is one higher and the same digits
    // pass.
    if (overflow || value > (limit - digit) / 10) {
      // The scan goes on after an overflow, so that a later non-digit is still reported as invalid
      // syntax.
      overflow = true;
      continue;
    }
    value = value * 10 + digit;
  }
  if (overflow) return failure("value out of range");
  // Negated while unsigned: a magnitude of 2^63 has no positive signed form, yet 0 - value
  // converts to the lowest 64-bit number.
  if (negative) return static_cast<std::int64_t>(0 - value);
  return static_cast<std::int64_t>(value);
}

std::string toLowerUnicode(std::string_view s) {
  return mapCase(
      s, [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; },
      utf8proc_tolower);
}

std::string toUpperUnicode(std::string_view s) {
  return mapCase(
      s, [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c; },
      utf8proc_toupper);
}

std::string_view trimSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    auto c = static_cast<unsigned char>(s[begin]);
    if (c < 0x80) {
      if (!isAsciiSpace(c)) break;
      ++begin;
      continue;
    }
    utf8proc_int32_t cp = 0;
    std::size_t n = decodeFront(s.substr(begin), cp);
    // An invalid byte counts as text and ends the trimming.
    if (n == 0 || !isUnicodeSpace(cp)) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    auto c = static_cast<unsigned char>(s[end - 1]);
    if (c < 0x80) {
      if (!isAsciiSpace(c)) break;
      --end;
      continue;
    }
    // Step back over up to three continuation bytes to the lead byte, and accept the code
    // point only when it ends exactly at `end`.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    utf8proc_int32_t cp = 0;
    std::size_t n = decodeFront(s.substr(start, end - start), cp);
    // With "é" followed by a stray 0x80, the walk back covers three bytes but only two decode, so
    // the stray byte stays and trimming ends.
    if (n != end - start || !isUnicodeSpace(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string lowerFirst(std::string message) {
  const auto upper = [&](std::size_t i) {
    return message.size() > i && message[i] >= 'A' && message[i] <= 'Z';
  };
  // Past the end counts as not a capital, so a message of one capital letter is lowered too.
  if (upper(0) && !upper(1)) message[0] = static_cast<char>(message[0] + ('a' - 'A'));
  return message;
}

namespace {

bool isPlainByte(unsigned char c) { return c >= 0x20 && c < 0x7f; }

// Writes the low eight bits of `value` as two digits: 0x1b after "\x" gives "\x1b".
void appendHexEscape(std::string& out, const char* prefix, unsigned value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += prefix;
  out += kDigits[(value >> 4) & 0xf];
  out += kDigits[value & 0xf];
}

}  // namespace

std::string escapeControls(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && isPlainByte(static_cast<unsigned char>(s[i]))) ++i;
  // The plain start is copied in one piece, and text that is plain throughout needs no second
  // pass.
  std::string out(s.substr(0, i));
  if (i == s.size()) return out;
  out.reserve(s.size() + 16);
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (isPlainByte(c)) {
      out += static_cast<char>(c);
      ++i;
    } else if (c == '\t') {
      out += "\\t";
      ++i;
    } else if (c == '\n') {
      out += "\\n";
      ++i;
    } else if (c == '\r') {
      out += "\\r";
      ++i;
    } else if (c < 0x80) {
      appendHexEscape(out, "\\x", c);
      ++i;
    } else {
      utf8proc_int32_t cp = 0;
      const std::size_t n = decodeFront(s.substr(i), cp);
      if (n == 0) {
        appendHexEscape(out, "\\x", c);
        ++i;
      } else if (cp <= 0x9f) {
        appendHexEscape(out, "\\u00", static_cast<unsigned>(cp));
        i += n;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
    }
  }
  return out;
}

}  // namespace kovra
