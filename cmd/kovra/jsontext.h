// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/kovra/result.h"

namespace kovra {

// A reader for the one large document of a run, the sync answer: the text is checked once,
// and the check notes where every token starts and ends. Reading then walks those notes in
// place, without building a tree and without looking at the bytes again, so reading costs
// little more than the download. Two readers share the one grammar: checkJson notes a whole
// document, and JsonItemStream reads the sync answer as it arrives and hands out its items as
// the check reaches them, so that only one item's notes and bytes are ever kept.

// A text followed by a NUL byte, which the check relies on: the end of the text needs no test
// of its own where the NUL fails the rule anyway. Only a std::string guarantees the NUL, so a
// JsonText is made from one; it does not own it, and the string must outlive every use.
class JsonText {
 public:
  JsonText(const std::string& s)
      : data_(s.c_str()), size_(s.size()) {}  // NOLINT(google-explicit-constructor)

  const char* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  const char* data_;
  std::size_t size_;
};

// Where one token of the text is. A string, number or literal: `begin` and `end` offsets, the
// top bit of `end` set when a string has escapes. An opening bracket: `end` is the distance to
// its closing bracket's token. A closing bracket: `begin` only.
struct JsonToken {
  std::uint32_t begin;
  std::uint32_t end;
};

class JsonChecker;
class JsonItemStreamer;
template <typename Reader>
class JsonWalk;

// The token of the text "null", for spans that stand for no value.
inline constexpr JsonToken kJsonNullToken{0, 4};

// One value of a checked document. Spans are made only by checking and by the spans
// themselves, so every read below can rely on well-formed input. A span stays valid as long as
// the JsonDoc and the text it came from.
class JsonSpan {
 public:
  // null.
  JsonSpan() : base_("null"), token_(&kJsonNullToken) {}

  std::string_view text() const;
  bool isNull() const { return first() == 'n'; }
  bool isString() const { return first() == '"'; }
  bool isObject() const { return first() == '{'; }
  bool isArray() const { return first() == '['; }
  bool isNumber() const { return first() == '-' || (first() >= '0' && first() <= '9'); }
  // "null", "bool", "number", "string", "array" or "object".
  const char* kindName() const;

  // A string's content with its escapes resolved. Without escapes it is a view of the text;
  // otherwise it is written into `scratch`, and the view is of that.
  std::string_view str(std::string& scratch) const {
    // Between the quotes; keys are read this way for every member, so this part stays inline.
    const std::uint32_t end = token_->end;
    const std::string_view raw(base_ + token_->begin + 1, (end & 0x7fffffffu) - token_->begin - 2);
    return (end & 0x80000000u) ? unescaped(raw, scratch) : raw;
  }
  // A number that is a whole decimal integer in the 64-bit range (no fraction, no exponent).
  bool int64(std::int64_t& out) const;

  // Calls f(key, value) for each member of an object, in order; f returns false to stop. The
  // key, with its escapes resolved, is valid during the call only.
  template <typename F>
  void forEachMember(F&& f) const;
  // Calls f(value) for each element of an array, in order; f returns false to stop.
  template <typename F>
  void forEachElement(F&& f) const;

 private:
  friend class JsonDoc;
  friend class JsonCopy;
  friend class JsonItemStreamer;
  template <typename Reader>
  friend class JsonWalk;
  JsonSpan(const char* base, const JsonToken* token) : base_(base), token_(token) {}

  static std::string_view unescaped(std::string_view raw, std::string& scratch);
  char first() const { return base_[token_->begin]; }
  bool isContainer() const { return first() == '{' || first() == '['; }
  const JsonToken* close() const { return token_ + token_->end; }
  // The token after this value, nested values skipped.
  const JsonToken* after() const { return isContainer() ? close() + 1 : token_ + 1; }

  const char* base_;
  const JsonToken* token_;
};

// A checked document: its text (not owned) and the tokens the check noted.
class JsonDoc {
 public:
  JsonSpan root() const { return JsonSpan(text_.data(), tokens_.data()); }

