// SPDX-License-Identifier: MIT
#include "cmd/kovra/edit.h"

#include <utility>

namespace kovra {

EditItem::EditItem(json::object record, ItemIdentity identity, std::int64_t type, KeySlot key)
    : record_(std::move(record)), identity_(std::move(identity)), type_(type), key_(std::move(key)) {}

// The record, and the members that say who the item is and how its key is found.
struct EditItem::Record {
  json::object record;
  ItemIdentity identity;
  std::int64_t type = 0;
  std::string ownKey;
};

Result<EditItem::Record> EditItem::read(JsonSpan raw) {
  KOVRA_TRY_ASSIGN(json::value v, parseJson(std::string(raw.text())));
  Record o;
  if (!v.is_null()) {
    if (!v.is_object()) return Error(std::string("json: cannot read ") + raw.kindName() + " into a record");
    o.record = std::move(v.get_object());
  }
  KOVRA_TRY_ASSIGN(o.identity.ID, readString(o.record, "id"));
  KOVRA_TRY_ASSIGN(o.identity.OrganizationID, readOptString(o.record, "organizationId"));
  KOVRA_TRY_ASSIGN(o.type, readInt64(o.record, "type"));
  KOVRA_TRY_ASSIGN(o.ownKey, readString(o.record, "key"));
  return o;
}

Result<EditItem> EditItem::withKey(Record&& o, ByteView protectingKey) {
  KeySlot protecting(protectingKey);
  if (o.ownKey.empty())
    return EditItem(std::move(o.record), std::move(o.identity), o.type, std::move(protecting));
  KOVRA_TRY_ASSIGN(std::string plain, protecting.decrypt(std::string_view(o.ownKey)));
  KeySlot own(plain);
  secureWipe(plain.data(), plain.size());
  return EditItem(std::move(o.record), std::move(o.identity), o.type, std::move(own));
}

Result<EditItem> EditItem::open(JsonSpan raw, ByteView protectingKey) {
  KOVRA_TRY_ASSIGN(Record o, read(raw));
  return withKey(std::move(o), protectingKey);
}

Result<EditItem> EditItem::open(JsonSpan raw, VaultKeys& keys) {
  KOVRA_TRY_ASSIGN(Record o, read(raw));
  KOVRA_TRY_ASSIGN(const ByteView protecting, keys.protectingKey(o.identity.OrganizationID));
  return withKey(std::move(o), protecting);
}

Result<std::string> EditItem::text(std::string_view name) const { return readString(record_, name); }

std::string EditItem::exactText(std::string_view name) const {
  const json::value* v = record_.if_contains(name);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

Result<std::string> EditItem::decrypt(const json::object& o, std::string_view name) {
  KOVRA_TRY_ASSIGN(const std::string enc, readString(o, name));
  return key_.decrypt(std::string_view(enc));
}

}  // namespace kovra
