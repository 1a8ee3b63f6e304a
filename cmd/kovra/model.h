// SPDX-License-Identifier: MIT
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/kovra/account.h"
#include "cmd/kovra/bytes.h"
#include "cmd/kovra/crypto.h"
#include "cmd/kovra/http.h"
#include "cmd/kovra/json.h"
#include "cmd/kovra/jsontext.h"
#include "cmd/kovra/result.h"

namespace kovra {

// Item records as the server sends them. Member names match exactly or, failing that,
// without regard to letter case; unknown members are ignored.
struct CipherField {
  std::int64_t Type = 0;
  std::optional<std::string> Name;
  std::optional<std::string> Value;
};

struct CipherLogin {
  std::optional<std::string> Username;
  std::optional<std::string> Password;
  std::vector<json::value> URIs;  // generic values: every member kept
};

struct cipherRaw {
  std::string ID;
  std::optional<std::string> OrganizationID;
  std::int64_t Type = 0;
  std::string Name;
  std::optional<std::string> Notes;
  std::optional<std::vector<CipherField>> Fields;  // no value: absent or null
  std::optional<std::string> Key;
  std::optional<CipherLogin> Login;
  std::optional<json::object> SecureNote;
  std::optional<std::string> DeletedDate;
};

Result<cipherRaw> readCipherRaw(JsonSpan v);
Result<cipherRaw> readCipherRaw(const json::value& v);

// Decrypted records.
struct PlainField {
  std::int64_t Type = 0;
  std::string Name;
  std::string Value;
};

struct PlainLogin {
  std::string Username;
  std::string Password;
  std::string Totp;  // what the one-time code is made from; `get` does not print it with the item
};

// One attachment of an item whose name and key decrypt.
struct PlainAttachment {
  std::string ID;
  std::string FileName;
  std::uint64_t Size = 0;  // of the stored, encrypted file, as the server lists it
  SecretBytes Key;         // the file's 64-byte key: its own, or else its item's
};

// One member of a card's, identity's or SSH key's block, decrypted ("" for null).
struct PlainMember {
  std::string Name;  // as the server names it: "number", "firstName", "privateKey", ...
  std::string Value;
};

struct PlainCipher {
  std::string ID;
  std::string OrganizationID;  // "" for a personal item; not written by `get`
  std::string Name;
  std::string Notes;
  std::int64_t Type = 0;
  std::vector<PlainField> Fields;  // written as null when empty
  PlainLogin Login;
  std::string FolderID;
  std::vector<std::string> URIs;             // written as null when empty
  std::vector<PlainAttachment> Attachments;  // not written when empty
  // The block of a card (type 3), identity (4) or SSH key (5): "card", "identity" or
  // "sshKey", "" for any other item or when the server sends it as null; and its members in
  // the server's order, the first of a name only.
  std::string BlockName;
  std::vector<PlainMember> Block;
};

// The organization an item's record says holds it: its "organizationId" (read as records read
// members) when that is a string, nullopt for none; a view into the record or into `scratch`.
std::optional<std::string_view> itemOrganizationID(JsonSpan raw, std::string& scratch);

// The folder an item's record says it is in: its "folderId" (read as records read members)
// when that is a string, "" for none; a view into the record or into `scratch`.
std::string_view itemFolderID(JsonSpan raw, std::string& scratch);

// The first member of the item's block named `name` byte for byte, or nullptr.
const PlainMember* findBlockMember(const PlainCipher& c, std::string_view name);

// The key of an item's strings: a key set up once for all of them (`SymmetricKey`), its own
// or one a vault's keys hold prepared, or the reason it cannot be one. The empty string stands
// for an absent one: it decrypts and encrypts to itself whatever the key. Any other string is
// parsed before a bad key is reported, as decrypting it with that key would.
class KeySlot {
 public:
  // A key of its own, made from these bytes.
  explicit KeySlot(ByteView bytes);
  // A key prepared elsewhere, which must outlive the slot.
  explicit KeySlot(SymmetricKey& prepared) : shared_(&prepared) {}
  // A slot over the same key, or with the same reason for none, valid as long as this one.
  KeySlot share();

