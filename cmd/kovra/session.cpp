// SPDX-License-Identifier: MIT
#include "cmd/kovra/session.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cmd/kovra/cache.h"
#include "cmd/kovra/codec.h"
#include "cmd/kovra/json.h"
#include "cmd/kovra/keystore.h"
#include "cmd/kovra/text.h"

namespace kovra {

Result<Client> newClientFromState(const State& s) {
  Client c = newClient(s.Server);
  c.Email = s.Email;
  c.Tokens = s.Tokens;
  c.APIKey = s.APIKey;
  c.KDF = s.KDF;
  c.OrgKeys = s.OrgKeys;
  c.SyncCache = s.Cache;
  c.ConfirmedOrgs = s.ConfirmedOrgs;
  KOVRA_TRY_ASSIGN(Bytes decoded, fromHex(s.UserSymKey));
  c.UserSymKey = secret(decoded);
  secureWipe(decoded.data(), decoded.size());
  c.Renew = renewStoredTokens;
  return c;
}

Result<Client> openSession() {
  KOVRA_TRY_ASSIGN(State s, loadState());
  loadKeys(s, Renewal::Yes);
  KOVRA_TRY_ASSIGN(Client c, newClientFromState(s));
  wipeText(s.UserSymKey);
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
// renewed tokens is. The client's confirmed organizations go along into a file that has none
// (one from before such records), never over a record the file holds.
void storeOrgKeys(Client& c, const SealedOrgKeys& keys) {
  c.OrgKeys = keys;
  StoredSession stored = reopenSession(c);
  if (!stored.lock.ok() || !stored.state) return;
  State& s = *stored.state;
  const bool unlocked = s.KeyStore.empty() ? !s.UserSymKey.empty() : !s.KeySession.empty();
  if (!unlocked) return;
  const bool sameTokens = s.Tokens.AccessToken == c.Tokens.AccessToken ||
                          (!s.Tokens.RefreshToken.empty() && s.Tokens.RefreshToken == c.Tokens.RefreshToken);
  if (!sameTokens) return;
  SealedOrgKeys merged = keys;
  keepOpenedCopies(merged, s.OrgKeys);
  const bool confirm = !s.ConfirmedOrgs && c.ConfirmedOrgs;
  if (s.OrgKeys == merged && !confirm) return;
  s.OrgKeys = std::move(merged);
  if (confirm) s.ConfirmedOrgs = c.ConfirmedOrgs;
  fitOrgKeys(s);
  (void)saveState(s);
}

// What a search reads on for once it has found its item: every live item of the name (a write
// names how many), or only those of other owners (a read says which owners those are).
enum class LaterItems { Every, OtherOwners };

// Finds the first live item of a name that `findable` allows, and reads on to the end of the
// answer for the later items of the name, with their owners.
class NameSearch final : public ItemSink {
 public:
  NameSearch(VaultKeys& keys, std::string_view name, Findable findable, LaterItems later, Shelf shelf)
      : decryptor_(keys, shelf), name_(name), findable_(findable), later_(later) {}
  bool item(const ItemHead& head) override {
    std::optional<std::string_view> except;
    if (found && later_ == LaterItems::OtherOwners) except = found->plain.OrganizationID;
    Result<PlainCipher> plain = decryptor_.decryptNamed(head, name_, except);
    if (!plain.ok()) return true;
    holders.add(*plain);
    if (!found && (findable_ == Findable::Any || !plain->ID.empty()))
      found = FoundCipher{std::move(plain).value(), JsonCopy(head.raw())};
    return true;
  }

  std::optional<FoundCipher> found;
  NameHolders holders;

 private:
  Decryptor decryptor_;
  std::string_view name_;
  Findable findable_;
  LaterItems later_;
};

std::string quotedName(std::string_view name) {
  std::string q;
  appendJsonString(q, name);
  return q;
}

std::string describeOwner(const ItemOwner& o) {
  if (o.OrgID.empty()) return "your personal vault";
  std::string d = "organization ";
  if (!o.OrgName.empty()) {
    appendJsonString(d, o.OrgName);
    d += ' ';
  }
  return d + "(id " + o.OrgID + ")";
}

// `command`: "NAME" names N items of different owners: OWNER, OWNER
std::string sharedName(std::string_view command, std::string_view name, std::size_t named,
                       const std::vector<ItemOwner>& owners) {
  std::string line(command);
  line += ": " + quotedName(name) + " names " + std::to_string(named) + " items of different owners: ";
  for (std::size_t i = 0; i < owners.size(); ++i) {
    if (i > 0) line += ", ";
    line += describeOwner(owners[i]);
  }
  return line;
}

// One sync, its items handed to a sink made for it over `keys`, made anew for it, with
// `early` as their early keys when given. The answer is read as it arrives; a
// failed transfer is its error, whatever arrived. A sync cache that fails its tag once read
// is read again from the server into a new sink without early keys, so that the answer needs
// no third reading.
Status readSync(Client& client, VaultKeys& keys, const SinkFactory& makeSink, const SealedOrgKeys* early,
                const std::vector<std::string>* names) {
  return readVault(
      client,
      [&](const VaultFeed& feed) -> Status {
        // The keys of the reading before, if any, go only once the sink made over them has.
        VaultKeys before(view(client.UserSymKey));
        std::swap(keys, before);
        if (early != nullptr) keys.useEarlyKeys(*early);
        early = nullptr;
        ItemSink& sink = makeSink(keys);
        SyncReader reader(keys, sink);
        KOVRA_TRY(feed(reader));
        return reader.finish();
      },
      names);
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

Status syncItems(Client& client, VaultKeys& keys, const SinkFactory& makeSink,
                 const std::vector<std::string>* names) {
  KOVRA_TRY(readSync(client, keys, makeSink, &client.OrgKeys, names));
  if (!keys.earlyKeysHeld()) {
    // An organization's key is not the one stored (rotated, membership gone, a damaged copy):
    // what decrypted under it may be wrong. Everything is read again, as without a copy.
    KOVRA_TRY(readSync(client, keys, makeSink, nullptr, names));
  }
  SealedOrgKeys profile = keys.profileKeys();
  // A session from before confirmed organizations were recorded trusts what its first sync
  // finds, as a sign-in does (an answer without a profile: no organization).
  const bool firstConfirmation = !client.ConfirmedOrgs;
  if (firstConfirmation) client.ConfirmedOrgs = confirmedOrgs(profile);
  if (profile != client.OrgKeys || firstConfirmation) storeOrgKeys(client, profile);
  return {};
}

void NameHolders::add(const PlainCipher& item) {
  ++items_;
  if (std::find(orgIDs_.begin(), orgIDs_.end(), item.OrganizationID) == orgIDs_.end())
    orgIDs_.push_back(item.OrganizationID);
}

std::vector<ItemOwner> NameHolders::owners(const VaultKeys& keys) const {
  std::vector<ItemOwner> out;
  out.reserve(orgIDs_.size());
  for (const std::string& id : orgIDs_)
    out.push_back({id, id.empty() ? std::string() : keys.organizationName(id)});
  return out;
}

namespace {

Result<std::optional<FoundCipher>> searchName(Client& client, VaultKeys& keys, std::string_view name,
                                              Findable findable, LaterItems later,
                                              Shelf shelf = Shelf::Vault) {
  std::optional<NameSearch> search;
  // The trash's items are not in a cache's index of names.
  const std::vector<std::string> names{std::string(name)};
  KOVRA_TRY(syncItems(
      client, keys,
      [&](VaultKeys& k) -> ItemSink& { return search.emplace(k, name, findable, later, shelf); },
      shelf == Shelf::Vault ? &names : nullptr));
  if (search->found) {
    search->found->named = search->holders.items();
    search->found->owners = search->holders.owners(keys);
  }
  return std::move(search->found);
}

}  // namespace

Result<std::optional<FoundCipher>> lookupCipher(Client& client, VaultKeys& keys, std::string_view name,
                                                Findable findable, Shelf shelf) {
  return searchName(client, keys, name, findable, LaterItems::Every, shelf);
}

Result<FoundCipher> findCipher(Client& client, VaultKeys& keys, std::string_view name, Findable findable,
                               Shelf shelf) {
  KOVRA_TRY_ASSIGN(std::optional<FoundCipher> found, lookupCipher(client, keys, name, findable, shelf));
  if (!found)
    return Error((shelf == Shelf::Trash ? "not in the trash: " : "item not found: ") + std::string(name));
  return std::move(*found);
}

Result<std::vector<PlainFolder>> syncFolders(Client& client) {
  class FolderList final : public StreamedRecord {
   public:
    explicit FolderList(ByteView userKey) : StreamedRecord("folders", {}), key_(userKey) {}
    std::vector<PlainFolder> folders;

   private:
    void take(JsonItemStream::Event) override {
      const Result<json::value> folder = parseJson(std::string(stream_.item().text()));
      const json::object* o = folder ? folder->if_object() : nullptr;
      if (!o) return;
      Result<std::string> id = readString(*o, "id");
      Result<std::string> name = readString(*o, "name");
      if (!id.ok() || !name.ok()) return;
      Result<std::string> plain = key_.decrypt(std::string_view(*name));
      const bool decrypted = plain.ok();
      folders.push_back({std::move(*id), decrypted ? std::move(*plain) : std::move(*name), decrypted});
    }
    KeySlot key_;
  };

  // From the server or the sync cache, as the items are read.
  std::optional<FolderList> reader;
  KOVRA_TRY(readVault(client, [&](const VaultFeed& feed) -> Status {
    reader.emplace(view(client.UserSymKey));
    KOVRA_TRY(feed(*reader));
    return reader->finish();
  }));
  return std::move(reader->folders);
}

std::vector<std::string> folderIDsNamed(const std::vector<PlainFolder>& folders, std::string_view name) {
  std::vector<std::string> ids;
  for (const PlainFolder& f : folders) {
    if (f.Decrypted && f.Name == name) ids.push_back(f.ID);
  }
  return ids;
}

Result<std::string> resolveFolder(const std::vector<PlainFolder>& folders, std::string_view idOrName) {
  for (const PlainFolder& f : folders) {
    if (f.ID == idOrName) return f.ID;
  }
  std::vector<std::string> named = folderIDsNamed(folders, idOrName);
  if (named.empty()) return Error("folder not found: " + std::string(idOrName));
  return std::move(named.front());
}

Result<FoundCipher> findCipher(Client& client, std::string_view name) {
  VaultKeys keys(view(client.UserSymKey));
  KOVRA_TRY_ASSIGN(std::optional<FoundCipher> found,
                   searchName(client, keys, name, Findable::Any, LaterItems::OtherOwners));
  if (!found) return Error("item not found: " + std::string(name));
  return std::move(*found);
}

Status checkWritable(const Client& client, const VaultKeys& keys, const FoundCipher& found,
                     std::string_view command, std::string_view name) {
  if (found.owners.size() > 1)
    return Error(sharedName(command, name, found.named, found.owners) + "; nothing sent");
  const std::string& org = found.plain.OrganizationID;
  if (org.empty()) return {};
  const SealedOrgKeys profile = keys.profileKeys();
  const auto sealed = std::find_if(profile.Orgs.begin(), profile.Orgs.end(),
                                   [&](const SealedOrgKey& k) { return k.ID == org; });
  if (sealed != profile.Orgs.end() && isConfirmedOrg(client.ConfirmedOrgs, org, sealed->Key)) return {};
  return Error(std::string(command) + ": " + quotedName(name) + ": " +
               describeOwner({org, keys.organizationName(org)}) +
               " joined or re-keyed since login: kovra login confirms it");
}

std::string sharedNameNotice(std::string_view command, std::string_view name,
                             const std::vector<ItemOwner>& owners) {
  if (owners.size() < 2) return {};
  std::string line(command);
  line += ": " + quotedName(name) + " also names items of ";
  for (std::size_t i = 1; i < owners.size(); ++i) {
    if (i > 1) line += ", ";
    line += describeOwner(owners[i]);
  }
  line += "; using the first, of " + describeOwner(owners.front());
  return "kovra: " + escapeControls(line) + "\n";
}

std::string sharedNameNotice(std::string_view command, std::string_view name, const FoundCipher& found) {
  return sharedNameNotice(command, name, found.owners);
}

}  // namespace kovra
