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

Status syncItems(Client& client, ItemSink& sink) {
  // The answer is read to its end before any of it is looked at.
  KOVRA_TRY_ASSIGN(const std::string body, client.Sync());
  return readSyncItems(body, sink);
}

Result<std::optional<FoundCipher>> lookupCipher(Client& client, std::string_view name) {
  Decryptor decryptor(view(client.UserSymKey));
  auto finder = firstMatch<FoundCipher>([&](JsonSpan raw) -> std::optional<FoundCipher> {
    Result<PlainCipher> plain = decryptor.decryptNamed(raw, name);
    if (!plain.ok()) return std::nullopt;
    return FoundCipher{std::move(plain).value(), JsonCopy(raw)};
  });
  KOVRA_TRY(syncItems(client, finder));
  return std::move(finder.found);
}

Result<FoundCipher> findCipher(Client& client, std::string_view name) {
  KOVRA_TRY_ASSIGN(std::optional<FoundCipher> found, lookupCipher(client, name));
  if (!found) return Error("item not found: " + std::string(name));
  return std::move(*found);
}

}  // namespace kovra
