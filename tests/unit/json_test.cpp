// SPDX-License-Identifier: MIT
#include "cmd/kovra/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kovra {
namespace {

// Pins the exact text the JSON writer produces, what the parser takes, and how the member readers
// turn a tree's values into typed ones. Text goes through parseJson into a Boost.JSON tree, then
// either back out through writeJson in a chosen style or through readString, readInt64 and their
// kin, whose results hold a value or an error. Most expectations compare whole strings, so a
// changed spelling or message wording fails here. The tests share no state and can run in any
// order.
std::string escaped(std::string_view s) {
  std::string out;
  appendJsonString(out, s);
  return out;
}

TEST(JsonWriterTest, StringEscapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain ascii text", R"("plain ascii text")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("\x00\x01\x08\x0c\x1f\x7f", 6), "\"\\u0000\\u0001\\u0008\\u000c\\u001f\x7f\""},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"\u00e9\u4e2d\U0001F600", "\"\u00e9\u4e2d\U0001F600\""},
      {"a\u2028b\u2029c\u2027", "\"a\\u2028b\\u2029c\u2027\""},
      // Each byte of a broken sequence is one replacement: a lone continuation byte, a cut
      // sequence, an overlong form, a surrogate, a value past U+10FFFF, and 0xFF.
      {"x\x80y", R"("x\ufffdy")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xff\xef\xbf\xbd", "\"\\ufffd\xef\xbf\xbd\""},
  };
  for (const Case& c : cases) EXPECT_EQ(escaped(c.in), c.want) << "input: " << c.in;
}

TEST(JsonWriterTest, AppendsAfterExistingText) {
  std::string out = "x=";
  appendJsonString(out, "a<b");
  EXPECT_EQ(out, R"(x="a\u003cb")");
}

TEST(JsonWriterTest, CompactAndIndentedLayouts) {
  json::object inner;
  inner["type"] = 1;
  inner["name"] = "n";
  json::object o;
  o["id"] = "x";
  o["fields"] = json::array{inner, json::array{}};
  o["login"] = json::object{};
  o["uris"] = nullptr;
  o["ok"] = true;
  const json::value v = o;
  EXPECT_EQ(writeJson(v),
            R"({"id":"x","fields":[{"type":1,"name":"n"},[]],"login":{},"uris":null,"ok":true})");
  // Each level adds two spaces, empty containers stay on one line at any depth, and no newline
  // follows the last brace. Members keep the order they were inserted in.
  EXPECT_EQ(writeJson(v, JsonStyle::Indented),
            "{\n"
            "  \"id\": \"x\",\n"
            "  \"fields\": [\n"
            "    {\n"
            "      \"type\": 1,\n"
            "      \"name\": \"n\"\n"
            "    },\n"
            "    []\n"
            "  ],\n"
            "  \"login\": {},\n"
            "  \"uris\": null,\n"
            "  \"ok\": true\n"
            "}");
  EXPECT_EQ(writeJson(json::array{}, JsonStyle::Indented), "[]");
  EXPECT_EQ(writeJson(nullptr, JsonStyle::Indented), "null");
  EXPECT_EQ(writeJson(json::array{1, "a"}, JsonStyle::Indented), "[\n  1,\n  \"a\"\n]");
}

