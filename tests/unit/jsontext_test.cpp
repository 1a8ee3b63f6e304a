// SPDX-License-Identifier: MIT
#include "cmd/kovra/jsontext.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cmd/kovra/json.h"
#include "cmd/kovra/util.h"
#include "tests/unit/xorshift.h"

namespace kovra {
namespace {

// The checker accepts exactly what the tree parser accepts, so a document reads the same
// whichever reader a command uses.
TEST(JsonTextCheck, AgreesWithTheTreeParser) {
  const char* texts[] = {
      "{}", "[]", "null", "true", "false", "0", "-0", "1.5e-3", "-12E+4", "\"\"", " {\"a\" : [1, {}] } ",
      "\"\\u00e9\\ud83d\\ude00\\n\\\"\\\\\\/\"", "[1,2,3]", "{\"a\":{\"b\":{\"c\":[null]}}}",
      "\"\xff\xfe\"",  // bytes that are not UTF-8 are allowed inside strings
      // Rejected:
      "", " ", "{", "[1,]", "{\"a\":1,}", "{\"a\" 1}", "{1:2}", "01", "1.", ".5", "-", "1e", "+1", "tru", "nul",
      "\"abc", "\"a\nb\"", "\"\\x\"", "\"\\u12\"", "\"\\ud83d\"", "\"\\ude00\"", "\"\\ud83d\\u0041\"", "[1] 2",
      "{} x", "'a'", "[\"a\",]", "NaN",
  };
  for (const char* t : texts) {
    const bool tree = parseJson(t).ok();
    Result<JsonDoc> doc = checkJson(t);
    EXPECT_EQ(doc.ok(), tree) << "text: " << t << (doc.ok() ? "" : " error: " + doc.error().message());
  }
}

TEST(JsonTextCheck, ErrorsNameTheOffset) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"{\"a\":", "json: incomplete JSON at offset 5"},
      {"[1,}", "json: syntax error at offset 3"},
      {"{} x", "json: extra data at offset 3"},
      {"\"a\x01\"", "json: illegal control character at offset 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(checkJson(c.text).error().message(), c.message) << c.text;
  // Deeper nesting than the tree parser allows is refused rather than walked.
  EXPECT_FALSE(checkJson(std::string(1001, '[') + std::string(1001, ']')).ok());
  EXPECT_TRUE(checkJson(std::string(1000, '[') + std::string(1000, ']')).ok());
}

TEST(JsonTextRead, MembersElementsAndValues) {
  const std::string text =
      R"( {"id":"x","n":-42,"big":18446744073709551616,"f":1.0,"esc":"a\"b\u00e9","list":[1,[2,3],{"k":null}],"o":{}} )";
  Result<JsonDoc> doc = checkJson(text);
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  std::vector<std::string> keys;
  std::vector<std::string> values;
  doc->root().forEachMember([&](std::string_view key, JsonSpan v) {
    keys.emplace_back(key);
    values.emplace_back(v.text());
    return true;
  });
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "n", "big", "f", "esc", "list", "o"}));
  EXPECT_EQ(values, (std::vector<std::string>{R"("x")", "-42", "18446744073709551616", "1.0", R"("a\"b\u00e9")",
                                              R"([1,[2,3],{"k":null}])", "{}"}));

  std::vector<JsonSpan> spans;
  doc->root().forEachMember([&](std::string_view, JsonSpan v) {
    spans.push_back(v);
    return true;
  });
  std::int64_t n = 0;
  EXPECT_TRUE(spans[1].int64(n));
  EXPECT_EQ(n, -42);
  EXPECT_FALSE(spans[2].int64(n));  // beyond the 64-bit range
  EXPECT_FALSE(spans[3].int64(n));  // a fraction is not an integer
  std::string scratch;
  EXPECT_EQ(spans[4].str(scratch), "a\"b\xc3\xa9");
  EXPECT_EQ(spans[0].str(scratch), "x");

  std::vector<std::string> elements;
  spans[5].forEachElement([&](JsonSpan e) {
    elements.emplace_back(e.kindName());
    return true;
  });
  EXPECT_EQ(elements, (std::vector<std::string>{"number", "array", "object"}));
  int count = 0;
  spans[6].forEachMember([&](std::string_view, JsonSpan) { return ++count > 0; });
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(JsonSpan().isNull());
}


