// SPDX-License-Identifier: MIT
#include "cmd/kovra/syncreader.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/kovra/codec.h"
#include "cmd/kovra/decrypt.h"
#include "cmd/kovra/json.h"
#include "cmd/kovra/jsontext.h"
#include "cmd/kovra/names.h"
#include "cmd/kovra/testing.h"
#include "cmd/kovra/vaultkeys.h"
#include "tests/unit/item_fixture.h"
#include "tests/unit/rsa_fixture.h"
#include "tests/unit/testkeys.h"

namespace kovra {
namespace {

// Keeps the text of every item it is handed, as a command keeps what it found; or of the
// first only, as a command that stops at a match.
class ItemTexts final : public ItemSink {
 public:
  explicit ItemTexts(bool all = true) : all_(all) {}
  bool item(const ItemHead& head) override {
    texts.emplace_back(head.raw().text());
    return all_;
  }
  std::vector<std::string> texts;

 private:
  bool all_;
};

TEST(SyncRead, ReadsTheChosenCiphersList) {
  const struct {
    const char* body;
    std::vector<std::string> items;
  } ok[] = {
      {R"({"ciphers":[{"id":"a"},5,null],"folders":[]})", {R"({"id":"a"})", "5", "null"}},
      {R"({"Ciphers":[{}]})", {"{}"}},
      {R"({"ciphers":[]})", {}},
      {R"({"ciphers":null})", {}},
      {R"({"profile":{}})", {}},
      {"null", {}},
      {" {\"ciph\\u0065rs\" : [ 1 , 2 ] } ", {"1", "2"}},
      {R"({"profile":{"ciphers":[1]},"CIPHERS":[2]})", {"2"}},
  };
  for (const auto& c : ok) {
    ItemTexts sink;
    VaultKeys keys(kUserKey);
    Status st = readSyncItems(c.body, keys, sink);
    ASSERT_TRUE(st.ok()) << c.body << ": " << st.error().message();
    EXPECT_EQ(sink.texts, c.items) << c.body;
  }
  const struct {
    const char* body;
    const char* message;
  } bad[] = {
      {R"({"ciphers":{}})", R"(json: cannot read object into array member "ciphers")"},
      {R"({"ciphers":"x"})", R"(json: cannot read string into array member "ciphers")"},
      {R"({"ciphers":-5e1})", R"(json: cannot read number -5e1 into array member "ciphers")"},
      // Two members that could be the list, whichever comes first: the answer is malformed.
      {R"({"ciphers":[1],"ciphers":[2]})", R"(json: duplicate member "ciphers" at offset 15)"},
      {R"({"Ciphers":[1],"ciphers":null,"CIPHERS":[3]})", R"(json: duplicate member "ciphers" at offset 15)"},
      {R"({"ciphers":7,"ciph\u0065rs":[]})", R"(json: duplicate member "ciphers" at offset 13)"},
      // A syntax error anywhere is reported before a duplicate.
      {R"({"ciphers":[1],"ciphers":[2],})", "json: syntax error at offset 29"},
      {"[]", "json: cannot read array into a record"},
      {"not json", "json: syntax error at offset 1"},
      {R"({"ciphers":[)", "json: incomplete JSON at offset 12"},
      {R"({"ciphers":[}])", "json: syntax error at offset 12"},
      {R"({"ciphers":[{"id":"a"}]} x)", "json: extra data at offset 25"},
      {"", "json: incomplete JSON at offset 0"},
  };
  for (const auto& c : bad) {
    ItemTexts sink;
    VaultKeys keys(kUserKey);
    Status st = readSyncItems(c.body, keys, sink);
    ASSERT_FALSE(st.ok()) << c.body;
    EXPECT_EQ(st.error().message(), c.message) << c.body;
  }
}

// A sink that stops early is handed nothing more, but the rest of the answer is still checked.
TEST(SyncRead, StoppingStillChecks) {
  ItemTexts first(false);
  VaultKeys keys(kUserKey);
  EXPECT_EQ(readSyncItems(R"({"ciphers":[1,2,3]} })", keys, first).error().message(),
            "json: extra data at offset 20");
  EXPECT_EQ(first.texts, std::vector<std::string>{"1"});
}

// A vault shared through an organization. The account's user key is kOtherKey; the
// organization's key, sealed in the fixture to the account's RSA key, is kUserKey's bytes.
struct SharedVault {
  const std::string& userKey = kOtherKey;
  const std::string& orgKey = kUserKey;

