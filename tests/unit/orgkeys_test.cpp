// SPDX-License-Identifier: MIT
#include "cmd/kovra/orgkeys.h"

#include <gtest/gtest.h>

#include <string>

#include "cmd/kovra/testing.h"
#include "cmd/kovra/util.h"
#include "tests/unit/rsa_fixture.h"

namespace kovra {
namespace {

const std::string kUserKey(64, 'u');

std::string orgKey() {
  std::string k;
  for (int i = 0; i < 64; ++i) k.push_back(static_cast<char>(i));
  return k;
}

std::string encPrivateKey(ByteView der) { return *symEncrypt(kUserKey, der); }
std::string goodPrivateKey() { return encPrivateKey(*fromHex(testing::kRsaPkcs8Hex)); }

std::string profile(const std::string& privateKey, const std::string& orgs) {
  return R"({"id":"u1","privateKey":)" + privateKey + R"(,"organizations":)" + orgs + "}";
}
std::string quoted(const std::string& s) { return "\"" + s + "\""; }

TEST(OrgKeyRingTest, OpensEachOrganizationKeyOnBothPaths) {
  OrgKeyRing ring(kUserKey, goodPrivateKey(),
                  {{"o4", std::string(testing::kSealedType4)}, {"o3", std::string(testing::kSealedType3)}});
  for (const char* id : {"o4", "o3"}) {
    Result<ByteView> raw = ring.keyBytes(id);
    ASSERT_TRUE(raw.ok()) << raw.error().message();
    EXPECT_EQ(std::string(*raw), orgKey());
    Result<SymmetricKey*> key = ring.key(id);
    ASSERT_TRUE(key.ok());
    // The prepared key is the same key: a string under the organization key opens with it.
    const std::string enc = *symEncrypt(orgKey(), "team secret");
    EXPECT_EQ(*(*key)->decryptText(enc), "team secret");
    EXPECT_EQ(*ring.key(id), *key);  // opened once, the same object afterwards
  }
  EXPECT_TRUE(ring.isMember("o4"));
  EXPECT_FALSE(ring.isMember("o5"));
  EXPECT_EQ(ring.key("o5").error().message(), "organization key: not a member");
}

TEST(OrgKeyRingTest, ABadOrganizationKeyFailsOnlyThatOrganization) {
  OrgKeyRing ring(kUserKey, goodPrivateKey(),
                  {{"good", std::string(testing::kSealedType4)},
                   {"other", std::string(testing::kSealedOtherKey)},
                   {"short", std::string(testing::kSealedShortKey)},
                   {"sym", *symEncrypt(kUserKey, orgKey())},
                   {"none", std::nullopt},
                   {"good", std::string(testing::kSealedOtherKey)}});  // a later duplicate is ignored
  struct Case {
    const char* id;
    const char* error;
  };
  for (const Case& c : {Case{"other", "organization key: rsa decryption failed"},
                        Case{"short", "organization key: unwrapped key must be 64 bytes"},
                        Case{"sym", "organization key: unsupported encstring type 2"},
                        Case{"none", "organization key: none in the profile"}}) {
    for (int round = 0; round < 2; ++round) {  // the same error every time
      ASSERT_FALSE(ring.key(c.id).ok()) << c.id;
      EXPECT_EQ(ring.key(c.id).error().message(), c.error);
      EXPECT_EQ(ring.keyBytes(c.id).error().message(), c.error);
    }
  }
  EXPECT_TRUE(ring.key("good").ok());
}

TEST(OrgKeyRingTest, ABadPrivateKeyFailsEveryOrganization) {
  struct Case {
    std::optional<std::string> privateKey;
    std::string error;
  };
  const std::string der = *fromHex(testing::kRsaPkcs8Hex);
  const Case cases[] = {
      {std::nullopt, "private key: none in the profile"},
      {*symEncrypt(std::string(64, 'x'), der), "private key: mac mismatch"},
      {encPrivateKey(der.substr(26)), "private key: not an rsa pkcs#8 key"},
      {"garbage", "private key: encstring missing type header"},
  };
  for (const Case& c : cases) {
    OrgKeyRing ring(kUserKey, c.privateKey, {{"o4", std::string(testing::kSealedType4)}});
    ASSERT_FALSE(ring.key("o4").ok());
    EXPECT_EQ(ring.key("o4").error().message(), c.error);
    EXPECT_EQ(ring.key("nope").error().message(), "organization key: not a member");
  }
}

TEST(OrgKeyRingTest, NothingIsDecryptedUntilAnOrganizationIsAskedFor) {
  // A private key that is not even an encrypted string costs nothing until it is needed.
  OrgKeyRing ring(kUserKey, std::string("not decrypted"), {{"o4", std::string(testing::kSealedType4)}});
  EXPECT_TRUE(ring.isMember("o4"));
  EXPECT_EQ(ring.key("o4").error().message(), "private key: encstring missing type header");
}

TEST(OrgKeyRingTest, ReadsTheProfile) {
  const std::string orgs = R"([{"id":"o4","key":")" + std::string(testing::kSealedType4) +
                           R"(","name":"Team"},{"Id":"o3","Key":")" + testing::kSealedType3 +
                           R"("},{"id":7},"x",{"id":"nokey","key":null}])";
  const std::string privateKey = goodPrivateKey();
  OrgKeyRing ring = OrgKeyRing::fromProfileText(kUserKey, profile(quoted(privateKey), orgs));
  EXPECT_EQ(std::string(*ring.keyBytes("o4")), orgKey());
  EXPECT_EQ(std::string(*ring.keyBytes("o3")), orgKey());
  EXPECT_EQ(ring.key("nokey").error().message(), "organization key: none in the profile");
  EXPECT_EQ(ring.key("7").error().message(), "organization key: not a member");
  // What the session keeps of it: the memberships with a key, still sealed, which make the
  // same ring again.
  const SealedOrgKeys sealed{privateKey, {{"o4", testing::kSealedType4}, {"o3", testing::kSealedType3}}};
  EXPECT_EQ(ring.sealed(), sealed);
  OrgKeyRing again = OrgKeyRing::fromSealed(kUserKey, sealed);
  EXPECT_EQ(std::string(*again.keyBytes("o3")), orgKey());
  EXPECT_FALSE(again.isMember("nokey"));

  OrgKeyRing empty = OrgKeyRing::fromProfileText(kUserKey, profile("null", "null"));
  EXPECT_EQ(empty.key("o4").error().message(), "organization key: not a member");
  // A private key without an organization's key to open is not kept.
  EXPECT_EQ(OrgKeyRing::fromProfileText(kUserKey, profile(quoted(privateKey), "[]")).sealed(),
            SealedOrgKeys{});

  for (const std::string& bad :
       {profile("1", "[]"), profile("null", "{}"), std::string("[]"), std::string("{")}) {
    OrgKeyRing broken = OrgKeyRing::fromProfileText(kUserKey, bad);
    ASSERT_FALSE(broken.key("o4").ok()) << bad;
    EXPECT_EQ(broken.key("o4").error().message().rfind("profile: ", 0), 0u) << bad;
    EXPECT_FALSE(broken.isMember("o4"));
    EXPECT_EQ(broken.sealed(), SealedOrgKeys{}) << bad;
  }
}

}  // namespace
}  // namespace kovra
