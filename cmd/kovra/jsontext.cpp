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
inline const char* stringStop(const char* p, const char* end) {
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
//
// It is one loop with the open brackets kept in arrays rather than on the call stack: the
// sync answer has about a hundred tokens per item, mostly short keys and literals, and a
// call per token would cost more than looking at its bytes.
class JsonChecker {
 public:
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

  JsonChecker(const char* begin, const char* end, std::vector<JsonToken>& tokens)
      : begin_(begin), end_(end), tokens_(tokens) {}

  Status document() {
    const char* p = skipSpace(begin_);
    if (!walk(p)) return Error(std::string("json: ") + error_ + " at offset " + std::to_string(p - begin_));
    p = skipSpace(p);
    if (p != end_) return Error("json: extra data at offset " + std::to_string(p - begin_));
    return {};
  }

  // Checks one value from p, which is past any white space in front of it; p ends past the
  // value, or where it went wrong, with error_ set.
  bool walk(const char*& p) {
    std::uint32_t open[kMaxDepth];  // the token of each open bracket
    char closing[kMaxDepth];        // and the bracket that closes it
    int depth = 0;

  value:
    if (p >= end_) return incomplete(p);
    switch (*p) {
      case '{':
      case '[':
        if (depth == kMaxDepth) return fail("too deep");
        open[depth] = static_cast<std::uint32_t>(tokens_.size());
        closing[depth] = *p == '{' ? '}' : ']';
        ++depth;
        tokens_.push_back(JsonToken{offset(p), 0});
        p = skipSpace(p + 1);
        if (p >= end_) return incomplete(p);
        if (*p == closing[depth - 1]) goto close;
        if (closing[depth - 1] == '}') goto member;
        goto value;
      case '"':
        if (!string(p)) return false;
        break;
      case 't':
        if (!literal(p, "true")) return false;
        break;
      case 'f':
        if (!literal(p, "false")) return false;
        break;
      case 'n':
        if (!literal(p, "null")) return false;
        break;
      default:
        if (!number(p)) return false;
    }

  next:  // after a value
    if (depth == 0) return true;
    p = skipSpace(p);
    if (p >= end_) return incomplete(p);
    if (*p == closing[depth - 1]) goto close;
    if (*p != ',') return fail("syntax error");
    p = skipSpace(p + 1);
    if (closing[depth - 1] == ']') goto value;

  member:  // p is past white space
    if (p >= end_ || *p != '"') return incomplete(p);
    if (!string(p)) return false;
    p = skipSpace(p);
    if (p >= end_ || *p != ':') return incomplete(p);
    p = skipSpace(p + 1);
    goto value;

  close:  // p is at the closing bracket
    --depth;
    tokens_[open[depth]].end = static_cast<std::uint32_t>(tokens_.size() - open[depth]);
    tokens_.push_back(JsonToken{offset(p), 0});
    ++p;
    goto next;
  }

  bool fail(const char* what) {
    error_ = what;
    return false;
  }
  bool incomplete(const char* p) { return fail(p >= end_ ? "incomplete JSON" : "syntax error"); }

  std::uint32_t offset(const char* p) const { return static_cast<std::uint32_t>(p - begin_); }

  // Compact documents have no white space between tokens, and every byte of white space is
  // at most ' ', so one comparison settles the usual case.
  const char* skipSpace(const char* p) const {
    while (p < end_ && static_cast<unsigned char>(*p) <= ' ' && isSpace(*p)) ++p;
    return p;
  }

  // From the opening quote at p to past the closing one. Most strings hold no escape, and
  // for those one scan is all.
  __attribute__((always_inline)) bool string(const char*& p) {
    const char* q = stringStop(p + 1, end_);
    if (q < end_ && *q == '"') [[likely]] {
      tokens_.push_back(JsonToken{offset(p), offset(q + 1)});
      p = q + 1;
      return true;
    }
    return escapedString(p);
  }

  // The same for a string with escapes, or one that goes wrong: read again from its opening
  // quote with every rule of escapes and surrogates checked.
  bool escapedString(const char*& p) {
    const std::uint32_t start = offset(p);
    bool escaped = false;
    ++p;
    for (;;) {
      p = stringStop(p, end_);
      if (p >= end_) return incomplete(p);
      const char c = *p;
      if (c == '"') {
        ++p;
        tokens_.push_back(JsonToken{start, offset(p) | (escaped ? kEscaped : 0u)});
        return true;
      }
      if (c != '\\') return fail("illegal control character");
      escaped = true;
      if (end_ - p < 2) return incomplete(p);
      const char e = p[1];
      if (e != 'u') {
        if (e == '\0' || !std::strchr("\"\\/bfnrt", e)) return fail("illegal escape");
        p += 2;
        continue;
      }
      if (!hexEscape(p)) return false;
      const std::uint32_t unit = hex4(p + 2);
      p += 6;
      if (unit >= 0xDC00 && unit <= 0xDFFF) return fail("illegal trailing surrogate");
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        if (end_ - p < 2 || p[0] != '\\' || p[1] != 'u') return fail("expected a trailing surrogate");
        if (!hexEscape(p)) return false;
        const std::uint32_t low = hex4(p + 2);
        if (low < 0xDC00 || low > 0xDFFF) return fail("illegal trailing surrogate");
        p += 6;
      }
    }
  }

  // Four hex digits after "\u" at p.
  bool hexEscape(const char* p) {
    if (end_ - p < 6) return incomplete(p);
    for (int i = 2; i < 6; ++i) {
      if (hexValue(p[i]) < 0) return fail("illegal escape");
    }
    return true;
  }

  bool number(const char*& p) {
    const std::uint32_t start = offset(p);
    if (p < end_ && *p == '-') ++p;
    if (p >= end_) return incomplete(p);
    if (*p == '0') {
      ++p;
    } else if (isDigit(*p)) {
      while (p < end_ && isDigit(*p)) ++p;
    } else {
      return fail("syntax error");
    }
    if (p < end_ && *p == '.') {
      ++p;
      if (p >= end_) return incomplete(p);
      if (!isDigit(*p)) return fail("syntax error");
      while (p < end_ && isDigit(*p)) ++p;
    }
    if (p < end_ && (*p == 'e' || *p == 'E')) {
      ++p;
      if (p < end_ && (*p == '+' || *p == '-')) ++p;
      if (p >= end_) return incomplete(p);
      if (!isDigit(*p)) return fail("syntax error");
      while (p < end_ && isDigit(*p)) ++p;
    }
    tokens_.push_back(JsonToken{start, offset(p)});
    return true;
  }

  template <std::size_t N>
  bool literal(const char*& p, const char (&word)[N]) {
    constexpr std::size_t n = N - 1;
    if (static_cast<std::size_t>(end_ - p) >= n && std::memcmp(p, word, n) == 0) {
      tokens_.push_back(JsonToken{offset(p), offset(p) + static_cast<std::uint32_t>(n)});
      p += n;
      return true;
    }
    for (std::size_t i = 0; i < n; ++i, ++p) {  // where it goes wrong decides the message
      if (p >= end_) return incomplete(p);
      if (*p != word[i]) return fail("syntax error");
    }
    return fail("syntax error");
  }

  const char* begin_;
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

void JsonSpan::prefetch() const {
  constexpr std::size_t kLine = 64;
  const std::string_view t = text();
  for (std::size_t i = 0; i < t.size(); i += kLine) __builtin_prefetch(t.data() + i);
  const char* notes = reinterpret_cast<const char*>(token_);
  const char* notesEnd = reinterpret_cast<const char*>(after());
  for (const char* q = notes; q < notesEnd; q += kLine) __builtin_prefetch(q);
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

std::string_view JsonSpan::unescaped(std::string_view raw, std::string& scratch) { return unescape(raw, scratch); }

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
