// SPDX-License-Identifier: MIT
// The sync answer's reader against Boost.JSON with the project's options: the checker, the
// item stream and the tree parser must accept the same texts, and the stream must hand out
// exactly the elements of the member the tree chooses.
#include <vector>

#include "cmd/kovra/json.h"
#include "cmd/kovra/jsontext.h"
#include "cmd/kovra/syncreader.h"
#include "cmd/kovra/testing.h"
#include "cmd/kovra/text.h"
#include "cmd/kovra/vaultkeys.h"
#include "tests/fuzz/fuzz.h"

using namespace kovra;

namespace {

// The members a record could read: those of the name without regard to ASCII case. The stream
// refuses a root with two of them.
std::vector<const json::value*> candidates(const json::object& o, std::string_view name) {
  std::vector<const json::value*> found;
  for (const auto& kv : o) {
    if (equalFoldAscii(kv.key(), name)) found.push_back(&kv.value());
  }
  return found;
}

char kindOf(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return 'n';
    case json::kind::bool_:
      return v.get_bool() ? 't' : 'f';
    case json::kind::string:
      return '"';
    case json::kind::array:
      return '[';
    case json::kind::object:
      return '{';
    default:
      return '0';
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
  fuzz::require(checked == tree.ok(), "checkJson and the tree parser disagree");

  // The stream, fed in pieces whose size the input's length picks, for every third length in
  // buffers with room in front (adopt) rather than copied: its verdict is the checker's;
  // every element it hands out is a whole value.
  JsonItemStream stream("ciphers");
  const std::size_t piece = 1 + size % 61;
  const bool adopting = size % 3 == 0;
  const std::size_t room = size % 17;
  std::string buffer;
  std::size_t fed = 0;
  std::vector<char> kinds;
  bool streamed = false;
  bool duplicate = false;
  for (;;) {
    Result<JsonItemStream::Event> e = stream.next();
    if (!e.ok()) {
      duplicate = e.error().message().find("duplicate member") != std::string::npos;
      break;
    }
    if (*e == JsonItemStream::Event::More) {
      if (fed < in.size()) {
        if (adopting) {
          buffer.assign(room, '#');
          buffer.append(std::string_view(in).substr(fed, piece));
          stream.adopt(buffer, room);
        } else {
          stream.append(std::string_view(in).substr(fed, piece));
        }
        fed += piece;
      } else {
        stream.end();
      }
      continue;
    }
    if (*e == JsonItemStream::Event::End) {
      streamed = true;
      break;
    }
    const std::string item(stream.item().text());
    fuzz::require(checkJson(item).ok(), "streamed element does not check");
    fuzz::require(parseJson(item).ok(), "streamed element does not parse");
    kinds.push_back(kindOf(item));
  }
  const json::object* top = tree.ok() ? tree->if_object() : nullptr;
  const std::vector<const json::value*> found =
      top ? candidates(*top, "ciphers") : std::vector<const json::value*>();
  // The tree keeps one member of a name, so only the verdict can be compared here.
  if (duplicate) {
    fuzz::require(checked, "duplicate member reported in a text that is not JSON");
    return 0;
  }
  fuzz::require(streamed == checked, "item stream and checkJson disagree");
  if (!streamed || !tree.ok()) return 0;

  fuzz::require(found.size() <= 1, "two candidate members accepted");
  const json::value* ciphers = found.empty() ? nullptr : found.front();
  if (ciphers && ciphers->is_array()) {
    const json::array& a = ciphers->get_array();
    fuzz::require(a.size() == kinds.size(), "stream hands out another number of elements");
    for (std::size_t i = 0; i < a.size(); ++i)
      fuzz::require(kindOf(a[i]) == kinds[i], "element of another kind");
  } else {
    fuzz::require(kinds.empty(), "elements of a member that is not a list");
  }
  return 0;
}
