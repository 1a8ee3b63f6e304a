// SPDX-License-Identifier: MIT
#include "cmd/kovra/session.h"

#include <optional>
#include <string>
#include <utility>

#include "cmd/kovra/cache.h"
#include "cmd/kovra/util.h"

namespace kovra {

Result<Client> newClientFromState(const State& s) {
  Client c = newClient(s.Server);
  c.Email = s.Email;
  c.Tokens = s.Tokens;
  c.APIKey = s.APIKey;
  c.KDF = s.KDF;
  c.OrgKeys = s.OrgKeys;
  c.SyncCache = s.Cache;
  // Every key text is checked, but only the user key is kept: the item commands need no
  // other, and a key that is not in memory cannot leak from it.
  const std::pair<const std::string*, SecretBytes*> keys[] = {
      {&s.MasterKey, nullptr}, {&s.StretchedKey, nullptr}, {&s.UserSymKey, &c.UserSymKey}};
  for (const auto& [text, key] : keys) {
    KOVRA_TRY_ASSIGN(Bytes decoded, fromHex(*text));
    if (key) *key = secret(decoded);
    secureWipe(decoded.data(), decoded.size());
  }
  c.Renew = renewStoredTokens;
  return c;
}

Result<Client> openSession() {
  KOVRA_TRY_ASSIGN(State s, loadState());
  KOVRA_TRY_ASSIGN(Client c, newClientFromState(s));
  // Without its user key no item decrypts: a locked vault would look empty.
  if (c.UserSymKey.size() != kUserKeySize) return Error(std::string(kVaultLocked));
  return c;
}

namespace {

// The state file read again under the state lock, for a change to the session a client was
// restored from; the lock is held as long as this object.
struct StoredSession {
  Result<StateLock> lock;
  std::optional<State> state;  // no value: the file is gone, unreadable or another account's
};

StoredSession reopenSession(const Client& c) {
  StoredSession stored{lockState(), std::nullopt};
  Result<State> s = loadState();
  if (s.ok() && s->Server == c.Server && s->Email == c.Email) stored.state = std::move(s).value();
  return stored;
}

// Gives each organization key of `keys` without an opened copy the one `stored` holds for the
// same sealed key under the same private key text: another run stored it, or this one read
// the answer again without the copy.
void keepOpenedCopies(SealedOrgKeys& keys, const SealedOrgKeys& stored) {
  if (keys.PrivateKey != stored.PrivateKey) return;
  for (SealedOrgKey& k : keys.Orgs) {
    if (!k.Opened.empty()) continue;
    for (const SealedOrgKey& o : stored.Orgs) {
      if (o.ID == k.ID) {
        if (o.Key == k.Key) k.Opened = o.Opened;
        break;
      }
    }
  }
}

// Stores the profile's sealed organization keys as the session's copy, changing nothing else,
// when the file still holds the session the client was restored from: the same account and
// one of its tokens (another sign-in since has its own), still unlocked (locking drops the
// copy). Only under the lock, since other runs write the same file. Best effort, as storing
// renewed tokens is.
void storeOrgKeys(Client& c, const SealedOrgKeys& keys) {
  c.OrgKeys = keys;
  StoredSession stored = reopenSession(c);
  if (!stored.lock.ok() || !stored.state || stored.state->UserSymKey.empty()) return;
  State& s = *stored.state;
  const bool sameTokens = s.Tokens.AccessToken == c.Tokens.AccessToken ||
                          (!s.Tokens.RefreshToken.empty() && s.Tokens.RefreshToken == c.Tokens.RefreshToken);
  if (!sameTokens) return;
  SealedOrgKeys merged = keys;
  keepOpenedCopies(merged, s.OrgKeys);
  if (s.OrgKeys == merged) return;
  s.OrgKeys = std::move(merged);
  fitOrgKeys(s);
  (void)saveState(s);
}

// One sync, its items handed to `sink`. The answer is read as it arrives; a failed transfer
// is its error, whatever arrived.
Status readSync(Client& client, VaultKeys& keys, ItemSink& sink) {
  return readVault(
      client,
      [&](const VaultFeed& feed) -> Status {
        SyncReader reader(keys, sink);
        KOVRA_TRY(feed(reader));
        return reader.finish();
      },
      [&] {
        sink.startOver();
        keys.startOver();
      });
}

}  // namespace

Result<SessionTokens> renewStoredTokens(const Client& c) {
  StoredSession stored = reopenSession(c);  // the lock is held until the new tokens are stored
  // Another run refreshed while this one waited: with rotating refresh tokens, refreshing
  // again with the token this run holds would be refused.
  if (stored.state && stored.state->Tokens != c.Tokens) return stored.state->Tokens;
  KOVRA_TRY_ASSIGN(SessionTokens renewed, c.refresh());
  if (stored.state) {
    stored.state->Tokens = renewed;
    (void)saveState(*stored.state);  // the command goes on with the tokens in memory
  }
  return renewed;
}

Status syncItems(Client& client, VaultKeys& keys, ItemSink& sink) {
  keys.useEarlyKeys(client.OrgKeys);
  KOVRA_TRY(readSync(client, keys, sink));
  if (!keys.earlyKeysHeld()) {
    // An organization's key is not the one stored (rotated, membership gone, a damaged copy):
    // what decrypted under it may be wrong. Everything is read again, as without a copy.
    sink.startOver();
    keys.startOver();
    KOVRA_TRY(readSync(client, keys, sink));
  }
  if (SealedOrgKeys profile = keys.profileKeys(); profile != client.OrgKeys) storeOrgKeys(client, profile);
  return {};
}

Result<std::optional<FoundCipher>> lookupCipher(Client& client, VaultKeys& keys, std::string_view name,
                                                Findable findable) {
  Decryptor decryptor(keys);
  auto finder = firstMatch<FoundCipher>([&](JsonSpan raw) -> std::optional<FoundCipher> {
    Result<PlainCipher> plain = decryptor.decryptNamed(raw, name);
    if (!plain.ok() || (findable == Findable::WithID && plain->ID.empty())) return std::nullopt;
    return FoundCipher{std::move(plain).value(), JsonCopy(raw)};
  });
  KOVRA_TRY(syncItems(client, keys, finder));
  return std::move(finder.found);
}

Result<FoundCipher> findCipher(Client& client, VaultKeys& keys, std::string_view name, Findable findable) {
  KOVRA_TRY_ASSIGN(std::optional<FoundCipher> found, lookupCipher(client, keys, name, findable));
  if (!found) return Error("item not found: " + std::string(name));
  return std::move(*found);
}

Result<FoundCipher> findCipher(Client& client, std::string_view name) {
  VaultKeys keys(view(client.UserSymKey));
  return findCipher(client, keys, name);
}

}  // namespace kovra
