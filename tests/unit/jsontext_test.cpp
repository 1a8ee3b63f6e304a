// SPDX-License-Identifier: MIT
#include "cmd/kovra/jsontext.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cmd/kovra/json.h"
#include "tests/unit/json_agreement.h"
#include "tests/unit/xorshift.h"

namespace kovra {
namespace {

// What a stream hands out of `text` fed in pieces of `piece` bytes (0: whole): "i:" and an
// element's text, "w:" and the whole member's, or "error:" and the verdict. With `headroom`,
// each piece is handed over in a buffer after that many bytes of room (JsonItemStream::adopt).
std::vector<std::string> streamed(std::string_view text, std::string_view list, std::string_view whole = {},
                                  std::size_t piece = 0, std::optional<std::size_t> headroom = std::nullopt) {
  JsonItemStream s(list, whole);
  std::vector<std::string> events;
  std::string buffer;
  for (std::size_t fed = 0;;) {
    Result<JsonItemStream::Event> e = s.next();
    if (!e.ok()) {
      events.push_back("error:" + e.error().message());
      return events;
    }
    if (*e == JsonItemStream::Event::End) return events;
    if (*e != JsonItemStream::Event::More) {
      events.push_back((*e == JsonItemStream::Event::Whole ? "w:" : "i:") + std::string(s.item().text()));
    } else if (fed < text.size()) {
      const std::string_view next = text.substr(fed, piece == 0 ? text.size() : piece);
      if (headroom) {
        buffer.assign(*headroom, '#');
        buffer.append(next);
        s.adopt(buffer, *headroom);
      } else {
        s.append(next);
      }
      fed += piece == 0 ? text.size() : piece;
    } else {
      s.end();
    }
  }
}

// The edge cases of the grammar, where a checker and a tree parser most often part: each is
// accepted or refused by every reader alike (parseJson and checkJson always; Boost.JSON on
// its own too, except for the numbers it can only make infinite or zero).
TEST(JsonTextCheck, AgreesWithTheTreeParser) {
  // These sit on both sides of the nesting limit: 1000 levels pass and 1001 fail. Arrays and
  // objects count together, so wrapping deepArray in one object below is also too deep.
  const std::string deepArray = std::string(1000, '[') + std::string(1000, ']');
  const std::string tooDeepArray = "[" + deepArray + "]";
  std::string deepObject;
  for (int i = 0; i < 1000; ++i) deepObject += "{\"a\":";
  deepObject += "0" + std::string(1000, '}');
  // Four hundred digits are far more than a double can hold, so this compares how the readers
  // round.
  const std::string longMantissa = "0." + std::string(400, '3') + "e-7";
  // A value too large for a double is still accepted, as 1e400 shows; what is refused is an
  // exponent past a fixed limit. With one digit the last accepted exponent is 2147483646. With
  // twenty digits it is 2147483627, nineteen less, so in both the leading digit stands at the same
  // power of ten. Leading zeros in an exponent do not count towards the limit.
  const struct {
    std::string text;
    bool accepted;
  } cases[] = {
      {"{}", true},
      {"[]", true},
      {"null", true},
      {"true", true},
      {"false", true},
      {"\"\"", true},
      {" {\"a\" : [1, {}] } \n", true},
      {"[1,2,3]", true},
      {"{\"a\":{\"b\":{\"c\":[null]}}}", true},
      // Numbers.
      {"0", true},
      {"-0", true},
      {"-0.0", true},
      {"0e0", true},
      {"1.5e-3", true},
      {"-12E+4", true},
      {"18446744073709551615", true},
      {"18446744073709551616", true},
      {"-9223372036854775809", true},
      {"123456789012345678901234567890", true},
      {longMantissa, true},
      {"1" + std::string(400, '0'), true},
      {"1e400", true},
      {"-1e400", true},
      {"1e-400", true},
      {"1e0000000000000000002", true},
      {"1e2147483646", true},
      {"12345678901234567890e2147483627", true},
      {"[1e-2147483646]", true},
      {"1e2147483648", false},
      {"-1e2147483648", false},
      {"1e99999999999999999999", false},
      {"1e-2147483648", false},
      {"0.0000000000000000000000000000000000001e-2147483647", false},
      {"1e2147483647", false},
      {"1e-2147483647", false},
      {"12345678901234567890e2147483628", false},
      {"[1,{\"x\":1e2147483648}]", false},
      {"01", false},
      {"-01", false},
      {"00", false},
      {"1.", false},
      {".5", false},
      {"-", false},
      {"1e", false},
      {"1e+", false},
      {"+1", false},
      {"0x1", false},
      {"NaN", false},
      {"Infinity", false},
      {"-Infinity", false},
      // Strings: bytes that are not UTF-8 are allowed, in names too; escapes must be whole.
      {"\"\xff\xfe\"", true},
      {"\"\xc0\xaf\"", true},
      {"\"\xed\xa0\x80\"", true},
      {"\"a\xe2\x82\"", true},
      {"{\"\xff\":1}", true},
      {"\"\x7f\"", true},
      {"\"\\u0000\"", true},
      {"\"\\u00e9\\ud83d\\ude00\\n\\\"\\\\\\/\"", true},
      {"\"\\ud800\"", false},
      {"\"\\udc00\"", false},
      {"\"\\ud800\\u0041\"", false},
      {"\"\\ud800\\ud800\"", false},
      {"\"\\ud800x\"", false},
      {"\"\\ud83d\\ude0\"", false},
      {"\"\\u12\"", false},
      {"\"\\x\"", false},
      {"\"a\x01\"", false},
      {"\"a\x1f\"", false},
      {"\"a\tb\"", false},
      {"\"a\nb\"", false},
      {std::string("\"a\0b\"", 5), false},
      {"\"abc", false},
      {"'a'", false},
      // Nesting: 1,000 levels and no more.
      {deepArray, true},
      {deepObject, true},
      {tooDeepArray, false},
      {"{\"a\":" + deepArray + "}", false},
      // Repeated names are allowed; the last value counts.
      {"{\"a\":1,\"a\":2}", true},
      {"{\"NAME\":1,\"Name\":2,\"NAME\":3}", true},
      // Around the value: white space only.
      {"\xef\xbb\xbf{}", false},
      {"[1] 2", false},
      {"{} x", false},
      {"1 2", false},
      {std::string("[1]\0", 4), false},
      {"", false},
      {" ", false},
      {"{", false},
      {"[1,]", false},
      {"{\"a\":1,}", false},
      {"{\"a\" 1}", false},
      {"{1:2}", false},
      {"tru", false},
      {"nul", false},
      {"[\"a\",]", false},
      {"/*c*/1", false},
  };
  for (const auto& c : cases) {
    // Agreement alone would also hold if every reader were wrong in the same way, so the next line
    // pins the verdict itself. The printed text is cut to 80 bytes because the nesting cases run
    // to thousands.
    EXPECT_EQ(agreement::disagreement(c.text), "") << c.text.substr(0, 80);
    EXPECT_EQ(checkJson(c.text).ok(), c.accepted) << c.text.substr(0, 80);
  }
}

TEST(JsonTextCheck, ErrorsNameTheOffset) {
  // Offsets count bytes from zero. Incomplete text is reported at its length, so the five bytes of
  // the first case give 5. An exponent overflow is reported where the number starts, sign
  // included, and not at its exponent; agreement::disagreement relies on this to cut the number
  // out again.
  const struct {
    std::string text;
    const char* message;
  } cases[] = {
      {"{\"a\":", "json: incomplete JSON at offset 5"},
      {"[1,}", "json: syntax error at offset 3"},
      {"{} x", "json: extra data at offset 3"},
      {"\"a\x01\"", "json: illegal control character at offset 2"},
      {"[0,-1e2147483648]", "json: exponent overflow at offset 3"},
      {"[1e", "json: incomplete JSON at offset 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(checkJson(c.text).error().message(), c.message) << c.text;
}

TEST(JsonTextRead, MembersElementsAndValues) {
  const std::string text =
      R"( {"id":"x","n":-42,"big":18446744073709551616,"f":1.0,"esc":"a\"b\u00e9","list":[1,[2,3],{"k":null}],"o":{}} )";
  // The spans point into text, so it has to stay alive and unchanged while the document is in use.
  Result<JsonDoc> doc = checkJson(text);
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  std::vector<std::string> keys;
  std::vector<std::string> values;
  // Returning true asks for the next member, and false ends the walk early. text() gives the value
  // as it was written, with escapes undecoded and the digits of "big" intact.
  doc->root().forEachMember([&](std::string_view key, JsonSpan v) {
    keys.emplace_back(key);
    values.emplace_back(v.text());
    return true;
  });
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "n", "big", "f", "esc", "list", "o"}));
  EXPECT_EQ(values, (std::vector<std::string>{R"("x")", "-42", "18446744073709551616", "1.0",
                                              R"("a\"b\u00e9")", R"([1,[2,3],{"k":null}])", "{}"}));

  // The spans are kept in document order, so the indexes below follow the key list above: 1 is
  // "n", 4 is "esc" and 6 is "o".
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
  // The callback would raise the count, so a count of zero proves it is not called for an empty
  // object.
  spans[6].forEachMember([&](std::string_view, JsonSpan) { return ++count > 0; });
  EXPECT_EQ(count, 0);
  // A span made without any text reads as null.
  EXPECT_TRUE(JsonSpan().isNull());
}

// A stream hands out what the whole text holds, elements of any size and nesting among other
// members, and gives checkJson's verdict.
TEST(JsonTextStream, ReadsAsTheWhole) {
  const std::string texts[] = {
      R"({"ciphers":[{"id":"a","n":[1,{"x":"y"}]},12,-0.5e+3,"s\u00e9",true,null,[[]]],"z":1})",
      R"( { "profile" : { "ciphers" : [ 9 ] } , "CIPHERS" : [ 1 , 2 ] , "ciphers" : [ 3 ] } )",
      R"({"Ciphers":[1],"ciphers":7})",
      R"({"ciphers":[1],"ciphers":[2],"x":[})",
      R"({"ciphers":{"a":[1]},"x":2})",
      "[1,2]",
      "12",
      "\"x\"",
      "{}",
      R"({"ciphers":[1]} x)",
      R"({"ciphers":-3e2147483648})",
      R"({"ciphers":-1.5})",
      R"({"ciphers":[1,2)",
      R"({"ciphers":[1,"\ud83d\ude00",3]})",
      R"({"ciphers":[1,"\ud83d",3]})",
  };
  for (const std::string& t : texts) EXPECT_EQ(agreement::disagreement(t), "") << t;

  std::string big = R"({"profile":{"id":"p","keys":[1,2]},"ciphers":[)";
  XorShift next(7);
  for (int i = 0; i < 300; ++i) {
    if (i > 0) big += ',';
    const std::size_t filler = static_cast<std::size_t>(next() % (i % 10 == 0 ? 9000 : 600));
    big += R"({"id":")" + std::to_string(i) + R"(","n":)" + std::to_string(i * 7 - 3) + R"(,"s":"a\"b)" +
           std::string(filler, 'x') + R"(","l":[{"u":null},[true]],"e":{},"m":[)" +
           std::string(filler / 8, '1') + "]}";
  }
  big += R"(],"folders":[{"id":"f"}]})";
  for (const std::size_t piece : {0, 1, 5, 4096, 65536}) EXPECT_EQ(agreement::disagreement(big, piece), "");
  EXPECT_EQ(streamed(big, "ciphers").size(), 300u);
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
    for (std::size_t piece = 0; piece <= n; ++piece)
      EXPECT_EQ(agreement::disagreement(cut, piece), "") << cut;
  }
}