 private:
  friend class JsonChecker;
  std::string_view text_;
  std::vector<JsonToken> tokens_;
};

// "null", "bool", "number", "string", "array" or "object", for a value whose text begins with
// `first`.
const char* jsonKindName(char first);

// Checks that `text` holds exactly one JSON value, white space around it allowed. The error
// names the offset: "json: syntax error at offset 17". The grammar is RFC 8259's with two
// choices of the tree parser (parseJson), so that both accept the same texts: bytes that are
// not UTF-8 are allowed inside strings, nesting is at most 1,000 deep. And one of its own: a
// number whose exponent, plus the count of its digits, is beyond 2,147,483,647 is refused
// ("exponent overflow"), a rule that covers the numbers the tree parser refuses, wherever
// they stand in the text. parseJson applies this check before its own.
Result<JsonDoc> checkJson(JsonText text);

// A value kept beyond the text it was read from: a copy of its text and of its notes.
class JsonCopy {
 public:
  explicit JsonCopy(JsonSpan v);
  JsonSpan root() const { return JsonSpan(text_->data(), tokens_.data()); }

 private:
  std::unique_ptr<const std::string> text_;  // on the heap, so that a move keeps spans valid
  std::vector<JsonToken> tokens_;
};

// Checks a document as checkJson does while it arrives, piece by piece, and on the way hands
// out the elements of one array member of its root object, each as soon as it is read. Only
// the element in hand is kept, its notes and its bytes: what has been read is let go, so
// memory is bounded by the largest value, not by the document. Optionally one other member of
// the root is handed out whole, once it has been read, wherever it stands: the sync answer's
// profile, which servers send before or after the items.
//
// The verdict is the one checkJson gives the whole text, whatever the pieces: a value cut by
// the end of a piece is read again from its start once more has come.
//
// Members are chosen as records choose theirs (exactly the name, else the name without
// regard to ASCII letter case), and a root object with two members that could be the same
// one is malformed: "json: duplicate member "ciphers" at offset 12", naming the first such
// second member, once the whole text is known to be JSON (a syntax error is reported
// first). No real server sends one, and refusing it means that nothing once handed out is
// ever taken back.
class JsonItemStream {
 public:
  // `whole` is the member handed out whole; "" for none.
  explicit JsonItemStream(std::string_view list, std::string_view whole = {});
  ~JsonItemStream();
  JsonItemStream(const JsonItemStream&) = delete;
  JsonItemStream& operator=(const JsonItemStream&) = delete;

  // The next piece of the text: before the first call of next(), or once it says More.
  void append(std::string_view piece);
  // The same for the piece that stands in `buffer` after its first `headroom` bytes, which
  // are room the stream may use: it may keep the buffer, and then swaps in one of its own
  // (of any contents) for the caller to fill again, so that the piece is not copied.
  void adopt(std::string& buffer, std::size_t headroom);
  // The text is complete.
  void end();

  enum class Event {
    Item,   // item() is the next element of the list, valid until the next call
    Whole,  // item() is the value of the `whole` member, valid until the next call
    More,   // the text so far is read: append the next piece, or end()
    End,    // the document is complete and well-formed
  };
  // An error is the verdict on the whole text, given as soon as the text so far settles it.
  Result<Event> next();
  JsonSpan item() const;
  // Where item() begins in the whole text.
  std::size_t offset() const;

  // After End: the first byte of the root value, and the list member's value as a small
  // text of the same kind (the same text for a number), or "" when there is none.
  char rootKind() const;
  const std::string& chosen() const;

 private:
  std::unique_ptr<JsonItemStreamer> streamer_;
};

template <typename F>
void JsonSpan::forEachMember(F&& f) const {
  std::string scratch;
  for (const JsonToken* t = token_ + 1; t != close();) {
    const JsonSpan key(base_, t);
    const JsonSpan value(base_, t + 1);
    if (!f(key.str(scratch), value)) return;
    t = value.after();
  }
}

template <typename F>
void JsonSpan::forEachElement(F&& f) const {
  for (const JsonToken* t = token_ + 1; t != close();) {
    const JsonSpan value(base_, t);
    if (!f(value)) return;
    t = value.after();
  }
}

}  // namespace kovra
