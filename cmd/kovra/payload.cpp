// SPDX-License-Identifier: MIT
#include "cmd/kovra/payload.h"

#include <utility>

#include "cmd/kovra/testing.h"

namespace kovra {
namespace {

// Bodies are maps, so every object below is filled in sorted byte order of its member
// names. The strings are encrypted first, in the order the builders promise, and only then
// placed, so that the first failing encryption ends the build before anything else runs.

// Encrypts each field's name, then its value, in input order.
Result<json::array> fieldObjects(KeySlot& key, const std::vector<PlainField>& fields) {
  // An empty input gives an empty array, not null: each builder decides for itself how a body
  // without fields looks.
  json::array out;
  out.reserve(fields.size());
  for (const PlainField& f : fields) {
    KOVRA_TRY_ASSIGN(std::string name, key.encrypt(f.Name));
    KOVRA_TRY_ASSIGN(std::string value, key.encrypt(f.Value));
    json::object o;
    o.reserve(3);
    o.emplace("name", std::move(name));
    // The type goes out as the plain number, unencrypted; only the two strings pass through the
    // key.
    o.emplace("type", f.Type);
    o.emplace("value", std::move(value));
    out.push_back(std::move(o));
  }
  return out;
}

// "folderId", "id" and "organizationId" of both bodies. Each caller inserts the members
// that sort between them itself, so these come in three calls.
void putFolderID(json::object& body, std::string_view folderID) {
  // An empty ID leaves the member out altogether, so the body never carries "folderId" as "".
  if (!folderID.empty()) body.emplace("folderId", folderID);
}

void putID(json::object& body, const ItemIdentity* existing) {
  if (existing != nullptr) body.emplace("id", existing->ID);
}

// Left out for a new item and for an existing one whose OrganizationID has no value. The test is
// for a value, not for text, so an OrganizationID holding "" would still be written.
void putOrganizationID(json::object& body, const ItemIdentity* existing) {
  if (existing != nullptr && existing->OrganizationID)
    body.emplace("organizationId", *existing->OrganizationID);
}

}  // namespace

Result<std::string> encStr(ByteView key, std::string_view s) { return KeySlot(key).encrypt(s); }

// Encrypts the name, the notes, then the fields. Empty notes are encrypted like any others, so
// "notes" is in every body built here.
Result<json::object> BuildSecureNoteJSON(KeySlot& key, std::string_view name, std::string_view folderID,
                                         std::string_view notes, const std::vector<PlainField>& fields,
                                         const ItemIdentity* existing) {
  KOVRA_TRY_ASSIGN(std::string encName, key.encrypt(name));
  KOVRA_TRY_ASSIGN(std::string encNotes, key.encrypt(notes));
  KOVRA_TRY_ASSIGN(json::array encFields, fieldObjects(key, fields));

  json::object body;
  // The most members a note can have: fields, folderId, id, name, notes, organizationId,
  // secureNote and type.
  body.reserve(8);
  // A note without fields says so with an explicit null, where a login leaves the member out.
  if (encFields.empty()) {
    body.emplace("fields", nullptr);
  } else {
    body.emplace("fields", std::move(encFields));
  }
  // "folderId" and "id" sort after "fields" and before "name", so both calls belong exactly here.
  putFolderID(body, folderID);
  putID(body, existing);
  body.emplace("name", std::move(encName));
  body.emplace("notes", std::move(encNotes));
  putOrganizationID(body, existing);
  json::object secureNote;
  secureNote.emplace("type", 0);
  body.emplace("secureNote", std::move(secureNote));
  body.emplace("type", wireType(ItemType::SecureNote));
  return body;
}

// Encrypts the name, the username, the password, the URIs, then the fields.
Result<json::object> BuildLoginJSON(KeySlot& key, std::string_view name, std::string_view folderID,
                                    std::string_view username, std::string_view password,
                                    const std::vector<std::string>& uris,
                                    const std::vector<PlainField>& fields, const ItemIdentity* existing) {
  KOVRA_TRY_ASSIGN(std::string encName, key.encrypt(name));
  // No value here means the caller gave an empty string. The test is made on the plain text,
  // before encryption, and decides below whether the member is written.
  std::optional<std::string> encUsername;
  std::optional<std::string> encPassword;
  if (!username.empty()) {
    KOVRA_TRY_ASSIGN(encUsername, key.encrypt(username));
  }
  if (!password.empty()) {
    KOVRA_TRY_ASSIGN(encPassword, key.encrypt(password));
  }
  json::array encURIs;
  encURIs.reserve(uris.size());
  // Each URI becomes an object of its own with the single member "uri", in the caller's order. An
  // empty string in the list is encrypted too, not skipped.
  for (const std::string& u : uris) {
    KOVRA_TRY_ASSIGN(std::string encURI, key.encrypt(u));
    json::object entry;
    entry.emplace("uri", std::move(encURI));
    encURIs.push_back(std::move(entry));
  }
  KOVRA_TRY_ASSIGN(json::array encFields, fieldObjects(key, fields));

  json::object login;
  login.reserve(3);
  // Byte order again: "uris" comes before "username" because 'r' sorts before 's'.
  if (encPassword) login.emplace("password", std::move(*encPassword));
  if (!encURIs.empty()) login.emplace("uris", std::move(encURIs));
  if (encUsername) login.emplace("username", std::move(*encUsername));

  json::object body;
  body.reserve(7);
  if (!encFields.empty()) body.emplace("fields", std::move(encFields));
  putFolderID(body, folderID);
  putID(body, existing);
  // Written even when nothing was put in it: with no username, password or URIs the body holds an
  // empty "login" object.
  body.emplace("login", std::move(login));
  body.emplace("name", std::move(encName));
  putOrganizationID(body, existing);
  body.emplace("type", wireType(ItemType::Login));
  return body;
}

Result<json::object> BuildSecureNoteJSON(ByteView key, std::string_view name, std::string_view folderID,
                                         std::string_view notes, const std::vector<PlainField>& fields,
                                         const ItemIdentity* existing) {
  // The slot is a named variable because the other overload takes a KeySlot&, which a temporary
  // cannot bind to; its type also picks that overload, so this call does not recurse.
  KeySlot slot(key);
  return BuildSecureNoteJSON(slot, name, folderID, notes, fields, existing);
}

Result<json::object> BuildLoginJSON(ByteView key, std::string_view name, std::string_view folderID,
                                    std::string_view username, std::string_view password,
                                    const std::vector<std::string>& uris,
                                    const std::vector<PlainField>& fields, const ItemIdentity* existing) {
  KeySlot slot(key);
  return BuildLoginJSON(slot, name, folderID, username, password, uris, fields, existing);
}

}  // namespace kovra