  Result<std::string> decrypt(std::string_view s);
  Result<std::string> decrypt(std::optional<std::string_view> s) {
    return decrypt(s.value_or(std::string_view()));
  }
  // The same into `plain`, whose storage is reused.
  Status decryptInto(std::string_view s, std::string& plain);
  // Whether `s` decrypts, with the same answer as decrypt; the plaintext is not kept.
  Status check(std::string_view s);
  // A type-2 string of `plain`, or "" for "".
  Result<std::string> encrypt(std::string_view plain);
  // The key's 64 bytes, for what is under this key besides strings (an attachment without a
  // key of its own); nullopt when it is no key.
  std::optional<ByteView> bytes() const;

 private:
  KeySlot() = default;
  SymmetricKey* key() { return own_ ? &*own_ : shared_; }
  const SymmetricKey* key() const { return own_ ? &*own_ : shared_; }
  Status badKey(std::string_view s) const;

  std::optional<SymmetricKey> own_;
  SymmetricKey* shared_ = nullptr;
  std::optional<Error> error_;  // why there is no key
};

// Fails with "deleted" for an item in the trash, and when the key, name or notes fail, or the
// block of a card, identity or SSH key is not an object or one of its members does not
// decrypt (a member that is neither a string nor null does not).
Result<PlainCipher> DecryptCipher(ByteView userKey, const json::value& raw);
Result<PlainCipher> DecryptCipher(ByteView userKey, std::string_view raw);

// The keys that protect the items of one vault: the user key for personal items, and the key
// of each organization the account is a member of for that organization's items (an item
// whose "organizationId" is a non-empty string). Organization keys come from the sync
// answer's profile, which the sync reader hands over wherever it stands in the answer; each
// is opened on first use (OrgKeyRing). Every key is set up once for all the strings under it.
// Before the profile is read, an organization's key may come from an earlier profile's copy
// (early keys), checked against the profile once it is read.
class VaultKeys {
 public:
  explicit VaultKeys(ByteView userKey);
  VaultKeys(VaultKeys&&) noexcept;
  VaultKeys& operator=(VaultKeys&&) noexcept;
  ~VaultKeys();

  // Reads the profile: its "privateKey" and its memberships. Until then, and when it cannot
  // be read, no organization's key opens.
  void readProfile(JsonSpan profile);
  bool profileRead() const;

  // The keys an earlier profile gave, still sealed (the session's copy): until the profile is
  // read, an item of an organization among them decrypts at once under its key rather than
  // waiting for the profile. Whether it decrypted as it would have after the profile is known
  // once the answer is read (earlyKeysHeld).
  void useEarlyKeys(const SealedOrgKeys& sealed);
  // Whether the key of an item of this "organizationId" can be had now: the user key, or an
  // organization's once the profile is read or while an early key stands for it. Before the
  // profile, a lookup of any other organization's key fails.
  bool opensNow(const std::optional<std::string_view>& organizationId) const;
  // Whether every item decrypted under an early key decrypted as it would have under the
  // profile's: no early key was used, or the profile was read and gives the same key for each
  // organization whose early key was used (OrgKeyRing::sameKey). When not, what was handed on
  // may be wrong: it must be dropped and the answer read again without early keys.
  bool earlyKeysHeld() const;
  // The profile's keys, still sealed, for the session's copy: empty without a profile or when
  // it does not read.
  SealedOrgKeys profileKeys() const;
  // An organization's name as the profile gives it, for messages; "" when none.
  std::string organizationName(std::string_view orgId) const;

  // Whether an item of this "organizationId" is an organization's: a non-empty string.
  static bool isOrganization(const std::optional<std::string_view>& organizationId);
  // The key that protects an item's strings, or its own item key when it has one: the user
  // key for a personal item, else its organization's key (OrgKeyRing's errors when that does
  // not open). The view stays valid as long as this object. The write path's: the profile's
  // key, never an early one.
  Result<ByteView> protectingKey(const std::optional<std::string_view>& organizationId);
  // The same key as the read path chooses it, prepared once for all the strings under it:
  // before the profile is read, an organization's comes from its early key, or else fails
  // (opensNow). The slot stays valid as long as this object.
  Result<KeySlot> readingKey(const std::optional<std::string_view>& organizationId);

