// SPDX-License-Identifier: MIT
#include "cmd/kovra/jsontext.h"

#include "cmd/kovra/bytes.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kovra {
namespace {

// As deep as the tree parser allows.
constexpr int kMaxDepth = 1000;

bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The first byte at or after p that ends a plain run inside a string: a quote, a backslash or
// a control character; `end` when there is none. Strings here are mostly long base64 texts,
// so sixteen bytes are looked at a time.
const char* stringStop(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
  const __m128i below = _mm_set1_epi8(static_cast<char>(0x20 ^ 0x80));
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                      _mm_cmplt_epi8(_mm_xor_si128(v, flip), below));
    if (const int mask = _mm_movemask_epi8(hits)) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) ++p;
  return p;
}

void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::uint32_t hex4(const char* p) {
  return static_cast<std::uint32_t>(hexValue(p[0]) << 12 | hexValue(p[1]) << 8 | hexValue(p[2]) << 4 |
                                    hexValue(p[3]));
}

}  // namespace

// The checking pass: the grammar of JSON (RFC 8259), with bytes that are not UTF-8 allowed
// inside strings, as the tree parser allows them. Every token it passes is noted.
class JsonChecker {
 public:
  JsonChecker(const char* begin, const char* end, std::vector<JsonToken>& tokens)
      : begin_(begin), p_(begin), end_(end), tokens_(tokens) {}

  Status document() {
    skipSpace();
    if (!value(0)) return Error(std::string("json: ") + error_ + " at offset " + std::to_string(p_ - begin_));
    skipSpace();
    if (p_ != end_) return Error("json: extra data at offset " + std::to_string(p_ - begin_));
    return {};
  }

  static Result<JsonDoc> check(std::string_view text) {
    // Offsets are 32-bit, the top bit of a string's end marking escapes.
    if (text.size() >= kEscaped) return Error("json: document too large");
    JsonDoc doc;
    doc.text_ = text;
    // A generous guess: memory that is reserved but never written costs nothing.
    doc.tokens_.reserve(text.size() / 8 + 16);
    adviseHugePages(doc.tokens_.data(), doc.tokens_.capacity() * sizeof(JsonToken));
    JsonChecker checker(text.data(), text.data() + text.size(), doc.tokens_);
    KOVRA_TRY(checker.document());
    return doc;
  }

 private:
  static constexpr std::uint32_t kEscaped = 0x80000000u;

  bool fail(const char* what) {
    if (error_ == nullptr) error_ = what;
    return false;
  }
  bool incomplete() { return fail(p_ >= end_ ? "incomplete JSON" : "syntax error"); }

  std::uint32_t offset() const { return static_cast<std::uint32_t>(p_ - begin_); }
  void scalar(std::uint32_t start, bool escaped = false) {
    tokens_.push_back(JsonToken{start, offset() | (escaped ? kEscaped : 0u)});
  }

  // Compact documents have no white space between tokens, and every byte of white space is
  // at most ' ', so one comparison settles the usual case.
  void skipSpace() {
    while (p_ < end_ && static_cast<unsigned char>(*p_) <= ' ' && isSpace(*p_)) ++p_;
  }

  bool value(int depth) {
    if (p_ >= end_) return incomplete();
    const std::uint32_t start = offset();
    switch (*p_) {
      case '{':
        return container(depth + 1, '}');
      case '[':
        return container(depth + 1, ']');
      case '"':
        return string();
      case 't':
        return literal("true", start);
      case 'f':
        return literal("false", start);
      case 'n':
        return literal("null", start);
      default:
        return number(start);
    }
  }

  // An object (closing '}') or an array (closing ']').
  bool container(int depth, char closing) {
    if (depth > kMaxDepth) return fail("too deep");
    const std::size_t open = tokens_.size();
    tokens_.push_back(JsonToken{offset(), 0});
    ++p_;
    skipSpace();
    if (p_ >= end_) return incomplete();
    if (*p_ != closing) {
      for (;;) {
        if (closing == '}') {
          if (p_ >= end_ || *p_ != '"') return incomplete();
          if (!string()) return false;
          skipSpace();
          if (p_ >= end_ || *p_ != ':') return incomplete();
          ++p_;
          skipSpace();
        }
        if (!value(depth)) return false;
        skipSpace();
        if (p_ >= end_) return incomplete();
        if (*p_ == closing) break;
        if (*p_ != ',') return fail("syntax error");
        ++p_;
        skipSpace();
      }
    }
    tokens_[open].end = static_cast<std::uint32_t>(tokens_.size() - open);
    tokens_.push_back(JsonToken{offset(), 0});
    ++p_;
    return true;
  }

