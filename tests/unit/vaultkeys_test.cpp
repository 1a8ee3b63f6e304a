// SPDX-License-Identifier: MIT
#include "cmd/kovra/vaultkeys.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "cmd/kovra/codec.h"
#include "cmd/kovra/jsontext.h"
#include "tests/unit/item_fixture.h"
#include "tests/unit/rsa_fixture.h"
#include "tests/unit/testkeys.h"

namespace kovra {
namespace {

// The account's user key is kOtherKey; the organization "team"'s key, sealed in the fixture to
// the account's RSA key, is kUserKey's bytes.
std::string teamProfile() {
  const std::string der = *fromHex(testing::kRsaPkcs8Hex);
  return R"({"privateKey":)" + q(enc(kOtherKey, der)) + R"(,"organizations":[{"id":"team","key":")" +
         std::string(testing::kSealedType4) + R"("}]})";
}

// What the key VaultKeys chooses for an item of `org` makes of a text under kUserKey (the
// organization's key): its plaintext, or the lookup's error, or the decryption's.
std::string underKey(VaultKeys& keys, std::optional<std::string_view> org) {
  Result<KeySlot*> slot = keys.readingKey(org);
  if (!slot.ok()) return slot.error().message();
  const std::string text = enc(kUserKey, "secret");
  Result<std::string> plain = (*slot)->decrypt(std::string_view(text));
  return plain.ok() ? *plain : plain.error().message();
}

// Before the profile only the user key and the early keys can be had, and the reader's
// question (opensNow) and the decryptors' lookup (readingKey) agree item by item; once the
// profile is read, its memberships decide.
TEST(VaultKeys, WhichKeysOpenBeforeAndAfterTheProfile) {
  const std::string profile = teamProfile();
  const std::string privateKey(parse(profile).at("privateKey").as_string());
  for (const bool early : {false, true}) {
    VaultKeys keys(kOtherKey);
    if (early) keys.useEarlyKeys(SealedOrgKeys{privateKey, {{"team", testing::kSealedType4}}});
    const std::string what = early ? "with early keys" : "without";
    EXPECT_TRUE(keys.opensNow(std::nullopt)) << what;
    EXPECT_TRUE(keys.opensNow("")) << what;
    EXPECT_EQ(keys.opensNow("team"), early) << what;
    EXPECT_FALSE(keys.opensNow("other")) << what;
    EXPECT_EQ(underKey(keys, std::nullopt), "mac mismatch") << what;  // the user key's
    EXPECT_EQ(underKey(keys, "team"), early ? "secret" : "organization key: not known before the profile")
        << what;
    EXPECT_EQ(underKey(keys, "other"), "organization key: not known before the profile") << what;

    Result<JsonDoc> doc = checkJson(profile);
    ASSERT_TRUE(doc.ok());
    keys.readProfile(doc->root());
    EXPECT_TRUE(keys.opensNow("team")) << what;
    EXPECT_TRUE(keys.opensNow("other")) << what;  // its lookup then fails, once and for all
    EXPECT_EQ(underKey(keys, "team"), "secret") << what;
    EXPECT_EQ(underKey(keys, "other"), "organization key: not a member") << what;
    EXPECT_TRUE(keys.earlyKeysHeld()) << what;
  }
}

}  // namespace
}  // namespace kovra
