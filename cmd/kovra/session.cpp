// SPDX-License-Identifier: MIT
#include "cmd/kovra/session.h"

#include <optional>
#include <string>
#include <utility>

#include "cmd/kovra/util.h"

namespace kovra {

Result<Client> newClientFromState(const State& s) {
  Client c = newClient(s.Server);
  c.Email = s.Email;
  c.Tokens = s.Tokens;
  c.APIKey = s.APIKey;
  c.KDF = s.KDF;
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

Result<SessionTokens> renewStoredTokens(const Client& c) {
  const Result<StateLock> lock = lockState();  // held until the new tokens are stored
  Result<State> stored = loadState();
  const bool ours = stored.ok() && stored->Server == c.Server && stored->Email == c.Email;
  // Another run refreshed while this one waited: with rotating refresh tokens, refreshing
  // again with the token this run holds would be refused.
  if (ours && stored->Tokens != c.Tokens) return stored->Tokens;
  KOVRA_TRY_ASSIGN(SessionTokens renewed, c.refresh());
  if (ours) {
    stored->Tokens = renewed;
    (void)saveState(*stored);  // the command goes on with the tokens in memory
  }
  return renewed;
}

Status syncItems(Client& client, VaultKeys& keys, ItemSink& sink) {
  // The answer is read as it arrives; a failed transfer is its error, whatever arrived.
  SyncReader reader(keys, sink);
  KOVRA_TRY(client.Sync(reader));
  return reader.finish();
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
