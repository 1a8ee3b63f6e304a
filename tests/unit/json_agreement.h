// SPDX-License-Identifier: MIT
#pragma once

// Whether the readers of JSON text agree: the checker (checkJson), the item stream
// (JsonItemStream) and the tree parser (Boost.JSON with the project's options, and parseJson).
// For the unit tests and for a fuzz target, which feed it any bytes.

#include <algorithm>
#include <boost/json/parser.hpp>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/kovra/json.h"
#include "cmd/kovra/jsontext.h"
#include "cmd/kovra/text.h"

namespace kovra::agreement {

// Boost.JSON as parseJson configures it, without the check parseJson makes first.
inline Result<json::value> treeParse(std::string_view text) {
  json::parser parser(json::storage_ptr(), jsonParseOptions());
  boost::system::error_code ec;
  const std::size_t used = parser.write(text.data(), text.size(), ec);
  if (ec) return Error("json: " + ec.message() + " at offset " + std::to_string(used));
  return parser.release();
}

// A number parsed alone, followed by as much white space as text stood after it (up to 64
// bytes): the tree parser takes another path near the end of its input, which can round the
// last digits of a long number another way.
inline json::value numberAlone(std::string_view number, std::size_t after) {
  std::string padded(number);
  padded.append(std::min<std::size_t>(after, 64), ' ');
  Result<json::value> v = treeParse(padded);
  return v.ok() ? std::move(*v) : json::value(json::string("<number refused: " + v.error().message() + ">"));
}

// Where a span's bytes stand in the whole text: `base` is at `offset` of a text of `size` bytes.
struct Where {
  const char* base;
  std::size_t offset;
  std::size_t size;
  std::size_t after(std::string_view part) const {
    return size - offset - static_cast<std::size_t>(part.data() + part.size() - base);
  }
};

// The value a span stands for, built as the tree parser builds it: a repeated name keeps its
// first place and its last value.
inline json::value valueOf(JsonSpan v, const Where& where) {
  std::string scratch;
  if (v.isObject()) {
    json::object o;
    v.forEachMember([&](std::string_view key, JsonSpan m) {
      o[key] = valueOf(m, where);
      return true;
    });
    return o;
  }
  if (v.isArray()) {
    json::array a;
    v.forEachElement([&](JsonSpan e) {
      a.push_back(valueOf(e, where));
      return true;
    });
    return a;
  }
  if (v.isString()) return json::string(v.str(scratch));
  if (v.isNull()) return nullptr;
  const std::string_view text = v.text();
  if (text == "true") return true;
  if (text == "false") return false;
  return numberAlone(text, where.after(text));
}

// jsonKindName's word for a tree value.
inline std::string_view kindOf(const json::value& v) {
  if (v.is_number()) return "number";
  if (v.is_bool()) return "bool";
  return v.is_null() ? "null" : v.is_string() ? "string" : v.is_array() ? "array" : "object";
}

// "" when the tree parsers refuse `text` as the checker does (`why`), else what differs: the
// checker's one allowance is a number the tree parser can only make infinite or zero.
inline std::string refusalDisagreement(const std::string& text, const std::string& why,
                                       const Result<json::value>& tree, const Result<json::value>& parsed) {
  if (parsed.error().message() != why)
    return "parseJson says " + parsed.error().message() + ", checkJson " + why;
  if (!tree.ok()) return "";
  const std::string prefix = "json: exponent overflow at offset ";
  if (why.rfind(prefix, 0) != 0) return "the checker refuses what the tree parser accepts: " + why;
  const std::size_t at = std::stoul(why.substr(prefix.size()));
  std::size_t n = at;
  while (n < text.size() && std::string_view("0123456789+-.eE").find(text[n]) != std::string_view::npos) ++n;
  const json::value number = numberAlone(std::string_view(text).substr(at, n - at), text.size() - n);
  if (!number.is_double() || (number.get_double() != 0 && !std::isinf(number.get_double())))
    return "the checker refuses a number the tree parser reads as " + writeJson(number);
  return "";
}

// What the stream hands out of a text, as the sync answer is read: the "ciphers" elements and
// the whole "profile", and the error it stops at ("" when none).
struct StreamReading {
  std::vector<json::value> items;
  std::vector<json::value> wholes;
  std::string verdict;
};

// Feeds `text` to `stream` in pieces of `piece` bytes (0: whole).
inline StreamReading readStream(JsonItemStream& stream, const std::string& text, std::size_t piece) {
  StreamReading r;
  const std::size_t step = piece == 0 ? std::max<std::size_t>(text.size(), 1) : piece;
  std::size_t fed = 0;
  for (;;) {
    Result<JsonItemStream::Event> e = stream.next();
    if (!e.ok()) {
      r.verdict = e.error().message();
      return r;
    }
    if (*e == JsonItemStream::Event::End) return r;
    if (*e == JsonItemStream::Event::More) {
      if (fed >= text.size()) {
        stream.end();
      } else {
        stream.append(std::string_view(text).substr(fed, step));
        fed += step;
      }
      continue;
    }
    const JsonSpan v = stream.item();
    (*e == JsonItemStream::Event::Whole ? r.wholes : r.items)
        .push_back(valueOf(v, Where{v.text().data(), stream.offset(), text.size()}));
  }
}

// The first name that is a second candidate for either member ("ciphers" or "profile", in any
// letter case) of the root; "" when there is none.
inline std::string duplicateCandidate(JsonSpan root) {
  std::string duplicate;
  if (!root.isObject()) return duplicate;
  int lists = 0;
  int profiles = 0;
  root.forEachMember([&](std::string_view key, JsonSpan) {
    const bool list = equalFoldAscii(key, "ciphers");
    const bool profile = equalFoldAscii(key, "profile");
    if ((list && ++lists > 1) || (profile && ++profiles > 1)) {
      duplicate = list ? "ciphers" : "profile";
      return false;
    }
    return true;
  });
  return duplicate;
}

// "" when what the stream read of an accepted text is what the tree holds, else what differs.
inline std::string streamDisagreement(const JsonItemStream& stream, const StreamReading& read, JsonSpan root,
                                      const json::value& tree) {
  const json::value* profile = tree.is_object() ? member(tree.get_object(), "profile") : nullptr;
  if (profile == nullptr ? !read.wholes.empty()
                         : (read.wholes.size() != 1 || read.wholes.front() != *profile))
    return "the stream's profile differs";
  if (stream.rootKind() != root.text().front()) return "the stream's root differs";
  const json::value* chosen = tree.is_object() ? member(tree.get_object(), "ciphers") : nullptr;
  if (chosen == nullptr)
    return stream.chosen().empty() && read.items.empty() ? "" : "the stream chose a member";
  if (stream.chosen().empty() || std::string_view(jsonKindName(stream.chosen().front())) != kindOf(*chosen))
    return "the stream chose another member";
  const json::array none;
  const json::array& want = chosen->is_array() ? chosen->get_array() : none;
  if (!std::equal(read.items.begin(), read.items.end(), want.begin(), want.end()))
    return "the stream's items differ";
  return "";
}

// "" when every reader reads `text` alike, else what differs. The readers accept the same
// texts, with one allowance: the checker refuses some numbers the tree parser accepts
// ("exponent overflow"), and each of those must be one the tree parser can only make
// infinite or zero. Accepted texts read as the same values, and the stream hands out the
// elements of the "ciphers" list the tree holds, or refuses the text as the checker does.
// The stream is fed the text in pieces of `piece` bytes (0: whole).
inline std::string disagreement(const std::string& text, std::size_t piece = 0) {
  Result<JsonDoc> checked = checkJson(text);
  Result<json::value> tree = treeParse(text);
  Result<json::value> parsed = parseJson(text);

  if (parsed.ok() != checked.ok()) return "parseJson and checkJson differ";
  if (!checked.ok()) {
    if (std::string d = refusalDisagreement(text, checked.error().message(), tree, parsed); !d.empty())
      return d;
  } else {
    if (!tree.ok()) return "the checker accepts what the tree parser refuses: " + tree.error().message();
    if (valueOf(checked->root(), Where{text.data(), 0, text.size()}) != *tree)
      return "the checker's reading differs from the tree";
    if (*parsed != *tree) return "parseJson differs from the tree parser";
  }

  JsonItemStream stream("ciphers", "profile");
  const StreamReading read = readStream(stream, text, piece);
  const std::string& verdict = read.verdict;
  if (!checked.ok()) return verdict == checked.error().message() ? "" : "the stream says " + verdict;
  if (const std::string duplicate = duplicateCandidate(checked->root()); !duplicate.empty()) {
    return verdict.rfind("json: duplicate member \"" + duplicate + "\" at offset ", 0) == 0
               ? ""
               : "the stream says " + verdict;
  }
  if (!verdict.empty()) return "the stream refuses a sound text: " + verdict;
  return streamDisagreement(stream, read, checked->root(), *tree);
}

}  // namespace kovra::agreement
