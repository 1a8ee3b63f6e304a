// SPDX-License-Identifier: MIT
#pragma once
// The request bodies that create or replace items.

#include <string>
#include <string_view>
#include <vector>

#include "cmd/kovra/bytes.h"
#include "cmd/kovra/json.h"
#include "cmd/kovra/records.h"
#include "cmd/kovra/result.h"
#include "cmd/kovra/vaultkeys.h"

namespace kovra {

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

}  // namespace kovra
