// SPDX-License-Identifier: MIT
// The reader of the sync answer, which is read in place, without a tree.
//
// One grammar, the JsonWalk below, with two readers: checkJson, which checks a whole document
// and notes where each token starts and ends (JsonDoc), and JsonItemStream, which is fed the
// answer as it arrives, hands out each element of the chosen list as soon as it has read it,
// and the profile whole, then drops the notes and bytes of what lies before. A value cut by
// the end of a piece is read again from the last point between two values once the buffer holds
// twice as much past it, so it is read a bounded number of times.
//
// The checker and the Boost.JSON tree parser accept the same texts, so parseJson runs the
// check first. The check refuses every number the tree parser refuses, by a rule of its own
// that does not depend on where the number stands, and refuses some the tree parser could only
// make infinite or zero (an exponent that overflows). tests/unit/json_agreement.h and
// tests/fuzz/json_fuzz.cpp hold the two to one grammar.
#include "cmd/kovra/jsontext.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include "cmd/kovra/bytes.h"
#include "cmd/kovra/text.h"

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
    return;
  }
  // The lead byte says how many bytes follow it, and carries the top bits of cp.
  static constexpr unsigned kLead[] = {0, 0xC0, 0xE0, 0xF0};
  const int more = cp < 0x800 ? 1 : cp < 0x10000 ? 2 : 3;
  out += static_cast<char>(kLead[more] | (cp >> (6 * more)));
  for (int i = more - 1; i >= 0; --i) out += static_cast<char>(0x80 | ((cp >> (6 * i)) & 0x3F));
}

std::uint32_t hex4(const char* p) {
  return static_cast<std::uint32_t>(hexValue(p[0]) << 12 | hexValue(p[1]) << 8 | hexValue(p[2]) << 4 |
                                    hexValue(p[3]));
}

// Moves offsets noted in `tokens` back by `shift`, for a copy of the text that starts `shift`
// bytes later; `text` is the text the offsets are in now.
void rebase(std::span<JsonToken> tokens, const char* text, std::uint32_t shift) {
  for (JsonToken& t : tokens) {
    const char c = text[t.begin];
    t.begin -= shift;
    // A bracket's end is a distance, or nothing.
    if (c != '{' && c != '[' && c != '}' && c != ']') t.end -= shift;
  }
}

}  // namespace

// The grammar, as one walk over the text that notes every token it passes; checkJson and the
// item streamer below are its two readers, `Reader`, which it calls back at the points where
// they differ (at compile time: a reader that does not stream costs nothing there).
//
// It is one loop with the open brackets kept in arrays rather than on the call stack: the
// sync answer has about a hundred tokens per item, mostly short keys and literals, and a
// call per token would cost more than looking at its bytes. The loop's states are its steps,
// each a label below:
//
//   value       a value is due (white space before it allowed)
//   valueEnd    a value has just ended: the end of the document, or a pause to hand it out
//   separator   after a value: a comma, a closing bracket or white space is due
//   memberName  a member's name is due, then its colon
//   close       at a closing bracket
//
// The text is a JsonText, followed by a NUL byte, which no rule of the grammar accepts
// outside a string and which ends any string as a control character: so the end of the text
// needs no check of its own on the usual paths, and is told apart from a bad byte only where
// a rule fails.
template <typename Reader>
class JsonWalk {
 protected:
  enum class Stop { Paused, Done, Failed };
  // The steps a paused walk goes on with.
  enum class Step { Value, Separator };

  explicit JsonWalk(JsonText text) : begin_(text.data()), end_(text.data() + text.size()) {}
  // No text yet.
  JsonWalk() : begin_(""), end_(begin_) {}
  // What a streaming reader may do where a value in the root or in one of its members ends.
  enum class Mark {
    None,    // nothing: the value is part of one being kept
    Resume,  // note this as the point to read on from, should the text end before the next
    Hand,    // the same, and pause to hand the value out
  };