  std::string item(std::string_view name, std::string_view org, const std::string& key) const {
    std::string t = R"({"id":")" + std::string(name) + R"(","name":)" + q(enc(key, name));
    if (!org.empty()) t += R"(,"organizationId":")" + std::string(org) + "\"";
    return t + "}";
  }
  std::string personal(std::string_view name) const { return item(name, "", userKey); }
  std::string shared(std::string_view name, std::string_view org = "team") const {
    return item(name, org, orgKey);
  }
  // With its own item key, sealed under the organization's key.
  std::string sharedOwnKey(std::string_view name) const {
    return R"({"id":")" + std::string(name) + R"(","organizationId":"team","key":)" +
           q(enc(orgKey, kItemKey)) + R"(,"name":)" + q(enc(kItemKey, name)) + "}";
  }
  std::string profile(std::string_view sealed = testing::kSealedType4) const {
    const std::string der = *fromHex(testing::kRsaPkcs8Hex);
    return R"({"privateKey":)" + q(enc(userKey, der)) + R"(,"organizations":[{"id":"team","key":")" +
           std::string(sealed) + R"("}]})";
  }
};

// Names of the items that decrypt, in the order they were handed on; "-" for one that does not.
// `when` holds a letter per item: "e" for one handed on before the profile was read, "p" after.
class DecryptedNames final : public ItemSink {
 public:
  DecryptedNames(VaultKeys& keys, std::size_t stopAfter = SIZE_MAX)
      : keys_(keys), decryptor_(keys), stopAfter_(stopAfter) {}
  bool item(const ItemHead& head) override {
    Result<PlainCipher> p = decryptor_.decrypt(head.raw(), Decryptor::Part::Head);
    names.push_back(p.ok() ? p->Name : "-");
    when += keys_.profileRead() ? 'p' : 'e';
    return names.size() < stopAfter_;
  }
  std::vector<std::string> names;
  std::string when;

 private:
  const VaultKeys& keys_;
  Decryptor decryptor_;
  std::size_t stopAfter_;
};

// The names `list` prints of the items it is handed, through NameDecryptor.
class ListedNames final : public ItemSink {
 public:
  explicit ListedNames(VaultKeys& keys) : decryptor_(keys, eachName) {}
  bool item(const ItemHead& head) override {
    decryptor_.add(head);
    return true;
  }
  std::vector<std::string> names() { return namesOf(decryptor_); }

 private:
  NameDecryptor decryptor_;
};

// The names of those that decrypt, as DecryptedNames has them ("-" for one that does not).
std::vector<std::string> decrypting(std::vector<std::string> names) {
  names.erase(std::remove(names.begin(), names.end(), "-"), names.end());
  return names;
}

// `key` sealed as type 4 to the fixture's RSA key, by OpenSSL rather than the fixture: a key
// that opens, but not to the fixture's organization key.
std::string sealToFixtureKey(ByteView key) {
  const std::string der = *fromHex(testing::kRsaPkcs8Hex);
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> rsa(
      d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())), &EVP_PKEY_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(rsa.get(), nullptr),
                                                                  &EVP_PKEY_CTX_free);
  std::string out(256, '\0');
  std::size_t n = out.size();
  const bool ok = rsa && ctx && EVP_PKEY_encrypt_init(ctx.get()) > 0 &&
                  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) > 0 &&
                  EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                                   reinterpret_cast<const unsigned char*>(key.data()), key.size()) > 0;
  EXPECT_TRUE(ok);
  out.resize(n);
  return "4." + base64Encode(out);
}

