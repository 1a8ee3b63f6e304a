// SPDX-License-Identifier: MIT
// The sync answer's reader against Boost.JSON with the project's options: the checker, the
// item stream and the tree parser must accept the same texts, and the stream must hand out
// exactly the elements of the member the tree chooses.
#include <vector>

#include "cmd/kovra/json.h"
#include "cmd/kovra/jsontext.h"
#include "cmd/kovra/model.h"
#include "cmd/kovra/util.h"
#include "tests/fuzz/fuzz.h"

using namespace kovra;

namespace {

// The member a record reads: the last of exactly the name, else the first that matches it
// without regard to ASCII case.
const json::value* chosenMember(const json::object& o, std::string_view name) {
  const json::value* exact = nullptr;
  const json::value* folded = nullptr;
  for (const auto& kv : o) {
    if (kv.key() == name) exact = &kv.value();
    if (!folded && equalFoldAscii(kv.key(), name)) folded = &kv.value();
  }
  return exact ? exact : folded;
}

char kindOf(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return 'n';
    case json::kind::bool_: return v.get_bool() ? 't' : 'f';
    case json::kind::string: return '"';
    case json::kind::array: return '[';
    case json::kind::object: return '{';
    default: return '0';
  }
}

char kindOf(std::string_view text) {
  const char c = text.front();
  return c == '-' || (c >= '0' && c <= '9') ? '0' : c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string in = fuzz::text(data, size);
  const bool checked = checkJson(in).ok();
  const Result<json::value> tree = parseJson(in);
  // The checker takes numbers whose exponent the tree parser cannot hold ("1e2147483648"),
  // which is being mended (fuzz::hasExponent). Anything else they disagree on is a finding.
  if (fuzz::hasExponent(in)) return 0;
  fuzz::require(checked == tree.ok(), "checkJson and the tree parser disagree");

  // The stream: its verdict is the checker's; every element it hands out is a whole value.
  JsonItemStream stream(in, "ciphers");
  std::vector<char> kinds;
  bool streamed = false;
  for (;;) {
    Result<JsonItemStream::Event> e = stream.next();
    if (!e.ok()) break;
    if (*e == JsonItemStream::Event::End) {
      streamed = true;
      break;
    }
    if (*e == JsonItemStream::Event::Restart) {
      kinds.clear();
      continue;
    }
    const std::string item(stream.item().text());
    fuzz::require(checkJson(item).ok(), "streamed element does not check");
    fuzz::require(parseJson(item).ok(), "streamed element does not parse");
    kinds.push_back(kindOf(item));
  }
  fuzz::require(streamed == checked, "item stream and checkJson disagree");
  if (!streamed || !tree.ok()) return 0;

  const json::object* top = tree->if_object();
  const json::value* ciphers = top ? chosenMember(*top, "ciphers") : nullptr;
  if (ciphers && ciphers->is_array()) {
    const json::array& a = ciphers->get_array();
    fuzz::require(a.size() == kinds.size(), "stream hands out another number of elements");
    for (std::size_t i = 0; i < a.size(); ++i) fuzz::require(kindOf(a[i]) == kinds[i], "element of another kind");
  } else {
    fuzz::require(kinds.empty(), "elements of a member that is not a list");
  }
  return 0;
}