  // Offsets are 32-bit, the top bit of a string's end marking escapes.
  Status fits() const {
    if (static_cast<std::size_t>(end_ - begin_) >= kEscaped) return Error("json: document too large");
    return {};
  }

  // Checks on from where the walk stands until the document ends, goes wrong, or the reader
  // asks for a pause.
  Stop walk() {
    const char* p = at_;
    int depth = depth_;
    if (p == nullptr) {
      p = skipSpace(begin_);
      if (p >= end_) return incomplete(p);
      rootKind_ = *p;
      goto value;
    }
    if (step_ == Step::Value) goto value;
    goto separator;

  value:
    switch (*p) {
      case '{':
      case '[':
        if (!openBracket(p, depth)) return failed(p);
        if (*p == closing_[depth - 1]) goto close;
        if (closing_[depth - 1] == '}') goto memberName;
        goto value;
      case ' ':
      case '\n':
      case '\r':
      case '\t':
        p = skipSpace(p);
        goto value;
      default:
        if (!scalar(p)) return failed(p);
    }

  valueEnd:  // p is just past the value
    if (depth == 0) {
      endAt_ = offset(p);
      return Stop::Done;
    }
    if constexpr (Reader::kStreams) {
      if (depth <= 2 && handOut(p, depth)) return Stop::Paused;
    }

  separator:
    if (*p == ',') {
      ++p;
      if (closing_[depth - 1] == ']') goto value;
      goto memberName;
    }
    if (*p == closing_[depth - 1]) goto close;
    if (!isSpace(*p)) return incomplete(p);
    p = skipSpace(p);
    goto separator;

  memberName:
    if (!memberHead(p, depth)) return failed(p);
    goto value;

  close:
    closeBracket(p, depth);
    goto valueEnd;
  }

  // The verdict on a walk that has stopped for good.
  Status verdict(Stop stop) const {
    if (stop == Stop::Failed)
      return Error(std::string("json: ") + error_ + " at offset " + std::to_string(origin_ + errorAt_));
    const char* p = skipSpace(begin_ + endAt_);
    if (p != end_) return Error("json: extra data at offset " + std::to_string(origin_ + (p - begin_)));
    return {};
  }

  std::uint32_t offset(const char* p) const { return static_cast<std::uint32_t>(p - begin_); }
  // The token of the bracket open at `depth`, counted from the start.
  std::uint32_t openToken(int depth) const { return open_[depth]; }

  static constexpr std::uint32_t kEscaped = 0x80000000u;

  const char* begin_;
  const char* end_;
  std::size_t origin_ = 0;  // where begin_ stands in the whole text, once a stream let go of some
  std::vector<JsonToken> tokens_;
  std::size_t tokenBase_ = 0;  // how many tokens a streaming reader dropped before tokens_[0]
  char rootKind_ = 0;

 private:
  Reader& reader() { return static_cast<Reader&>(*this); }

