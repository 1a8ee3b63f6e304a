// SPDX-License-Identifier: MIT
#include "cmd/kovra/session.h"

#include <optional>
#include <string>

#include "cmd/kovra/state.h"

namespace kovra {

Result<Client> openSession() {
  KOVRA_TRY_ASSIGN(State s, loadState());
  return newClientFromState(s);
}

Result<Vault> openVault() {
  KOVRA_TRY_ASSIGN(Client c, openSession());
  KOVRA_TRY_ASSIGN(std::string body, c.Sync());
  KOVRA_TRY_ASSIGN(SyncCiphers sync, decodeSyncCiphers(std::move(body)));
  return Vault{std::move(c), std::move(sync)};
}

Result<FoundCipher> findCipher(const SyncCiphers& sync, ByteView userKey, std::string_view name) {
  Decryptor decryptor(userKey);
  std::optional<FoundCipher> found;
  forEachItem(sync, [&](JsonSpan raw) {
    Result<PlainCipher> plain = decryptor.decryptNamed(raw, name);
    if (!plain.ok()) return true;
    found.emplace(FoundCipher{std::move(plain).value(), raw});
    return false;
  });
  if (!found) return Error("item not found: " + std::string(name));
  return std::move(*found);
}

}  // namespace kovra
