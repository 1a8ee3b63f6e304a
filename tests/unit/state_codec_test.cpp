// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cmd/kovra/state.h"
#include "tests/unit/state_fixture.h"

namespace kovra {
namespace {

TEST(StateCodecTest, EncodesCompactInDeclaredOrder) {
  State s = sampleState();
  s.Server = "https://x/<&>";
  EXPECT_EQ(
      encodeState(s),
      R"({"version":1,"server":"https://x/\u003c\u0026\u003e","email":"a@b.example","access_token":"acc",)"
      R"("refresh_token":"ref","kdf_type":1,"kdf_iter":3,"kdf_memory":64,"kdf_parallel":4,)"
      R"("master_key":"","stretched_key":"","user_sym_key":""})");
  s.Tokens.RefreshToken.clear();
  s.KDF.Iter = 4294967295u;
  s.KDF.Type = -1;
  const std::string text = encodeState(s);
  EXPECT_EQ(text.find("refresh_token"), std::string::npos);
  EXPECT_NE(text.find(R"("access_token":"acc","kdf_type":-1,"kdf_iter":4294967295,)"), std::string::npos);
}

// The API key's members are written only for a session signed in with one, right after the
// tokens, so every other state file reads and writes as before.
TEST(StateCodecTest, ApiKeyMembersOnlyForAnApiKeySession) {
  State s = sampleState();
  s.Tokens.RefreshToken.clear();
  s.APIKey = {"user.1f2e", "s3cret"};
  const std::string text = encodeState(s);
  EXPECT_NE(
      text.find(R"("access_token":"acc","client_id":"user.1f2e","client_secret":"s3cret","kdf_type":1,)"),
      std::string::npos)
      << text;
  auto got = decodeState(text);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->APIKey, s.APIKey);
  EXPECT_EQ(encodeState(*got), text);
  EXPECT_EQ(decodeState(encodeState(sampleState()))->APIKey, ApiKey{});
  EXPECT_FALSE(decodeState(R"({"version":1,"client_id":7})").ok());  // a number is no id
}

// A session whose keys are in the keyring names the store and the key's session after the
// (empty) user key, and writes no client secret; every other state reads and writes as before.
TEST(StateCodecTest, KeyStoreMembersOnlyForAKeyringSession) {
  State s = sampleState();
  s.Tokens.RefreshToken.clear();
  s.APIKey = {"user.1f2e", ""};
  s.KeyStore = std::string(kKeyringStore);
  s.KeySession = "0123456789abcdef0123456789abcdef";
  const std::string text = encodeState(s);
  EXPECT_NE(text.find(R"("access_token":"acc","client_id":"user.1f2e","kdf_type":1,)"), std::string::npos)
      << text;
  const std::string tail =
      R"("user_sym_key":"","key_store":"keyring","key_session":"0123456789abcdef0123456789abcdef"})";
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  auto got = decodeState(text);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(encodeState(*got), text);
  EXPECT_EQ(got->KeySession, s.KeySession);

  s.KeySession.clear();  // locked
  const std::string locked = encodeState(s);
  const std::string lockedTail = R"("user_sym_key":"","key_store":"keyring"})";
  EXPECT_EQ(locked.substr(locked.size() - lockedTail.size()), lockedTail);
  EXPECT_EQ(encodeState(sampleState()).find("key_"), std::string::npos);
  EXPECT_EQ(decodeState(R"({"version":1,"key_session":"00"})")->KeySession, "");
}

// The profile's sealed organization keys come last, each member only when it holds
// something, so the state of an account in no organization reads and writes as before.
TEST(StateCodecTest, SealedOrganizationKeysLast) {
  State s = sampleState();
  s.OrgKeys = {"2.iv|ct|mac", {{"o-1", "4.sealed"}, {"o\"2", "3.other"}}};
  const std::string text = encodeState(s);
  const std::string tail =
      R"("user_sym_key":"","private_key":"2.iv|ct|mac","org_keys":{"o-1":"4.sealed","o\"2":"3.other"}})";
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  auto got = decodeState(text);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->OrgKeys, s.OrgKeys);
  EXPECT_EQ(encodeState(*got), text);

  const std::string plain = encodeState(sampleState());
  EXPECT_EQ(plain.find("private_key"), std::string::npos);
  EXPECT_EQ(plain.find("org_keys"), std::string::npos);
  EXPECT_EQ(decodeState(plain)->OrgKeys, SealedOrgKeys{});
  // Null reads as absent, as for every member; an empty sealed key is none.
  auto nulls = decodeState(R"({"version":1,"private_key":null,"org_keys":{"a":null,"b":"","c":"4.x"}})");
  ASSERT_TRUE(nulls.ok()) << nulls.error().message();
  EXPECT_EQ(nulls->OrgKeys, (SealedOrgKeys{"", {{"c", "4.x"}}}));
  EXPECT_EQ(decodeState(R"({"version":1,"org_keys":null})")->OrgKeys, SealedOrgKeys{});
}