// Organization items decrypt under their organization's key wherever the profile stands;
// items are handed on in server order, also those that had to wait for the profile.
TEST(SyncRead, OrganizationItemsInServerOrderWhereverTheProfileStands) {
  const SharedVault v;
  const std::string items = "[" + v.personal("p1") + "," + v.shared("o1") + "," + v.personal("p2") + "," +
                            v.sharedOwnKey("o2") + "," + v.shared("x", "other") + "," + v.personal("p3") +
                            "]";
  const std::vector<std::string> all = {"p1", "o1", "p2", "o2", "-", "p3"};
  const std::string profile = v.profile();
  const struct {
    std::string body;
    std::vector<std::string> names;
  } cases[] = {
      {R"({"profile":)" + profile + R"(,"ciphers":)" + items + "}", all},
      {R"({"ciphers":)" + items + R"(,"profile":)" + profile + "}", all},
      {R"({"ciphers":)" + items + R"(,"folders":[],"Profile":)" + profile + R"(,"sends":[]})", all},
      // No profile, or one that does not read: organization items do not decrypt.
      {R"({"ciphers":)" + items + "}", {"p1", "-", "p2", "-", "-", "p3"}},
      {R"({"ciphers":)" + items + R"(,"profile":null})", {"p1", "-", "p2", "-", "-", "p3"}},
      {R"({"ciphers":)" + items + R"(,"profile":)" + v.profile(testing::kSealedOtherKey) + "}",
       {"p1", "-", "p2", "-", "-", "p3"}},
  };
  for (const auto& c : cases) {
    VaultKeys keys(v.userKey);
    DecryptedNames sink(keys);
    Status st = readSyncItems(c.body, keys, sink);
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(sink.names, c.names) << c.body;

    VaultKeys listKeys(v.userKey);
    ListedNames listed(listKeys);
    ASSERT_TRUE(readSyncItems(c.body, listKeys, listed).ok());
    EXPECT_EQ(listed.names(), decrypting(c.names)) << c.body;
  }
  // A sink that stops is handed nothing more, from the waiting items or later ones.
  VaultKeys keys(v.userKey);
  DecryptedNames first3(keys, 3);
  ASSERT_TRUE(readSyncItems(R"({"ciphers":)" + items + R"(,"profile":)" + profile + "}", keys, first3).ok());
  EXPECT_EQ(first3.names, (std::vector<std::string>{"p1", "o1", "p2"}));
  // The write path's key: the user key, else the organization's.
  EXPECT_EQ(std::string(*keys.protectingKey(std::nullopt)), v.userKey);
  EXPECT_EQ(std::string(*keys.protectingKey("")), v.userKey);
  EXPECT_EQ(std::string(*keys.protectingKey("team")), v.orgKey);
  EXPECT_EQ(keys.protectingKey("other").error().message(), "organization key: not a member");
}