// However the text is cut into pieces, the stream hands out what it hands out for the whole.
TEST(JsonTextStream, ReadsPiecesOfEverySize) {
  const std::string doc =
      R"( {"folders":[{"id":"f","n":"a\u00e9\ud83d\ude00"}],"ciphers":[{"id":"a","n":-12.5e+3,"t":true},)"
      R"(1e2147483640,"x\"y",[null,{}]],"Profile":{"organizations":[{"id":"o","key":"4.k"}],)"
      R"("privateKey":"2.p"},"sends":[]} )";
  const std::vector<std::string> whole = streamed(doc, "ciphers", "profile");
  ASSERT_EQ(whole.size(), 5u);
  for (std::size_t piece = 1; piece <= doc.size(); ++piece) {
    EXPECT_EQ(agreement::disagreement(doc, piece), "") << piece;
    EXPECT_EQ(streamed(doc, "ciphers", "profile", piece), whole) << piece;
  }
  // Pieces handed over in buffers with room in front: too little room for what is still to
  // be read (copied then), just enough, and plenty; and the same error, at the same offset,
  // for a text that goes wrong late.
  std::string broken = doc;
  broken.insert(broken.find("\"sends\""), "x");
  const std::vector<std::string> wrong = streamed(broken, "ciphers", "profile");
  ASSERT_EQ(wrong.back().rfind("error:json: syntax error at offset ", 0), 0u) << wrong.back();
  for (const std::size_t room : {std::size_t{0}, std::size_t{5}, std::size_t{40}, std::size_t{4096}}) {
    for (std::size_t piece = 1; piece <= doc.size(); ++piece) {
      EXPECT_EQ(streamed(doc, "ciphers", "profile", piece, room), whole) << piece << " " << room;
      EXPECT_EQ(streamed(broken, "ciphers", "profile", piece, room), wrong) << piece << " " << room;
    }
  }
}

