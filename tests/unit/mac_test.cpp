// SPDX-License-Identifier: MIT
#include "cmd/kovra/mac.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/unit/crypto_ref.h"

namespace kovra {
namespace {

// HKDF-SHA-256 of the key (no salt) under the label, then HMAC-SHA-256 under that, as Python's
// hmac module computes them; the pieces may come in any cut.
TEST(LabelledMacTest, KnownAnswerWhateverThePieces) {
  std::string key;
  for (int i = 0; i < 64; ++i) key += static_cast<char>(i);
  for (const std::vector<std::string_view>& pieces :
       std::vector<std::vector<std::string_view>>{{"head\nbody"}, {"he", "", "ad\nb", "ody"}}) {
    Result<LabelledMac> mac = LabelledMac::make(key, "kovra sync cache");
    ASSERT_TRUE(mac.ok()) << mac.error().message();
    for (std::string_view p : pieces) ASSERT_TRUE(mac->update(p).ok());
    Result<Bytes> tag = mac->tag();
    ASSERT_TRUE(tag.ok());
    EXPECT_EQ(toHex(*tag), "913dc8ff3991140c3036ef56a8ed6451678adc026112ee0970032a467a80558d");
  }
  Result<LabelledMac> other = LabelledMac::make(key, "another label");
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(other->update("head\nbody").ok());
  EXPECT_NE(toHex(*other->tag()), "913dc8ff3991140c3036ef56a8ed6451678adc026112ee0970032a467a80558d");
  EXPECT_TRUE(sameTag("abc", "abc"));
  EXPECT_FALSE(sameTag("abc", "abd"));
  EXPECT_FALSE(sameTag("abc", "ab"));
}

}  // namespace
}  // namespace kovra
