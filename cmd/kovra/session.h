// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/kovra/api.h"
#include "cmd/kovra/decrypt.h"
#include "cmd/kovra/jsontext.h"
#include "cmd/kovra/records.h"
#include "cmd/kovra/result.h"
#include "cmd/kovra/state.h"
#include "cmd/kovra/syncreader.h"
#include "cmd/kovra/vaultkeys.h"

namespace kovra {

// A client for the stored session: its server, e-mail, tokens, key-derivation parameters,
// user key (decoded from hexadecimal; bad text is the error) and sealed organization keys.
// Its Renew stores renewed tokens back into the state file (renewStoredTokens).
Result<Client> newClientFromState(const State& s);
inline constexpr std::size_t kUserKeySize = 64;
inline constexpr std::string_view kVaultLocked = "vault is locked; kovra unlock (or kovra login) unlocks it";
// loadState, loadKeys (which starts a keyring key's idle timeout again), then
// newClientFromState: the start of every item command. A user key that is not a 64-byte key
// (locked, never unlocked, damaged, a keyring key gone) is kVaultLocked, before anything is
// sent.
Result<Client> openSession();

// The renewal of a client restored from the state file. Under the state lock it reads the
// file again: when another run has stored other tokens for the same account since this one
// read them, those are the answer and nothing is sent; otherwise it runs the refresh grant
// and stores the new tokens (keeping every other member of the file). Storing is best
// effort: a file that is gone, unreadable or now holds another account is not written, and
// without the lock (a read-only state directory) the refresh still runs.
Result<SessionTokens> renewStoredTokens(const Client& c);

// Makes the sink of one reading of the sync answer, which looks keys up in `keys`. Each
// reading has a sink of its own, so that none has to undo what an earlier one was handed.
using SinkFactory = std::function<ItemSink&(VaultKeys& keys)>;

// Downloads the vault with one sync and then hands its items in server order to a sink made
// for it, the profile's organization keys to `keys`, made anew for each reading under the
// client's user key (readSyncItems). An error in the answer is
// reported only once it has all been read, and then what the sink was handed must be dropped.
// The client's copy of the sealed organization keys serves as early keys, so that an
// organization's items read before the profile need not wait for it. When the profile gives
// another key for one that was used (VaultKeys::earlyKeysHeld), the vault is synced once more
// into a new sink and new keys without early keys: the last sink made holds exactly what one
// sync without a copy gives. Then, when the profile's sealed keys differ from the copy, they
// become the copy, in the client and in the state file (under the state lock, only into the
// same session, best effort). With `names`, the sinks need only the items of those names
// (readVault): they may be handed just those.
Status syncItems(Client& client, VaultKeys& keys, const SinkFactory& makeSink,
                 const std::vector<std::string>* names = nullptr);

// Who holds an item: the personal vault (OrgID empty) or an organization, with the name the
// profile gives it ("" when none).
struct ItemOwner {
  std::string OrgID;
  std::string OrgName;

  bool operator==(const ItemOwner&) const = default;
};

// The live items of one name as a search meets them: how many, and who holds them.
class NameHolders {
 public:
  void add(const PlainCipher& item);
  std::size_t items() const { return items_; }
  // Each owner once, in the order first met, named as the profile read into `keys` names them.
  std::vector<ItemOwner> owners(const VaultKeys& keys) const;

 private:
  std::size_t items_ = 0;
  std::vector<std::string> orgIDs_;
};

// A live item found by its exact decrypted name, and its raw record as the server sent it;
// and the live items of that name, the one found among them (for a read, only the first of
// each owner is counted), and their owners.
struct FoundCipher {
  PlainCipher plain;
  JsonCopy raw;
  std::size_t named = 1;
  std::vector<ItemOwner> owners = {};  // each once, in the order first met
};

// Which live items a search may find: any, or only those whose record has an id. An item
// without one cannot be edited in place, so an edit passes over it to a later item of the name.
enum class Findable { Any, WithID };

// Syncs, and decrypts items in server order, personal and organization items alike, to find
// the first whose name equals `name` byte for byte; items that fail to decrypt (the trash
// included) are skipped, and so are those that `findable` rules out. Every later item of the
// name is counted with its owner (FoundCipher::named, owners). No value when none is found.
// `keys` then holds the organizations' keys, for a change to the item found. With
// Shelf::Trash only the items in the trash are searched, the live ones skipped.
Result<std::optional<FoundCipher>> lookupCipher(Client& client, VaultKeys& keys, std::string_view name,
                                                Findable findable = Findable::Any,
                                                Shelf shelf = Shelf::Vault);
// The same, with "item not found: NAME" ("not in the trash: NAME") when none is found.
Result<FoundCipher> findCipher(Client& client, VaultKeys& keys, std::string_view name,
                               Findable findable = Findable::Any, Shelf shelf = Shelf::Vault);
// The same for a command that only reads the item: later items of the name are read only
// for their owners, and those of the item found are passed over unread.
Result<FoundCipher> findCipher(Client& client, std::string_view name);

// Whether a command may change the item found: refused when items of other owners have its
// name too (`command`: "NAME" names N items of different owners: OWNER, ...; nothing sent),
// since which one the user means is not known and the first may be a stranger's; and when it
// is an organization's that the client's confirmed organizations do not hold with the sealed
// key the profile gives now (`command`: "NAME": organization "ORG" (id ID) joined or re-keyed
// since login: kovra login confirms it), since whoever chose that key reads what goes under it.
Status checkWritable(const Client& client, const VaultKeys& keys, const FoundCipher& found,
                     std::string_view command, std::string_view name);
// For a read of the first of items of several owners (`owners`, the first one's first): the
// notice that says so on standard error ("kovra: COMMAND: "NAME" also names items of OWNER,
// ...; using the first, of OWNER", escaped, and a line end); "" when one owner holds them all.
std::string sharedNameNotice(std::string_view command, std::string_view name,
                             const std::vector<ItemOwner>& owners);
std::string sharedNameNotice(std::string_view command, std::string_view name, const FoundCipher& found);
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
