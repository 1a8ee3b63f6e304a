// SPDX-License-Identifier: MIT
#pragma once
// An item's records: as the server sends it (wire), and decrypted (plain), with the lookups the
// commands make in a decrypted one.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/kovra/bytes.h"
#include "cmd/kovra/json.h"
#include "cmd/kovra/jsontext.h"
#include "cmd/kovra/result.h"

namespace kovra {

// The kinds of item, by the number each has in an item's "type". Records keep the number the
// server sent, which may be one of no kind known here; isItemType compares one with a kind.
enum class ItemType : std::int64_t { Login = 1, SecureNote = 2, Card = 3, Identity = 4, SshKey = 5 };
// The number of a kind, as an item's "type" holds it.
constexpr std::int64_t wireType(ItemType t) { return static_cast<std::int64_t>(t); }
// Whether an item's "type", as the server sent it, is of the kind `t`.
constexpr bool isItemType(std::int64_t wire, ItemType t) { return wire == wireType(t); }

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

struct CipherView;  // recordview.h

// An item's record read once for its head (its members found and checked, the fields, login
// and attachments not kept), for all who look at it before it is decrypted: the sync reader,
// which asks for its owner's key before it hands it on, and the decryptors, which go on from
// it. One object serves the items of a reading one after another.
class ItemHead {
 public:
  ItemHead();
  ~ItemHead();
  ItemHead(const ItemHead&) = delete;
  ItemHead& operator=(const ItemHead&) = delete;

  // Reads `raw`, which must outlive this reading of it: its "organizationId" at once, the
  // rest when first asked for (most items a search passes over are never read whole).
  void read(JsonSpan raw);
  JsonSpan raw() const { return raw_; }
  // Why the record does not read as an item's, if it does not.
  const Status& status() const {
    readWhole();
    return status_;
  }
  // Its "organizationId" when that is a string, else nullopt: the owner the whole record gives
  // when it reads (of one that does not, no item is made).
  std::optional<std::string_view> organizationID() const { return organizationID_; }
  // The view read; only when status() is ok.
  const CipherView& view() const {
    readWhole();
    return *view_;
  }

 private:
  void readWhole() const;

  JsonSpan raw_;
  std::optional<std::string_view> organizationID_;
  std::string scratch_;  // an "organizationId" with escapes, unescaped
  mutable bool whole_ = false;
  mutable Status status_;
  std::unique_ptr<CipherView> view_;
};

// The folder an item's record says it is in: its "folderId" (read as records read members)
// when that is a string, "" for none; a view into the record or into `scratch`.
std::string_view itemFolderID(JsonSpan raw, std::string& scratch);

// The first member of the item's block named `name` byte for byte, or nullptr.
const PlainMember* findBlockMember(const PlainCipher& c, std::string_view name);

// Who an existing item is, for a body that replaces it: "id", and "organizationId" when set.
struct ItemIdentity {
  std::string ID;
  std::optional<std::string> OrganizationID;
};

// The first attachment named `fileName` byte for byte, or nullptr.
const PlainAttachment* findAttachment(const PlainCipher& c, std::string_view fileName);

}  // namespace kovra
