// SPDX-License-Identifier: MIT
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/kovra/commands.h"
#include "cmd/kovra/decrypt.h"
#include "cmd/kovra/edit.h"
#include "cmd/kovra/fields.h"
#include "cmd/kovra/files.h"
#include "cmd/kovra/json.h"
#include "cmd/kovra/payload.h"
#include "cmd/kovra/records.h"
#include "cmd/kovra/session.h"
#include "cmd/kovra/text.h"
#include "cmd/kovra/vaultkeys.h"

namespace kovra {
namespace {

// A name as it appears in an error line: a JSON string.
std::string quoted(std::string_view name) {
  std::string q;
  appendJsonString(q, name);
  return q;
}

json::value* memberMut(json::object& o, std::string_view name) {
  return const_cast<json::value*>(member(o, name));
}

// The member of the name, added (as null, at the end) when there is none.
json::value& memberOrAdded(json::object& o, std::string_view name) {
  if (json::value* v = memberMut(o, name)) return *v;
  return o[name];
}

// The item a command changes, opened under the key that protects it: the user key for a
// personal item, its organization's key for an organization's, so that new strings go under
// the same key as the rest. A name that items of other owners share, an organization the
// session has not confirmed, or a record that cannot be read stops the command before
// anything is sent.
Result<EditItem> openItem(const Client& c, VaultKeys& keys, const FoundCipher& found,
                          std::string_view command, std::string_view name) {
  KOVRA_TRY(checkWritable(c, keys, found, command, name));
  Result<EditItem> item = EditItem::open(found.raw.root(), keys);
  if (!item.ok()) return item.error().wrap(std::string(command) + ": " + quoted(name));
  return item;
}

// Bodies are maps: members go out in sorted order.
json::object sortedMembers(const json::object& o) {
  std::vector<const json::key_value_pair*> kv;
  kv.reserve(o.size());
  for (const json::key_value_pair& p : o) kv.push_back(&p);
  std::sort(kv.begin(), kv.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
  json::object sorted;
  sorted.reserve(kv.size());
  for (auto* p : kv) sorted.emplace(p->key(), p->value());
  return sorted;
}

// The revision of the stored item that a change to it is based on, so that a server holding a
// newer version refuses the write instead of losing that change.
void baseOnRevision(const json::object& raw, json::object& body) {
  const json::value* rev = member(raw, "revisionDate");
  if (rev && rev->is_string()) body["lastKnownRevisionDate"] = *rev;
}

// Members of the stored item that a rebuilt body carries over, so that replacing an item keeps
// what the command does not mean to change; and the revision the change is based on.
void carryOver(const json::object& raw, json::object& body, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    const json::value* v = member(raw, n);
    if (v && !v->is_null()) body[n] = *v;
  }
  baseOnRevision(raw, body);
}

// The item's "collectionIds" that are strings, in order; none when it has no such list.
json::array collectionIDs(const json::object& record) {
  json::array ids;
  const json::value* list = member(record, "collectionIds");
  if (list == nullptr || !list->is_array()) return ids;
  for (const json::value& id : list->get_array()) {
    if (id.is_string() && !id.get_string().empty()) ids.push_back(id);
  }
  return ids;
}

Result<std::vector<PlainField>> collectFields(const std::string& file, const std::vector<std::string>& kv) {
  std::vector<PlainField> fields;
  if (!file.empty()) {
    std::string text;
    KOVRA_TRY(readWholeFile(file, text));
    fields = parseEnvFields(text);
    secureWipe(text.data(), text.size());
  }
  for (std::size_t i = 0; i < kv.size(); ++i) {
    const std::string& arg = kv[i];
    const std::size_t position = i + 2;  // among set's arguments, the name being the first
    std::size_t eq = arg.find('=');
    // The argument itself may be the secret: it is named by its position only.
    if (eq == std::string::npos || eq == 0) return Error("bad k=v: argument " + std::to_string(position));
    fields.push_back(PlainField{1, arg.substr(0, eq), arg.substr(eq + 1)});
  }
  return fields;
}

// The login's username or password (`member`), encrypted; a login block that is missing or is
// no object becomes one.
Status putLoginMember(EditItem& item, const std::string& member, const std::string& value) {
  KOVRA_TRY_ASSIGN(std::string enc, item.key().encrypt(value));
  json::value& login = memberOrAdded(item.record(), "login");
  if (!login.is_object()) login = json::object();
  memberOrAdded(login.get_object(), member) = enc;
  return {};
}

// The value of the first custom field whose name decrypts to `key`, or a new text field of that
// name at the end; a field list that is missing or is no array becomes one.
Status putCustomField(EditItem& item, const std::string& key, const std::string& value) {
  json::value& list = memberOrAdded(item.record(), "fields");
  if (!list.is_array()) list = json::array();
  for (json::value& f : list.get_array()) {
    json::object* fo = f.if_object();
    if (!fo) continue;
    Result<std::string> plainName = item.decrypt(*fo, "name");
    if (!plainName.ok() || *plainName != key) continue;
    KOVRA_TRY_ASSIGN(std::string enc, item.key().encrypt(value));
    memberOrAdded(*fo, "value") = enc;
    return {};
  }
  KOVRA_TRY_ASSIGN(std::string encName, item.key().encrypt(key));
  KOVRA_TRY_ASSIGN(std::string encValue, item.key().encrypt(value));
  list.get_array().push_back(json::object{{"type", 1}, {"name", encName}, {"value", encValue}});
  return {};
}

}  // namespace

Status cmdSet(Io io, const std::string& name, const std::string& file, const std::vector<std::string>& kv,
              const std::string& folder) {
  KOVRA_TRY_ASSIGN(Client c, openSession());
  KOVRA_TRY_ASSIGN(std::vector<PlainField> fields, collectFields(file, kv));

  // A folder given by name becomes its id before anything is sent; one that matches no
  // folder is an error.
  std::string folderID = folder;
  if (!folder.empty()) {
    KOVRA_TRY_ASSIGN(const std::vector<PlainFolder> folders, syncFolders(c));
    KOVRA_TRY_ASSIGN(folderID, resolveFolder(folders, folder));
  }

  VaultKeys keys(view(c.UserSymKey));
  KOVRA_TRY_ASSIGN(std::optional<FoundCipher> found, lookupCipher(c, keys, name));
  if (!found) {  // a new item is a personal one
    KOVRA_TRY_ASSIGN(json::object note,
                     BuildSecureNoteJSON(view(c.UserSymKey), name, folderID, "", fields, nullptr));
    KOVRA_TRY(c.CreateCipher(note));
  } else {
    KOVRA_TRY_ASSIGN(EditItem item, openItem(c, keys, *found, "set", name));
    if (!isItemType(item.type(), ItemType::SecureNote))
      return Error("set: " + quoted(name) + " is not a secure note; change its fields with setfield");
    if (item.id().empty()) return Error("set: " + quoted(name) + " has no id; nothing changed");
    std::string folder = folderID;
    if (folder.empty()) {
      Result<std::string> kept = item.text("folderId");
      if (kept.ok()) folder = *kept;
    }
    // Strings go under the item's own key when it has one, which then travels back with them.
    KOVRA_TRY_ASSIGN(json::object note, BuildSecureNoteJSON(item.key(), name, folder, found->plain.Notes,
                                                            fields, &item.identity()));
    carryOver(item.record(), note, {"key", "favorite", "reprompt", "passwordHistory"});
    if (const json::value* k = member(note, "key"); k && k->is_string() && k->get_string().empty())
      note.erase("key");
    KOVRA_TRY(c.EditCipher(item.id(), sortedMembers(note)));
  }
  io.out << "ok: " + name + "\n";
  return {};
}

Status cmdRm(Io io, const std::string& name, Removal removal) {
  KOVRA_TRY_ASSIGN(Client c, openSession());
  VaultKeys keys(view(c.UserSymKey));
  KOVRA_TRY_ASSIGN(FoundCipher found, findCipher(c, keys, name));
  KOVRA_TRY_ASSIGN(EditItem item, openItem(c, keys, found, "rm", name));
  // The id is the member named exactly "id": one spelt otherwise is no id here.
  const std::string id = item.exactText("id");
  if (id.empty()) return Error("rm: " + quoted(name) + " has no id; nothing deleted");
  if (removal == Removal::ToTrash) {
    KOVRA_TRY(c.TrashCipher(id));
    io.out << "trashed: " + name + "\n";
    return {};
  }
  KOVRA_TRY(c.DeleteCipher(id));
  io.out << "deleted: " + name + "\n";
  return {};
}

// The first item of the name in the trash; items of that name in the vault are not looked at.
Status cmdRestore(Io io, const std::string& name) {
  KOVRA_TRY_ASSIGN(Client c, openSession());
  VaultKeys keys(view(c.UserSymKey));
  KOVRA_TRY_ASSIGN(FoundCipher found, findCipher(c, keys, name, Findable::Any, Shelf::Trash));
  KOVRA_TRY_ASSIGN(EditItem item, openItem(c, keys, found, "restore", name));
  const std::string id = item.exactText("id");
  if (id.empty()) return Error("restore: " + quoted(name) + " has no id; nothing restored");
  KOVRA_TRY(c.RestoreCipher(id));
  io.out << "restored: " + name + "\n";
  return {};
}

// Edits the item as the server sent it, changing only the targeted value, so every member
// (folder, favourite, history, URIs, passkeys, members this program does not know) goes back.
Status cmdSetField(Io io, const std::string& name, const std::string& key, const std::string& value) {
  KOVRA_TRY_ASSIGN(Client c, openSession());
  VaultKeys keys(view(c.UserSymKey));
  KOVRA_TRY_ASSIGN(FoundCipher found, findCipher(c, keys, name, Findable::WithID));
  KOVRA_TRY_ASSIGN(EditItem item, openItem(c, keys, found, "setfield", name));
  json::object& body = item.record();
  const std::string lowered = toLowerUnicode(key);

  // A card's, identity's or SSH key's block goes back as the server holds it: a key that names
  // one of its members, and no custom field, is refused rather than shadowed by a new field.
  const PlainCipher& plain = found.plain;
  const bool isField = std::any_of(plain.Fields.begin(), plain.Fields.end(),
                                   [&](const PlainField& f) { return f.Name == key; });
  if (!isField && findBlockMember(plain, key))
    return Error("setfield: " + quoted(name) + ": " + quoted(key) + " is a member of its " + plain.BlockName +
                 ", which setfield does not change; nothing changed");

  if (lowered == "password" || lowered == "username") {
    if (!isItemType(item.type(), ItemType::Login))
      return Error("setfield: " + quoted(name) + " is not a login item; it has no " + lowered);
    KOVRA_TRY(putLoginMember(item, lowered, value));
  } else {
    KOVRA_TRY(putCustomField(item, key, value));
  }
  baseOnRevision(body, body);

  KOVRA_TRY(c.EditCipher(item.id(), body));
  io.out << "updated: " + name + " " + key + "\n";
  return {};
}

Status cmdConvert(Io io, const std::string& name) {
  KOVRA_TRY_ASSIGN(Client c, openSession());
  VaultKeys keys(view(c.UserSymKey));
  KOVRA_TRY_ASSIGN(FoundCipher found, findCipher(c, keys, name));
  KOVRA_TRY_ASSIGN(EditItem item, openItem(c, keys, found, "convert", name));
  if (!isItemType(item.type(), ItemType::SecureNote))
    return Error("convert: " + quoted(name) + " is not a secure note; nothing converted");

  // Folder and id are the members named exactly so, letter case included.
  const std::string folder = item.exactText("folderId");
  const std::string id = item.exactText("id");
  const PlainCipher& plain = found.plain;
  Creds creds = classifyCreds(plain.Fields);

  // The login item belongs where the note does: a personal one under the user key, an
  // organization's under its key and in the note's collections, without which no member
  // without access to everything would see it once the note is gone.
  const std::optional<std::string>& organization = item.identity().OrganizationID;
  const bool shared = VaultKeys::isOrganization(organization);
  json::array collections;
  if (shared) {
    collections = collectionIDs(item.record());
    if (collections.empty())
      return Error("convert: " + quoted(name) +
                   " is in no collection of its organization, where the login item would be hidden "
                   "from the other members; nothing converted");
  }
  KOVRA_TRY_ASSIGN(const ByteView protecting, keys.protectingKey(organization));
  KeySlot key(protecting);
  KOVRA_TRY_ASSIGN(json::object login, BuildLoginJSON(key, name, folder, creds.username, creds.password,
                                                      creds.uris, creds.rest, nullptr));
  if (!plain.Notes.empty()) {
    KOVRA_TRY_ASSIGN(std::string notes, key.encrypt(plain.Notes));
    login["notes"] = notes;
  }
  for (std::string_view n : {"favorite", "reprompt"}) {
    const json::value* kept = member(item.record(), n);
    if (kept && !kept->is_null()) login[n] = *kept;
  }
  if (shared) {
    login["organizationId"] = *organization;
    KOVRA_TRY(c.CreateCipherIn(sortedMembers(login), collections));
  } else {
    KOVRA_TRY(c.CreateCipher(sortedMembers(login)));
  }
  // The login item exists now; a note that is not deleted stays beside it, which loses
  // nothing, and the user is told which one is left behind, in a line escaped as an error
  // line is (the id and the error are the server's text).
  if (id.empty()) {
    io.err << "kovra: " +
                  escapeControls("convert: secure note " + quoted(name) + " left behind: it has no id") +
                  "\n";
  } else if (Status deleted = c.DeleteCipher(id); !deleted.ok()) {
    io.err << "kovra: " +
                  escapeControls("convert: secure note " + quoted(name) + " (id " + id +
                                 ") left behind: " + deleted.error().message()) +
                  "\n";
  }

  io.out << "converted: " + name + " (user=" + (creds.username.empty() ? "false" : "true") +
                " pass=" + (creds.password.empty() ? "false" : "true") +
                " uris=" + std::to_string(creds.uris.size()) +
                " fields=" + std::to_string(creds.rest.size()) + ")\n";
  return {};
}

}  // namespace kovra