// Before the profile, an organization's item decrypts at once under an early key; the profile
// then says whether each key used early was its own (when not, syncItems reads the answer
// again without them: SyncTest in session_test.cpp).
TEST(SyncRead, EarlyKeysHoldOnlyWhenTheProfileGivesTheSameKey) {
  const SharedVault v;
  const std::string items = "[" + v.personal("p1") + "," + v.shared("o1") + "," + v.personal("p2") + "," +
                            v.sharedOwnKey("o2") + "," + v.shared("x", "other") + "," + v.personal("p3") +
                            "]";
  const std::string profile = v.profile();
  const std::string privateKey(parse(profile).at("privateKey").as_string());
  const std::string samePrivateKey = enc(v.userKey, *fromHex(testing::kRsaPkcs8Hex));  // another text
  const std::string ciphersFirst = R"({"ciphers":)" + items + R"(,"profile":)" + profile + "}";
  const std::string profileFirst = R"({"profile":)" + profile + R"(,"ciphers":)" + items + "}";
  const std::string noProfile = R"({"ciphers":)" + items + "}";
  const auto team = [&](std::string sealed) { return SealedOrgKeys{privateKey, {{"team", sealed}}}; };
  const std::string other = testing::kSealedOtherKey;
  const SealedOrgKeys sealedOtherwise{samePrivateKey, {{"team", testing::kSealedType3}}};
  const SealedOrgKeys withOther{privateKey,
                                {{"team", testing::kSealedType4}, {"other", testing::kSealedType4}}};
  const struct {
    const char* what;
    SealedOrgKeys early;
    std::string body;
    bool held;
    std::string names;  // as DecryptedNames has them, joined by blanks
    std::string when;
  } cases[] = {
      {"the profile's own", team(testing::kSealedType4), ciphersFirst, true, "p1 o1 p2 o2 - p3", "eeeepp"},
      {"the same keys sealed otherwise", sealedOtherwise, ciphersFirst, true, "p1 o1 p2 o2 - p3", "eeeepp"},
      {"sealed to another RSA key", team(other), ciphersFirst, false, "p1 - p2 - - p3", "eeeepp"},
      {"another organization key", team(sealToFixtureKey(kOtherKey)), ciphersFirst, false, "p1 - p2 - - p3",
       "eeeepp"},
      // "other" is no organization of the profile: what its key opened early must not stand.
      {"an organization the profile lacks", withOther, ciphersFirst, false, "p1 o1 p2 o2 x p3", "eeeeee"},
      // Without a profile, the end of the answer stands for one that gives no key.
      {"no profile", team(testing::kSealedType4), noProfile, false, "p1 o1 p2 o2 - p3", "eeeepp"},
      {"never used", {privateKey, {{"nobody", other}}}, ciphersFirst, true, "p1 o1 p2 o2 - p3", "eppppp"},
      {"profile first", team(other), profileFirst, true, "p1 o1 p2 o2 - p3", "pppppp"},
  };
  const auto joined = [](const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names) out += (out.empty() ? "" : " ") + n;
    return out;
  };
  for (const auto& c : cases) {
    VaultKeys keys(v.userKey);
    keys.useEarlyKeys(c.early);
    DecryptedNames sink(keys);
    ASSERT_TRUE(readSyncItems(c.body, keys, sink).ok()) << c.what;
    EXPECT_EQ(keys.earlyKeysHeld(), c.held) << c.what;
    EXPECT_EQ(joined(sink.names), c.names) << c.what;
    EXPECT_EQ(sink.when, c.when) << c.what;
    VaultKeys listKeys(v.userKey);
    listKeys.useEarlyKeys(c.early);
    ListedNames listed(listKeys);
    ASSERT_TRUE(readSyncItems(c.body, listKeys, listed).ok()) << c.what;
    EXPECT_EQ(listed.names(), decrypting(sink.names)) << c.what;
  }
  // The profile's keys, as the session keeps them: none without a profile.
  VaultKeys keys(v.userKey);
  DecryptedNames sink(keys);
  EXPECT_EQ(keys.profileKeys(), SealedOrgKeys{});
  ASSERT_TRUE(readSyncItems(ciphersFirst, keys, sink).ok());
  // With a copy of the key opened.
  SealedOrgKeys kept = keys.profileKeys();
  ASSERT_EQ(kept.Orgs.size(), 1u);
  EXPECT_EQ(kept.Orgs[0].Opened.rfind("2.", 0), 0u);
  kept.Orgs[0].Opened.clear();
  EXPECT_EQ(kept, (SealedOrgKeys{privateKey, {{"team", testing::kSealedType4}}}));
}

// Two members that could be the profile make the answer malformed, as two lists do.
TEST(SyncRead, ASecondProfileIsRefused) {
  const struct {
    const char* body;
    const char* message;
  } bad[] = {
      {R"({"profile":{},"ciphers":[],"PROFILE":{}})", R"(json: duplicate member "profile" at offset 27)"},
      {R"({"profile":1,"ciphers":[],"ciphers":[],"profile":2})",
       R"(json: duplicate member "ciphers" at offset 26)"},
  };
  for (const auto& c : bad) {
    VaultKeys keys(kUserKey);
    ItemTexts sink;
    Status st = readSyncItems(c.body, keys, sink);
    ASSERT_FALSE(st.ok()) << c.body;
    EXPECT_EQ(st.error().message(), c.message) << c.body;
  }
}

}  // namespace
}  // namespace kovra
