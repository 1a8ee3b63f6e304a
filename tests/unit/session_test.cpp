// SPDX-License-Identifier: MIT
#include "cmd/kovra/session.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/kovra/codec.h"
#include "tests/unit/fake_http.h"
#include "tests/unit/state_fixture.h"

namespace kovra {
namespace {

// A folder is named by its id first, then by its exact decrypted name; an encrypted name that
// did not decrypt names nothing.
TEST(SessionFolders, ResolveByIdThenExactName) {
  const std::vector<PlainFolder> folders = {{"f1", "Work", true},
                                            {"f2", "f1", true},
                                            {"f3", "Work", true},
                                            {"f4", "2.a|b|c", false},
                                            {"f5", "", true}};
  const std::pair<const char*, const char*> cases[] = {
      {"f1", "f1"},      {"Work", "f1"},       {"f2", "f2"},    {"", "f5"},
      {"work", nullptr}, {"2.a|b|c", nullptr}, {"f9", nullptr},
  };
  for (const auto& [given, want] : cases) {
    Result<std::string> id = resolveFolder(folders, given);
    if (want) {
      EXPECT_EQ(id.ok() ? *id : id.error().message(), want) << given;
    } else {
      EXPECT_EQ(id.ok() ? *id : id.error().message(), std::string("folder not found: ") + given);
    }
  }
  EXPECT_EQ(folderIDsNamed(folders, "Work"), (std::vector<std::string>{"f1", "f3"}));
  EXPECT_TRUE(folderIDsNamed(folders, "2.a|b|c").empty());
}

TEST(SessionClient, NewClientFromStateDecodesTheUserKey) {
  State s = sampleState();
  s.UserSymKey = "0a0B";

  auto c = newClientFromState(s);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->Server, s.Server);
  EXPECT_EQ(c->Email, s.Email);
  EXPECT_EQ(c->Tokens, s.Tokens);
  EXPECT_EQ(c->KDF, s.KDF);
  // Only sign-in holds the master and stretched keys; a restored session never has them.
  EXPECT_TRUE(c->MasterKey.empty());
  EXPECT_TRUE(c->StretchedKey.empty());
  EXPECT_EQ(c->UserSymKey, secret(std::string("\x0a\x0b", 2)));
  EXPECT_TRUE(c->Password.empty());
  EXPECT_NE(c->HTTP, nullptr);
  EXPECT_TRUE(c->Renew);  // renewed tokens go back to the file

  s.UserSymKey = "abc";
  EXPECT_EQ(newClientFromState(s).error().message(), fromHex("abc").error().message());
}

// Without a 64-byte user key no item decrypts; every item command stops at openSession
// instead of listing nothing or finding nothing.
TEST_F(StateDirTest, OpenSessionRefusesALockedVault) {
  for (const std::string& key : {std::string(), std::string(64, 'a'), std::string(130, 'b')}) {
    State s = sampleState();
    s.UserSymKey = key;
    ASSERT_TRUE(saveState(s).ok());
    EXPECT_EQ(openSession().error().message(), "vault is locked; kovra unlock (or kovra login) unlocks it")
        << key.size();
  }
  State s = sampleState();
  s.UserSymKey = std::string(128, 'c');
  ASSERT_TRUE(saveState(s).ok());
  auto opened = openSession();
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(opened->UserSymKey.size(), 64u);
}

// A client restored from the sample state, talking to a fake server.
class RenewTest : public StateDirTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(saveState(sampleState()).ok());
    auto opened = newClientFromState(*loadState());
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    c = std::move(opened).value();
    auto t = std::make_unique<FakeTransport>();
    http = t.get();
    c.HTTP = std::move(t);
  }
  void reply(long status, std::string body = "") {
    http->replies.push_back(HttpResponse{status, std::move(body)});
  }
  std::string stored() { return encodeState(*loadState()); }

  Client c;
  FakeTransport* http = nullptr;
};

TEST_F(RenewTest, ARefusedTokenIsRefreshedAndStored) {
  reply(401);
  reply(200, R"({"access_token":"acc2","refresh_token":"ref2"})");
  reply(200, "{}");
  ASSERT_TRUE(c.Sync().ok());
  ASSERT_EQ(http->requests.size(), 3u);
  EXPECT_EQ(*header(http->requests[2], "Authorization"), "Bearer acc2");
  State want = sampleState();
  want.Tokens = {"acc2", "ref2"};
  EXPECT_EQ(stored(), encodeState(want));  // every other member as it was
}