TEST(JsonWriterTest, Numbers) {
  struct Case {
    json::value in;
    std::string want;
  };
  // The extreme integers must come out digit for digit, which a detour through a double would
  // spoil. Doubles lose a needless fraction (100.0 gives 100) and change to exponent form at 1e21
  // and at 1e-7. NaN has no JSON spelling, hence null.
  const Case cases[] = {
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {0.0, "0"},
      {-0.0, "-0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {100.0, "100"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {123456789e20, "1.23456789e+28"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {-2.5e-10, "-2.5e-10"},
      {std::nan(""), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(writeJson(c.in), c.want);
}

TEST(JsonWriterTest, ParsedTextRoundTrips) {
  // Already in the writer's own spelling, with no spaces and `<` escaped, or the comparison could
  // not hold. "b" stands before "a" to show that members are not sorted.
  const std::string text = R"({"b":[1,-2,3.25,"\u003c"],"a":{"k":null,"t":false}})";
  auto v = parseJson(text);
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(writeJson(*v), text);
}

// A number read into the tree and written again is its value's spelling, not the server's:
// those whose spelling changes are the ones a write back must not send.
TEST(JsonWriterTest, NumbersWrittenAsRead) {
  // A number can keep its value and still fail: 1.0 would be written as 1. Just past the uint64
  // range, 18446744073709551617 rounds to the same double as 18446744073709551616, so it would
  // come back ending in 616.
  const std::pair<const char*, bool> cases[] = {
      {"0", true},
      {"7", true},
      {"-12", true},
      {"123456789012345678", true},
      {"9223372036854775807", true},
      {"-9223372036854775808", true},
      {"18446744073709551615", true},
      {"1.5", true},
      {"-2.5e-10", true},
      {"1e+21", true},
      {"-0", false},
      {"-0.0", false},
      {"1.0", false},
      {"1e5", false},
      {"1E+21", false},
      {"1e400", false},  // infinite, written as null
      {"-1e400", false},
      {"123456789012345678901234567890", false},
      {"-9223372036854775809", false},
      {"18446744073709551616", true},  // 2^64, which a double holds exactly
      {"18446744073709551617", false},
      {"0.10", false},
  };
  for (const auto& [number, kept] : cases) EXPECT_EQ(numberWrittenAsRead(number), kept) << number;
}

TEST(JsonParseTest, ErrorsCarryParserMessage) {
  for (const char* bad : {"", "{", "{\"a\":1,}", "[1] x", "nul"}) {
    auto v = parseJson(bad);
    ASSERT_FALSE(v.ok()) << bad;
    // Searching backwards from position 0 can match nowhere but at the start, so this tests the
    // prefix and leaves the rest of the message free.
    EXPECT_EQ(v.error().message().rfind("json: ", 0), 0u) << v.error().message();
  }
}

TEST(JsonParseTest, AcceptsInvalidUtf8InStrings) {
  auto v = parseJson("\"a\xff\"");
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(writeJson(*v), R"("a\ufffd")");
}

// Text handed from a tree to a reader of text: it parses back to the same tree, and a number
// the tree holds as a double stays one a reader of integers refuses, as it refused the original.
TEST(JsonWriterTest, AsReadKeepsWhatTheTreeHolds) {
  // 63e1 is held as a double, so it gets ".0": a bare 630 would read back as an integer.
  // Infinities become 1e999, which overflows to infinity again where null would lose them. The
  // literals are split after \x80 and \xff because a hex escape would otherwise swallow the "d" or
  // "b" that follows.
  const std::pair<std::string, std::string> cases[] = {
      {"[63e1,1.0,-0.0,0.5,1e21,1e-7,7]", "[630.0,1.0,-0.0,0.5,1e+21,1e-7,7]"},
      {"[1e400,-1e400]", "[1e999,-1e999]"},
      {"{\"i\x80"
       "d\":\"a\xff"
       "b\\u2028\"}",
       "{\"i\x80"
       "d\":\"a\xff"
       "b\\u2028\"}"},
  };
  for (const auto& [in, want] : cases) {
    const Result<json::value> tree = parseJson(in);
    ASSERT_TRUE(tree.ok()) << in;
    const std::string text = writeJson(*tree, JsonStyle::AsRead);
    EXPECT_EQ(text, want) << in;
    const Result<json::value> again = parseJson(text);
    ASSERT_TRUE(again.ok()) << text;
    EXPECT_EQ(*again, *tree) << text;
  }
}

// A tree read into secretStorage lies in it whole: every block is wiped when it is given back.
TEST(JsonParseTest, SecretStorageHoldsTheWholeTree) {
  const Result<json::value> v =
      parseJson(R"({"user_sym_key":"0123456789abcdef0123","o":{"k":["2.x"]}})", secretStorage());
  ASSERT_TRUE(v.ok()) << v.error().message();
  const json::object& o = v->get_object();
  // Checked at every depth, from the root through a nested array to a string in it, since one
  // value in other storage would be freed without the wipe.
  EXPECT_EQ(o.storage(), secretStorage());
  EXPECT_EQ(o.at("user_sym_key").storage(), secretStorage());
  EXPECT_EQ(o.at("o").at("k").storage(), secretStorage());
  EXPECT_EQ(o.at("o").at("k").at(0).storage(), secretStorage());
}

json::object objectOf(std::string_view text) {
  auto v = parseJson(std::string(text));
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so cannot
  // stand in a function that returns one. On a failed parse the caller goes on with an empty
  // object.
  EXPECT_TRUE(v.ok());
  return v.ok() && v->is_object() ? v->get_object() : json::object{};
}

TEST(JsonReadTest, ExactNameBeforeCaseInsensitiveMatch) {
  // "NAME" comes first on purpose: a lookup taking the first case-insensitive match would return
  // "upper".
  const json::object o = objectOf(R"({"NAME":"upper","name":"exact","Other":"o","OTHER":"second"})");
  EXPECT_EQ(*readString(o, "name"), "exact");
  EXPECT_EQ(*readString(o, "other"), "o");  // the first case-insensitive match
  EXPECT_EQ(member(o, "missing"), nullptr);
}

TEST(JsonReadTest, AbsentAndNullReadAsEmpty) {
  const json::object o = objectOf(R"({"s":null,"n":null,"o":null,"a":null})");
  // readString gives "" for both null and absent; a caller that must tell these from a present
  // empty string needs readOptString.
  for (std::string_view name : {"s", "absent"}) {
    EXPECT_EQ(*readString(o, name), "");
    EXPECT_FALSE(readOptString(o, name)->has_value());
  }
  EXPECT_EQ(*readInt64(o, "n"), 0);
  EXPECT_EQ(*readUint32(o, "absent"), 0u);
  // Success with a null pointer, so callers must test the pointer as well as the result.
  EXPECT_EQ(*readObject(o, "o"), nullptr);
  EXPECT_EQ(*readArray(o, "absent"), nullptr);
  auto present = readOptString(objectOf(R"({"s":""})"), "s");
  ASSERT_TRUE(present->has_value());
  EXPECT_EQ(**present, "");
}

TEST(JsonReadTest, NumberRanges) {
  const json::object o =
      objectOf(R"({"big":9223372036854775807,"neg":-9223372036854775808,"u":4294967295,"over":4294967296,)"
               R"("minus":-1,"huge":18446744073709551615,"frac":1.5,"whole":2.0,"exp":1e3})");
  EXPECT_EQ(*readInt64(o, "big"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(*readInt64(o, "neg"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(*readUint32(o, "u"), 4294967295u);

  struct Case {
    const char* name;
    bool unsignedMember;
    std::string want;
  };
  // The kind held in the tree decides, not the value: 2.0 and 1e3 are whole but held as doubles,
  // so both are refused, and the messages show them in the writer's spelling, 2 and 1000. "huge"
  // fits uint64 but exceeds the int64 maximum, 9223372036854775807.
  const Case cases[] = {
      {"over", true, R"(json: cannot read number 4294967296 into uint32 member "over")"},
      {"minus", true, R"(json: cannot read number -1 into uint32 member "minus")"},
      {"huge", false, R"(json: cannot read number 18446744073709551615 into int64 member "huge")"},
      {"frac", false, R"(json: cannot read number 1.5 into int64 member "frac")"},
      {"whole", true, R"(json: cannot read number 2 into uint32 member "whole")"},
      {"exp", false, R"(json: cannot read number 1000 into int64 member "exp")"},
  };
  for (const Case& c : cases) {
    const Error e = c.unsignedMember ? readUint32(o, c.name).error() : readInt64(o, c.name).error();
    EXPECT_EQ(e.message(), c.want);
  }
}

TEST(JsonReadTest, WrongKindsAreErrorsWithoutTheValue) {
  // A refused string is reported by its kind alone, which keeps "secret" out of the message,
  // whereas a refused number is shown.
  const json::object o = objectOf(R"({"type":"secret","name":7,"login":[],"fields":{},"flag":true})");
  EXPECT_EQ(readInt64(o, "type").error().message(), R"(json: cannot read string into int64 member "type")");
  EXPECT_EQ(readString(o, "name").error().message(),
            R"(json: cannot read number 7 into string member "name")");
  EXPECT_EQ(readOptString(o, "flag").error().message(),
            R"(json: cannot read bool into string member "flag")");
  EXPECT_EQ(readObject(o, "login").error().message(),
            R"(json: cannot read array into object member "login")");
  EXPECT_EQ(readArray(o, "fields").error().message(),
            R"(json: cannot read object into array member "fields")");
  // "Type" finds the member "type" by the case-insensitive match, and the error gives the name
  // asked for, not the one in the text.
  EXPECT_EQ(readUint32(o, "Type").error().message(), R"(json: cannot read string into uint32 member "Type")");
}

TEST(JsonReadTest, AsObject) {
  EXPECT_TRUE(asObject(json::object{{"a", 1}}).ok());
  auto fromNull = asObject(nullptr);
  ASSERT_TRUE(fromNull.ok());
  // Null stands for an empty record here, so the pointer can be followed, unlike the null pointer
  // readObject gives for a null member.
  EXPECT_TRUE((*fromNull)->empty());
  EXPECT_EQ(asObject(json::array{}).error().message(), "json: cannot read array into a record");
}

}  // namespace
}  // namespace kovra
