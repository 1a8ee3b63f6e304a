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

// One item value's code, or "error: " and the message.
std::string itemCode(std::string_view value, long long t) {
  Result<TotpParams> p = parseTotpValue(value);
  if (!p.ok()) return "error: " + p.error().message();
  Result<std::string> r = totpCode(*p, unixTime(t));
  return r.ok() ? *r : "error: " + r.error().message();
}

// The RFC 6238 test keys: 20, 32 and 64 bytes of "1234567890" repeated, in base32.
const std::string kRfcSha256 = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZA";
const std::string kRfcSha512 =
    "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNA";

// RFC 6238 appendix B, all eight digits, for each hash; algorithm and parameter names in
// whatever case users store them.
TEST(TotpValue, Rfc6238EightDigits) {
  const std::string sha1 = "otpauth://totp/ACME:alice?secret=" + kRfcSecret + "&digits=8";
  const std::string sha256 = "otpauth://totp/ACME:alice?Secret=" + kRfcSha256 + "&ALGORITHM=sha256&Digits=8";
  const std::string sha512 =
      "OTPAUTH://TOTP/ACME%3Aalice?issuer=ACME&secret=" + kRfcSha512 + "&algorithm=Sha512&digits=8&period=30";
  struct Row {
    long long t;
    const char* sha1;
    const char* sha256;
    const char* sha512;
  };
  const Row rows[] = {
      {59, "94287082", "46119246", "90693936"},         {1111111109, "07081804", "68084774", "25091201"},
      {1111111111, "14050471", "67062674", "99943326"}, {1234567890, "89005924", "91819424", "93441116"},
      {2000000000, "69279037", "90698825", "38618901"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(itemCode(sha1, r.t), r.sha1) << r.t;
    EXPECT_EQ(itemCode(sha256, r.t), r.sha256) << r.t;
    EXPECT_EQ(itemCode(sha512, r.t), r.sha512) << r.t;
  }
  // Padding is optional, also percent-encoded.
  EXPECT_EQ(itemCode("otpauth://totp/x?secret=" + kRfcSha256 + "%3D%3D%3D%3D&algorithm=SHA256&digits=8", 59),
            "46119246");
  EXPECT_EQ(itemCode("otpauth://totp/x?secret=" + kRfcSha256 + "====&algorithm=SHA256&digits=8", 59),
            "46119246");
}

TEST(TotpValue, DefaultsDigitsAndPeriod) {
  // Without parameters: SHA-1, six digits, 30 seconds, as a bare secret.
  EXPECT_EQ(itemCode("otpauth://totp/?secret=" + kRfcSecret, 59), "287082");
  EXPECT_EQ(itemCode("otpauth://totp?secret=" + kRfcSecret + "#frag", 59), "287082");
  // The first of a repeated parameter counts.
  EXPECT_EQ(itemCode("otpauth://totp/x?secret=" + kRfcSecret + "&secret=AAAAAAAA&digits=8&digits=6", 59),
            "94287082");
  // Ten digits show the whole 31-bit value (1094287082 at step 1); one digit its last.
  EXPECT_EQ(itemCode("otpauth://totp/x?secret=" + kRfcSecret + "&digits=10", 59), "1094287082");
  EXPECT_EQ(itemCode("otpauth://totp/x?secret=" + kRfcSecret + "&digits=1", 59), "2");
  // A 60-second period: step 18518518 at 1111111109 (computed with Python's hmac, 360094).
  EXPECT_EQ(itemCode("otpauth://totp/x?secret=" + kRfcSecret + "&period=60", 1111111109), "360094");
  EXPECT_EQ(itemCode("otpauth://totp/x?secret=" + kRfcSecret + "&period=60", 1111111080), "360094");
  EXPECT_NE(itemCode("otpauth://totp/x?secret=" + kRfcSecret + "&period=60", 1111111140), "360094");
}

// Computed independently:
//   import base64, hashlib, hmac, struct
//   key = base64.b32decode("JBSWY3DPEHPK3PXP")
//   d = hmac.new(key, struct.pack(">Q", t // 30), hashlib.sha1).digest(); o = d[-1] & 15
//   v = struct.unpack(">I", d[o:o + 4])[0] & 0x7FFFFFFF
//   "".join("23456789BCDFGHJKMNPQRTVWXY"[v // 26 ** i % 26] for i in range(5))
TEST(TotpValue, SteamGuard) {
  const std::vector<std::pair<long long, std::string>> rows = {
      {59, "2YXGV"}, {1234567890, "K8G5W"}, {1700000000, "2KM2P"}};
  for (const auto& [t, code] : rows) {
    EXPECT_EQ(itemCode("steam://JBSWY3DPEHPK3PXP", t), code) << t;
    EXPECT_EQ(itemCode("STEAM://jbsw y3dp ehpk 3pxp", t), code) << t;
  }
}

TEST(TotpValue, BareSecrets) {
  const std::vector<std::string> values = {kRfcSecret, "gezd gnbv gy3t qojq gezd gnbv gy3t qojq",
                                           "  GEZDGNBVGY3TQOJQgezdgnbvgy3tqojq\n",
                                           "gezd-gnbv-gy3t-qojq-gezd-gnbv-gy3t-qojq"};
  for (const std::string& value : values) {
    EXPECT_EQ(itemCode(value, 59), "287082") << value;
  }
  EXPECT_EQ(itemCode("jbswy3dpeh", 59), itemCode("JBSWY3DPEH======", 59));
  EXPECT_EQ(itemCode("JBSWY3DPEH==", 59), itemCode("JBSWY3DPEH======", 59));
}

TEST(TotpValue, Malformed) {
  const std::string digits = "digits must be a whole number from 1 to 10";
  const std::string period = "period must be a whole number of seconds from 1 to 4294967295";
  const std::string uri = "otpauth://totp/x?secret=GEZDGNBVGY3TQOJQ&";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"otpauth://hotp/x?secret=GEZDGNBVGY3TQOJQ&counter=1",
       "otpauth://hotp is not supported: counter-based codes need a counter, which kovra does not keep"},
      {"OtpAuth://HOTP?secret=GEZDGNBVGY3TQOJQ",
       "otpauth://hotp is not supported: counter-based codes need a counter, which kovra does not keep"},
      {"otpauth://steam/x?secret=GEZDGNBVGY3TQOJQ", "unknown otpauth type \"steam\" (want totp)"},
      {"otpauth://", "unknown otpauth type \"\" (want totp)"},
      {"otpauth://totp/x", "otpauth URI without a secret"},
      {"otpauth://totp/x?secret=", "otpauth URI without a secret"},
      {"otpauth://totp/x?issuer=GEZDGNBV&secrets=GEZDGNBV", "otpauth URI without a secret"},
      {"otpauth://totp/x?secret=GEZ1GNBV", "secret: illegal base32 data at input byte 3"},
      {"otpauth://totp/x?secret=GEZDG%2", "bad percent escape in secret"},
      {"otpauth://totp/x?secret=%zzGEZDG", "bad percent escape in secret"},
      {uri + "algorithm=MD5", "unknown algorithm \"MD5\" (want SHA1, SHA256 or SHA512)"},
      {uri + "algorithm=SHA-256", "unknown algorithm \"SHA-256\" (want SHA1, SHA256 or SHA512)"},
      {uri + "algorithm=", "unknown algorithm \"\" (want SHA1, SHA256 or SHA512)"},
      {uri + "digits=0", digits},
      {uri + "digits=11", digits},
      {uri + "digits=-6", digits},
      {uri + "digits=+6", digits},
      {uri + "digits=6.0", digits},
      {uri + "digits=", digits},
      {uri + "digits=99999999999999999999999", digits},
      {uri + "period=0", period},
      {uri + "period=-30", period},
      {uri + "period=30s", period},
      {uri + "period=%2030", period},
      {uri + "period=4294967296", period},
      {"steam://", "empty secret"},
      {"steam://GEZDGNB!", "secret: illegal base32 data at input byte 7"},
      {"  -  ", "empty secret"},
      {"GEZDGNB0", "secret: illegal base32 data at input byte 7"},
      {"GEZDGNBVG", "secret: illegal base32 data at input byte 9"},
      {"https://example.com/?secret=GEZDGNBV", "secret: illegal base32 data at input byte 5"},
  };
  for (const auto& [value, message] : cases) {
    Result<TotpParams> r = parseTotpValue(value);
    ASSERT_FALSE(r.ok()) << value;
    EXPECT_EQ(r.error().message(), message) << value;
    EXPECT_EQ(r.error().message().find("GEZDG"), std::string::npos) << value;
  }
  // The largest period and digits are fine.
  EXPECT_EQ(itemCode(uri + "period=4294967295&digits=10", 59).size(), 10u);
}

}  // namespace
}  // namespace kovra