TEST_F(RenewTest, TokensAnotherRunStoredAreUsedWithoutRefreshing) {
  State other = sampleState();
  other.Tokens = {"acc-other", "ref-other"};
  ASSERT_TRUE(saveState(other).ok());
  reply(401);
  reply(200, "{}");
  ASSERT_TRUE(c.Sync().ok());
  ASSERT_EQ(http->requests.size(), 2u);  // no refresh grant: with rotation it would be refused
  EXPECT_EQ(*header(http->requests[1], "Authorization"), "Bearer acc-other");
  EXPECT_EQ(c.Tokens, other.Tokens);
  EXPECT_EQ(stored(), encodeState(other));
}

// The file is written only when it still holds this session: a file that went away stays
// away, and another account's session is not given this one's tokens.
TEST_F(RenewTest, StoresOnlyIntoTheSameSession) {
  State other = sampleState();
  other.Email = "someone@else.example";
  other.Tokens = {"their-acc", "their-ref"};
  ASSERT_TRUE(saveState(other).ok());
  reply(200, R"({"access_token":"acc2"})");
  auto renewed = renewStoredTokens(c);
  ASSERT_TRUE(renewed.ok()) << renewed.error().message();
  EXPECT_EQ(*renewed, (SessionTokens{"acc2", "ref"}));
  EXPECT_EQ(stored(), encodeState(other));

  ASSERT_EQ(::unlink(file.c_str()), 0);
  reply(200, R"({"access_token":"acc3"})");
  ASSERT_TRUE(renewStoredTokens(c).ok());
  EXPECT_NE(::access(file.c_str(), F_OK), 0);
}

TEST_F(RenewTest, AFailedRefreshStoresNothing) {
  reply(400, R"({"error":"invalid_grant"})");
  EXPECT_EQ(renewStoredTokens(c).error().message(), R"(refresh failed: {"error":"invalid_grant"})");
  EXPECT_EQ(stored(), encodeState(sampleState()));
}

// A session signed in with an API key has no refresh token: it repeats the
// client_credentials grant and stores the new access token, keeping the key in the file.
TEST_F(RenewTest, AnApiKeySessionRepeatsItsGrant) {
  State keyed = sampleState();
  keyed.Tokens = {"acc", ""};
  keyed.APIKey = {"user.1234", "s3cret"};
  ASSERT_TRUE(saveState(keyed).ok());
  c.Tokens = keyed.Tokens;
  c.APIKey = keyed.APIKey;
  reply(401);
  reply(200, R"({"access_token":"acc2","expires_in":3600,"token_type":"Bearer"})");
  reply(200, "{}");
  ASSERT_TRUE(c.Sync().ok());
  ASSERT_EQ(http->requests.size(), 3u);
  EXPECT_EQ(*http->requests[1].body,
            "client_id=user.1234&client_secret=s3cret&deviceIdentifier=" + *deviceID() +
                "&deviceName=kovra&deviceType=9&grant_type=client_credentials&scope=api");
  EXPECT_EQ(*header(http->requests[2], "Authorization"), "Bearer acc2");
  keyed.Tokens = {"acc2", ""};
  EXPECT_EQ(stored(), encodeState(keyed));

  reply(401);
  reply(400, R"({"error":"invalid_client"})");
  EXPECT_EQ(c.Sync().error().message(),
            R"(GET /api/sync?excludeDomains=true: HTTP 401: api key failed: {"error":"invalid_client"})");
  EXPECT_EQ(stored(), encodeState(keyed));
}

// Another run holds the lock while it refreshes; this one waits for it and then uses what it
// stored. Without the lock this run would read the file before the other has written it and
// send a refresh grant of its own, which the fake server does not answer.
TEST_F(RenewTest, WaitsForTheRunThatHoldsTheLock) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Result<StateLock> lock = lockState();
    const char byte = lock.ok() ? '1' : '0';
    (void)!::write(ready[1], &byte, 1);
    ::usleep(200 * 1000);
    State renewed = sampleState();
    renewed.Tokens = {"acc-child", "ref-child"};
    ::_exit(saveState(renewed).ok() ? 0 : 1);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, '1') << "the other run could not take the lock";

  auto renewed = renewStoredTokens(c);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(renewed.ok()) << renewed.error().message();
  EXPECT_EQ(*renewed, (SessionTokens{"acc-child", "ref-child"}));
  EXPECT_TRUE(http->requests.empty());
}

