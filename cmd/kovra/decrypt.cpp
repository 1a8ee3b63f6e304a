// SPDX-License-Identifier: MIT
#include "cmd/kovra/decrypt.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

#include "cmd/kovra/encstring.h"
#include "cmd/kovra/json.h"
#include "cmd/kovra/recordview.h"
#include "cmd/kovra/symkey.h"
#include "cmd/kovra/testing.h"

namespace kovra {

struct Decryptor::Impl {
  std::unique_ptr<VaultKeys> owned;
  VaultKeys* keys = nullptr;
  Shelf shelf = Shelf::Vault;
  std::string name;  // the name of the item in hand, for decryptNamed; its storage is reused
};

Decryptor::Decryptor(ByteView userKey) : state_(std::make_unique<Impl>()) {
  state_->owned = std::make_unique<VaultKeys>(userKey);
  state_->keys = state_->owned.get();
}
Decryptor::Decryptor(VaultKeys& keys, Shelf shelf) : state_(std::make_unique<Impl>()) {
  state_->keys = &keys;
  state_->shelf = shelf;
}
Decryptor::Decryptor(Decryptor&&) noexcept = default;
Decryptor::~Decryptor() = default;

Result<KeySlot*> itemKey(VaultKeys& keys, const CipherView& c, std::optional<KeySlot>& own, Shelf shelf) {
  if (c.DeletedDate && shelf == Shelf::Vault) return Error("deleted");
  if (!c.DeletedDate && shelf == Shelf::Trash) return Error("not in the trash");
  KOVRA_TRY_ASSIGN(KeySlot* const protecting, keys.readingKey(c.OrganizationID));
  if (!c.Key || c.Key->empty()) return protecting;
  KOVRA_TRY_ASSIGN(std::string key, protecting->decrypt(*c.Key));
  own.emplace(ByteView(key));
  secureWipe(key.data(), key.size());
  return &*own;
}

namespace {

// A size as the servers list it: decimal digits only.
std::optional<std::uint64_t> parseSize(OptView text) {
  if (!text || text->empty() || text->size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return n;
}

// The attachments of an item under its key `k`. One without an id, whose name or own key does
// not decrypt, whose key is not 64 bytes or whose size is no number is dropped, as a field
// that does not decrypt is: it could not be fetched.
void decryptAttachments(KeySlot& k, const CipherView& c, PlainCipher& p) {
  const std::optional<ByteView> itemKeyBytes = k.bytes();
  if (!itemKeyBytes) return;
  for (const AttachmentView& a : c.Attachments) {
    const std::optional<std::uint64_t> size = parseSize(a.Size);
    if (!a.ID || a.ID->empty() || !size) continue;
    Result<std::string> name = k.decrypt(a.FileName);
    if (!name.ok()) continue;
    PlainAttachment out{std::string(*a.ID), std::move(*name), *size, {}};
    if (a.Key && !a.Key->empty()) {
      Result<std::string> key = k.decrypt(*a.Key);
      if (!key.ok()) continue;
      out.Key = secret(*key);
      secureWipe(key->data(), key->size());
      if (out.Key.size() != 64) continue;
    } else {
      out.Key = secret(*itemKeyBytes);
    }
    p.Attachments.push_back(std::move(out));
  }
}

// The members of the item's block under `k`, decrypted into `p` when given, else only checked
// (SymmetricKey::checkText). Every member must decrypt: one that is neither a string nor null,
// or a string that does not decrypt, fails the item, as its name or notes would.
Status readBlock(KeySlot& k, const CipherView& c, PlainCipher* p) {
  if (p != nullptr) p->BlockName.assign(c.BlockName);
  if (!c.Block) return {};
  Status failed;
  std::string scratch;
  c.Block->forEachMember([&](std::string_view key, JsonSpan v) {
    if (!v.isNull() && !v.isString()) {
      failed = kindError(v, "string", key);
    } else if (p == nullptr) {
      if (v.isString()) failed = k.check(v.str(scratch));
    } else {
      PlainMember member{std::string(key), {}};
      if (v.isString()) failed = k.decryptInto(v.str(scratch), member.Value);
      if (failed.ok() && !findBlockMember(*p, key)) p->Block.push_back(std::move(member));
    }
    if (!failed.ok()) failed = failed.error().wrap(std::string(c.BlockName) + "." + std::string(key));
    return failed.ok();
  });
  return failed;
}

// Reads an item's head (readCipherView without keeping its fields), chooses its key and
// decrypts its name into `name`: what every item costs before anything else is known. Looking
// for the item named `wanted`, a name whose ciphertext is of another length than that name's
// would have is not decrypted: most names of a vault differ from the one sought in length.
Result<KeySlot*> readHead(VaultKeys& keys, Shelf shelf, const ItemHead& head, std::optional<KeySlot>& own,
                          std::string& name, const std::string_view* wanted = nullptr,
                          const std::string_view* exceptOwner = nullptr) {
  // The owner first: it is read with the head, and the rest of an item passed over for it is
  // never read.
  if (exceptOwner) {
    const std::optional<std::string_view> org = head.organizationID();
    const std::string_view owner = VaultKeys::isOrganization(org) ? *org : "";
    if (owner == *exceptOwner) return Error("owner passed over");
  }
  KOVRA_TRY(head.status());
  const CipherView& c = head.view();
  KOVRA_TRY_ASSIGN(KeySlot* const k, itemKey(keys, c, own, shelf));
  if (wanted && !mayDecryptTo(c.Name, wanted->size())) return Error("name differs");
  if (Status st = k->decryptInto(c.Name, name); !st.ok()) return st.error().wrap("name");
  return k;
}

// The fields under `k` into `p`; one whose name or value does not decrypt is dropped.
void decryptFields(KeySlot& k, const CipherView& c, PlainCipher& p) {
  p.Fields.reserve(c.Fields.size());
  for (const FieldView& f : c.Fields) {
    Result<std::string> name = k.decrypt(f.Name);
    if (!name.ok()) continue;
    Result<std::string> value = k.decrypt(f.Value);
    if (!value.ok()) continue;
    p.Fields.push_back(PlainField{f.Type, std::move(*name), std::move(*value)});
  }
}

// `text` under `k` into `out` when there is one and it decrypts; `out` stays as it was else.
void decryptIfAny(KeySlot& k, const OptView& text, std::string& out) {
  if (!text) return;
  if (Result<std::string> plain = k.decrypt(*text); plain.ok()) out = std::move(*plain);
}

// The "uri" of each entry of the login's "uris" that decrypts, in order.
void decryptURIs(KeySlot& k, JsonSpan uris, PlainCipher& p) {
  // URI entries are generic objects, so "uri" is matched exactly, letter case included.
  uris.forEachElement([&](JsonSpan e) {
    if (!e.isObject()) return true;
    std::optional<JsonSpan> uri;
    e.forEachMember([&](std::string_view key, JsonSpan v) {
      if (key == "uri") uri = v;
      return true;
    });
    if (!uri || !uri->isString()) return true;
    std::string scratch;
    if (Result<std::string> u = k.decrypt(uri->str(scratch)); u.ok()) p.URIs.push_back(std::move(*u));
    return true;
  });
}

// The login's values under `k` into `p`; one that does not decrypt is left empty.
void decryptLogin(KeySlot& k, const LoginView& login, PlainCipher& p) {
  decryptIfAny(k, login.Username, p.Login.Username);
  decryptIfAny(k, login.Password, p.Login.Password);
  decryptIfAny(k, login.Totp, p.Login.Totp);
  if (login.URIs) decryptURIs(k, *login.URIs, p);
}

// What decides whether the item decrypts: its name, notes and block, with its id and owner.
Status decryptHead(KeySlot& k, const CipherView& c, PlainCipher& p, Decryptor::Part part) {
  {
    Result<std::string> name = k.decrypt(c.Name);
    if (!name.ok()) return name.error().wrap("name");
    p.Name = std::move(*name);
  }
  p.Type = c.Type;
  if (c.Notes) {
    Result<std::string> notes = k.decrypt(*c.Notes);
    if (!notes.ok()) return notes.error().wrap("notes");
    p.Notes = std::move(*notes);
  }
  p.ID.assign(c.ID);
  if (VaultKeys::isOrganization(c.OrganizationID)) p.OrganizationID.assign(*c.OrganizationID);
  return readBlock(k, c, part == Decryptor::Part::Full ? &p : nullptr);
}

Result<PlainCipher> decryptItem(VaultKeys& keys, Shelf shelf, JsonSpan raw, Decryptor::Part part) {
  CipherView c;
  KOVRA_TRY(readCipherView(raw, c, part == Decryptor::Part::Full));
  std::optional<KeySlot> own;
  KOVRA_TRY_ASSIGN(KeySlot* const slot, itemKey(keys, c, own, shelf));
  KeySlot& k = *slot;
  PlainCipher p;
  KOVRA_TRY(decryptHead(k, c, p, part));
  if (part == Decryptor::Part::Head) return p;
  // From here on nothing fails: a field, login value or URI that does not decrypt is dropped.
  decryptFields(k, c, p);
  if (c.Login) decryptLogin(k, *c.Login, p);
  decryptAttachments(k, c, p);
  return p;
}

}  // namespace

Result<PlainCipher> Decryptor::decrypt(JsonSpan raw, Part part) {
  return decryptItem(*state_->keys, state_->shelf, raw, part);
}

Status Decryptor::decryptName(const ItemHead& head, std::string& name) {
  std::optional<KeySlot> own;
  KOVRA_TRY_ASSIGN(KeySlot* const slot, readHead(*state_->keys, state_->shelf, head, own, name));
  KeySlot& k = *slot;
  const CipherView& c = head.view();
  if (c.Notes) {
    if (Status notes = k.check(*c.Notes); !notes.ok()) return notes.error().wrap("notes");
  }
  return readBlock(k, c, nullptr);
}

Status Decryptor::decryptName(JsonSpan raw, std::string& name) {
  ItemHead head;
  head.read(raw);
  return decryptName(head, name);
}

// Most items are not the one wanted, and their heads say so: only the item whose name matches
// is read again, whole, and decrypted.
Result<PlainCipher> Decryptor::decryptNamed(const ItemHead& head, std::string_view name,
                                            std::optional<std::string_view> exceptOwner) {
  std::optional<KeySlot> own;
  KOVRA_TRY(readHead(*state_->keys, state_->shelf, head, own, state_->name, &name,
                     exceptOwner ? &*exceptOwner : nullptr));
  if (state_->name != name) return Error("name differs");
  return decryptItem(*state_->keys, state_->shelf, head.raw(), Part::Full);
}

Result<PlainCipher> Decryptor::decryptNamed(JsonSpan raw, std::string_view name,
                                            std::optional<std::string_view> exceptOwner) {
  ItemHead head;
  head.read(raw);
  return decryptNamed(head, name, exceptOwner);
}

Result<PlainCipher> DecryptCipher(ByteView userKey, std::string_view raw) {
  const std::string text(raw);
  KOVRA_TRY_ASSIGN(const JsonDoc doc, checkJson(text));
  return Decryptor(userKey).decrypt(doc.root());
}

Result<PlainCipher> DecryptCipher(ByteView userKey, const json::value& raw) {
  const std::string text = writeJson(raw, JsonStyle::AsRead);
  KOVRA_TRY_ASSIGN(const JsonDoc doc, checkJson(text));
  return Decryptor(userKey).decrypt(doc.root());
}

Result<ByteView> openAttachmentFile(const PlainAttachment& a, Bytes& file) {
  if (file.size() != a.Size) {
    return Error("file is " + std::to_string(file.size()) + " bytes, the server lists " +
                 std::to_string(a.Size));
  }
  KOVRA_TRY_ASSIGN(SymmetricKey key, SymmetricKey::make(view(a.Key)));
  return key.decryptFileInPlace(file);
}

}  // namespace kovra