  bool string() {
    const std::uint32_t start = offset();
    bool escaped = false;
    ++p_;  // the opening quote
    for (;;) {
      p_ = stringStop(p_, end_);
      if (p_ >= end_) return incomplete();
      const char c = *p_;
      if (c == '"') {
        ++p_;
        scalar(start, escaped);
        return true;
      }
      if (c != '\\') return fail("illegal control character");
      escaped = true;
      if (end_ - p_ < 2) return incomplete();
      const char e = p_[1];
      if (e != 'u') {
        if (e == '\0' || !std::strchr("\"\\/bfnrt", e)) return fail("illegal escape");
        p_ += 2;
        continue;
      }
      if (!hexEscape()) return false;
      const std::uint32_t unit = hex4(p_ + 2);
      p_ += 6;
      if (unit >= 0xDC00 && unit <= 0xDFFF) return fail("illegal trailing surrogate");
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return fail("expected a trailing surrogate");
        if (!hexEscape()) return false;
        const std::uint32_t low = hex4(p_ + 2);
        if (low < 0xDC00 || low > 0xDFFF) return fail("illegal trailing surrogate");
        p_ += 6;
      }
    }
  }

  // Four hex digits after "\u" at p_.
  bool hexEscape() {
    if (end_ - p_ < 6) return incomplete();
    for (int i = 2; i < 6; ++i) {
      if (hexValue(p_[i]) < 0) return fail("illegal escape");
    }
    return true;
  }

  bool number(std::uint32_t start) {
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ >= end_) return incomplete();
    if (*p_ == '0') {
      ++p_;
    } else if (isDigit(*p_)) {
      while (p_ < end_ && isDigit(*p_)) ++p_;
    } else {
      return fail("syntax error");
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ >= end_) return incomplete();
      if (!isDigit(*p_)) return fail("syntax error");
      while (p_ < end_ && isDigit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ >= end_) return incomplete();
      if (!isDigit(*p_)) return fail("syntax error");
      while (p_ < end_ && isDigit(*p_)) ++p_;
    }
    scalar(start);
    return true;
  }

  bool literal(std::string_view word, std::uint32_t start) {
    if (static_cast<std::size_t>(end_ - p_) >= word.size() && std::memcmp(p_, word.data(), word.size()) == 0) {
      p_ += word.size();
      scalar(start);
      return true;
    }
    for (char c : word) {  // where it goes wrong decides the message
      if (p_ >= end_) return incomplete();
      if (*p_ != c) return fail("syntax error");
      ++p_;
    }
    return fail("syntax error");
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  const char* error_ = nullptr;
  std::vector<JsonToken>& tokens_;
};

Result<JsonDoc> checkJson(std::string_view text) { return JsonChecker::check(text); }

namespace {

const JsonToken kNullToken{0, 4};

std::string_view unescape(std::string_view raw, std::string& scratch) {
  scratch.clear();
  for (std::size_t i = 0; i < raw.size();) {
    const char c = raw[i];
    if (c != '\\') {
      scratch += c;
      ++i;
      continue;
    }
    const char e = raw[i + 1];
    i += 2;
    switch (e) {
      case 'b':
        scratch += '\b';
        break;
      case 'f':
        scratch += '\f';
        break;
      case 'n':
        scratch += '\n';
        break;
      case 'r':
        scratch += '\r';
        break;
      case 't':
        scratch += '\t';
        break;
      case 'u': {
        std::uint32_t cp = hex4(raw.data() + i);
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {  // checked: a trailing surrogate follows
          cp = 0x10000 + ((cp - 0xD800) << 10) + (hex4(raw.data() + i + 2) - 0xDC00);
          i += 6;
        }
        appendUtf8(scratch, cp);
        break;
      }
      default:  // '"', '\\' and '/' stand for themselves
        scratch += e;
    }
  }
  return scratch;
}

}  // namespace

JsonSpan::JsonSpan() : base_("null"), token_(&kNullToken) {}

std::string_view JsonSpan::text() const {
  const std::uint32_t end = isContainer() ? close()->begin + 1 : token_->end & 0x7fffffffu;
  return std::string_view(base_ + token_->begin, end - token_->begin);
}

const char* JsonSpan::kindName() const {
  switch (first()) {
    case 'n':
      return "null";
    case 't':
    case 'f':
      return "bool";
    case '"':
      return "string";
    case '[':
      return "array";
    case '{':
      return "object";
    default:
      return "number";
  }
}

std::string_view JsonSpan::str(std::string& scratch) const {
  // Between the quotes; keys are read this way for every member, so it stays short.
  const std::uint32_t end = token_->end;
  const std::string_view raw(base_ + token_->begin + 1, (end & 0x7fffffffu) - token_->begin - 2);
  return (end & 0x80000000u) ? unescape(raw, scratch) : raw;
}

bool JsonSpan::int64(std::int64_t& out) const {
  if (!isNumber()) return false;
  const std::string_view t = text();
  const bool negative = t.front() == '-';
  std::uint64_t magnitude = 0;
  for (char c : t.substr(negative ? 1 : 0)) {
    if (!isDigit(c)) return false;  // a fraction or an exponent: not an integer
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (magnitude > (UINT64_MAX - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
  }
  if (negative) {
    if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) return false;
    out = static_cast<std::int64_t>(0 - magnitude);
  } else {
    if (magnitude > static_cast<std::uint64_t>(INT64_MAX)) return false;
    out = static_cast<std::int64_t>(magnitude);
  }
  return true;
}

}  // namespace kovra
