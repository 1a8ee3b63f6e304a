// SPDX-License-Identifier: MIT
#include "cmd/kovra/codec.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

namespace kovra {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase32Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::int8_t kInvalid = -1;

// Decoding tables: the value of each alphabet character, kInvalid for every other byte. The
// entries are small signed numbers, not characters, so they are std::int8_t.
template <std::size_t N>
constexpr std::array<std::int8_t, 256> makeDecodeTable(const char (&alphabet)[N]) {
  std::array<std::int8_t, 256> table{};
  table.fill(kInvalid);
  for (std::size_t i = 0; i + 1 < N; ++i)
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr auto kBase64Decode = makeDecodeTable(kBase64Alphabet);

constexpr auto kBase32Decode = makeDecodeTable(kBase32Alphabet);

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error illegalData(const char* codec, std::size_t offset) {
  return Error("illegal " + std::string(codec) + " data at input byte " + std::to_string(offset));
}

}  // namespace

namespace {

template <typename Text>
Text hexOf(ByteView bytes) {
  Text out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kHexDigits[b >> 4];
    out[2 * i + 1] = kHexDigits[b & 0x0f];
  }
  return out;
}

}  // namespace

std::string toHex(ByteView bytes) { return hexOf<std::string>(bytes); }
SecretBytes secretHex(ByteView bytes) { return hexOf<SecretBytes>(bytes); }

Result<Bytes> fromHex(std::string_view text) {
  // The position, never the character, goes into the message: these texts are keys.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (hexValue(text[i]) < 0) return Error("invalid hex digit at input byte " + std::to_string(i));
  }
  if (text.size() % 2 != 0) return Error("odd length hex string");
  Bytes out(text.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<char>(hexValue(text[2 * i]) << 4 | hexValue(text[2 * i + 1]));
  }
  return out;
}

std::string base64Encode(ByteView bytes) {
  std::string out;
  out.resize((bytes.size() + 2) / 3 * 4);
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8 | in[i + 2];
    *o++ = kBase64Alphabet[v >> 18];
    *o++ = kBase64Alphabet[(v >> 12) & 0x3f];
    *o++ = kBase64Alphabet[(v >> 6) & 0x3f];
    *o++ = kBase64Alphabet[v & 0x3f];
  }
  if (std::size_t rest = n - i; rest > 0) {
    std::uint32_t v = std::uint32_t{in[i]} << 16 | (rest == 2 ? std::uint32_t{in[i + 1]} << 8 : 0);
    *o++ = kBase64Alphabet[v >> 18];
    *o++ = kBase64Alphabet[(v >> 12) & 0x3f];
    *o++ = rest == 2 ? kBase64Alphabet[(v >> 6) & 0x3f] : '=';
    *o++ = '=';
  }
  return out;
}

Result<Bytes> base64Decode(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int have = 0;  // characters of the current group of four read so far
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') break;
    std::int8_t v = kBase64Decode[static_cast<unsigned char>(c)];
    if (v == kInvalid) return illegalData("base64", i);
    acc = acc << 6 | static_cast<std::uint32_t>(v);
    if (++have == 4) {
      out.push_back(static_cast<char>(acc >> 16));
      out.push_back(static_cast<char>(acc >> 8));
      out.push_back(static_cast<char>(acc));
      acc = 0;
      have = 0;
    }
  }
  if (i == text.size()) {
    if (have != 0) return illegalData("base64", text.size());
    return out;
  }
  // Padding at text[i]: it may only complete a group holding two or three characters, and
  // the bits of the last character that fall outside the data must be zero.
  if (have < 2) return illegalData("base64", i);
  int needed = 4 - have;
  for (; i < text.size() && needed > 0; ++i) {
    if (text[i] == '\r' || text[i] == '\n') continue;
    if (text[i] != '=') return illegalData("base64", i);
    --needed;
  }
  if (needed > 0) return illegalData("base64", text.size());
  for (; i < text.size(); ++i) {
    if (text[i] != '\r' && text[i] != '\n') return illegalData("base64", i);
  }
  if (have == 2) {
    if ((acc & 0x0f) != 0) return illegalData("base64", text.size());
    out.push_back(static_cast<char>(acc >> 4));
  } else {
    if ((acc & 0x03) != 0) return illegalData("base64", text.size());
    out.push_back(static_cast<char>(acc >> 10));
    out.push_back(static_cast<char>(acc >> 2));
  }
  return out;
}

// The whole groups through OpenSSL's decoder, which refuses any character outside the
// alphabet and, by the count it returns, any blank it would have skipped at either end. It
// reads "=" inside the text as zero bits, so that is refused first. The padded last group
// goes by the table, which also checks its unused bits.
std::size_t base64DecodeCanonical(std::string_view text, std::span<char> out) {
  if (text.size() % 4 != 0 || text.size() > INT_MAX) return kNotCanonical;
  std::size_t pads = 0;
  if (!text.empty() && text.back() == '=') pads = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t length = text.size() / 4 * 3 - pads;
  if (length > out.size()) return kNotCanonical;
  const std::size_t whole = text.size() - (pads == 0 ? 0 : 4);
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  if (whole != 0 && (std::memchr(in, '=', whole) != nullptr ||
                     EVP_DecodeBlock(o, in, static_cast<int>(whole)) != static_cast<int>(whole / 4 * 3)))
    return kNotCanonical;
  if (pads != 0) {
    const unsigned char* g = in + whole;
    o += whole / 4 * 3;
    const std::int8_t a = kBase64Decode[g[0]], b = kBase64Decode[g[1]];
    const int c = pads == 1 ? kBase64Decode[g[2]] : 0;
    if ((a | b | c) < 0) return kNotCanonical;
    // The bits that fall outside the data must be zero, as base64Decode demands.
    if (pads == 2 ? (b & 0x0f) != 0 : (c & 0x03) != 0) return kNotCanonical;
    const auto v = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6);
    *o++ = static_cast<unsigned char>(v >> 16);
    if (pads == 1) *o = static_cast<unsigned char>(v >> 8);
  }
  return length;
}

Result<Bytes> base32Decode(std::string_view text) {
  if (text.size() % 8 != 0) return illegalData("base32", text.size() / 8 * 8);
  Bytes out;
  out.reserve(text.size() / 8 * 5);
  for (std::size_t g = 0; g < text.size(); g += 8) {
    std::string_view group = text.substr(g, 8);
    std::size_t data = group.find('=');
    if (data == std::string_view::npos) data = 8;
    // Only these final-group lengths carry whole bytes: 2, 4, 5 and 7 characters give
    // 1, 2, 3 and 4 bytes. Padding may only appear in the last group.
    if (data != 8 && (g + 8 != text.size() || (data != 2 && data != 4 && data != 5 && data != 7))) {
      return illegalData("base32", g + data);
    }
    std::uint64_t acc = 0;
    for (std::size_t k = 0; k < 8; ++k) {
      char c = group[k];
      if (k >= data) {
        if (c != '=') return illegalData("base32", g + k);
        acc <<= 5;
        continue;
      }
      std::int8_t v = kBase32Decode[static_cast<unsigned char>(c)];
      if (v == kInvalid) return illegalData("base32", g + k);
      acc = acc << 5 | static_cast<std::uint64_t>(v);
    }
    std::size_t bytes = data * 5 / 8;
    for (std::size_t k = 0; k < bytes; ++k) out.push_back(static_cast<char>(acc >> (32 - 8 * k)));
  }
  return out;
}

}  // namespace kovra