  void pause(const char* p, int depth, Step step) {
    at_ = p;
    depth_ = depth;
    step_ = step;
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

  // For the rules within one token, which move p to where they go wrong.
  bool reject(const char* what) {
    error_ = what;
    return false;
  }
  bool cut(const char* p) { return reject(p >= end_ ? "incomplete JSON" : "syntax error"); }

  // The steps of the walk, each moving p (and depth) past what it reads; false when the text
  // goes wrong at p.

  // Past the opening bracket at p and the white space after it.
  __attribute__((always_inline)) bool openBracket(const char*& p, int& depth) {
    if (depth == kMaxDepth) return reject("too deep");
    open_[depth] = static_cast<std::uint32_t>(tokenBase_ + tokens_.size());
    closing_[depth] = *p == '{' ? '}' : ']';
    ++depth;
    tokens_.push_back(JsonToken{offset(p), 0});
    p = skipSpace(p + 1);
    return true;
  }

  // Past the closing bracket at p. A streaming reader drops the opening tokens of the root and
  // of its members as it goes, so the opening token may be gone.
  __attribute__((always_inline)) void closeBracket(const char*& p, int& depth) {
    --depth;
    if (open_[depth] >= tokenBase_)
      tokens_[open_[depth] - tokenBase_].end =
          static_cast<std::uint32_t>(tokenBase_ + tokens_.size() - open_[depth]);
    tokens_.push_back(JsonToken{offset(p), 0});
    ++p;
  }

  // Past a string, a literal or a number at p.
  __attribute__((always_inline)) bool scalar(const char*& p) {
    switch (*p) {
      case '"':
        return string(p);
      case 't':
        return literal(p, "true");
      case 'f':
        return literal(p, "false");
      case 'n':
        return literal(p, "null");
      default:
        return number(p);
    }
  }

  // Past a member's name and its colon, up to its value; a streaming reader is told what kind
  // of value a member of the root has.
  __attribute__((always_inline)) bool memberHead(const char*& p, int depth) {
    if (*p != '"') [[unlikely]] {
      p = skipSpace(p);
      if (*p != '"') return cut(p);
    }
    if (!string(p)) return false;
    if (*p != ':') [[unlikely]] {
      p = skipSpace(p);
      if (*p != ':') return cut(p);
    }
    ++p;
    if constexpr (Reader::kStreams) {
      if (depth == 1) {
        p = skipSpace(p);
        if (p >= end_) return cut(p);
        reader().memberNamed(*p);
      }
    }
    return true;
  }

  // Where a value in the root or in one of its members has ended: asks a streaming reader
  // what to do, and notes where to go on from; true when the walk is to pause and hand the
  // value out.
  __attribute__((always_inline)) bool handOut(const char*& p, int depth) {
    p = skipSpace(p);
    const Mark mark = p < end_ ? reader().valueEnded(depth) : Mark::None;
    if (mark != Mark::None) pause(p, depth, Step::Separator);
    return mark == Mark::Hand;
  }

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

  // The NUL after the text is none of the bytes a number is made of, so the loops need no
  // bound.
  bool number(const char*& p) {
    const char* start = p;
    if (*p == '-') ++p;
    const char* digits = p;
    const char* dot = p;  // past the '.', if there is one
    if (*p == '0') {
      ++p;
    } else if (isDigit(*p)) {
      while (isDigit(*p)) ++p;
    } else {
      return cut(p);
    }
    if (*p == '.') {
      dot = ++p;
      if (!isDigit(*p)) return cut(p);
      while (isDigit(*p)) ++p;
    }
    if ((*p | 0x20) == 'e') {
      const auto count = static_cast<std::uint64_t>(p - digits - (dot != digits ? 1 : 0));
      ++p;
      if (*p == '+' || *p == '-') ++p;
      if (!isDigit(*p)) return cut(p);
      // The tree parser keeps the exponent, moved by the digits that do not fit its 64-bit
      // mantissa, in an int, and refuses a number where that overflows; the digits bound how
      // far it moves.
      std::uint64_t exponent = 0;
      for (; isDigit(*p); ++p) {
        if (exponent <= kMaxExponent) exponent = exponent * 10 + static_cast<std::uint64_t>(*p - '0');
      }
      if (exponent + count > kMaxExponent) {
        p = start;
        return reject("exponent overflow");
      }
    }
    tokens_.push_back(JsonToken{offset(start), offset(p)});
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

  static constexpr std::uint64_t kMaxExponent = 2147483647;

 protected:
  // Where a paused walk goes on; none yet: from the start.
  const char* at_ = nullptr;
  // Where the walk stopped for good, and why.
  std::size_t errorAt_ = 0;

 private:
  int depth_ = 0;
  Step step_ = Step::Value;

  std::uint32_t open_[kMaxDepth];  // the token of each open bracket, counted from the start
  char closing_[kMaxDepth];        // and the bracket that closes it
  const char* error_ = nullptr;
  std::size_t endAt_ = 0;  // past the root value, once it is read
};

// The whole-document reader: every token noted, nothing handed out on the way.
class JsonChecker final : public JsonWalk<JsonChecker> {
 public:
  static constexpr bool kStreams = false;

  static Result<JsonDoc> check(JsonText text) {
    JsonChecker checker(text);
    KOVRA_TRY(checker.fits());
    // A generous guess: memory that is reserved but never written costs nothing.
    checker.tokens_.reserve(text.size() / 8 + 16);
    adviseHugePages(checker.tokens_.data(), checker.tokens_.capacity() * sizeof(JsonToken));
    KOVRA_TRY(checker.verdict(checker.walk()));
    JsonDoc doc;
    doc.text_ = std::string_view(text.data(), text.size());
    doc.tokens_ = std::move(checker.tokens_);
    return doc;
  }

 private:
  explicit JsonChecker(JsonText text) : JsonWalk(text) {}
};

// The item reader: the walk pauses at each element of the chosen member, and after the whole
// member, and goes on from there at the next call. The notes of everything before are dropped
// as it goes, so only those of the value in hand are ever kept, and each element is read
// while its bytes are still in the cache.
//
// The text lives in one buffer that holds what is still to be read: the bytes before the last
// point the walk noted to read on from (always between two values of the root or of one of its
// members) are let go when the buffer is full. When the text so far ends inside a value, the
// walk goes back to that point, and reads the value again once the buffer holds twice as much
// past it, so that a value cut into many pieces is read a bounded number of times. A piece
// handed over in a buffer with room in front (adopt) becomes the buffer itself, what is still
// to be read copied into that room: the text then starts start_ bytes into text_.
class JsonItemStreamer final : public JsonWalk<JsonItemStreamer> {
 public:
  static constexpr bool kStreams = true;

  JsonItemStreamer(std::string_view list, std::string_view whole) : member_(list), whole_(whole) {}

  void append(std::string_view piece) {
    const std::size_t mark = at_ ? static_cast<std::size_t>(at_ - begin_) : 0;
    std::size_t kept = mark;
    if (text_.size() + piece.size() > text_.capacity() && start_ + mark > 0) {
      text_.erase(0, start_ + mark);
      origin_ += mark;
      start_ = 0;
      kept = 0;
    }
    text_.append(piece);
    setText();
    if (at_) at_ = begin_ + kept;
  }

  // The same for a piece that stands in `buffer` after `headroom` bytes of room: when what is
  // still to be read of the text so far fits in that room, it is copied there and the buffer
  // becomes the text, the piece not copied at all; `buffer` is then the old text's, to be
  // filled again.
  void adopt(std::string& buffer, std::size_t headroom) {
    const std::size_t mark = at_ ? static_cast<std::size_t>(at_ - begin_) : 0;
    const std::size_t kept = text_.size() - start_ - mark;
    if (kept > headroom) {
      append(std::string_view(buffer).substr(headroom));
      return;
    }
    std::memcpy(buffer.data() + headroom - kept, begin_ + mark, kept);
    origin_ += mark;
    std::swap(text_, buffer);
    start_ = headroom - kept;
    setText();
    if (at_) at_ = begin_;
  }

  void end() { ended_ = true; }

  Result<JsonItemStream::Event> next() {
    KOVRA_TRY(fits());
    drop();  // what was handed out has been read
    if (!ended_ && past() < wanted_) return JsonItemStream::Event::More;
    const Stop stop = walk();
    if (stop == Stop::Paused) {
      wanted_ = 0;
      return handing_;
    }
    // A failure may lie in the last bytes only because the text is cut there (a "\u" escape
    // looks this far ahead); a document that ended may still be followed by more than space.
    if (!ended_ && (stop == Stop::Done || errorAt_ + kLookahead >= text_.size() - start_)) {
      tokens_.clear();
      choice_ = marked_;
      wanted_ = 2 * past() + 1;
      return JsonItemStream::Event::More;
    }
    KOVRA_TRY(verdict(stop));
    if (choice_.duplicateAt != kNone)
      return Error("json: duplicate member \"" + *choice_.duplicateName + "\" at offset " +
                   std::to_string(choice_.duplicateAt));
    return JsonItemStream::Event::End;
  }

  JsonSpan item() const { return JsonSpan(begin_, &tokens_[item_ - tokenBase_]); }
  std::size_t offset() const { return origin_ + tokens_[item_ - tokenBase_].begin; }
  char rootKind() const { return rootKind_; }
  const std::string& chosen() const { return choice_.chosen; }

 private:
  friend class JsonWalk<JsonItemStreamer>;
  static constexpr std::uint32_t kNoToken = 0xffffffffu;
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  static constexpr std::size_t kLookahead = 16;

  // Which members of the root were chosen, as far as the walk has read.
  struct Choice {
    std::uint32_t listValue = kNoToken;
    std::uint32_t listArray = kNoToken;  // listValue when it is an array
    std::uint32_t wholeValue = kNoToken;
    std::string chosen;
    std::size_t duplicateAt = kNone;  // the name of the first second member that could be chosen
    const std::string* duplicateName = nullptr;
  };

  // The bytes past the point to read on from.
  std::size_t past() const {
    return text_.size() - start_ - (at_ ? static_cast<std::size_t>(at_ - begin_) : 0);
  }

  void setText() {
    begin_ = text_.c_str() + start_;
    end_ = text_.c_str() + text_.size();
  }

  // Forgets every token noted so far.
  void drop() {
    tokenBase_ += tokens_.size();
    tokens_.clear();
  }

  // A value in the root (depth 1) or in one of its members (depth 2) has ended: an element or
  // the whole member to hand out, or a point to read on from. What lies inside the whole
  // member is kept until it ends, and anything else is forgotten at once.
  Mark valueEnded(int depth) {
    const char last = begin_[tokens_.back().begin];
    const std::uint32_t value = last == '}' || last == ']'
                                    ? openToken(depth)
                                    : static_cast<std::uint32_t>(tokenBase_ + tokens_.size() - 1);
    if (depth == 2) {
      if (openToken(1) == choice_.listArray) return hand(value, JsonItemStream::Event::Item);
      if (openToken(1) == choice_.wholeValue) return Mark::None;
    }
    if (depth == 1 && value == choice_.wholeValue) return hand(value, JsonItemStream::Event::Whole);
    if (depth == 1 && value == choice_.listValue && choice_.chosen.empty())
      choice_.chosen = JsonSpan(begin_, &tokens_.back()).text();  // a number
    drop();
    marked_ = choice_;
    return Mark::Resume;
  }

  Mark hand(std::uint32_t value, JsonItemStream::Event event) {
    item_ = value;
    handing_ = event;
    marked_ = choice_;
    return Mark::Hand;
  }

  // A member of the root has just been named, and its value begins with `first`: the list or
  // the whole member chosen, if it is the first that can be, and a duplicate noted if it is a
  // later one.
  void memberNamed(char first) {
    std::string scratch;
    const JsonToken& name = tokens_.back();
    const std::string_view key = JsonSpan(begin_, &name).str(scratch);
    const auto value = static_cast<std::uint32_t>(tokenBase_ + tokens_.size());
    if (!whole_.empty() && equalFoldAscii(key, whole_)) {
      if (choice_.wholeValue != kNoToken) {
        duplicate(origin_ + name.begin, whole_);
      } else {
        choice_.wholeValue = value;
      }
      return;
    }
    if (!equalFoldAscii(key, member_)) return;
    if (choice_.listValue != kNoToken) {
      duplicate(origin_ + name.begin, member_);
      return;
    }
    choice_.listValue = value;
    choice_.listArray = first == '[' ? value : kNoToken;
    // A number's text is kept once it is read.
    static constexpr std::pair<char, const char*> kSmall[] = {{'[', "[]"},   {'{', "{}"},    {'"', "\"\""},
                                                              {'t', "true"}, {'f', "false"}, {'n', "null"}};
    for (const auto& [c, small] : kSmall) {
      if (c == first) choice_.chosen = small;
    }
  }

  void duplicate(std::size_t at, const std::string& name) {
    if (choice_.duplicateAt != kNone) return;
    choice_.duplicateAt = at;
    choice_.duplicateName = &name;
  }

  std::string text_;  // from start_ on: what is still to be read, from the point to read on from
  std::size_t start_ = 0;
  bool ended_ = false;
  std::size_t wanted_ = 0;  // the bytes past that point before the walk goes on
  std::string member_;      // the name of the member whose elements are handed out
  std::string whole_;       // the name of the member handed out whole, or ""
  Choice choice_;
  Choice marked_;  // as it was at the point to read on from
  std::uint32_t item_ = 0;
  JsonItemStream::Event handing_ = JsonItemStream::Event::Item;
};

Result<JsonDoc> checkJson(JsonText text) { return JsonChecker::check(text); }

JsonCopy::JsonCopy(JsonSpan v)
    : text_(std::make_unique<const std::string>(v.text())), tokens_(v.token_, v.after()) {
  rebase(tokens_, v.base_, v.token_->begin);
}

JsonItemStream::JsonItemStream(std::string_view list, std::string_view whole)
    : streamer_(std::make_unique<JsonItemStreamer>(list, whole)) {}
JsonItemStream::~JsonItemStream() = default;
void JsonItemStream::append(std::string_view piece) { streamer_->append(piece); }
void JsonItemStream::adopt(std::string& buffer, std::size_t headroom) { streamer_->adopt(buffer, headroom); }
void JsonItemStream::end() { streamer_->end(); }
Result<JsonItemStream::Event> JsonItemStream::next() { return streamer_->next(); }
JsonSpan JsonItemStream::item() const { return streamer_->item(); }
std::size_t JsonItemStream::offset() const { return streamer_->offset(); }
char JsonItemStream::rootKind() const { return streamer_->rootKind(); }
const std::string& JsonItemStream::chosen() const { return streamer_->chosen(); }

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
    if (e != 'u') {
      // '"', '\\' and '/' stand for themselves.
      const std::size_t named = std::string_view("bfnrt").find(e);
      scratch += named == std::string_view::npos ? e : "\b\f\n\r\t"[named];
      continue;
    }
    std::uint32_t cp = hex4(raw.data() + i);
    i += 4;
    if (cp >= 0xD800 && cp <= 0xDBFF) {  // checked: a trailing surrogate follows
      cp = 0x10000 + ((cp - 0xD800) << 10) + (hex4(raw.data() + i + 2) - 0xDC00);
      i += 6;
    }
    appendUtf8(scratch, cp);
  }
  return scratch;
}

}  // namespace

std::string_view JsonSpan::text() const {
  const std::uint32_t end = isContainer() ? close()->begin + 1 : token_->end & 0x7fffffffu;
  return std::string_view(base_ + token_->begin, end - token_->begin);
}

const char* jsonKindName(char first) {
  static constexpr std::pair<char, const char*> kKinds[] = {{'n', "null"},   {'t', "bool"},  {'f', "bool"},
                                                            {'"', "string"}, {'[', "array"}, {'{', "object"}};
  for (const auto& [c, kind] : kKinds) {
    if (c == first) return kind;
  }
  return "number";
}

const char* JsonSpan::kindName() const { return jsonKindName(first()); }

std::string_view JsonSpan::unescaped(std::string_view raw, std::string& scratch) {
  return unescape(raw, scratch);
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
