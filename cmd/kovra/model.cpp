// SPDX-License-Identifier: MIT
#include "cmd/kovra/model.h"

#include <algorithm>
#include <utility>

#include "cmd/kovra/crypto.h"

namespace kovra {
namespace {

using OptView = std::optional<std::string_view>;

std::string_view viewOf(const json::string& s) { return std::string_view(s.data(), s.size()); }

// The record readers below hold strings as views into the parsed document, so that
// decrypting a vault copies no ciphertext. They accept and reject exactly what the shared
// readers of json.h do: for a value of the wrong kind the shared reader words the error.
Result<OptView> readView(const json::object& o, std::string_view name) {
  const json::value* v = member(o, name);
  if (v == nullptr || v->is_null()) return OptView();
  if (const json::string* s = v->if_string()) return OptView(viewOf(*s));
  Result<std::optional<std::string>> shared = readOptString(o, name);
  if (!shared.ok()) return shared.error();
  return Error("json: cannot read " + std::string(name) + " as a string");
}

struct FieldView {
  std::int64_t Type = 0;
  OptView Name;
  OptView Value;
};

struct LoginView {
  OptView Username;
  OptView Password;
  const json::array* URIs = nullptr;  // nullptr: absent or null
};

struct CipherView {
  std::string_view ID;
  OptView OrganizationID;
  std::int64_t Type = 0;
  std::string_view Name;
  OptView Notes;
  bool HasFields = false;
  std::vector<FieldView> Fields;
  OptView Key;
  std::optional<LoginView> Login;
  const json::object* SecureNote = nullptr;
  OptView DeletedDate;
};

Result<FieldView> readFieldView(const json::value& v) {
  KOVRA_TRY_ASSIGN(const json::object* o, asObject(v));
  FieldView f;
  KOVRA_TRY_ASSIGN(f.Type, readInt64(*o, "type"));
  KOVRA_TRY_ASSIGN(f.Name, readView(*o, "name"));
  KOVRA_TRY_ASSIGN(f.Value, readView(*o, "value"));
  return f;
}

Result<LoginView> readLoginView(const json::object& o) {
  LoginView l;
  KOVRA_TRY_ASSIGN(l.Username, readView(o, "username"));
  KOVRA_TRY_ASSIGN(l.Password, readView(o, "password"));
  KOVRA_TRY_ASSIGN(l.URIs, readArray(o, "uris"));
  return l;
}

// Reads every member, in declared order, before anything is decrypted: a malformed item
// fails as a reading error even when it also carries a deletion date.
Result<CipherView> readCipherView(const json::value& v) {
  KOVRA_TRY_ASSIGN(const json::object* o, asObject(v));
  CipherView c;
  KOVRA_TRY_ASSIGN(const OptView id, readView(*o, "id"));
  c.ID = id.value_or(std::string_view());
  KOVRA_TRY_ASSIGN(c.OrganizationID, readView(*o, "organizationId"));
  KOVRA_TRY_ASSIGN(c.Type, readInt64(*o, "type"));
  KOVRA_TRY_ASSIGN(const OptView name, readView(*o, "name"));
  c.Name = name.value_or(std::string_view());
  KOVRA_TRY_ASSIGN(c.Notes, readView(*o, "notes"));
  KOVRA_TRY_ASSIGN(const json::array* fields, readArray(*o, "fields"));
  if (fields != nullptr) {
    c.HasFields = true;
    c.Fields.reserve(fields->size());
    for (const json::value& e : *fields) {
      KOVRA_TRY_ASSIGN(FieldView f, readFieldView(e));
      c.Fields.push_back(f);
    }
  }
  KOVRA_TRY_ASSIGN(c.Key, readView(*o, "key"));
  KOVRA_TRY_ASSIGN(const json::object* login, readObject(*o, "login"));
  if (login != nullptr) {
    KOVRA_TRY_ASSIGN(c.Login, readLoginView(*login));
  }
  KOVRA_TRY_ASSIGN(c.SecureNote, readObject(*o, "secureNote"));
  KOVRA_TRY_ASSIGN(c.DeletedDate, readView(*o, "deletedDate"));
  return c;
}

std::optional<std::string> owned(OptView v) {
  if (!v) return std::nullopt;
  return std::string(*v);
}

Result<std::string> decryptView(ByteView key, std::string_view s) {
  if (s.empty()) return std::string();
  KOVRA_TRY_ASSIGN(const EncString es, ParseEncString(s));
  return symDecrypt(key, es);
}

Result<std::string> decryptView(ByteView key, OptView s) {
  return decryptView(key, s.value_or(std::string_view()));
}

Result<SecretBytes> decryptItemKey(ByteView userKey, std::string_view encKey) {
  KOVRA_TRY_ASSIGN(const EncString es, ParseEncString(encKey));
  Result<Bytes> plain = symDecrypt(userKey, es);
  if (!plain.ok()) return plain.error();
  SecretBytes key = secret(*plain);
  secureWipe(plain->data(), plain->size());
  return key;
}

// Generic values go back to the server as they came, except that objects are written as
// maps, with their members in sorted byte order of their names.
json::value sortedCopy(const json::value& v) {
  if (const json::object* o = v.if_object()) {
    std::vector<const json::key_value_pair*> members;
    members.reserve(o->size());
    for (const json::key_value_pair& kv : *o) members.push_back(&kv);
    std::sort(members.begin(), members.end(), [](const json::key_value_pair* a, const json::key_value_pair* b) {
      return std::string_view(a->key().data(), a->key().size()) <
             std::string_view(b->key().data(), b->key().size());
    });
    json::object out;
    out.reserve(members.size());
    for (const json::key_value_pair* kv : members) out.emplace(kv->key(), sortedCopy(kv->value()));
    return out;
  }
  if (const json::array* a = v.if_array()) {
    json::array out;
    out.reserve(a->size());
    for (const json::value& e : *a) out.push_back(sortedCopy(e));
    return out;
  }
  return v;
}

}  // namespace

Result<cipherRaw> readCipherRaw(const json::value& v) {
  KOVRA_TRY_ASSIGN(const CipherView c, readCipherView(v));
  cipherRaw r;
  r.ID.assign(c.ID);
  r.OrganizationID = owned(c.OrganizationID);
  r.Type = c.Type;
  r.Name.assign(c.Name);
  r.Notes = owned(c.Notes);
  if (c.HasFields) {
    std::vector<CipherField> fields;
    fields.reserve(c.Fields.size());
    for (const FieldView& f : c.Fields) fields.push_back(CipherField{f.Type, owned(f.Name), owned(f.Value)});
    r.Fields = std::move(fields);
  }
  r.Key = owned(c.Key);
  if (c.Login) {
    CipherLogin l;
    l.Username = owned(c.Login->Username);
    l.Password = owned(c.Login->Password);
    if (c.Login->URIs != nullptr) l.URIs.assign(c.Login->URIs->begin(), c.Login->URIs->end());
    r.Login = std::move(l);
  }
  if (c.SecureNote != nullptr) r.SecureNote = *c.SecureNote;
  r.DeletedDate = owned(c.DeletedDate);
  return r;
}

json::object cipherFieldJson(const CipherField& f) {
  json::object o;
  o.reserve(3);
  o.emplace("type", f.Type);
  if (f.Name) o.emplace("name", *f.Name);
  if (f.Value) o.emplace("value", *f.Value);
  return o;
}

json::object cipherLoginJson(const CipherLogin& l) {
  json::object o;
  o.reserve(3);
  if (l.Username) o.emplace("username", *l.Username);
  if (l.Password) o.emplace("password", *l.Password);
  if (!l.URIs.empty()) {
    json::array uris;
    uris.reserve(l.URIs.size());
    for (const json::value& u : l.URIs) uris.push_back(sortedCopy(u));
    o.emplace("uris", std::move(uris));
  }
  return o;
}

Result<SecretBytes> cipherKeyFor(ByteView userKey, const std::optional<std::string>& encKey) {
  if (!encKey || encKey->empty()) return secret(userKey);
  return decryptItemKey(userKey, *encKey);
}

Result<std::string> decStr(ByteView /*userKey*/, ByteView cipherKey, const std::optional<std::string>& s) {
  if (!s) return std::string();
  return decryptView(cipherKey, std::string_view(*s));
}

Result<PlainCipher> DecryptCipher(ByteView userKey, const json::value& raw) {
  KOVRA_TRY_ASSIGN(const CipherView c, readCipherView(raw));
  if (c.DeletedDate) return Error("deleted");

  // Every string of the item is under one key: its own when it has one, else the user key.
  // The user key is used in place rather than copied, since most items have no key.
  SecretBytes itemKey;
  ByteView k = userKey;
  if (c.Key && !c.Key->empty()) {
    KOVRA_TRY_ASSIGN(itemKey, decryptItemKey(userKey, *c.Key));
    k = view(itemKey);
  }

  PlainCipher p;
  p.ID.assign(c.ID);
  p.Type = c.Type;
  {
    Result<std::string> name = decryptView(k, c.Name);
    if (!name.ok()) return name.error().wrap("name");
    p.Name = std::move(*name);
  }
  if (c.Notes) {
    Result<std::string> notes = decryptView(k, *c.Notes);
    if (!notes.ok()) return notes.error().wrap("notes");
    p.Notes = std::move(*notes);
  }

  // From here on nothing fails: a field, login value or URI that does not decrypt is dropped.
  p.Fields.reserve(c.Fields.size());
  for (const FieldView& f : c.Fields) {
    Result<std::string> name = decryptView(k, f.Name);
    if (!name.ok()) continue;
    Result<std::string> value = decryptView(k, f.Value);
    if (!value.ok()) continue;
    p.Fields.push_back(PlainField{f.Type, std::move(*name), std::move(*value)});
  }
  if (c.Login) {
    if (c.Login->Username) {
      if (Result<std::string> u = decryptView(k, *c.Login->Username); u.ok()) p.Login.Username = std::move(*u);
    }
    if (c.Login->Password) {
      if (Result<std::string> pw = decryptView(k, *c.Login->Password); pw.ok()) p.Login.Password = std::move(*pw);
    }
    if (c.Login->URIs != nullptr) {
      // URI entries are generic objects, so "uri" is matched exactly, letter case included.
      for (const json::value& e : *c.Login->URIs) {
        const json::object* entry = e.if_object();
        if (entry == nullptr) continue;
        const json::value* uri = entry->if_contains("uri");
        if (uri == nullptr || !uri->is_string()) continue;
        if (Result<std::string> u = decryptView(k, viewOf(uri->get_string())); u.ok()) p.URIs.push_back(std::move(*u));
      }
    }
  }
  return p;
}

Result<PlainCipher> DecryptCipher(ByteView userKey, std::string_view raw) {
  KOVRA_TRY_ASSIGN(const json::value v, parseJson(raw));
  return DecryptCipher(userKey, v);
}

json::value plainCipherJson(const PlainCipher& c) {
  json::object o;
  o.reserve(8);
  o.emplace("id", c.ID);
  o.emplace("name", c.Name);
  o.emplace("notes", c.Notes);
  o.emplace("type", c.Type);
  if (c.Fields.empty()) {
    o.emplace("fields", nullptr);
  } else {
    json::array fields;
    fields.reserve(c.Fields.size());
    for (const PlainField& f : c.Fields) {
      json::object fo;
      fo.reserve(3);
      fo.emplace("type", f.Type);
      fo.emplace("name", f.Name);
      fo.emplace("value", f.Value);
      fields.push_back(std::move(fo));
    }
    o.emplace("fields", std::move(fields));
  }
  json::object login;
  login.reserve(2);
  login.emplace("username", c.Login.Username);
  login.emplace("password", c.Login.Password);
  o.emplace("login", std::move(login));
  o.emplace("folderId", c.FolderID);
  if (c.URIs.empty()) {
    o.emplace("uris", nullptr);
  } else {
    json::array uris;
    uris.reserve(c.URIs.size());
    for (const std::string& u : c.URIs) uris.push_back(json::string(u));
    o.emplace("uris", std::move(uris));
  }
  return o;
}

Result<SyncCiphers> decodeSyncCiphers(std::string_view body) {
  SyncCiphers s;
  KOVRA_TRY_ASSIGN(s.doc, parseJson(body));
  KOVRA_TRY_ASSIGN(const json::object* o, asObject(s.doc));
  KOVRA_TRY_ASSIGN(const json::array* ciphers, readArray(*o, "ciphers"));
  if (ciphers != nullptr) {
    s.items.reserve(ciphers->size());
    for (const json::value& v : *ciphers) s.items.push_back(&v);
  }
  return s;
}

}  // namespace kovra
