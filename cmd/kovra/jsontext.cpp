// SPDX-License-Identifier: MIT
#include "cmd/kovra/jsontext.h"

#include "cmd/kovra/bytes.h"
#include "cmd/kovra/util.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>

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
  // Xoring with 2 turns the quote into 0x20 and keeps every control character below it, while
  // no other byte lands at or below 0x20: one unsigned comparison finds both.
  const __m128i two = _mm_set1_epi8(2);
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i backslash = _mm_set1_epi8('\\');
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i quoteOrControl =
        _mm_cmpeq_epi8(_mm_subs_epu8(_mm_xor_si128(v, two), space), _mm_setzero_si128());
    const __m128i hits = _mm_or_si128(quoteOrControl, _mm_cmpeq_epi8(v, backslash));
    if (const int mask = _mm_movemask_epi8(hits)) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  // The text's terminating NUL stops this loop at `end`.
  while (*p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) ++p;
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
// call per token would cost more than looking at its bytes. The text is always followed by
// a NUL byte (it is a std::string's), which no rule of the grammar accepts outside a string
// and which ends any string as a control character: so the end of the text needs no check of
// its own on the usual paths, and is told apart from a bad byte only where a rule fails.
//
// Reading items, the pass stops at each element of the chosen member and goes on from there
// at the next call. The notes of everything before are dropped as it goes, so only those of
// the element in hand are ever kept, and each element is read while its bytes are still in
// the cache.
class JsonChecker {
 public:
  enum class Stop { Item, Restart, Done, Failed };

  // Checks `text`, noting every token; with a member name, hands out that member's elements
  // instead, noting one element at a time.
  explicit JsonChecker(std::string_view text, std::string_view member = {})
      : begin_(text.data()), end_(text.data() + text.size()), member_(member) {
    // Offsets are 32-bit, the top bit of a string's end marking escapes.
    tooLarge_ = text.size() >= kEscaped;
    if (!member.empty()) {
      watch_ = 2;
      select_ = 1;
    } else if (!tooLarge_) {
      // A generous guess: memory that is reserved but never written costs nothing.
      tokens_.reserve(text.size() / 8 + 16);
      adviseHugePages(tokens_.data(), tokens_.capacity() * sizeof(JsonToken));
    }
  }

  static Result<JsonDoc> check(std::string_view text) {
    JsonChecker checker(text);
    if (checker.tooLarge_) return Error("json: document too large");
    KOVRA_TRY(checker.verdict(checker.walk()));
    JsonDoc doc;
    doc.text_ = text;
    doc.tokens_ = std::move(checker.tokens_);
    return doc;
  }

  Result<JsonItemStream::Event> next() {
    using Event = JsonItemStream::Event;
    if (tooLarge_) return Error("json: document too large");
    switch (const Stop stop = walk()) {
      case Stop::Item:
        return Event::Item;
      case Stop::Restart:
        return Event::Restart;
      default:
        KOVRA_TRY(verdict(stop));
        return Event::End;
    }
  }

  JsonSpan item() const { return JsonSpan(begin_, &tokens_[item_ - tokenBase_]); }
  char rootKind() const { return rootKind_; }
  const std::string& chosen() const { return chosen_; }

  // Moves offsets noted in `tokens` back by `shift`, for a copy of the text that starts
  // `shift` bytes later; `text` is the text the offsets are in now.
  static void rebase(std::span<JsonToken> tokens, const char* text, std::uint32_t shift) {
    for (JsonToken& t : tokens) {
      const char c = text[t.begin];
      t.begin -= shift;
      // A bracket's end is a distance, or nothing.
      if (c != '{' && c != '[' && c != '}' && c != ']') t.end -= shift;
    }
  }

 private:
  static constexpr std::uint32_t kEscaped = 0x80000000u;
  static constexpr std::uint32_t kNoToken = 0xffffffffu;

  // Where a walk that stopped for an element, or for a restart, goes on.
  struct Resume {
    const char* at = nullptr;  // none yet: from the start
    int depth = 0;
    bool atValue = false;  // at a member's value; else at the first byte after a value
  };

