// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <string_view>

#include "cmd/kovra/api.h"
#include "cmd/kovra/model.h"
#include "cmd/kovra/result.h"

namespace kovra {

// loadState, then newClientFromState: the start of every item command.
Result<Client> openSession();

// A restored session with the vault of its one sync.
struct Vault {
  Client client;
  SyncCiphers sync;
};
Result<Vault> openVault();

// A live item found by its exact decrypted name, and its raw record in the sync answer.
struct FoundCipher {
  PlainCipher plain;
  JsonSpan raw;  // a view into the SyncCiphers it was found in
};

// Decrypts items in server order until the first whose name equals `name` byte for byte;
// items that fail to decrypt (the trash included) are skipped. "item not found: NAME".
Result<FoundCipher> findCipher(const SyncCiphers& sync, ByteView userKey, std::string_view name);

}  // namespace kovra
