// SPDX-License-Identifier: MIT
#include "cmd/kovra/edit.h"

#include <utility>

namespace kovra {

EditItem::EditItem(json::object record, ItemIdentity identity, std::int64_t type, KeySlot key)
    : record_(std::move(record)), identity_(std::move(identity)), type_(type), key_(std::move(key)) {}

Result<EditItem> EditItem::open(JsonSpan raw, ByteView protectingKey) {
  KOVRA_TRY_ASSIGN(json::value v, parseJson(raw.text()));
  json::object record;
  if (!v.is_null()) {
    if (!v.is_object()) return Error(std::string("json: cannot read ") + raw.kindName() + " into a record");
    record = std::move(v.get_object());
  }
  ItemIdentity identity;
  KOVRA_TRY_ASSIGN(identity.ID, readString(record, "id"));
  KOVRA_TRY_ASSIGN(identity.OrganizationID, readOptString(record, "organizationId"));
  KOVRA_TRY_ASSIGN(const std::int64_t type, readInt64(record, "type"));
  KOVRA_TRY_ASSIGN(const std::string ownKey, readString(record, "key"));

  KeySlot protecting(protectingKey);
  if (ownKey.empty()) return EditItem(std::move(record), std::move(identity), type, std::move(protecting));
  KOVRA_TRY_ASSIGN(std::string plain, protecting.decrypt(std::string_view(ownKey)));
  KeySlot own(plain);
  secureWipe(plain.data(), plain.size());
  return EditItem(std::move(record), std::move(identity), type, std::move(own));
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