 private:
  struct Impl;
  std::unique_ptr<Impl> state_;
};

// Which items a decryptor reads: those of the vault, or those in its trash (a "deletedDate"),
// which fail with "deleted" otherwise.
enum class Shelf { Vault, Trash };

// Decrypts the items of one vault under the keys that protect them, each set up once for all
// of them rather than once per string. `DecryptCipher` is this for a single personal item.
class Decryptor {
 public:
  // Personal items only: an organization's item does not decrypt.
  explicit Decryptor(ByteView userKey);
  // Items under `keys`, which must outlive the decryptor, on `shelf` only: the others fail.
  explicit Decryptor(VaultKeys& keys, Shelf shelf = Shelf::Vault);
  Decryptor(Decryptor&&) noexcept;
  ~Decryptor();

  // What an item decrypts to, with the same outcome as DecryptCipher.
  enum class Part {
    Full,
    Head,  // only what decides whether the item decrypts: ID, Type, Name and Notes are filled
  };
  Result<PlainCipher> decrypt(JsonSpan raw, Part part = Part::Full);
  // Whether the item decrypts, as decrypt says, with only its name decrypted, into `name`
  // (whose storage is reused): the notes are checked but not kept.
  Status decryptName(JsonSpan raw, std::string& name);
  // As decrypt, but gives up, with an error, as soon as the name is known to differ.
  // With `exceptOwner` ("" for the personal vault, else an organization's id), an item of that
  // owner is given up at once, before any key is asked for: a search that knows the first item
  // of a name looks only for other owners' items of it.
  Result<PlainCipher> decryptNamed(JsonSpan raw, std::string_view name,
                                   std::optional<std::string_view> exceptOwner = std::nullopt);

 private:
  struct Impl;
  std::unique_ptr<Impl> state_;
};

// Output that must wait until the whole answer is read, kept in blocks: a block is never
// copied as the output grows, so each of its pages is written, and faulted in, once.
class HeldOutput {
 public:
  HeldOutput& operator+=(std::string_view s) {
    if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < s.size())
      blocks_.emplace_back().reserve(std::max(kBlock, s.size()));
    blocks_.back() += s;
    return *this;
  }
  HeldOutput& operator+=(char c) { return *this += std::string_view(&c, 1); }
  friend std::ostream& operator<<(std::ostream& out, const HeldOutput& held) {
    for (const std::string& b : held.blocks_) out << b;
    return out;
  }

 private:
  static constexpr std::size_t kBlock = std::size_t{256} << 10;
  std::vector<std::string> blocks_;
};

// Where NameDecryptor decrypts: on a second thread where that helps (more than one processor,
// and a thread can be started), or in place, on the caller's thread, as add() is called.
enum class NameThread { WhereItHelps, InPlace };

// Decryptor::decryptName for every item of an answer, the names decrypted on a thread of
// their own while the answer is still being read. add() reads the item's head and chooses its
// key at once, on the caller's thread; its name and notes go to the other thread, where each
// name that decrypts, of an item whose notes verify, is given to `take` with the output the
// decryptor holds, in the order of add(). The output is handed over only once every item
// added has been decrypted (output()), so the caller never sees the other thread.
class NameDecryptor {
 public:
  // Writes what a name gives to `out`. It runs on the thread that decrypts: it must use only
  // what it holds itself.
  using Take = std::function<void(const std::string& name, HeldOutput& out)>;
  NameDecryptor(VaultKeys& keys, Take take, NameThread thread = NameThread::WhereItHelps);
  ~NameDecryptor();
  NameDecryptor(const NameDecryptor&) = delete;
  NameDecryptor& operator=(const NameDecryptor&) = delete;

  void add(JsonSpan raw);
  // What `take` wrote for the items added so far, once each of them has been decrypted; the
  // decryptor's output then starts empty again.
  HeldOutput output();

 private:
  struct Impl;
  std::unique_ptr<Impl> state_;
};

// The decrypted item as `get` prints it: a record in declared order. A card, identity or SSH
// key has its block after "login", under the server's name for it, its members as texts; an
// item with attachments has one more member, "attachments": [{"fileName", "size"}, ...], last.
json::value plainCipherJson(const PlainCipher& c);

// Who an existing item is, for a body that replaces it: "id", and "organizationId" when set.
struct ItemIdentity {
  std::string ID;
  std::optional<std::string> OrganizationID;
};

// The first attachment named `fileName` byte for byte, or nullptr.
const PlainAttachment* findAttachment(const PlainCipher& c, std::string_view fileName);
// Checks a downloaded attachment file against the size the server lists, then verifies and
// decrypts it in place (SymmetricKey::decryptFileInPlace); the plaintext is the returned view
// into `file`. A file of another size fails with "file is %d bytes, the server lists %d".
Result<ByteView> openAttachmentFile(const PlainAttachment& a, Bytes& file);