// An element handed out can be kept past the stream that read it.
TEST(JsonTextStream, CopiesOutliveTheStream) {
  std::optional<JsonCopy> kept;
  {
    const std::string text = R"({"ciphers":[{"id":"a"},{"id":"b","k":[1,{"v":"w\n"}]}]})";
    JsonItemStream s("ciphers");
    s.append(text);
    s.end();
    for (Result<JsonItemStream::Event> e = s.next(); e.ok() && *e != JsonItemStream::Event::End;
         e = s.next()) {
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
    if (key == "k")
      v.forEachElement([&](JsonSpan e) {
        inner.emplace_back(e.kindName());
        return true;
      });
    return true;
  });
  EXPECT_EQ(inner, (std::vector<std::string>{"number", "object"}));
}

// The whole member is handed out once it has been read, wherever it stands, with every
// value inside it; the list's elements around it as before.
TEST(JsonTextStream, HandsOutTheWholeMember) {
  const struct {
    std::string text;
    std::vector<std::string> events;  // "i:" an element, "w:" the whole member
  } cases[] = {
      {R"({"profile":{"a":[1,{"b":2}],"c":"d"},"ciphers":[1,{"x":[2]}]})",
       {R"(w:{"a":[1,{"b":2}],"c":"d"})", "i:1", R"(i:{"x":[2]})"}},
      {R"({"ciphers":[1,2],"folders":[{"f":1}],"Profile":{"o":[{"id":"t"}]},"sends":[]})",
       {"i:1", "i:2", R"(w:{"o":[{"id":"t"}]})"}},
      {R"( { "profile" : null , "ciphers" : [ 3 ] } )", {"w:null", "i:3"}},
      {R"({"profile":"s","x":{"profile":1}})", {R"(w:"s")"}},
      {R"({"ciphers":[]})", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(streamed(c.text, "ciphers", "profile"), c.events) << c.text;
}

// A document built at random from the pieces where readers part: numbers at the edges of
// every range, escapes, bytes that are not UTF-8, repeated and case-folded names (a
// "ciphers" list among them), white space.
std::string generated(XorShift& next, int depth) {
  // Some of these are refused by the checker, 1e2147483648 for one, so a generated document need
  // not be valid even before it is edited.
  static const char* const scalars[] = {"0",
                                        "-0",
                                        "-0.0",
                                        "12",
                                        "-1.5e3",
                                        "3.25E-2",
                                        "18446744073709551615",
                                        "18446744073709551616",
                                        "-9223372036854775809",
                                        "12345678901234567890123",
                                        "1e400",
                                        "-1E+400",
                                        "0.1e-400",
                                        "1e2147483646",
                                        "1e2147483647",
                                        "1e2147483648",
                                        "-2.5e-2147483647",
                                        "1.5e-2147483646",
                                        "true",
                                        "false",
                                        "null",
                                        "\"\"",
                                        "\"x\"",
                                        "\"\\ud83d\\ude00\"",
                                        "\"\\u00e9\\n\\\"\"",
                                        "\"\xff\xc0\"",
                                        "\"\\u0000\"",
                                        "\"2.x|y|z\""};
  static const char* const names[] = {"ciphers", "Ciphers",       "a",       "a",       "\\u0061", "id",
                                      "\xff",    "ciph\\u0065rs", "profile", "PROFILE", ""};
  // Three of the five entries are empty, so most places get no white space.
  static const char* const spaces[] = {"", "", "", " ", "\n\t"};
  const auto pick = [&](const auto& pool) { return pool[next() % std::size(pool)]; };
  // At depth 4 only a scalar can be chosen, which ends the recursion: at most four containers
  // nest, with up to three children each.
  const std::uint64_t kind = depth >= 4 ? 2 : next() % 3;
  std::string out = pick(spaces);
  if (kind == 2) {
    out += pick(scalars);
  } else {
    const bool object = kind == 0;
    out += object ? '{' : '[';
    const int n = static_cast<int>(next() % 4);
    for (int i = 0; i < n; ++i) {
      if (i > 0) out += ',';
      if (object) out += std::string(pick(spaces)) + "\"" + pick(names) + "\"" + pick(spaces) + ":";
      out += generated(next, depth + 1);
    }
    out += object ? '}' : ']';
  }
  return out + pick(spaces);
}

// Generated documents and mutations of them and of an item-like document: whatever the
// bytes, every reader agrees (whether the text is JSON, what it holds, which items a stream
// hands out).
TEST(JsonTextCheck, AgreesWithTheTreeParserOnGeneratedAndMutatedDocuments) {
  const std::string seed =
      R"({"ciphers":[{"id":"a\u00e9","type":1,"login":{"uris":[{"uri":"2.x|y|z"},null]},"n":-1.5e3},[],{}],)"
      R"("x":[true,false,null,"\ud83d\ude00",0,12,1e2147483640]})";
  const char alphabet[] = "{}[]\",:\\u0123456789.eE+-tfnrl \n\x01\xff";
  XorShift next(0x9e3779b97f4a7c15ull);
  int accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text = round % 2 == 0 ? seed : generated(next, 0);
    const int edits = static_cast<int>(next() % 4);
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
    ASSERT_EQ(agreement::disagreement(text), "") << text;
    ASSERT_EQ(agreement::disagreement(text, 1 + next() % (text.size() + 1)), "") << text;
    accepted += checkJson(text).ok() ? 1 : 0;
  }
  EXPECT_GT(accepted, 2000);
}

}  // namespace
}  // namespace kovra