// The opened copies follow the sealed keys, only for those that have one; a copy of an
// organization without a sealed key belongs to nothing.
TEST(StateCodecTest, OpenedCopiesAfterTheSealedKeys) {
  State s = sampleState();
  s.OrgKeys = {"2.pk", {{"o-1", "4.a", "2.c|1|x"}, {"o-2", "4.b"}, {"o\"3", "4.c", "2.c|3|x"}}};
  const std::string text = encodeState(s);
  const std::string tail =
      R"("org_keys":{"o-1":"4.a","o-2":"4.b","o\"3":"4.c"},"org_keys_open":{"o-1":"2.c|1|x","o\"3":"2.c|3|x"}})";
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  auto got = decodeState(text);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->OrgKeys, s.OrgKeys);

  auto stray = decodeState(
      R"({"version":1,"org_keys":{"a":"4.a","b":""},"org_keys_open":{"a":"2.x","b":"2.y","c":"2.z"}})");
  ASSERT_TRUE(stray.ok()) << stray.error().message();
  EXPECT_EQ(stray->OrgKeys, (SealedOrgKeys{"", {{"a", "4.a", "2.x"}}}));
  EXPECT_EQ(decodeState(R"({"version":1,"org_keys_open":{"a":"2.x"}})")->OrgKeys, SealedOrgKeys{});
}

// The sync cache's choice is the last member, written only when asked for.
TEST(StateCodecTest, CacheChoiceLastAndOnlyWhenSet) {
  State s = sampleState();
  EXPECT_EQ(encodeState(s).find("cache"), std::string::npos);
  s.Cache = true;
  const std::string text = encodeState(s);
  EXPECT_TRUE(text.ends_with(R"(,"cache":true})")) << text;
  auto got = decodeState(text);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_TRUE(got->Cache);
  auto wrong = decodeState(R"({"version":1,"cache":"yes"})");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(), R"(json: cannot read string into bool member "cache")");
}

TEST(StateCodecTest, DecodeRoundTripsAndIgnoresUnknownMembers) {
  const State s = sampleState();
  std::string text = encodeState(s);
  text.insert(1, R"("extra":{"x":[1,2]},)");
  auto got = decodeState(text);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(encodeState(*got), encodeState(s));

  auto folded = decodeState(R"({"VERSION":1,"Server":"s","email":null})");
  ASSERT_TRUE(folded.ok()) << folded.error().message();
  EXPECT_EQ(folded->Server, "s");
  EXPECT_EQ(folded->Email, "");
}

// The organizations a sign-in confirmed come last, written whenever there is a record, even
// an empty one; a file without the member (from before such records) reads as no record.
TEST(StateCodecTest, ConfirmedOrganizationsLast) {
  State s = sampleState();
  s.OrgKeys = {"2.pk", {{"o-1", "4.now", "2.c|1|x"}}};
  s.ConfirmedOrgs = std::vector<ConfirmedOrg>{{"o-1", "4.then"}, {"o\"2", "3.x"}};
  const std::string text = encodeState(s);
  const std::string tail =
      R"("org_keys_open":{"o-1":"2.c|1|x"},"confirmed_orgs":{"o-1":"4.then","o\"2":"3.x"}})";
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  auto got = decodeState(text);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->ConfirmedOrgs, s.ConfirmedOrgs);

  s = sampleState();
  EXPECT_EQ(encodeState(s).find("confirmed_orgs"), std::string::npos);
  EXPECT_EQ(decodeState(encodeState(s))->ConfirmedOrgs, std::nullopt);
  s.ConfirmedOrgs.emplace();
  EXPECT_NE(encodeState(s).find(R"(,"confirmed_orgs":{}})"), std::string::npos);
  EXPECT_EQ(decodeState(encodeState(s))->ConfirmedOrgs, std::vector<ConfirmedOrg>{});
  EXPECT_EQ(decodeState(R"({"version":1,"confirmed_orgs":null})")->ConfirmedOrgs, std::nullopt);
}