// Keeps the text of every item it is handed, after asking for the key of each.
class ItemTexts final : public ItemSink {
 public:
  explicit ItemTexts(VaultKeys& keys) : decryptor_(keys) {}
  bool item(const ItemHead& head) override {
    (void)decryptor_.decryptName(head, name_);
    texts.emplace_back(head.raw().text());
    return true;
  }
  std::vector<std::string> texts;

 private:
  Decryptor decryptor_;
  std::string name_;
};

// A client of an unlocked session whose state file holds a copy of sealed organization keys,
// talking to a fake server whose profile gives other ones. No key here opens: whether a copy
// holds is decided by its texts alone when they are the profile's.
class SyncTest : public StateDirTest {
 protected:
  static constexpr const char* kProfile =
      R"({"privateKey":"2.pk","organizations":[{"id":"o","key":"4.now"},{"id":"p","key":null}]})";
  const SealedOrgKeys profileKeys{"2.pk", {{"o", "4.now"}}};

  void SetUp() override {
    session = sampleState();
    session.UserSymKey = std::string(128, 'a');
    session.OrgKeys = {"2.pk", {{"o", "4.before"}}};
    session.ConfirmedOrgs = std::vector<ConfirmedOrg>{{"o", "4.before"}};
    ASSERT_TRUE(saveState(session).ok());
    auto opened = newClientFromState(*loadState());
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    c = std::move(opened).value();
    ASSERT_EQ(c.OrgKeys, session.OrgKeys);
    auto t = std::make_unique<FakeTransport>();
    http = t.get();
    c.HTTP = std::move(t);
  }
  void reply(std::string body) { http->replies.push_back(HttpResponse{200, std::move(body)}); }
  // The texts of the items a sync hands on.
  std::vector<std::string> sync() {
    VaultKeys keys(view(c.UserSymKey));
    std::optional<ItemTexts> sink;
    const Status st = syncItems(c, keys, [&](VaultKeys& k) -> ItemSink& { return sink.emplace(k); });
    EXPECT_TRUE(st.ok()) << st.error().message();
    return sink ? sink->texts : std::vector<std::string>{};
  }

  State session;
  Client c;
  FakeTransport* http = nullptr;
};

// An organization's item read before the profile under a key that the profile does not give
// makes the sink start over with a second sync; the sink ends with that sync's items alone.
TEST_F(SyncTest, SyncsAgainWhenAnEarlyKeyIsNotTheProfiles) {
  const std::string first =
      std::string(R"({"ciphers":[{"id":"1","organizationId":"o"},{"id":"2"}],"profile":)") + kProfile + "}";
  const std::string second = std::string(R"({"ciphers":[{"id":"3"}],"profile":)") + kProfile + "}";
  const struct {
    const char* what;
    SealedOrgKeys copy;
    std::string answer;
    std::vector<std::string> texts;
    std::size_t syncs;
  } cases[] = {
      {"the profile's keys", profileKeys, first, {R"({"id":"1","organizationId":"o"})", R"({"id":"2"})"}, 1},
      {"another key, used", session.OrgKeys, first, {R"({"id":"3"})"}, 2},
      {"another key, not used",
       session.OrgKeys,
       std::string(R"({"profile":)") + kProfile + R"(,"ciphers":[{"id":"1","organizationId":"o"}]})",
       {R"({"id":"1","organizationId":"o"})"},
       1},
  };
  for (const auto& k : cases) {
    State s = session;
    s.OrgKeys = k.copy;
    ASSERT_TRUE(saveState(s).ok());
    c.OrgKeys = k.copy;
    http->requests.clear();
    http->replies.clear();
    reply(k.answer);
    reply(second);
    EXPECT_EQ(sync(), k.texts) << k.what;
    EXPECT_EQ(http->requests.size(), k.syncs) << k.what;
    // The copy is the profile's from now on.
    EXPECT_EQ(c.OrgKeys, profileKeys) << k.what;
    EXPECT_EQ(loadState()->OrgKeys, profileKeys) << k.what;
  }
}

