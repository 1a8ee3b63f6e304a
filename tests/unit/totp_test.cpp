// SPDX-License-Identifier: MIT
#include "cmd/kovra/totp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kovra {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// The RFC 6238 SHA-1 key "12345678901234567890" in base32.
const std::string kRfcSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

system_clock::time_point unixTime(long long s) { return system_clock::time_point(seconds(s)); }

std::string codeOf(std::string_view secret, long long t) {
  Result<std::string> r = totpNow(secret, unixTime(t));
  return r.ok() ? *r : "error: " + r.error().message();
}

// RFC 6238 appendix B, SHA-1 rows: the last six of the eight digits listed there. The row for
// 20000000000 lies beyond what a nanosecond system_clock can hold.
TEST(TotpNow, Rfc6238Table) {
  const std::vector<std::pair<long long, std::string>> rows = {
      {59, "287082"},         {1111111109, "081804"}, {1111111111, "050471"},
      {1234567890, "005924"}, {2000000000, "279037"},
  };
  for (const auto& [t, code] : rows) EXPECT_EQ(codeOf(kRfcSecret, t), code) << t;
}

TEST(TotpNow, ThirtySecondWindows) {
  // 1111111080 and 1111111110 are whole multiples of 30.
  EXPECT_EQ(codeOf(kRfcSecret, 1111111080), "081804");
  EXPECT_EQ(codeOf(kRfcSecret, 1111111109), "081804");
  EXPECT_EQ(codeOf(kRfcSecret, 1111111110), "050471");
  // Fractions of a second do not count.
  Result<std::string> late = totpNow(kRfcSecret, unixTime(1111111109) + std::chrono::milliseconds(999));
  ASSERT_TRUE(late.ok());
  EXPECT_EQ(*late, "081804");
}

TEST(TotpNow, SecretCleanUp) {
  for (std::string secret :
       {"gezdgnbvgy3tqojqgezdgnbvgy3tqojq", "GEZD GNBV GY3T QOJQ GEZD GNBV GY3T QOJQ",
        "gezd-gnbv-gy3t-qojq-gezd-gnbv-gy3t-qojq", " - GEZDgnbvGY3T - qojqGEZDGNBVGY3TQOJQ-"}) {
    EXPECT_EQ(codeOf(secret, 59), "287082") << secret;
  }
}

TEST(TotpNow, Padding) {
  // 16 characters need no padding (a whole padded group would not decode); 10 characters
  // get six "=".
  EXPECT_TRUE(totpNow("JBSWY3DPEHPK3PXP", unixTime(59)).ok());
  EXPECT_TRUE(totpNow("JBSWY3DPEH", unixTime(59)).ok());
  EXPECT_EQ(codeOf("JBSWY3DPEH", 59), codeOf("JBSWY3DPEH======", 59));
  EXPECT_EQ(codeOf("jbsw-y3dp eh", 59), codeOf("JBSWY3DPEH======", 59));

  // Only spaces and hyphens: an empty key still gives a code.
  std::string empty = codeOf(" - -", 1234567890);
  EXPECT_EQ(empty.size(), 6u);
  EXPECT_EQ(empty.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(empty, codeOf("", 1234567890));
}

TEST(TotpNow, DecoderErrors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      // Cleaned lengths leaving 1, 3 and 6 characters over a multiple of 8.
      {"A", "illegal base32 data at input byte 1"},
      {"GEZ", "illegal base32 data at input byte 3"},
      {"GEZ-DGN", "illegal base32 data at input byte 6"},
      {"GEZDGNBVG", "illegal base32 data at input byte 9"},
      // Characters outside the alphabet.
      {"GEZDGNB0", "illegal base32 data at input byte 7"},
      {"1EZDGNBV", "illegal base32 data at input byte 0"},
      {"GE8DGNBV", "illegal base32 data at input byte 2"},
      {"GEZ9GNBV", "illegal base32 data at input byte 3"},
      {"GEZDGNB_", "illegal base32 data at input byte 7"},
      {"GEZDGNBV\tA", "illegal base32 data at input byte 8"},
      {"GEZDGNBVGY3TQOJQ========", "illegal base32 data at input byte 16"},  // no group of padding alone
      {"GE=DGNBV", "illegal base32 data at input byte 3"},
  };
  for (const auto& [secret, message] : cases) {
    Result<std::string> r = totpNow(secret, unixTime(59));
    ASSERT_FALSE(r.ok()) << secret;
    EXPECT_EQ(r.error().message(), message) << secret;
  }
}

}  // namespace
}  // namespace kovra
