// SPDX-License-Identifier: MIT
#include "cmd/kovra/text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/unit/cases.h"

namespace kovra {
namespace {

// Runs the string helpers over tables of inputs and exact expected results: 64-bit decimal
// parsing, lowering a message's first letter, Unicode case mapping, trimming and control escaping.
// Rows that must fail pin the full error text, so changing a message's wording breaks them too. No
// test shares state with another, and each check streams its input, so a failure names the row.
TEST(ParseInt64, Accepts) {
  // The run of zeros is longer than the 19 digits of INT64_MAX yet reads as 256, so range must be
  // judged by value, not length. INT64_MIN's magnitude is one more than INT64_MAX, so building a
  // positive int64_t and then negating it would overflow.
  const std::vector<std::pair<std::string, std::int64_t>> cases = {{"0", 0},
                                                                   {"02", 2},
                                                                   {"+2", 2},
                                                                   {"-1", -1},
                                                                   {"-0", 0},
                                                                   {"000000000000000000000000256", 256},
                                                                   {"9223372036854775807", INT64_MAX},
                                                                   {"-9223372036854775808", INT64_MIN}};
  for (const auto& [text, want] : cases) {
    Result<std::int64_t> r = parseInt64(text);
    // ASSERT leaves the test on failure, so the value below is read only from a successful result.
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().message();
    EXPECT_EQ(*r, want) << text;
  }
}

TEST(ParseInt64, Rejects) {
  // Syntax outranks range: the twenty nines followed by "x" are already too large, but the answer
  // is still "invalid syntax", so the scan cannot stop at the overflow.
  const std::vector<Case> cases = {
      {"", "parsing \"\": invalid syntax"},
      {"+", "parsing \"+\": invalid syntax"},
      {"-", "parsing \"-\": invalid syntax"},
      {" 2", "parsing \" 2\": invalid syntax"},
      {"2 ", "parsing \"2 \": invalid syntax"},
      {"+-2", "parsing \"+-2\": invalid syntax"},
      {"a", "parsing \"a\": invalid syntax"},
      {"0x10", "parsing \"0x10\": invalid syntax"},
      {"9223372036854775808", "parsing \"9223372036854775808\": value out of range"},
      {"-9223372036854775809", "parsing \"-9223372036854775809\": value out of range"},
      {"99999999999999999999999", "parsing \"99999999999999999999999\": value out of range"},
      {"99999999999999999999x", "parsing \"99999999999999999999x\": invalid syntax"},
  };
  for (const auto& c : cases) {
    Result<std::int64_t> r = parseInt64(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().message(), c.out) << c.in;
  }
}

TEST(LowerFirst, FirstLetterUnlessAnAcronym) {
  // A capital in second place marks an acronym, so "SSL" stays while "No" becomes "no". "A" has no
  // second letter and is lowered.
  const std::pair<std::string, std::string> cases[] = {
      {"No such file or directory", "no such file or directory"},
      {"Couldn't connect to server", "couldn't connect to server"},
      {"SSL peer certificate", "SSL peer certificate"},
      {"Input/output error", "input/output error"},
      {"A", "a"},
      {"already lower", "already lower"},
      {"", ""},
      {"\xc3\x89t\xc3\xa9", "\xc3\x89t\xc3\xa9"},  // only ASCII letters change
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(lowerFirst(in), want) << in;
}

TEST(Unicode, CaseMapping) {
  struct CaseMap {
    std::string in, lower, upper;
  };
  // Mapping can change the byte length: U+0130 takes two bytes and its lower case one. Literals
  // are split after some escapes because \x takes every hex digit that follows, so "\xffB" would
  // be read as one escape.
  const std::vector<CaseMap> cases = {
      {"User@Example.COM", "user@example.com", "USER@EXAMPLE.COM"},
      {"ÄÖÜ äöü", "äöü äöü", "ÄÖÜ ÄÖÜ"},
      {"ΣΑΣ", "σασ", "ΣΑΣ"},  // simple mappings: no final-sigma rule
      {"İ", "i", "İ"},        // U+0130 lowers to a plain "i", shorter in UTF-8
      {"ſ", "ſ", "S"},        // U+017F uppers to "S"
      {"A\xff"
       "B",
       "a\xff"
       "b",
       "A\xff"
       "B"},  // invalid bytes are kept
      {"\xc3"
       "A",
       "\xc3"
       "a",
       "\xc3"
       "A"},                                                // a truncated sequence too
      {"\xed\xa0\x80Z", "\xed\xa0\x80z", "\xed\xa0\x80Z"},  // an encoded surrogate too
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toLowerUnicode(c.in), c.lower) << c.in;
    EXPECT_EQ(toUpperUnicode(c.in), c.upper) << c.in;
  }
}

TEST(Unicode, TrimSpace) {
  // Trimming goes by whole characters: byte A0 is a space only after C2. Alone it ends the trim,
  // which also keeps the blank before it.
  const std::vector<Case> cases = {
      {" \t\n\v\f\rx y\r\n ", "x y"},
      {"\xc2\x85x\xc2\xa0", "x"},                                  // U+0085, U+00A0
      {"\xe1\x9a\x80\xe2\x80\x80x\xe2\x80\x8a", "x"},              // U+1680, U+2000, U+200A
      {"\xe2\x80\xa8x\xe2\x80\xa9", "x"},                          // U+2028, U+2029 (Zl, Zp)
      {"\xe2\x80\xafx\xe2\x81\x9f\xe3\x80\x80", "x"},              // U+202F, U+205F, U+3000
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},  // U+200B is not a space
      {"\xe1\xa0\x8ex", "\xe1\xa0\x8ex"},                          // nor is U+180E
      {" \xff ", "\xff"},                                          // invalid bytes stop the trim
      {" \x80 x", "\x80 x"},
      {"x \xa0", "x \xa0"},  // a lone continuation byte is not U+00A0
      {" \xc2", "\xc2"},
      {" \t\xe3\x80\x80 ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.out) << c.in;
}

// C0, DEL and C1 controls and bytes that are not UTF-8 become visible; everything else,
// multi-byte characters and backslashes included, is kept.
TEST(EscapeControls, Table) {
  const std::vector<Case> cases = {
      {"", ""},
      {"plain name \\ ok", "plain name \\ ok"},
      {"a\tb\nc\rd", "a\\tb\\nc\\rd"},
      {std::string("\0\x01\x1b[2J\x7f", 7), "\\x00\\x01\\x1b[2J\\x7f"},
      {"\xc2\x80\xc2\x9b"
       "31m\xc2\x9f\xc2\xa0",
       "\\u0080\\u009b31m\\u009f\xc2\xa0"},
      {"\xc3\xa4rger \xe2\x82\xac \xf0\x9f\x94\x91", "\xc3\xa4rger \xe2\x82\xac \xf0\x9f\x94\x91"},
      {"\x9b"
       "2J \xff \xc2",
       "\\x9b2J \\xff \\xc2"},
      {"\xe2\x82", "\\xe2\\x82"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // a surrogate is not UTF-8
  };
  for (const Case& c : cases) EXPECT_EQ(escapeControls(c.in), c.out) << c.in;
  const std::string all = escapeControls(allBytes());
  // Without the cast, bytes from 0x80 up would be negative where char is signed and fail the
  // comparison. They pass here, so C1 controls are checked only by the table.
  for (char ch : all) EXPECT_TRUE(static_cast<unsigned char>(ch) >= 0x20 && ch != 0x7f);
}

}  // namespace
}  // namespace kovra
