// SPDX-License-Identifier: MIT
#include "cmd/kovra/codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/unit/cases.h"
#include "tests/unit/xorshift.h"

namespace kovra {
namespace {

// RFC 4648 section 10.
TEST(Base64, Rfc4648Vectors) {
  // Input lengths 0 to 6 reach every remainder modulo 3, and so every amount of padding: "f" ends
  // in two signs, "fo" in one, "foo" in none.
  const std::vector<Case> cases = {{"", ""},
                                   {"f", "Zg=="},
                                   {"fo", "Zm8="},
                                   {"foo", "Zm9v"},
                                   {"foob", "Zm9vYg=="},
                                   {"fooba", "Zm9vYmE="},
                                   {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.in), c.out) << c.in;
    Result<Bytes> back = base64Decode(c.out);
    ASSERT_TRUE(back.ok()) << c.out << ": " << back.error().message();
    EXPECT_EQ(*back, c.in);
  }
  // The vectors above are plain ASCII; this adds zero bytes and bytes with the high bit set, where
  // a signed char used as a table index or shifted would go wrong.
  Result<Bytes> bin = base64Decode(base64Encode(allBytes()));
  ASSERT_TRUE(bin.ok());
  EXPECT_EQ(*bin, allBytes());
}

// CR and LF are skipped wherever they fall, even inside a group of four or between two padding
// signs.
TEST(Base64, SkipsLineBreaks) {
  for (std::string text : {"Zm9v\r\nYmFy", "\nZm9vYmFy\n", "Zm\r9vY\nmFy", "Zm9vYg=\n=\r\n"}) {
    Result<Bytes> r = base64Decode(text);
    ASSERT_TRUE(r.ok()) << r.error().message();
    // Three of the texts decode to "foobar" and the last to "foob", so only the four bytes they
    // share are compared.
    EXPECT_EQ(r->substr(0, 4), "foob");
  }
}

TEST(Base64, Rejects) {
  // Offsets count every input character, skipped line breaks included: in "Zg==\nx" the x is byte
  // 5. Missing padding is reported at the end of the text, so "Zg" gives 2. In "Zh==" the h stands
  // for 33, binary 100001, whose low four bits belong to no byte and must be zero.
  const std::vector<Case> cases = {
      {"Zg", "illegal base64 data at input byte 2"},   // padding missing
      {"Zg=", "illegal base64 data at input byte 3"},  // half the padding
      {"Zm9", "illegal base64 data at input byte 3"},
      {"Z===", "illegal base64 data at input byte 1"},      // one character cannot hold a byte
      {"Zm9v=", "illegal base64 data at input byte 4"},     // padding after a whole group
      {"Zm8=Zm8=", "illegal base64 data at input byte 4"},  // data after padding
      {"Zg==\nx", "illegal base64 data at input byte 5"},
      {"Zm9v!", "illegal base64 data at input byte 4"},
      {"Zm 9v", "illegal base64 data at input byte 2"},
      {"Zm-_", "illegal base64 data at input byte 2"},  // the URL alphabet is not accepted
      {"Zh==", "illegal base64 data at input byte 4"},  // non-zero trailing bits
      {"Zm9=", "illegal base64 data at input byte 4"},
  };
  for (const auto& c : cases) {
    Result<Bytes> r = base64Decode(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().message(), c.out) << c.in;
  }
}

// The fast decoder takes long texts sixteen characters at a time: whatever a text holds, and
// wherever in it, it decodes the same bytes as base64Decode or declines, and it declines
// only texts that base64Decode rejects (or that hold a line break, which only base64Decode
// skips).
TEST(Base64, CanonicalAgreesWithStrictDecoder) {
  XorShift next(0x2545f4914f6cdd1dull);
  // The length is passed because the text holds a NUL, at which the plain constructor would stop
  // after five characters. The signs @ [ ` { : are direct neighbours of the ranges A-Z, a-z and
  // 0-9 in ASCII, where a range check off by one would show.
  const std::string special("=+/\r\n\0 -_\x80\xff@[`{:", 16);
  for (int round = 0; round < 20000; ++round) {
    Bytes plain(next() % 120, '\0');
    for (char& c : plain) c = static_cast<char>(next());
    std::string text = base64Encode(plain);
    // Even rounds keep the valid encoding, so acceptance is tested as often as damage. An empty
    // text has no character to change, and the modulo below would divide by zero.
    if (round % 2 == 1 && !text.empty()) {
      const std::size_t at = next() % text.size();
      text[at] = next() % 2 ? special[next() % special.size()] : static_cast<char>(next());
    }
    // At most 119 plain bytes encode to 160 characters, and 40 groups give at most 120 bytes even
    // if a padding sign was overwritten, so 128 is enough.
    char out[128];
    const std::size_t fast = base64DecodeCanonical(text, out);
    const Result<Bytes> strict = base64Decode(text);
    if (text.find_first_of("\r\n") == std::string::npos) {
      ASSERT_EQ(fast != kNotCanonical, strict.ok()) << text;
    }
    // This direction holds for texts with line breaks too: whatever the fast decoder accepts, the
    // strict one must accept with the same bytes.
    if (fast != kNotCanonical) {
      ASSERT_TRUE(strict.ok()) << text;
      EXPECT_EQ(std::string(out, fast), *strict) << text;
    }
  }
}

// RFC 4648 section 10.
TEST(Base32, Rfc4648Vectors) {
  // One to five bytes in the last group take 6, 4, 3, 1 and 0 padding signs. The 20-byte text
  // fills four groups, giving 32 characters and no padding.
  const std::vector<Case> cases = {{"", ""},
                                   {"f", "MY======"},
                                   {"fo", "MZXQ===="},
                                   {"foo", "MZXW6==="},
                                   {"foob", "MZXW6YQ="},
                                   {"fooba", "MZXW6YTB"},
                                   {"foobar", "MZXW6YTBOI======"},
                                   {"12345678901234567890", "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"}};
  for (const auto& c : cases) {
    Result<Bytes> r = base32Decode(c.out);
    ASSERT_TRUE(r.ok()) << c.out << ": " << r.error().message();
    EXPECT_EQ(*r, c.in);
  }
}

TEST(Base32, Rejects) {
  // A character carries five bits, so one to four bytes need 2, 4, 5 or 7 characters, and a final
  // group of 1, 3 or 6 is refused. Unlike base64Decode, this decoder does not skip line breaks.
  const std::vector<Case> cases = {
      {"MY", "illegal base32 data at input byte 0"},        // padding missing
      {"M=======", "illegal base32 data at input byte 1"},  // final groups of 1, 3, 6
      {"MZX=====", "illegal base32 data at input byte 3"},
      {"MZXW6Y==", "illegal base32 data at input byte 6"},
      {"========", "illegal base32 data at input byte 0"},
      {"MY======MZXQ====", "illegal base32 data at input byte 2"},  // padding before the end
      {"MZ=Q====", "illegal base32 data at input byte 3"},
      {"my======", "illegal base32 data at input byte 0"},  // lower case
      {"MZXW6YT0", "illegal base32 data at input byte 7"},
      {"MZXW1YTB", "illegal base32 data at input byte 4"},
      {"MZXW8YTB", "illegal base32 data at input byte 4"},
      {"MZXW9YTB", "illegal base32 data at input byte 4"},
      {"MZXW6YT\n", "illegal base32 data at input byte 7"},
  };
  for (const auto& c : cases) {
    Result<Bytes> r = base32Decode(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().message(), c.out) << c.in;
  }
}

TEST(Hex, RoundTripAndCase) {
  std::string hex = toHex(allBytes());
  EXPECT_EQ(hex.substr(0, 8), "00010203");
  EXPECT_EQ(hex.substr(hex.size() - 8), "fcfdfeff");
  Result<Bytes> back = fromHex(hex);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, allBytes());

  // Digits of either case are accepted, even mixed in one text.
  Result<Bytes> upper = fromHex("DEADbeef");
  ASSERT_TRUE(upper.ok());
  EXPECT_EQ(*upper, "\xde\xad\xbe\xef");
  // Empty input is a success with no bytes, not an error.
  Result<Bytes> empty = fromHex("");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
}

TEST(Hex, Rejects) {
  // The texts with a bad digit all have even length, so the length error cannot stand in for the
  // digit error. A "0x" prefix is not skipped: its x is the bad digit at byte 1.
  const std::vector<Case> cases = {{"abc", "odd length hex string"},
                                   {"0", "odd length hex string"},
                                   {"zz", "invalid hex digit at input byte 0"},
                                   {"0g", "invalid hex digit at input byte 1"},
                                   {"00 1", "invalid hex digit at input byte 2"},
                                   {"0x00", "invalid hex digit at input byte 1"}};
  for (const auto& c : cases) {
    Result<Bytes> r = fromHex(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().message(), c.out) << c.in;
  }
}

}  // namespace
}  // namespace kovra
