// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/kovra/bytes.h"
#include "cmd/kovra/json.h"
#include "cmd/kovra/jsontext.h"
#include "cmd/kovra/records.h"
#include "cmd/kovra/result.h"
#include "cmd/kovra/vaultkeys.h"

namespace kovra {

// An item opened for a change: its record as the server sent it, as a tree that a command
// edits and sends back, and the one key its strings are under, set up once. Every command that
// changes an existing item reads and writes it through this type.
class EditItem {
 public:
  // Parses `raw` and sets up its key: the item's own key decrypted under `protectingKey` when it
  // has one, else `protectingKey` itself. The protecting key is the key of whoever owns the item
  // (the user's key for a personal item). A record that does not parse, or whose "id", "type",
  // "organizationId" or "key" is of the wrong kind, is an error: never an empty record, which a
  // later write would send back in place of the item. Null reads as a record without members.
  static Result<EditItem> open(JsonSpan raw, ByteView protectingKey);
  // The same under the key that protects the item in `keys`: the user key for a personal
  // item, its organization's key for an organization's (VaultKeys::protectingKey).
  static Result<EditItem> open(JsonSpan raw, VaultKeys& keys);

  // The record as the server sent it, member order kept.
  json::object& record() { return record_; }
  const json::object& record() const { return record_; }
  // "" when the record has none.
  const std::string& id() const { return identity_.ID; }
  const ItemIdentity& identity() const { return identity_; }
  std::int64_t type() const { return type_; }
  // The item's key: what its strings are decrypted and encrypted with.
  KeySlot& key() { return key_; }

  // A string member read as records are ("" when absent or null, an error for another kind).
  Result<std::string> text(std::string_view name) const;
  // The string member named exactly `name`, letter case included: "" when absent or of
  // another kind.
  std::string exactText(std::string_view name) const;
  // A string member of `o` decrypted under the item's key: "" when absent or null.
  Result<std::string> decrypt(const json::object& o, std::string_view name);

 private:
  struct Record;  // what open reads from the text before it needs a key
  static Result<Record> read(JsonSpan raw);
  static Result<EditItem> withKey(Record&& r, ByteView protectingKey);
  EditItem(json::object record, ItemIdentity identity, std::int64_t type, KeySlot key);

  json::object record_;
  ItemIdentity identity_;
  std::int64_t type_ = 0;
  KeySlot key_;
};

}  // namespace kovra