  // Checks on until the document ends, goes wrong, or an element is ready.
  Stop walk() {
    const char* p = resume_.at;
    int depth = resume_.depth;
    if (p == nullptr) {
      p = skipSpace(begin_);
      if (p >= end_) return incomplete(p);
      rootKind_ = *p;
      goto value;
    }
    drop();  // what was handed out has been read
    if (resume_.atValue) goto value;
    goto resume;

  value:  // p is where a value is due, or at white space before it
    switch (*p) {
      case '{':
      case '[':
        if (depth == kMaxDepth) return fail(p, "too deep");
        open_[depth] = static_cast<std::uint32_t>(tokenBase_ + tokens_.size());
        closing_[depth] = *p == '{' ? '}' : ']';
        ++depth;
        tokens_.push_back(JsonToken{offset(p), 0});
        p = skipSpace(p + 1);
        if (*p == closing_[depth - 1]) goto close;
        if (closing_[depth - 1] == '}') goto member;
        goto value;
      case '"':
        if (!string(p)) return failed(p);
        break;
      case 't':
        if (!literal(p, "true")) return failed(p);
        break;
      case 'f':
        if (!literal(p, "false")) return failed(p);
        break;
      case 'n':
        if (!literal(p, "null")) return failed(p);
        break;
      case ' ':
      case '\n':
      case '\r':
      case '\t':
        p = skipSpace(p);
        goto value;
      default:
        if (!number(p)) return failed(p);
    }

  next:  // after a value
    if (depth == 0) {
      endAt_ = offset(p);
      return Stop::Done;
    }
    if (depth <= watch_) {
      p = skipSpace(p);
      if (p < end_ && completed(depth)) {
        resume_ = Resume{p, depth, false};
        return Stop::Item;
      }
    }

  resume:  // p is at the first byte after a value, or at white space after it
    if (*p == ',') {
      ++p;
      if (closing_[depth - 1] == ']') goto value;
      goto member;
    }
    if (*p == closing_[depth - 1]) goto close;
    if (!isSpace(*p)) return incomplete(p);
    p = skipSpace(p);
    goto resume;

  member:  // p is where a member's name is due, or at white space before it
    if (*p != '"') [[unlikely]] {
      p = skipSpace(p);
      if (*p != '"') return incomplete(p);
    }
    if (!string(p)) return failed(p);
    if (*p != ':') [[unlikely]] {
      p = skipSpace(p);
      if (*p != ':') return incomplete(p);
    }
    ++p;
    if (depth == select_) {
      p = skipSpace(p);
      if (p >= end_) return incomplete(p);
      if (choose(*p)) {
        resume_ = Resume{p, depth, true};
        return Stop::Restart;
      }
    }
    goto value;

  close:  // p is at the closing bracket
    --depth;
    // Reading items drops the opening tokens of the root and of its members as it goes.
    if (open_[depth] >= tokenBase_)
      tokens_[open_[depth] - tokenBase_].end = static_cast<std::uint32_t>(tokenBase_ + tokens_.size() - open_[depth]);
    tokens_.push_back(JsonToken{offset(p), 0});
    ++p;
    goto next;
  }

  // Forgets every token noted so far.
  void drop() {
    tokenBase_ += tokens_.size();
    tokens_.clear();
  }

  // A value in the root (depth 1) or in one of its members (depth 2) is complete. True when
  // it is an element to hand out; anything else is forgotten at once.
  bool completed(int depth) {
    const char last = begin_[tokens_.back().begin];
    const std::uint32_t value = last == '}' || last == ']' ? open_[depth]
                                                           : static_cast<std::uint32_t>(tokenBase_ + tokens_.size() - 1);
    if (depth == 2 && open_[1] == chosenArray_) {
      item_ = value;
      handedOut_ = true;
      return true;
    }
    if (depth == 1 && value == chosenValue_ && chosen_.empty()) chosen_ = JsonSpan(begin_, &tokens_.back()).text();  // a number
    drop();
    return false;
  }

  // The value of a member of the root begins with `first`, its name just read: is it the
  // member chosen now? True when elements handed out before are to be forgotten.
  bool choose(char first) {
    const auto value = static_cast<std::uint32_t>(tokenBase_ + tokens_.size());
    std::string scratch;
    const std::string_view key = JsonSpan(begin_, &tokens_.back()).str(scratch);
    const bool exact = key == member_;
    if (!exact && (chosenValue_ != kNoToken || !equalFoldAscii(key, member_))) return false;
    chosenValue_ = value;
    chosenArray_ = first == '[' ? value : kNoToken;
    switch (first) {
      case '[':
        chosen_ = "[]";
        break;
      case '{':
        chosen_ = "{}";
        break;
      case '"':
        chosen_ = "\"\"";
        break;
      case 't':
        chosen_ = "true";
        break;
      case 'f':
        chosen_ = "false";
        break;
      case 'n':
        chosen_ = "null";
        break;
      default:
        chosen_.clear();  // a number: its text is kept once it is read
    }
    const bool restart = handedOut_;
    handedOut_ = false;
    return restart;
  }

  Status verdict(Stop stop) const {
    if (stop == Stop::Failed) return Error(std::string("json: ") + error_ + " at offset " + std::to_string(errorAt_));
    const char* p = skipSpace(begin_ + endAt_);
    if (p != end_) return Error("json: extra data at offset " + std::to_string(p - begin_));
    return {};
  }

  // Where the walk goes wrong.
  Stop failed(const char* p) {
    errorAt_ = static_cast<std::size_t>(p - begin_);
    return Stop::Failed;
  }
  Stop fail(const char* p, const char* what) {
    error_ = what;
    return failed(p);
  }
  Stop incomplete(const char* p) { return fail(p, p >= end_ ? "incomplete JSON" : "syntax error"); }

  // For the steps within one token, which move p to where they go wrong.
  bool reject(const char* what) {
    error_ = what;
    return false;
  }
  bool cut(const char* p) { return reject(p >= end_ ? "incomplete JSON" : "syntax error"); }

  std::uint32_t offset(const char* p) const { return static_cast<std::uint32_t>(p - begin_); }

