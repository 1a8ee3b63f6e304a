// SPDX-License-Identifier: MIT
#include "cmd/kovra/util.h"

// SHA-256 through OpenSSL's low-level calls, which it marks deprecated: the first look-up of
// the digest through a provider (EVP_MD_fetch, which SHA256() makes too) costs about three
// million instructions, far more than hashing the short texts hashed here.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>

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

bool isAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Unicode's White_Space set: the ASCII blanks, NEL, NO-BREAK SPACE and the separators.
bool isUnicodeSpace(utf8proc_int32_t cp) {
  if (cp < 0x80) return isAsciiSpace(static_cast<unsigned char>(cp));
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
    if (overflow || value > (limit - digit) / 10) {
      overflow = true;
      continue;
    }
    value = value * 10 + digit;
  }
  if (overflow) return failure("value out of range");
  if (negative) return static_cast<std::int64_t>(0 - value);
  return static_cast<std::int64_t>(value);
}

Result<Bytes> sha256Sum(ByteView bytes) {
  Bytes out(SHA256_DIGEST_LENGTH, '\0');
  SHA256_CTX ctx;
  if (SHA256_Init(&ctx) != 1 || SHA256_Update(&ctx, bytes.data(), bytes.size()) != 1 ||
      SHA256_Final(reinterpret_cast<unsigned char*>(out.data()), &ctx) != 1) {
    return Error("sha-256 failed");
  }
  return out;
}

std::string redactUrl(std::string_view url) {
  const std::size_t scheme = url.find("://");
  const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  // The last "@" of the authority ends the userinfo: a password may hold an unescaped "@".
  const std::size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += "***";
  out.append(url.substr(start + at));
  return out;
}

std::string redactUrlAndQuery(std::string_view url) {
  const std::size_t query = url.find_first_of("?#");
  if (query == std::string_view::npos) return redactUrl(url);
  return redactUrl(url.substr(0, query)) + "?***";
}

namespace {

// The end of the JSON string that starts at `at` (just past its closing quote), or the end
// of the text when it is cut.
std::size_t jsonStringEnd(std::string_view text, std::size_t at) {
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\')
      ++i;
    else if (text[i] == '"')
      return i + 1;
  }
  return text.size();
}

// The end of the JSON value that starts at `at`: a string, a whole object or array (brackets
// counted outside strings), or a bare word or number.
std::size_t jsonValueEnd(std::string_view text, std::size_t at) {
  if (at >= text.size()) return at;
  if (text[at] == '"') return jsonStringEnd(text, at);
  if (text[at] == '{' || text[at] == '[') {
    std::size_t depth = 0;
    for (std::size_t i = at; i < text.size();) {
      const char c = text[i];
      if (c == '"') {
        i = jsonStringEnd(text, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return text.size();
  }
  const std::size_t end = text.find_first_of(",}] \t\r\n", at);
  return end == std::string_view::npos ? text.size() : end;
}

std::size_t skipJsonBlanks(std::string_view text, std::size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' || text[at] == '\n'))
    ++at;
  return at;
}

bool isSecretName(std::string_view name) {
  std::string lower(name);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return lower.find("token") != std::string::npos || lower.find("secret") != std::string::npos ||
         lower.find("password") != std::string::npos || lower.ends_with("key");
}

}  // namespace

std::string redactSecretMembers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t quote = text.find('"', i);
    if (quote == std::string_view::npos) break;
    const std::size_t end = jsonStringEnd(text, quote);
    out.append(text.substr(i, end - i));
    i = end;
    const std::size_t colon = skipJsonBlanks(text, end);
    if (colon >= text.size() || text[colon] != ':' || end - quote < 2) continue;
    if (!isSecretName(text.substr(quote + 1, end - quote - 2))) continue;
    const std::size_t value = skipJsonBlanks(text, colon + 1);
    const std::size_t valueEnd = jsonValueEnd(text, value);
    out.append(text.substr(i, value - i));
    const std::string_view shown = text.substr(value, valueEnd - value);
    out.append(shown == "null" || shown == "\"\"" || shown.empty() ? shown : std::string_view("\"***\""));
    i = valueEnd;
  }
  out.append(text.substr(i));
  return out;
}

namespace {
// The core size limit kovra was started with, for the programs `run` starts.
std::optional<rlimit> gCallerCoreLimit;
}  // namespace

void keepOutOfCoreDumps() {
  rlimit limit{};
  if (getrlimit(RLIMIT_CORE, &limit) == 0) {
    gCallerCoreLimit = limit;
    limit.rlim_cur = 0;  // the hard limit stays, so the soft one can be raised again
  } else {
    limit = rlimit{0, 0};
  }
  (void)setrlimit(RLIMIT_CORE, &limit);
  (void)prctl(PR_SET_DUMPABLE, 0L, 0L, 0L, 0L);
}

void restoreCoreLimit() {
  if (gCallerCoreLimit) (void)setrlimit(RLIMIT_CORE, &*gCallerCoreLimit);
}

std::string hostnameSafe() {
  // Room for the longest name and its NUL: glibc refuses a buffer without room for both.
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf) != 0 || buf[0] == '\0') return "unknown";
  return std::string(buf, strnlen(buf, sizeof buf));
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
    if (n != end - start || !isUnicodeSpace(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string lowerFirst(std::string message) {
  const auto upper = [&](std::size_t i) {
    return message.size() > i && message[i] >= 'A' && message[i] <= 'Z';
  };
  if (upper(0) && !upper(1)) message[0] = static_cast<char>(message[0] + ('a' - 'A'));
  return message;
}

Error systemError(std::string_view op, std::string_view path, int err) {
  const std::string reason = lowerFirst(std::strerror(err));
  std::string msg(op);
  msg += ' ';
  msg += path;
  msg += ": ";
  msg += reason;
  return Error(std::move(msg));
}

Status writeAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("write", path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status readOpenFile(int fd, const std::string& path, std::string& out) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(out.size() + static_cast<std::size_t>(st.st_size));
  char buf[4096];
  Status result;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = systemError("read", path, errno);
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  secureWipe(buf, sizeof buf);
  return result;
}

Status readWholeFile(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return systemError("open", path, errno);
  Status result = readOpenFile(fd, path, out);
  ::close(fd);
  return result;
}

namespace {

bool isPlainByte(unsigned char c) { return c >= 0x20 && c < 0x7f; }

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