// What a stream makes of a text: the elements it handed out (as texts, forgetting them at a
// restart), and its verdict.
struct Streamed {
  std::vector<std::string> items;
  std::string verdict;  // "" when the document is sound
  char root = 0;
  std::string chosen;
};

Streamed stream(const std::string& text) {
  Streamed out;
  JsonItemStream s(text, "ciphers");
  for (;;) {
    Result<JsonItemStream::Event> e = s.next();
    if (!e.ok()) {
      out.verdict = e.error().message();
      return out;
    }
    if (*e == JsonItemStream::Event::End) break;
    if (*e == JsonItemStream::Event::Item)
      out.items.emplace_back(s.item().text());
    else
      out.items.clear();
  }
  out.root = s.rootKind();
  out.chosen = s.chosen();
  return out;
}

// The same read from the whole text at once: checkJson, then the member records would choose.
Streamed whole(const std::string& text) {
  Streamed out;
  Result<JsonDoc> doc = checkJson(text);
  if (!doc.ok()) {
    out.verdict = doc.error().message();
    return out;
  }
  const JsonSpan root = doc->root();
  out.root = root.text().front();
  if (!root.isObject()) return out;
  std::optional<JsonSpan> chosen;
  root.forEachMember([&](std::string_view key, JsonSpan v) {
    if (key == "ciphers" || (!chosen && equalFoldAscii(key, "ciphers"))) chosen = v;
    return true;
  });
  if (!chosen) return out;
  if (chosen->isArray()) {
    out.chosen = "[]";
    chosen->forEachElement([&](JsonSpan e) {
      out.items.emplace_back(e.text());
      return true;
    });
  } else {
    out.chosen = chosen->isNumber() ? std::string(chosen->text()) : std::string();
  }
  return out;
}

void expectSameRead(const std::string& text) {
  const Streamed want = whole(text);
  const Streamed got = stream(text);
  ASSERT_EQ(got.verdict, want.verdict) << text;
  if (!want.verdict.empty()) return;
  EXPECT_EQ(got.root, want.root) << text;
  EXPECT_EQ(got.items, want.items) << text;
  if (!want.chosen.empty() && want.chosen != "[]") {
    EXPECT_EQ(got.chosen, want.chosen) << text;
  }
}

// A stream hands out what the whole text holds, elements of any size and nesting among other
// members, and gives checkJson's verdict.
TEST(JsonTextStream, ReadsAsTheWhole) {
  const std::string texts[] = {
      R"({"ciphers":[{"id":"a","n":[1,{"x":"y"}]},12,-0.5e+3,"s\u00e9",true,null,[[]]],"z":1})",
      R"( { "profile" : { "ciphers" : [ 9 ] } , "CIPHERS" : [ 1 , 2 ] , "ciphers" : [ 3 ] } )",
      R"({"Ciphers":[1],"ciphers":7})", R"({"ciphers":{"a":[1]},"x":2})", "[1,2]", "12", "\"x\"", "{}", R"({"ciphers":[1]} x)",
      R"({"ciphers":[1,2)", R"({"ciphers":[1,"\ud83d\ude00",3]})", R"({"ciphers":[1,"\ud83d",3]})",
  };
  for (const std::string& t : texts) expectSameRead(t);

  std::string big = R"({"profile":{"id":"p","keys":[1,2]},"ciphers":[)";
  XorShift next(7);
  for (int i = 0; i < 300; ++i) {
    if (i > 0) big += ',';
    const std::size_t filler = static_cast<std::size_t>(next() % (i % 10 == 0 ? 9000 : 600));
    big += R"({"id":")" + std::to_string(i) + R"(","n":)" + std::to_string(i * 7 - 3) + R"(,"s":"a\"b)" +
           std::string(filler, 'x') + R"(","l":[{"u":null},[true]],"e":{},"m":[)" + std::string(filler / 8, '1') +
           "]}";
  }
  big += R"(],"folders":[{"id":"f"}]})";
  ASSERT_EQ(whole(big).items.size(), 300u);
  expectSameRead(big);
}

