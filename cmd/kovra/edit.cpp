// SPDX-License-Identifier: MIT
#include "cmd/kovra/edit.h"

#include <optional>
#include <string_view>
#include <utility>

namespace kovra {

// Turns an item's JSON text into an editable tree paired with the key its strings are under. Both
// open overloads run read first and withKey second; the one taking VaultKeys depends on that
// split, because the organization ID that read finds selects the protecting key. An error at any
// step is returned in place of an item.
EditItem::EditItem(json::object record, ItemIdentity identity, std::int64_t type, KeySlot key)
    : record_(std::move(record)), identity_(std::move(identity)), type_(type), key_(std::move(key)) {}

// The record, and the members that say who the item is and how its key is found.
struct EditItem::Record {
  json::object record;
  ItemIdentity identity;
  std::int64_t type = 0;
  std::string ownKey;
};

namespace {

// The first number in `v`, in text order, that the tree would not write back as the server
// wrote it (numberWrittenAsRead), if any.
std::optional<std::string_view> respelledNumber(JsonSpan v) {
  if (v.isNumber()) return numberWrittenAsRead(v.text()) ? std::nullopt : std::optional(v.text());
  std::optional<std::string_view> found;
  if (v.isObject()) {
    v.forEachMember([&found](std::string_view, JsonSpan m) {
      found = respelledNumber(m);
      return !found;
    });
  } else if (v.isArray()) {
    v.forEachElement([&found](JsonSpan e) {
      found = respelledNumber(e);
      return !found;
    });
  }
  return found;
}

}  // namespace

Result<EditItem::Record> EditItem::read(JsonSpan raw) {
  // The record goes back through the tree, which keeps a number's value, not its text: one
  // it would send back changed is refused, as one the parser refuses is.
  if (const std::optional<std::string_view> number = respelledNumber(raw)) {
    const bool cut = number->size() > 40;
    return Error("number " + std::string(number->substr(0, 40)) + (cut ? "..." : "") +
                 " would not be sent back as the server wrote it; nothing changed");
  }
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
  // The slot must be built before the wipe, which overwrites the decrypted key bytes in plain.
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

// Only the key comes from the item, so `o` can be an object nested in the record as well as the
// record itself.
Result<std::string> EditItem::decrypt(const json::object& o, std::string_view name) {
  KOVRA_TRY_ASSIGN(const std::string enc, readString(o, name));
  return key_.decrypt(std::string_view(enc));
}

}  // namespace kovra
