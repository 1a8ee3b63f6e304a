// SPDX-License-Identifier: MIT
#include "cmd/kovra/orgkeys.h"

#include <gtest/gtest.h>

#include <string>

#include "cmd/kovra/codec.h"
#include "cmd/kovra/sha256.h"
#include "cmd/kovra/testing.h"
#include "tests/unit/rsa_fixture.h"

namespace kovra {
namespace {

// Checks how OrgKeyRing gets from the user key to an organization's key, and which error comes out
// when a step fails. The user key opens the encrypted private key, and that opens the key sealed
// for each organization. The tests build a ring from a list of ids and sealed keys or from profile
// JSON, then ask for keys as raw bytes or as a prepared SymmetricKey. The start of the error
// message tells which stage failed: the profile, the private key or the organization key.
const std::string kUserKey(64, 'u');

// The bytes 00 to 3f, which the usable sealed keys in the fixture hold; the two must stay in step.
std::string orgKey() {
  std::string k;
  for (int i = 0; i < 64; ++i) k.push_back(static_cast<char>(i));
  return k;
}

std::string encPrivateKey(ByteView der) { return *symEncrypt(kUserKey, der); }
std::string goodPrivateKey() { return encPrivateKey(*fromHex(testing::kRsaPkcs8Hex)); }

// Both arguments are pasted in as raw JSON, so a caller can pass null, 1 or {} to get a wrong
// type. A string has to go through quoted() first.
std::string profile(const std::string& privateKey, const std::string& orgs) {
  return R"({"id":"u1","privateKey":)" + privateKey + R"(,"organizations":)" + orgs + "}";
}
// Adds the quotes but escapes nothing, so s must hold no quote or backslash.
std::string quoted(const std::string& s) { return "\"" + s + "\""; }

TEST(OrgKeyRingTest, OpensEachOrganizationKeyOnBothPaths) {
  // One key is sealed as type 4 and one as type 3, but both hold the same 64 bytes, so one
  // expected value serves for both.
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
  // An id that is not in the list gives an error, not a null pointer.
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
  // Each row stops at another step: "other" cannot be decrypted with this private key, "short"
  // decrypts but yields 32 bytes, "sym" is encrypted under the user key and so has type 2, and
  // "none" has no key text at all.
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
  // This also proves which duplicate won: the second "good" entry is sealed to another RSA key and
  // could not be opened.
  EXPECT_TRUE(ring.key("good").ok());
}

TEST(OrgKeyRingTest, ABadPrivateKeyFailsEveryOrganization) {
  struct Case {
    std::optional<std::string> privateKey;
    std::string error;
  };
  const std::string der = *fromHex(testing::kRsaPkcs8Hex);
  // The second row is encrypted under another user key, so its MAC does not match. The third
  // decrypts well, but cutting 26 bytes removes the PKCS#8 wrapper and leaves the bare RSA key,
  // which the parser refuses.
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
    // Membership is checked before the private key is opened, so an unknown id gets this message
    // even when the private key is unusable.
    EXPECT_EQ(ring.key("nope").error().message(), "organization key: not a member");
  }
}

TEST(OrgKeyRingTest, NothingIsDecryptedUntilAnOrganizationIsAskedFor) {
  // A private key that is not even an encrypted string costs nothing until it is needed.
  OrgKeyRing ring(kUserKey, std::string("not decrypted"), {{"o4", std::string(testing::kSealedType4)}});
  // Membership comes from the list of ids alone and needs no decryption.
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
  // What the session keeps of it: the memberships with a key, still sealed, with a copy of
  // each key opened, which make the same ring again.
  const SealedOrgKeys sealed{privateKey, {{"o4", testing::kSealedType4}, {"o3", testing::kSealedType3}}};
  SealedOrgKeys kept = ring.sealed();
  for (SealedOrgKey& o : kept.Orgs) {
    EXPECT_EQ(o.Opened.rfind("2.", 0), 0u) << o.ID;
    o.Opened.clear();
  }
  EXPECT_EQ(kept, sealed);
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

// An opened copy as the ring makes one: the key and the SHA-256 of the texts it opens from
// (the private key text after its length, then the sealed key), under the user key.
std::string copyOf(const std::string& privateKey, const std::string& sealed,
                   const std::string& key = orgKey(), const std::string& userKey = kUserKey) {
  return *symEncrypt(userKey,
                     key + *sha256Sum(std::to_string(privateKey.size()) + ":" + privateKey + sealed));
}

// A copy that holds opens the key without the private key, which here is not even an
// encrypted string; every other copy is dropped, and the key is opened through RSA, whose
// error shows here.
TEST(OrgKeyRingTest, OpensFromTheCopyOnlyWhenItHolds) {
  const std::string pk = "not decrypted";
  const std::string sealed(testing::kSealedType4);
  const struct {
    const char* what;
    std::string copy;
    bool opens;
  } cases[] = {
      {"the copy", copyOf(pk, sealed), true},
      {"under another user key", copyOf(pk, sealed, orgKey(), std::string(64, 'x')), false},
      {"of another sealed key", copyOf(pk, testing::kSealedType3), false},
      {"of another private key", copyOf(pk + " ", sealed), false},
      {"of a key without its binding", *symEncrypt(kUserKey, orgKey()), false},
      {"of a short key", *symEncrypt(kUserKey, orgKey().substr(1) + *sha256Sum("13:" + pk + sealed)), false},
      {"not an encrypted string", "garbage", false},
  };
  for (const auto& c : cases) {
    OrgKeyRing ring = OrgKeyRing::fromSealed(kUserKey, {pk, {{"o4", sealed, c.copy}}});
    Result<ByteView> raw = ring.keyBytes("o4");
    if (c.opens) {
      ASSERT_TRUE(raw.ok()) << c.what << ": " << raw.error().message();
      EXPECT_EQ(std::string(*raw), orgKey()) << c.what;
      EXPECT_EQ(ring.sealed().Orgs[0].Opened, c.copy) << c.what;  // kept as it is
    } else {
      ASSERT_FALSE(raw.ok()) << c.what;
      EXPECT_EQ(raw.error().message(), "private key: encstring missing type header") << c.what;
      EXPECT_EQ(ring.sealed().Orgs[0].Opened, "") << c.what;
    }
  }
}

// A copy that does not hold is replaced by one of the key RSA opens, which opens it next time.
TEST(OrgKeyRingTest, ABadCopyIsReplacedOnceRsaOpensTheKey) {
  const std::string pk = goodPrivateKey();
  const std::string sealed(testing::kSealedType4);
  const std::string bad = copyOf(pk, sealed, std::string(64, 'w'), std::string(64, 'x'));
  OrgKeyRing ring = OrgKeyRing::fromSealed(kUserKey, {pk, {{"o4", sealed, bad}}});
  EXPECT_EQ(std::string(*ring.keyBytes("o4")), orgKey());
  const SealedOrgKeys kept = ring.sealed();
  EXPECT_NE(kept.Orgs[0].Opened, bad);
  OrgKeyRing fromCopy = OrgKeyRing::fromSealed(kUserKey, kept);
  EXPECT_EQ(std::string(*fromCopy.keyBytes("o4")), orgKey());
  EXPECT_EQ(fromCopy.sealed(), kept);
}

// The profile's ring takes the copies of the session's where both have the same texts.
TEST(OrgKeyRingTest, TakesTheCopiesOfTheSameTexts) {
  const std::string pk = "not decrypted";
  const std::string s4(testing::kSealedType4);
  const std::string s3(testing::kSealedType3);
  const OrgKeyRing stored =
      OrgKeyRing::fromSealed(kUserKey, {pk, {{"same", s4, copyOf(pk, s4)}, {"other", s4, copyOf(pk, s4)}}});
  const std::string orgs = R"([{"id":"same","key":")" + s4 + R"("},{"id":"other","key":")" + s3 + R"("}])";
  OrgKeyRing ring = OrgKeyRing::fromProfileText(kUserKey, profile(quoted(pk), orgs));
  ring.takeCopies(stored);
  EXPECT_EQ(std::string(*ring.keyBytes("same")), orgKey());
  EXPECT_EQ(ring.keyBytes("other").error().message(), "private key: encstring missing type header");
  // Under another private key text no copy is taken.
  OrgKeyRing rotated = OrgKeyRing::fromProfileText(kUserKey, profile(quoted(pk + "2"), orgs));
  rotated.takeCopies(stored);
  EXPECT_EQ(rotated.keyBytes("same").error().message(), "private key: encstring missing type header");
}

}  // namespace
}  // namespace kovra
