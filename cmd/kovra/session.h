// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cmd/kovra/api.h"
#include "cmd/kovra/jsontext.h"
#include "cmd/kovra/model.h"
#include "cmd/kovra/result.h"
#include "cmd/kovra/state.h"

namespace kovra {

// A client for the stored session: its server, e-mail, tokens, key-derivation parameters,
// user key and sealed organization keys. Every key text is decoded from hexadecimal (the
// first bad one is the error), but only the user key is kept. Its Renew stores
// renewed tokens back into the state file (renewStoredTokens).
Result<Client> newClientFromState(const State& s);
inline constexpr std::size_t kUserKeySize = 64;
inline constexpr std::string_view kVaultLocked = "vault is locked; kovra login unlocks it";
// loadState, then newClientFromState: the start of every item command. A user key that is
// not a 64-byte key (locked, never unlocked, damaged) is kVaultLocked, before anything is sent.
Result<Client> openSession();

// The renewal of a client restored from the state file. Under the state lock it reads the
// file again: when another run has stored other tokens for the same account since this one
// read them, those are the answer and nothing is sent; otherwise it runs the refresh grant
// and stores the new tokens (keeping every other member of the file). Storing is best
// effort: a file that is gone, unreadable or now holds another account is not written, and
// without the lock (a read-only state directory) the refresh still runs.
Result<SessionTokens> renewStoredTokens(const Client& c);

// Downloads the vault with one sync and then hands its items to `sink` in server order, the
// profile's organization keys to `keys` (readSyncItems). An error in the answer is reported
// only once it has all been read, and then what the sink was handed must be dropped.
// The client's copy of the sealed organization keys serves as early keys, so that an
// organization's items read before the profile need not wait for it. When the profile gives
// another key for one that was used (VaultKeys::earlyKeysHeld), the sink and the keys start
// over and the vault is synced once more without early keys: the sink ends with exactly what
// one sync without a copy gives. Then, when the profile's sealed keys differ from the copy,
// they become the copy, in the client and in the state file (under the state lock, only into
// the same session, best effort).
Status syncItems(Client& client, VaultKeys& keys, ItemSink& sink);

// Hands items to `match` until it gives a value, and keeps that value: the first item that
// matches.
template <typename T, typename Match>
class FirstMatch final : public ItemSink {
 public:
  explicit FirstMatch(Match match) : match_(std::move(match)) {}
  bool item(JsonSpan raw) override {
    found = match_(raw);
    return !found;
  }
  void startOver() override { found.reset(); }

  std::optional<T> found;

 private:
  Match match_;
};

template <typename T, typename Match>
FirstMatch<T, Match> firstMatch(Match match) {
  return FirstMatch<T, Match>(std::move(match));
}

// A live item found by its exact decrypted name, and its raw record as the server sent it.
struct FoundCipher {
  PlainCipher plain;
  JsonCopy raw;
};

// Which live items a search may find: any, or only those whose record has an id. An item
// without one cannot be edited in place, so an edit passes over it to a later item of the name.
enum class Findable { Any, WithID };

// Syncs, and decrypts items in server order, personal and organization items alike, until
// the first whose name equals `name` byte for byte; items that fail to decrypt (the trash
// included) are skipped, and so are those that `findable` rules out. No value when none is
// found. `keys` then holds the organizations' keys, for a change to the item found.
Result<std::optional<FoundCipher>> lookupCipher(Client& client, VaultKeys& keys, std::string_view name,
                                                Findable findable = Findable::Any);
// The same, with "item not found: NAME" when none is found.
Result<FoundCipher> findCipher(Client& client, VaultKeys& keys, std::string_view name,
                               Findable findable = Findable::Any);
// The same for a command that only reads the item.
Result<FoundCipher> findCipher(Client& client, std::string_view name);

// A folder of the vault. Folders are the account's own, so their names are under the user key.
struct PlainFolder {
  std::string ID;
  std::string Name;        // decrypted, or as the server sent it when it does not decrypt
  bool Decrypted = false;  // whether Name is the decrypted name
};
// The folders of one sync answer in server order, read as it arrives as the items are (a
// broken answer reads the same here as there; one whose items cannot be read gives its folders
// all the same). A folder that is no record, or whose id or name is no string, is left out.
Result<std::vector<PlainFolder>> syncFolders(Client& client);
// The ids of the folders whose decrypted name is `name` byte for byte, in server order.
std::vector<std::string> folderIDsNamed(const std::vector<PlainFolder>& folders, std::string_view name);
// The folder `idOrName` stands for: the one of that id, else the first of that decrypted name;
// "folder not found: NAME" when there is none.
Result<std::string> resolveFolder(const std::vector<PlainFolder>& folders, std::string_view idOrName);

}  // namespace kovra