// An opened copy that another run stored since this one read the file stays while it is of
// the profile's texts.
TEST_F(SyncTest, KeepsTheOpenedCopyAnotherRunStored) {
  const struct {
    const char* what;
    SealedOrgKeys stored;
    SealedOrgKeys kept;
  } cases[] = {
      {"of the profile's keys", {"2.pk", {{"o", "4.now", "2.copy"}}}, {"2.pk", {{"o", "4.now", "2.copy"}}}},
      {"of another sealed key", {"2.pk", {{"o", "4.other", "2.copy"}}}, profileKeys},
      {"under another private key", {"2.old", {{"o", "4.now", "2.copy"}}}, profileKeys},
  };
  for (const auto& k : cases) {
    State s = session;
    s.OrgKeys = k.stored;
    ASSERT_TRUE(saveState(s).ok());
    c.OrgKeys = session.OrgKeys;
    reply(std::string(R"({"profile":)") + kProfile + R"(,"ciphers":[]})");
    sync();
    EXPECT_EQ(loadState()->OrgKeys, k.kept) << k.what;
  }
}

// The profile's keys go into the state file only while it holds this session: the same
// account, one of the same tokens, still unlocked; every other member stays as it is.
TEST_F(SyncTest, StoresTheProfilesKeysOnlyIntoTheSameSession) {
  const struct {
    const char* what;
    void (*change)(State&);
    bool stored;
  } cases[] = {
      {"unchanged", [](State&) {}, true},
      {"tokens renewed by another run", [](State& s) { s.Tokens.AccessToken = "acc-renewed"; }, true},
      {"signed in again",
       [](State& s) {
         s.Tokens = {"acc2", "ref2"};
       },
       false},
      {"another account", [](State& s) { s.Email = "someone@else.example"; }, false},
      {"locked", [](State& s) { s.UserSymKey.clear(); }, false},
  };
  for (const auto& k : cases) {
    State changed = session;
    k.change(changed);
    ASSERT_TRUE(saveState(changed).ok());
    c.OrgKeys = session.OrgKeys;
    reply(std::string(R"({"profile":)") + kProfile + R"(,"ciphers":[]})");
    sync();
    if (k.stored) changed.OrgKeys = profileKeys;
    EXPECT_EQ(encodeState(*loadState()), encodeState(changed)) << k.what;
  }
  // A file that went away stays away.
  ASSERT_EQ(::unlink(file.c_str()), 0);
  c.OrgKeys = session.OrgKeys;
  reply(std::string(R"({"profile":)") + kProfile + R"(,"ciphers":[]})");
  sync();
  EXPECT_NE(::access(file.c_str(), F_OK), 0);
}

// A session from before confirmed organizations were recorded takes those of its first sync,
// in the client and in the file; a file with a record keeps it, whatever later syncs say.
TEST_F(SyncTest, TheFirstSyncOfASessionWithoutARecordConfirmsItsOrganizations) {
  session.ConfirmedOrgs.reset();
  session.OrgKeys = profileKeys;  // nothing else to store
  ASSERT_TRUE(saveState(session).ok());
  c.OrgKeys = session.OrgKeys;
  c.ConfirmedOrgs.reset();
  const std::vector<ConfirmedOrg> confirmed{{"o", "4.now"}};
  reply(std::string(R"({"profile":)") + kProfile + R"(,"ciphers":[]})");
  sync();
  EXPECT_EQ(c.ConfirmedOrgs, confirmed);
  EXPECT_EQ(loadState()->ConfirmedOrgs, confirmed);

  reply(
      R"({"profile":{"privateKey":"2.pk","organizations":[{"id":"o","key":"4.later"},{"id":"q","key":"4.q"}]},"ciphers":[]})");
  sync();
  EXPECT_EQ(c.ConfirmedOrgs, confirmed);
  EXPECT_EQ(loadState()->ConfirmedOrgs, confirmed);
  EXPECT_EQ(loadState()->OrgKeys, (SealedOrgKeys{"2.pk", {{"o", "4.later"}, {"q", "4.q"}}}));

  // An answer without a profile gives no organization: it confirms none, for good.
  session.ConfirmedOrgs.reset();
  ASSERT_TRUE(saveState(session).ok());
  c.ConfirmedOrgs.reset();
  reply(R"({"ciphers":[]})");
  sync();
  EXPECT_EQ(c.ConfirmedOrgs, std::vector<ConfirmedOrg>{});
  EXPECT_EQ(loadState()->ConfirmedOrgs, std::vector<ConfirmedOrg>{});
  reply(std::string(R"({"profile":)") + kProfile + R"(,"ciphers":[]})");
  sync();
  EXPECT_EQ(loadState()->ConfirmedOrgs, std::vector<ConfirmedOrg>{});
}

