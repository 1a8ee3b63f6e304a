// SPDX-License-Identifier: MIT
#include "cmd/kovra/keystore.h"

#include <gtest/gtest.h>
#include <keyutils.h>

#include <string>

#include "cmd/kovra/codec.h"
#include "tests/unit/state_fixture.h"

namespace kovra {
namespace {

const std::string kSession = "00112233445566778899aabbccddeeff";

State keyringState() {
  State s = sampleState();
  s.KeyStore = std::string(kKeyringStore);
  s.KeySession = kSession;
  return s;
}

std::string session() { return *fromHex(kSession); }

TEST(KeyPayloadTest, RoundTripBindsTheSession) {
  const std::string userKey(64, 'k');
  const SecretBytes payload = encodeKeyPayload(session(), 0x01020304, userKey, "");
  ASSERT_EQ(payload.size(), 84u);
  EXPECT_EQ(std::string(view(payload).substr(16, 4)), std::string("\x01\x02\x03\x04", 4));
  const auto keys = decodeKeyPayload(view(payload), keyringState());
  ASSERT_TRUE(keys);
  EXPECT_EQ(std::string(view(keys->userKey)), userKey);
  EXPECT_TRUE(keys->clientSecret.empty());
  EXPECT_EQ(keys->idleTimeout, 0x01020304u);

  State api = keyringState();
  api.APIKey = {"user.1", ""};
  const auto withSecret = decodeKeyPayload(view(encodeKeyPayload(session(), 5, userKey, "s3cret")), api);
  ASSERT_TRUE(withSecret);
  EXPECT_EQ(std::string(view(withSecret->clientSecret)), "s3cret");
}

// Anything that is not exactly this session's payload is no key at all.
TEST(KeyPayloadTest, WhatIsNotTheSessionsIsRefused) {
  const std::string userKey(64, 'k');
  State api = keyringState();
  api.APIKey = {"user.1", ""};
  State otherSession = keyringState();
  otherSession.KeySession = std::string(32, '0');
  State noSession = keyringState();
  noSession.KeySession.clear();
  State badSession = keyringState();
  badSession.KeySession = "xyz";
  const std::string full(view(encodeKeyPayload(session(), 5, userKey, "")));
  const struct {
    const char* what;
    std::string payload;
    const State& state;
  } cases[] = {
      {"empty", "", keyringState()},
      {"short", full.substr(0, 83), keyringState()},
      {"a secret without an API key", full + "x", keyringState()},
      {"an API key without a secret", full, api},
      {"another session", full, otherSession},
      {"no session", full, noSession},
      {"a session that is not hex", full, badSession},
  };
  for (const auto& c : cases) EXPECT_FALSE(decodeKeyPayload(c.payload, c.state)) << c.what;
}

TEST(KeyDescriptionTest, NamesKovraAndTellsSessionsApart) {
  const State s = sampleState();
  const std::string d = keyDescription("/home/a/.config/kovra/state.json", s);
  ASSERT_EQ(d.size(), 6u + 32u);
  EXPECT_EQ(d.substr(0, 6), "kovra:");
  EXPECT_EQ(d, keyDescription("/home/a/.config/kovra/state.json", s));
  State other = s;
  other.Email = "c@d.example";
  State shifted = s;  // the same bytes split otherwise between server and e-mail
  shifted.Server = s.Server + "a";
  shifted.Email = s.Email.substr(1);
  EXPECT_NE(d, keyDescription("/home/b/.config/kovra/state.json", s));
  EXPECT_NE(d, keyDescription("/home/a/.config/kovra/state.json", other));
  EXPECT_NE(keyDescription("/x", shifted), keyDescription("/x", s));
}

// The seam end to end on the real keyring: what saveSession stores, loadKeys finds, and
// dropKeys removes; the file never holds the keys.
TEST_F(StateDirTest, SaveLoadAndDropOnTheKeyring) {
  if (keyctl_get_keyring_ID(KEY_SPEC_USER_KEYRING, 1) < 0) GTEST_SKIP() << "no kernel keyring here";
  const ScopedEnv store("VLT_KEY_STORE", "keyring");
  const ScopedEnv timeout("VLT_LOCK_TIMEOUT", "60");
  auto chosen = chooseKeyStore(KeyringAsked::No, nullptr);
  ASSERT_TRUE(chosen.ok()) << chosen.error().message();
  EXPECT_EQ(chosen->kind, KeyStore::Kind::Keyring);
  EXPECT_EQ(chosen->idleTimeout, 60u);

  State s = sampleState();
  s.UserSymKey = std::string(128, 'c');
  s.APIKey = {"user.1", "s3cret"};
  ASSERT_TRUE(saveSession(s, *chosen).ok());
  auto stored = loadState();
  ASSERT_TRUE(stored.ok()) << stored.error().message();
  EXPECT_EQ(stored->UserSymKey, "");
  EXPECT_EQ(stored->APIKey.ClientSecret, "");
  EXPECT_EQ(stored->KeyStore, kKeyringStore);

  State loaded = *stored;
  loadKeys(loaded, Renewal::Yes);
  EXPECT_EQ(loaded.UserSymKey, s.UserSymKey);
  EXPECT_EQ(loaded.APIKey.ClientSecret, "s3cret");

  ASSERT_TRUE(dropKeys(*stored).ok());
  loaded = *stored;
  loadKeys(loaded, Renewal::No);
  EXPECT_EQ(loaded.UserSymKey, "");
  EXPECT_TRUE(dropKeys(*stored).ok());  // gone already: no error

  // An API key session unlocked without its secret would read as locked: refused, and the
  // file keeps what it held.
  s.APIKey.ClientSecret.clear();
  EXPECT_EQ(saveSession(s, *chosen).error().message(),
            "an API key session kept in the keyring needs VLT_CLIENT_SECRET to unlock");
}

TEST(KeyStoreChoiceTest, TheFileUnlessToldOtherwise) {
  const ScopedEnv store("VLT_KEY_STORE", nullptr);
  EXPECT_EQ(chooseKeyStore(KeyringAsked::No, nullptr)->kind, KeyStore::Kind::File);
  State fileSession = sampleState();
  EXPECT_EQ(chooseKeyStore(KeyringAsked::No, &fileSession)->kind, KeyStore::Kind::File);
  const ScopedEnv file("VLT_KEY_STORE", "file");
  const State keyringSession = keyringState();
  EXPECT_EQ(chooseKeyStore(KeyringAsked::No, &keyringSession)->kind, KeyStore::Kind::File);
  // A bad timeout does not matter to the file.
  const ScopedEnv timeout("VLT_LOCK_TIMEOUT", "soon");
  EXPECT_TRUE(chooseKeyStore(KeyringAsked::No, nullptr).ok());
}

}  // namespace
}  // namespace kovra