  // Compact documents have no white space between tokens, and every byte of white space is
  // at most ' ', so one comparison settles the usual case.
  const char* skipSpace(const char* p) const {
    while (static_cast<unsigned char>(*p) <= ' ' && isSpace(*p)) ++p;
    return p;
  }

  // From the opening quote at p to past the closing one. Most strings hold no escape, and
  // for those one scan is all.
  __attribute__((always_inline)) bool string(const char*& p) {
    const char* q = stringStop(p + 1, end_);
    if (*q == '"') [[likely]] {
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
      if (p >= end_) return cut(p);
      const char c = *p;
      if (c == '"') {
        ++p;
        tokens_.push_back(JsonToken{start, offset(p) | (escaped ? kEscaped : 0u)});
        return true;
      }
      if (c != '\\') return reject("illegal control character");
      escaped = true;
      if (end_ - p < 2) return cut(p);
      const char e = p[1];
      if (e != 'u') {
        if (e == '\0' || !std::strchr("\"\\/bfnrt", e)) return reject("illegal escape");
        p += 2;
        continue;
      }
      if (!hexEscape(p)) return false;
      const std::uint32_t unit = hex4(p + 2);
      p += 6;
      if (unit >= 0xDC00 && unit <= 0xDFFF) return reject("illegal trailing surrogate");
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        if (end_ - p < 2 || p[0] != '\\' || p[1] != 'u') return reject("expected a trailing surrogate");
        if (!hexEscape(p)) return false;
        const std::uint32_t low = hex4(p + 2);
        if (low < 0xDC00 || low > 0xDFFF) return reject("illegal trailing surrogate");
        p += 6;
      }
    }
  }

  // Four hex digits after "\u" at p.
  bool hexEscape(const char* p) {
    if (end_ - p < 6) return cut(p);
    for (int i = 2; i < 6; ++i) {
      if (hexValue(p[i]) < 0) return reject("illegal escape");
    }
    return true;
  }

  bool number(const char*& p) {
    const std::uint32_t start = offset(p);
    if (p < end_ && *p == '-') ++p;
    if (p >= end_) return cut(p);
    if (*p == '0') {
      ++p;
    } else if (isDigit(*p)) {
      while (p < end_ && isDigit(*p)) ++p;
    } else {
      return reject("syntax error");
    }
    if (p < end_ && *p == '.') {
      ++p;
      if (p >= end_) return cut(p);
      if (!isDigit(*p)) return reject("syntax error");
      while (p < end_ && isDigit(*p)) ++p;
    }
    if (p < end_ && (*p == 'e' || *p == 'E')) {
      ++p;
      if (p < end_ && (*p == '+' || *p == '-')) ++p;
      if (p >= end_) return cut(p);
      if (!isDigit(*p)) return reject("syntax error");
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
      if (p >= end_) return cut(p);
      if (*p != word[i]) return reject("syntax error");
    }
    return reject("syntax error");
  }

  const char* begin_;
  const char* end_;
  std::vector<JsonToken> tokens_;
  bool tooLarge_ = false;
  int watch_ = 0;    // completed values at this depth or above are looked at
  int select_ = -1;  // the depth whose member names are matched
  std::uint32_t open_[kMaxDepth];  // the token of each open bracket, counted from the start
  char closing_[kMaxDepth];        // and the bracket that closes it
  const char* error_ = nullptr;
  std::size_t errorAt_ = 0;
  std::size_t endAt_ = 0;  // past the root value, once it is read
  char rootKind_ = 0;

  // Reading items only.
  std::string member_;         // the name of the member whose elements are handed out
  Resume resume_;
  std::size_t tokenBase_ = 0;  // how many tokens were dropped before tokens_[0]
  std::uint32_t chosenValue_ = kNoToken;
  std::uint32_t chosenArray_ = kNoToken;  // chosenValue_ when it is an array
  std::string chosen_;
  std::uint32_t item_ = 0;
  bool handedOut_ = false;  // elements of the chosen member have been handed out
};

Result<JsonDoc> checkJson(const std::string& text) { return JsonChecker::check(text); }

JsonCopy::JsonCopy(JsonSpan v)
    : text_(std::make_unique<const std::string>(v.text())), tokens_(v.token_, v.after()) {
  JsonChecker::rebase(tokens_, v.base_, v.token_->begin);
}

JsonItemStream::JsonItemStream(const std::string& text, std::string_view member)
    : checker_(std::make_unique<JsonChecker>(text, member)) {}
JsonItemStream::~JsonItemStream() = default;
Result<JsonItemStream::Event> JsonItemStream::next() { return checker_->next(); }
JsonSpan JsonItemStream::item() const { return checker_->item(); }
char JsonItemStream::rootKind() const { return checker_->rootKind(); }
const std::string& JsonItemStream::chosen() const { return checker_->chosen(); }

namespace {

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

std::string_view JsonSpan::text() const {
  const std::uint32_t end = isContainer() ? close()->begin + 1 : token_->end & 0x7fffffffu;
  return std::string_view(base_ + token_->begin, end - token_->begin);
}

const char* jsonKindName(char first) {
  switch (first) {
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

const char* JsonSpan::kindName() const { return jsonKindName(first()); }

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