TEST(StateCodecTest, ConfirmedOrganizationsAreTheProfilesSealedKeys) {
  State s = sampleState();
  recordConfirmedOrgs(s, SealedOrgKeys{"2.pk", {{"a", "4.a", "2.copy"}, {"b", "4.b"}}});
  EXPECT_EQ(s.ConfirmedOrgs, (std::vector<ConfirmedOrg>{{"a", "4.a"}, {"b", "4.b"}}));
  recordConfirmedOrgs(s, SealedOrgKeys{});  // a profile without organizations confirms none
  EXPECT_EQ(s.ConfirmedOrgs, std::vector<ConfirmedOrg>{});

  const std::optional<std::vector<ConfirmedOrg>> confirmed =
      std::vector<ConfirmedOrg>{{"a", "4.a"}, {"a", "4.z"}};
  const struct {
    const std::optional<std::vector<ConfirmedOrg>>& record;
    const char* id;
    const char* key;
    bool want;
  } cases[] = {
      {confirmed, "a", "4.a", true},     {confirmed, "a", "4.z", false},  // the first of an id counts
      {confirmed, "a", "4.b", false},                                     // re-keyed
      {confirmed, "b", "4.a", false},                                     // joined since
      {std::nullopt, "a", "4.a", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isConfirmedOrg(c.record, c.id, c.key), c.want) << c.id << " " << c.key;
}

// A file an older version wrote still holds the master and stretched keys: it reads as any
// other (only the user key is taken), and what is written back holds neither.
TEST(StateCodecTest, KeysOfAnOlderFileAreDroppedOnTheNextWrite) {
  const std::string old =
      R"({"version":1,"server":"s","email":"e","access_token":"a","kdf_type":0,"kdf_iter":5000,)"
      R"("kdf_memory":0,"kdf_parallel":0,"master_key":")" +
      std::string(64, '1') + R"(","stretched_key":")" + std::string(128, '2') + R"(","user_sym_key":")" +
      std::string(128, '3') + R"("})";
  auto got = decodeState(old);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->UserSymKey, std::string(128, '3'));
  const std::string text = encodeState(*got);
  EXPECT_NE(text.find(R"("master_key":"","stretched_key":"","user_sym_key":"3333)"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("1111"), std::string::npos);
  EXPECT_EQ(text.find("2222"), std::string::npos);
}

TEST(StateCodecTest, DecodeRejections) {
  struct Case {
    const char* text;
    std::string want;
  };
  const Case cases[] = {
      {R"({"version":2})", "state version mismatch; re-login"},
      {R"({"version":0})", "state version mismatch; re-login"},
      {R"({"server":"s"})", "state version mismatch; re-login"},
      {"null", "state version mismatch; re-login"},
      {R"({"version":"1"})", R"(json: cannot read string into int64 member "version")"},
      {R"({"version":1,"kdf_iter":-1})", R"(json: cannot read number -1 into uint32 member "kdf_iter")"},
      {R"({"version":1,"kdf_memory":4294967296})",
       R"(json: cannot read number 4294967296 into uint32 member "kdf_memory")"},
      {R"({"version":1,"email":5})", R"(json: cannot read number 5 into string member "email")"},
      {R"({"version":1,"private_key":{}})", R"(json: cannot read object into string member "private_key")"},
      {R"({"version":1,"org_keys":[]})", R"(json: cannot read array into object member "org_keys")"},
      {R"({"version":1,"org_keys":"4.x"})", R"(json: cannot read string into object member "org_keys")"},
      {R"({"version":1,"org_keys":{"o":7}})",
       R"(org_keys: json: cannot read number 7 into string member "o")"},
      {R"({"version":1,"org_keys":{"o":"4.x","p":["4.y"]}})",
       R"(org_keys: json: cannot read array into string member "p")"},
      {R"({"version":1,"org_keys_open":["2.x"]})",
       R"(json: cannot read array into object member "org_keys_open")"},
      {R"({"version":1,"org_keys":{"o":"4.x"},"org_keys_open":{"o":{}}})",
       R"(org_keys_open: json: cannot read object into string member "o")"},
      {R"({"version":1,"key_store":"agent"})", "key_store: not a key store: agent"},
      {R"({"version":1,"key_store":"file"})", "key_store: not a key store: file"},
      {R"({"version":1,"key_store":1})", R"(json: cannot read number 1 into string member "key_store")"},
      {R"({"version":1,"key_session":[]})", R"(json: cannot read array into string member "key_session")"},
      {R"({"version":1,"confirmed_orgs":["o"]})",
       R"(json: cannot read array into object member "confirmed_orgs")"},
      {R"({"version":1,"confirmed_orgs":{"o":true}})",
       R"(confirmed_orgs: json: cannot read bool into string member "o")"},
      {"[]", "json: cannot read array into a record"},
  };
  for (const Case& c : cases) {
    auto got = decodeState(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().message(), c.want) << c.text;
  }
  auto broken = decodeState(R"({"version":1)");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message().rfind("json: ", 0), 0u);
}

}  // namespace
}  // namespace kovra
