// SPDX-License-Identifier: MIT
#include "cmd/kovra/encstring.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/unit/crypto_ref.h"

namespace kovra {
namespace {

TEST(EncString, ParseErrors) {
  struct Case {
    std::string text, message;
  };
  const std::vector<Case> cases = {
      {"", "empty encstring"},
      {"2", "encstring missing type header"},
      {"2|AAAA|AAAA", "encstring missing type header"},
      {".AAAA", "bad encstring type: parsing \"\": invalid syntax"},
      {"x.AAAA", "bad encstring type: parsing \"x\": invalid syntax"},
      {" 2.a|b|c", "bad encstring type: parsing \" 2\": invalid syntax"},
      {"99999999999999999999.a|b|c",
       "bad encstring type: parsing \"99999999999999999999\": value out of range"},
      // The type is tested on the whole number before the body is looked at.
      {"3.a|b|c", "unsupported encstring type 3"},
      {"256.AAAAAAAAAAAAAAAAAAAAAA==", "unsupported encstring type 256"},
      {"-1.!", "unsupported encstring type -1"},
      {"2.", "encstring needs iv|ct|mac"},
      {"2.AAAA", "encstring needs iv|ct|mac"},
      {"2.AAAA|AAAA", "encstring needs iv|ct|mac"},
      {"2.AAAA|AAAA|AAAA|AAAA", "encstring needs iv|ct|mac"},
      {"1.a|b", "encstring needs iv|ct|mac"},
      {"2.AA!A|AAAA|AAAA", "illegal base64 data at input byte 2"},
      {"2.AAAA|AAA|AAAA", "illegal base64 data at input byte 3"},
      {"2.AAAA|AAAA|A", "illegal base64 data at input byte 1"},
      {"0.AAAA", "encstring type 0 too short for iv"},
      {"0.AAAAAAAAAAAAAAAAAAAA", "encstring type 0 too short for iv"},  // 15 bytes
      {"0.AAA|", "illegal base64 data at input byte 3"},
  };
  for (const auto& c : cases) {
    Result<EncString> r = ParseEncString(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

TEST(EncString, ParseAndPrint) {
  const std::string body =
      base64Encode(kIv) + "|" + base64Encode(Bytes(16, 'c')) + "|" + base64Encode(Bytes(32, 'm'));
  for (const char* header : {"2", "02", "+2", "0002"}) {
    Result<EncString> r = ParseEncString(std::string(header) + "." + body);
    ASSERT_TRUE(r.ok()) << header << ": " << r.error().message();
    EXPECT_EQ(r->Type, 2);
    EXPECT_EQ(r->IV, kIv);
    EXPECT_EQ(r->CT, Bytes(16, 'c'));
    EXPECT_EQ(r->MAC, Bytes(32, 'm'));
    EXPECT_EQ(r->String(), "2." + body);
  }
  Result<EncString> one = ParseEncString("1." + body);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->String(), "1." + body);

  Result<EncString> empty = ParseEncString("2.||");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->IV.empty() && empty->CT.empty() && empty->MAC.empty());
  EXPECT_EQ(empty->String(), "2.||");

  // Type 0: one base64 text, the IV first.
  const std::string zero = "0." + base64Encode(kIv + Bytes(32, 'z'));
  Result<EncString> z = ParseEncString(zero);
  ASSERT_TRUE(z.ok());
  EXPECT_EQ(z->Type, 0);
  EXPECT_EQ(z->IV, kIv);
  EXPECT_EQ(z->CT, Bytes(32, 'z'));
  EXPECT_TRUE(z->MAC.empty());
  EXPECT_EQ(z->String(), zero);

  Result<EncString> ivOnly = ParseEncString("0." + base64Encode(kIv));
  ASSERT_TRUE(ivOnly.ok());
  EXPECT_TRUE(ivOnly->CT.empty());

  // A dot inside the body belongs to the body and is then not base64.
  Result<EncString> dotted = ParseEncString("2.AAAA|AA.A|AAAA");
  ASSERT_FALSE(dotted.ok());
  EXPECT_EQ(dotted.error().message(), "illegal base64 data at input byte 2");
}

}  // namespace
}  // namespace kovra