// A document cut short anywhere is incomplete exactly where it ends, whatever token the cut
// falls in, and a stream says the same.
TEST(JsonTextCheck, CutShortIsIncompleteWhereItEnds) {
  const std::string doc =
      R"({"ciphers":[{"id":"a","n":-12.5e+3,"t":true,"f":false,"z":null,"l":[1,[]],"o":{}}], "x" : [ 0 ] })";
  for (std::size_t n = 0; n < doc.size(); ++n) {
    const std::string cut = doc.substr(0, n);
    Result<JsonDoc> checked = checkJson(cut);
    ASSERT_FALSE(checked.ok()) << cut;
    EXPECT_EQ(checked.error().message(), "json: incomplete JSON at offset " + std::to_string(n)) << cut;
    expectSameRead(cut);
  }
}

// An element handed out can be kept past the stream that read it.
TEST(JsonTextStream, CopiesOutliveTheStream) {
  std::optional<JsonCopy> kept;
  {
    const std::string text = R"({"ciphers":[{"id":"a"},{"id":"b","k":[1,{"v":"w\n"}]}]})";
    JsonItemStream s(text, "ciphers");
    for (Result<JsonItemStream::Event> e = s.next(); e.ok() && *e != JsonItemStream::Event::End; e = s.next()) {
      if (*e == JsonItemStream::Event::Item) kept.emplace(s.item());
    }
  }
  ASSERT_TRUE(kept);
  std::vector<std::string> values;
  kept->root().forEachMember([&](std::string_view, JsonSpan v) {
    values.emplace_back(v.text());
    return true;
  });
  EXPECT_EQ(values, (std::vector<std::string>{R"("b")", R"([1,{"v":"w\n"}])"}));
  std::vector<std::string> inner;
  kept->root().forEachMember([&](std::string_view key, JsonSpan v) {
    if (key == "k") v.forEachElement([&](JsonSpan e) {
        inner.emplace_back(e.kindName());
        return true;
      });
    return true;
  });
  EXPECT_EQ(inner, (std::vector<std::string>{"number", "object"}));
}

// Mutated documents: whatever the bytes, the checker and the tree parser agree on whether the
// text is JSON, and an accepted document's members read back as the tree parser sees them.
TEST(JsonTextCheck, AgreesWithTheTreeParserOnMutatedDocuments) {
  const std::string seed =
      R"({"ciphers":[{"id":"a\u00e9","type":1,"login":{"uris":[{"uri":"2.x|y|z"},null]},"n":-1.5e3},[],{}],)"
      R"("x":[true,false,null,"\ud83d\ude00",0,12]})";
  const char alphabet[] = "{}[]\",:\\u0123456789.eE+-tfnrl \n\x01\xff";
  XorShift next(0x9e3779b97f4a7c15ull);
  int accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text = seed;
    const int edits = 1 + static_cast<int>(next() % 3);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = next() % (text.size() + 1);
      const char c = alphabet[next() % (sizeof alphabet - 1)];
      switch (next() % 3) {
        case 0:
          text.insert(at, 1, c);
          break;
        case 1:
          if (at < text.size()) text.erase(at, 1);
          break;
        default:
          if (at < text.size()) text[at] = c;
      }
    }
    Result<json::value> tree = parseJson(text);
    Result<JsonDoc> doc = checkJson(text);
    ASSERT_EQ(doc.ok(), tree.ok()) << text;
    if (round % 4 == 0) expectSameRead(text);
    if (!doc.ok() || !tree->is_object()) continue;
    ++accepted;
    std::size_t members = 0;
    doc->root().forEachMember([&](std::string_view key, JsonSpan v) {
      ++members;
      const json::value* want = tree->get_object().if_contains(key);
      EXPECT_NE(want, nullptr) << text;
      if (want != nullptr && !v.isObject() && !v.isArray()) {
        Result<json::value> got = parseJson(v.text());
        EXPECT_TRUE(got.ok() && *got == *want) << text;
      }
      return true;
    });
    EXPECT_GE(members, tree->get_object().size()) << text;
  }
  EXPECT_GT(accepted, 100);
}

}  // namespace
}  // namespace kovra
