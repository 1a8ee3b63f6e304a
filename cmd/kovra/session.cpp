// SPDX-License-Identifier: MIT
#include "cmd/kovra/session.h"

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
  for (const JsonSpan& raw : sync.items) {
    Result<PlainCipher> plain = decryptor.decryptNamed(raw, name);
    if (plain.ok()) return FoundCipher{std::move(plain).value(), raw};
  }
  return Error("item not found: " + std::string(name));
}

}  // namespace kovra