// Found items as lookupCipher gives them: of organization `org` ("" for a personal one), the
// name held by `owners`.
FoundCipher foundIn(const std::string& org, std::vector<ItemOwner> owners, std::size_t named) {
  static const std::string kRecord = "{}";
  Result<JsonDoc> doc = checkJson(kRecord);
  FoundCipher f{PlainCipher{}, JsonCopy(doc->root())};
  f.plain.OrganizationID = org;
  f.named = named;
  f.owners = std::move(owners);
  return f;
}

// A write goes only to an item whose name one owner holds, and into an organization only under
// the sealed key the sign-in confirmed; a read of a shared name says who else holds it.
TEST(SessionWrite, RefusesSharedNamesAndUnconfirmedOrganizations) {
  const std::string profile =
      R"({"organizations":[{"id":"team","name":"Team\u001b","key":"4.team"},{"id":"new","key":"4.new"},)"
      R"({"id":"moved","name":"Moved","key":"4.moved-now"}]})";
  Result<JsonDoc> p = checkJson(profile);
  ASSERT_TRUE(p.ok());
  VaultKeys keys(std::string(64, 'k'));
  keys.readProfile(p->root());
  Client c;
  c.ConfirmedOrgs = std::vector<ConfirmedOrg>{{"team", "4.team"}, {"moved", "4.moved-then"}};
  const ItemOwner personal{"", ""};
  const ItemOwner team{"team", "Team\x1b"};
  const ItemOwner fresh{"new", ""};
  const std::string joined = " joined or re-keyed since login: kovra login confirms it";
  const struct {
    const char* what;
    FoundCipher found;
    std::string want;  // "" for a write that may go out
  } cases[] = {
      {"personal", foundIn("", {personal}, 2), ""},
      {"confirmed", foundIn("team", {team}, 1), ""},
      {"joined", foundIn("new", {fresh}, 1), R"(set: "x": organization (id new))" + joined},
      {"re-keyed", foundIn("moved", {{"moved", "Moved"}}, 1),
       R"(set: "x": organization "Moved" (id moved))" + joined},
      {"shared", foundIn("", {personal, team}, 3),
       R"(set: "x" names 3 items of different owners: your personal vault, organization "Team\u001b" (id team); nothing sent)"},
      {"two organizations", foundIn("team", {team, fresh}, 2),
       R"(set: "x" names 2 items of different owners: organization "Team\u001b" (id team), organization (id new); nothing sent)"},
  };
  for (const auto& k : cases) {
    Status st = checkWritable(c, keys, k.found, "set", "x");
    EXPECT_EQ(st.ok() ? std::string() : st.error().message(), k.want) << k.what;
  }
  c.ConfirmedOrgs.reset();  // nothing recorded: nothing confirmed
  EXPECT_FALSE(checkWritable(c, keys, foundIn("team", {team}, 1), "set", "x").ok());
  EXPECT_TRUE(checkWritable(c, keys, foundIn("", {personal}, 1), "set", "x").ok());

  EXPECT_EQ(sharedNameNotice("get", "x", foundIn("", {personal}, 2)), "");
  EXPECT_EQ(sharedNameNotice("run", "a\nb", foundIn("team", {team, personal, fresh}, 3)),
            R"(kovra: run: "a\nb" also names items of your personal vault, organization (id new); )"
            "using the first, of organization \"Team\\u001b\" (id team)\n");
}

}  // namespace
}  // namespace kovra