// Payload builders: bodies as maps (members sorted), every user string encrypted under `key`.
// `existing` is the item a body replaces, nullptr for a new one. The ByteView forms set the
// key up once for the whole body.
Result<json::object> BuildSecureNoteJSON(KeySlot& key, std::string_view name, std::string_view folderID,
                                         std::string_view notes, const std::vector<PlainField>& fields,
                                         const ItemIdentity* existing);
Result<json::object> BuildSecureNoteJSON(ByteView key, std::string_view name, std::string_view folderID,
                                         std::string_view notes, const std::vector<PlainField>& fields,
                                         const ItemIdentity* existing);
Result<json::object> BuildLoginJSON(KeySlot& key, std::string_view name, std::string_view folderID,
                                    std::string_view username, std::string_view password,
                                    const std::vector<std::string>& uris,
                                    const std::vector<PlainField>& fields, const ItemIdentity* existing);
Result<json::object> BuildLoginJSON(ByteView key, std::string_view name, std::string_view folderID,
                                    std::string_view username, std::string_view password,
                                    const std::vector<std::string>& uris,
                                    const std::vector<PlainField>& fields, const ItemIdentity* existing);

// What a command does with the items of a sync answer, which are handed to it one at a time
// as the answer is read. An item's span is valid during the call only. An answer read again
// goes to a new sink (SinkFactory in session.h).
class ItemSink {
 public:
  virtual ~ItemSink() = default;
  // Each item of the "ciphers" list, in server order, once its key can be had
  // (VaultKeys::opensNow). Returns false when no later item is wanted; the rest of the answer
  // is still read and checked.
  virtual bool item(JsonSpan raw) = 0;
};

// Reads an answer as it arrives through a JsonItemStream: each element of its `list` member,
// and its `whole` member, go to take() as the stream hands them out. finish() gives the
// verdict once the whole body has arrived: the stream's, then whether the answer is a record
// (an object, or null for one without members), then what the reader adds (finished()). Once
// the body is known to be bad, the rest of it is not looked at.
class StreamedRecord : public BodyReader {
 public:
  void append(std::string_view piece) final;
  Status finish();

 protected:
  StreamedRecord(std::string_view list, std::string_view whole) : stream_(list, whole) {}
  // An Item or a Whole: stream_.item() is its value.
  virtual void take(JsonItemStream::Event event) = 0;
  virtual Status finished() { return {}; }

  JsonItemStream stream_;

 private:
  Status readOn();
  Status status_;
};

// Reads a sync answer as it arrives and hands the items of its "ciphers" list to `sink`, in
// server order, in one pass that also checks the answer; its "profile" goes to `keys` when it
// is reached. An organization's item cannot be decrypted before the profile has been read
// unless `keys` has an early key for its organization, so the reader asks `keys` before it
// hands an item on (VaultKeys::opensNow, from the item's "organizationId"): one whose key is
// not to be had yet waits for the profile (as a copy), and so does every later item, to keep
// the order; the rest are handed on as they are read. Without a profile the waiting items are handed on at
// the end, and an organization's item then does not decrypt. A body that is not JSON, a "ciphers" that is not
// a list, or two members that could be "ciphers" or "profile" (letter case aside), is an
// error, given by finish() once the whole body has arrived (what the sink was handed must
// then be dropped); absent or null is an empty list.
class SyncReader final : public StreamedRecord {
 public:
  SyncReader(VaultKeys& keys, ItemSink& sink)
      : StreamedRecord("ciphers", "profile"), keys_(keys), sink_(sink) {}

 private:
  void take(JsonItemStream::Event event) override;
  Status finished() override;
  void handOnWaiting();

  VaultKeys& keys_;
  ItemSink& sink_;
  bool wanted_ = true;  // the sink wants more items
  // The items read before the profile from the first that needs it on, in server order.
  std::vector<JsonCopy> waiting_;
  std::string scratch_;  // an organization id with escapes
};

// A whole sync answer read as SyncReader reads one that arrives.
Status readSyncItems(std::string_view body, VaultKeys& keys, ItemSink& sink);

}  // namespace kovra
