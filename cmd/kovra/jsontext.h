// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cmd/kovra/result.h"

namespace kovra {

// A reader for the one large document of a run, the sync answer: the text is checked once and
// then read in place, without building a tree, so reading costs little more than the download
// and needs no memory beyond the text itself.
//
// A JsonSpan is one value of text that has passed checkJson; only checkJson and the spans
// themselves make them, so every read below can rely on well-formed input.
class JsonSpan {
 public:
  JsonSpan() = default;

  std::string_view text() const { return text_; }
  bool isNull() const { return text_.front() == 'n'; }
  bool isString() const { return text_.front() == '"'; }
  bool isObject() const { return text_.front() == '{'; }
  bool isArray() const { return text_.front() == '['; }
  bool isNumber() const;
  // "null", "bool", "number", "string", "array" or "object".
  const char* kindName() const;

  // A string's content with its escapes resolved. Without escapes it is a view of the text;
  // otherwise it is written into `scratch`, and the view is of that.
  std::string_view str(std::string& scratch) const;
  // A number that is a whole decimal integer in the 64-bit range (no fraction, no exponent).
  bool int64(std::int64_t& out) const;

  // Calls f(key, value) for each member of an object, in order; the key with its escapes
  // resolved (`scratch` as above). f returns false to stop.
  template <typename F>
  void forEachMember(F&& f) const;
  // Calls f(value) for each element of an array, in order.
  template <typename F>
  void forEachElement(F&& f) const;

 private:
  friend Result<JsonSpan> checkJson(std::string_view text, std::vector<struct TopLevelMember>* members);
  friend class JsonChecker;
  explicit JsonSpan(std::string_view text) : text_(text) {}

  struct Cursor {
    const char* p;
    const char* end;
    void skipSpace();
    JsonSpan value();  // the value at p; p moves past it
    std::string_view rawString();  // the string at p without its quotes; p moves past it
  };
  Cursor inside() const { return Cursor{text_.data() + 1, text_.data() + text_.size()}; }
  static std::string_view unescape(std::string_view raw, std::string& scratch);

  std::string_view text_ = "null";
};

// The members of a top-level object as checking met them, with the elements of those that
// are arrays, so that finding the list of a large document needs no second walk over it.
struct TopLevelMember {
  JsonSpan key;  // the member name as a string value
  JsonSpan value;
  std::vector<JsonSpan> elements;  // when value is an array
};

// Checks that `text` holds exactly one JSON value, white space around it allowed, and returns
// it. The error names the offset: "json: syntax error at offset 17". When `members` is given
// and the value is an object, its members are gathered there.
Result<JsonSpan> checkJson(std::string_view text, std::vector<TopLevelMember>* members = nullptr);

template <typename F>
void JsonSpan::forEachMember(F&& f) const {
  Cursor c = inside();
  std::string scratch;
  c.skipSpace();
  if (*c.p == '}') return;
  for (;;) {
    std::string_view key = unescape(c.rawString(), scratch);
    c.skipSpace();
    ++c.p;  // ':'
    c.skipSpace();
    JsonSpan v = c.value();
    if (!f(key, v)) return;
    c.skipSpace();
    if (*c.p++ == '}') return;
    c.skipSpace();
  }
}

template <typename F>
void JsonSpan::forEachElement(F&& f) const {
  Cursor c = inside();
  c.skipSpace();
  if (*c.p == ']') return;
  for (;;) {
    JsonSpan v = c.value();
    if (!f(v)) return;
    c.skipSpace();
    if (*c.p++ == ']') return;
    c.skipSpace();
  }
}

}  // namespace kovra
