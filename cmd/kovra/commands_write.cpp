// SPDX-License-Identifier: MIT
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/kovra/commands.h"
#include "cmd/kovra/fields.h"
#include "cmd/kovra/json.h"
#include "cmd/kovra/model.h"
#include "cmd/kovra/session.h"
#include "cmd/kovra/util.h"

namespace kovra {
namespace {

constexpr std::int64_t kLoginType = 1;
constexpr std::int64_t kSecureNoteType = 2;

json::value* memberMut(json::object& o, std::string_view name) {
  return const_cast<json::value*>(member(o, name));
}

// The raw item as a generic object. A "ciphers" element that is null reads as an item with
// every member empty, so it can be found (under the empty name); it has no members here.
json::object rawObject(JsonSpan raw) {
  Result<json::value> v = parseJson(raw.text());
  if (v.ok() && v->is_object()) return std::move(v->get_object());
  return json::object();
}

// A generic member that is a JSON string, named exactly.
std::string exactString(const json::object& o, std::string_view name) {
  const json::value* v = o.if_contains(name);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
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

// Members of the stored item that a rebuilt body carries over, so that replacing an item keeps
// what the command does not mean to change; and the revision the change is based on, so that a
// server holding a newer version refuses the write instead of losing that change.
void carryOver(const json::object& raw, json::object& body, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    const json::value* v = member(raw, n);
    if (v && !v->is_null()) body[n] = *v;
  }
  const json::value* rev = member(raw, "revisionDate");
  if (rev && rev->is_string()) body["lastKnownRevisionDate"] = *rev;
}

Result<std::vector<PlainField>> collectFields(const std::string& file, const std::vector<std::string>& kv) {
  std::vector<PlainField> fields;
  if (!file.empty()) {
    std::string text;
    KOVRA_TRY(readWholeFile(file, text));
    fields = parseEnvFields(text);
    secureWipe(text.data(), text.size());
  }
  for (const std::string& arg : kv) {
    std::size_t eq = arg.find('=');
    if (eq == std::string::npos || eq == 0) return Error("bad k=v: " + arg);
    fields.push_back(PlainField{1, arg.substr(0, eq), arg.substr(eq + 1)});
  }
  return fields;
}

std::string quoted(std::string_view name) {
  std::string q;
  appendJsonString(q, name);
  return q;
}

}  // namespace

Status cmdSet(Io io, const std::string& name, const std::string& file, const std::vector<std::string>& kv,
              const std::string& folderID) {
  KOVRA_TRY_ASSIGN(Client c, openSession());
  KOVRA_TRY_ASSIGN(std::vector<PlainField> fields, collectFields(file, kv));
  const ByteView userKey = view(c.UserSymKey);

  KOVRA_TRY_ASSIGN(std::optional<FoundCipher> found, lookupCipher(c, name));
  if (!found) {
    KOVRA_TRY_ASSIGN(json::object note, BuildSecureNoteJSON(userKey, name, folderID, "", fields, nullptr));
    KOVRA_TRY(c.CreateCipher(note));
  } else {
    const PlainCipher& item = found->plain;
    if (item.Type != kSecureNoteType)
      return Error("set: " + quoted(name) + " is not a secure note; change its fields with setfield");
    const json::object raw = rawObject(found->raw.root());
    KOVRA_TRY_ASSIGN(cipherRaw existing, readCipherRaw(found->raw.root()));
    if (existing.ID.empty()) return Error("set: " + quoted(name) + " has no id; nothing changed");
    // Strings go under the item's own key when it has one, which then travels back with them.
    KOVRA_TRY_ASSIGN(SecretBytes itemKey, cipherKeyFor(userKey, existing.Key));
    std::string folder = folderID;
    if (folder.empty()) {
      Result<std::string> kept = readString(raw, "folderId");
      if (kept.ok()) folder = *kept;
    }
    KOVRA_TRY_ASSIGN(json::object note,
                     BuildSecureNoteJSON(view(itemKey), name, folder, item.Notes, fields, &existing));
    carryOver(raw, note, {"key", "favorite", "reprompt", "passwordHistory"});
    if (const json::value* k = member(note, "key"); k && k->is_string() && k->get_string().empty())
      note.erase("key");
    KOVRA_TRY(c.EditCipher(existing.ID, sortedMembers(note)));
  }
  io.out << "ok: " + name + "\n";
  return {};
}

Status cmdRm(Io io, const std::string& name) {
  KOVRA_TRY_ASSIGN(Client c, openSession());
  KOVRA_TRY_ASSIGN(FoundCipher found, findCipher(c, name));
  std::string id = exactString(rawObject(found.raw.root()), "id");
  if (id.empty()) return Error("rm: " + quoted(name) + " has no id; nothing deleted");
  KOVRA_TRY(c.DeleteCipher(id));
  io.out << "deleted: " + name + "\n";
  return {};
}

// Edits the item as the server sent it, changing only the targeted value, so every member
// (folder, favourite, history, URIs, passkeys, members this program does not know) goes back.
Status cmdSetField(Io io, const std::string& name, const std::string& key, const std::string& value) {
  KOVRA_TRY_ASSIGN(Client c, openSession());
  const ByteView userKey = view(c.UserSymKey);

  // Decrypting reads the record first, so an item that does not decode is skipped too.
  Decryptor decryptor(userKey);
  auto finder = firstMatch<JsonCopy>([&](JsonSpan raw) -> std::optional<JsonCopy> {
    Result<PlainCipher> plain = decryptor.decrypt(raw, Decryptor::Part::Head);
    if (!plain.ok() || plain->ID.empty() || plain->Name != name) return std::nullopt;
    return JsonCopy(raw);
  });
  KOVRA_TRY(syncItems(c, finder));
  if (!finder.found) return Error("item not found: " + name);
  const JsonSpan targetRaw = finder.found->root();
  KOVRA_TRY_ASSIGN(cipherRaw target, readCipherRaw(targetRaw));

  KOVRA_TRY_ASSIGN(SecretBytes itemKey, cipherKeyFor(userKey, target.Key));
  json::object body = rawObject(targetRaw);
  const std::string lowered = toLowerUnicode(key);

  if (lowered == "password" || lowered == "username") {
    if (target.Type != kLoginType)
      return Error("setfield: " + quoted(name) + " is not a login item; it has no " + lowered);
    KOVRA_TRY_ASSIGN(std::string enc, encStr(view(itemKey), value));
    json::value* login = memberMut(body, "login");
    if (!login) login = &(body["login"] = json::object());
    if (!login->is_object()) *login = json::object();
    json::object& block = login->get_object();
    if (json::value* slot = memberMut(block, lowered))
      *slot = enc;
    else
      block[lowered] = enc;
  } else {
    json::value* list = memberMut(body, "fields");
    if (!list) list = &(body["fields"] = json::array());
    if (!list->is_array()) *list = json::array();
    json::array& fields = list->get_array();
    bool matched = false;
    for (json::value& f : fields) {
      json::object* fo = f.if_object();
      if (!fo) continue;
      Result<std::optional<std::string>> encName = readOptString(*fo, "name");
      if (!encName.ok()) continue;
      Result<std::string> plainName = decStr(userKey, view(itemKey), *encName);
      if (!plainName.ok() || *plainName != key) continue;
      KOVRA_TRY_ASSIGN(std::string enc, encStr(view(itemKey), value));
      if (json::value* slot = memberMut(*fo, "value"))
        *slot = enc;
      else
        (*fo)["value"] = enc;
      matched = true;
      break;
    }
    if (!matched) {
      KOVRA_TRY_ASSIGN(std::string encName, encStr(view(itemKey), key));
      KOVRA_TRY_ASSIGN(std::string encValue, encStr(view(itemKey), value));
      fields.push_back(json::object{{"type", 1}, {"name", encName}, {"value", encValue}});
    }
  }
  const json::value* rev = member(body, "revisionDate");
  if (rev && rev->is_string()) body["lastKnownRevisionDate"] = *rev;

  KOVRA_TRY(c.EditCipher(target.ID, body));
  io.out << "updated: " + name + " " + key + "\n";
  return {};
}

Status cmdConvert(Io io, const std::string& name) {
  KOVRA_TRY_ASSIGN(Client c, openSession());
  const ByteView userKey = view(c.UserSymKey);
  KOVRA_TRY_ASSIGN(FoundCipher found, findCipher(c, name));
  const PlainCipher& item = found.plain;
  if (item.Type != kSecureNoteType)
    return Error("convert: " + quoted(name) + " is not a secure note; nothing converted");

  const json::object raw = rawObject(found.raw.root());
  const std::string folder = exactString(raw, "folderId");
  const std::string id = exactString(raw, "id");
  Creds creds = classifyCreds(item.Fields);

  KOVRA_TRY_ASSIGN(json::object login, BuildLoginJSON(userKey, name, folder, creds.username, creds.password,
                                                      creds.uris, creds.rest, nullptr));
  if (!item.Notes.empty()) {
    KOVRA_TRY_ASSIGN(std::string notes, encStr(userKey, item.Notes));
    login["notes"] = notes;
  }
  for (std::string_view n : {"favorite", "reprompt"}) {
    const json::value* kept = member(raw, n);
    if (kept && !kept->is_null()) login[n] = *kept;
  }
  KOVRA_TRY(c.CreateCipher(sortedMembers(login)));
  // The login item exists now; a failed delete leaves both, which loses nothing.
  if (!id.empty()) (void)c.DeleteCipher(id);

  io.out << "converted: " + name + " (user=" + (creds.username.empty() ? "false" : "true") +
                " pass=" + (creds.password.empty() ? "false" : "true") +
                " uris=" + std::to_string(creds.uris.size()) + " fields=" + std::to_string(creds.rest.size()) +
                ")\n";
  return {};
}

}  // namespace kovra
