// SPDX-License-Identifier: MIT
#include "cmd/kovra/model.h"

#include <sched.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <forward_list>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "cmd/kovra/crypto.h"
#include "cmd/kovra/jsontext.h"
#include "cmd/kovra/orgkeys.h"
#include "cmd/kovra/util.h"

namespace kovra {
namespace {

using OptView = std::optional<std::string_view>;

// "json: cannot read string into int64 member "type"": the words of json.h's readers, so an
// item reads the same from text as from a tree. String values are never shown.
Error kindError(JsonSpan v, const char* type, std::string_view name) {
  std::string msg = "json: cannot read ";
  msg += v.kindName();
  if (v.isNumber()) {
    msg += ' ';
    msg += v.text();
  }
  msg += " into ";
  msg += type;
  msg += " member ";
  appendJsonString(msg, name);
  return Error(std::move(msg));
}

// Whether the `n` bytes at `a` and at `b` are the same, for 0 < n <= 16: a load from each end
// of both, overlapping when n is short, where a call of memcmp would cost more than the
// comparison.
inline bool sameShortBytes(const char* a, const char* b, std::size_t n) {
  const auto same = [&](auto word) {
    using Word = decltype(word);
    Word a0 = 0, a1 = 0, b0 = 0, b1 = 0;
    std::memcpy(&a0, a, sizeof(Word));
    std::memcpy(&a1, a + n - sizeof(Word), sizeof(Word));
    std::memcpy(&b0, b, sizeof(Word));
    std::memcpy(&b1, b + n - sizeof(Word), sizeof(Word));
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
  };
  if (n >= 8) return same(std::uint64_t{0});
  if (n >= 4) return same(std::uint32_t{0});
  return a[0] == b[0] && a[n / 2] == b[n / 2] && a[n - 1] == b[n - 1];
}

// The member names one record reads, each noted under its shape: its length and the low five
// bits of its first letter, which letter case does not change. No two names of a record share
// a shape (distinctShapes, checked where each set is defined), so the shape of a key names the
// one member it could be, exactly or without regard to letter case.
template <std::size_t N>
struct MemberNames {
  static constexpr std::size_t kLongest = 16;
  static constexpr unsigned char kNone = 0xff;
  std::array<std::string_view, N> names;
  std::array<std::array<unsigned char, 32>, kLongest + 1> byShape{};  // index into names, or kNone
  bool distinct = true;

  constexpr explicit MemberNames(std::array<std::string_view, N> n) : names(n) {
    static_assert(N < kNone);
    for (auto& row : byShape) row.fill(kNone);
    for (std::size_t i = 0; i < N; ++i) {
      unsigned char& slot = byShape.at(names[i].size()).at(shapeOf(names[i].front()));
      distinct = distinct && slot == kNone;
      slot = static_cast<unsigned char>(i);
    }
  }
  constexpr bool distinctShapes() const { return distinct; }

  static constexpr std::size_t shapeOf(char first) { return static_cast<unsigned char>(first) & 0x1fu; }
  // The index of the one name `key` could be, or kNone.
  unsigned char candidate(std::string_view key) const {
    if (key.empty() || key.size() > kLongest) return kNone;
    return byShape[key.size()][shapeOf(key.front())];
  }
};

// The members of one object that a record reads, found in a single pass: a member of exactly
// the name, else the first whose name matches without regard to letter case.
template <std::size_t N>
class Members {
 public:
  explicit Members(const MemberNames<N>& names) : names_(names) {}

  // An object fills the slots; null is an empty record; anything else is an error.
  Status read(JsonSpan record) {
    if (record.isNull()) return {};
    if (!record.isObject())
      return Error(std::string("json: cannot read ") + record.kindName() + " into a record");
    record.forEachMember([this](std::string_view key, JsonSpan v) {
      const unsigned char i = names_.candidate(key);
      if (i == MemberNames<N>::kNone) return true;
      const std::string_view name = names_.names[i];
      if (sameShortBytes(key.data(), name.data(), key.size())) {
        state_[i] = kExact;
      } else if (state_[i] == kAbsent && equalFoldAscii(key, name)) {
        state_[i] = kFolded;
      } else {
        return true;
      }
      values_[i] = v;
      return true;
    });
    return {};
  }

  // Absent or null: no value.
  const JsonSpan* get(std::size_t i) const {
    return state_[i] == kAbsent || values_[i].isNull() ? nullptr : &values_[i];
  }
  std::string_view name(std::size_t i) const { return names_.names[i]; }

 private:
  enum : unsigned char { kAbsent, kFolded, kExact };
  const MemberNames<N>& names_;
  std::array<JsonSpan, N> values_{};
  std::array<unsigned char, N> state_{};
};

// The readers of members below run for every member of every item, so each is inlined, fills
// `out` and returns a Status: a call, or a Result of the value, would cost more than the reading.

// Strings are views into the text; the few with escapes are unescaped into `owned`, whose
// elements never move.
struct Strings {
  std::forward_list<std::string> owned;

  // Always inline: a call per string costs more than reading it.
  template <std::size_t N>
  [[gnu::always_inline]] Status read(const Members<N>& m, std::size_t i, OptView& out) {
    const JsonSpan* v = m.get(i);
    out.reset();
    if (v == nullptr) return {};
    if (!v->isString()) return kindError(*v, "string", m.name(i));
    std::string scratch;
    out = v->str(scratch);
    if (out->data() == scratch.data()) out = owned.emplace_front(std::move(scratch));
    return {};
  }
};

// A member that must be a string when present, checked only: what a record read for its head
// alone does with the strings it does not keep.
template <std::size_t N>
[[gnu::always_inline]] inline Status checkString(const Members<N>& m, std::size_t i) {
  const JsonSpan* v = m.get(i);
  if (v == nullptr || v->isString()) return {};
  return kindError(*v, "string", m.name(i));
}

// Absent or null: 0.
template <std::size_t N>
[[gnu::always_inline]] inline Status readInt(const Members<N>& m, std::size_t i, std::int64_t& out) {
  const JsonSpan* v = m.get(i);
  out = 0;
  if (v == nullptr || v->int64(out)) return {};
  return kindError(*v, "int64", m.name(i));
}

// An array or object member: nullptr when absent or null.
template <std::size_t N>
[[gnu::always_inline]] inline Status readKind(const Members<N>& m, std::size_t i, bool array,
                                              const JsonSpan*& out) {
  out = m.get(i);
  if (out == nullptr || (array ? out->isArray() : out->isObject())) return {};
  return kindError(*out, array ? "array" : "object", m.name(i));
}

struct FieldView {
  std::int64_t Type = 0;
  OptView Name;
  OptView Value;
};

struct LoginView {
  OptView Username;
  OptView Password;
  std::optional<JsonSpan> URIs;  // absent or null: no value
  OptView Totp;
};

// One entry of an item's "attachments", as the server lists it: the name is encrypted under
// the item's key, and so is the file's own key when it has one.
struct AttachmentView {
  OptView ID;
  OptView FileName;
  OptView Key;
  OptView Size;  // decimal text: the size of the encrypted file
};

struct CipherView {
  Strings strings;
  std::string_view ID;
  OptView OrganizationID;
  std::int64_t Type = 0;
  std::string_view Name;
  OptView Notes;
  bool HasFields = false;
  std::vector<FieldView> Fields;
  OptView Key;
  std::optional<LoginView> Login;
  std::optional<JsonSpan> SecureNote;
  OptView DeletedDate;
  std::vector<AttachmentView> Attachments;
  std::string_view BlockName;  // of a card, identity or SSH key: its block's member name
  std::optional<JsonSpan> Block;
};

constexpr MemberNames<3> kFieldNames({"type", "name", "value"});
constexpr MemberNames<4> kLoginNames({"username", "password", "uris", "totp"});
constexpr MemberNames<4> kAttachmentNames({"id", "fileName", "key", "size"});
constexpr MemberNames<14> kCipherNames({"id", "organizationId", "type", "name", "notes", "fields", "key",
                                        "login", "secureNote", "deletedDate", "attachments", "card",
                                        "identity", "sshKey"});

// The member of kCipherNames that holds the block of an item of `type` whose block is read as
// texts (a card, identity or SSH key), or 0 for none.
constexpr std::size_t blockMember(std::int64_t type) {
  switch (type) {
    case 3:
      return 11;
    case 4:
      return 12;
    case 5:
      return 13;
    default:
      return 0;
  }
}
static_assert(kFieldNames.distinctShapes() && kLoginNames.distinctShapes() &&
              kAttachmentNames.distinctShapes() && kCipherNames.distinctShapes());

// The entries of "attachments", read as records are; with `keep` off they are checked only.
Status readAttachments(JsonSpan list, CipherView& c, bool keep) {
  Status failed;
  list.forEachElement([&](JsonSpan e) {
    Members<4> m(kAttachmentNames);
    AttachmentView a;
    failed = m.read(e);
    for (std::size_t i = 0; failed.ok() && i < 4; ++i) {
      OptView* slots[] = {&a.ID, &a.FileName, &a.Key, &a.Size};
      failed = keep ? c.strings.read(m, i, *slots[i]) : checkString(m, i);
    }
    if (!failed.ok()) return false;
    if (keep) c.Attachments.push_back(a);
    return true;
  });
  return failed;
}

// One entry of "fields", kept in `c`, or with `keep` off checked only.
Status readField(const Members<3>& f, CipherView& c, bool keep) {
  std::int64_t type = 0;
  KOVRA_TRY(readInt(f, 0, type));
  if (!keep) {
    KOVRA_TRY(checkString(f, 1));
    return checkString(f, 2);
  }
  FieldView& field = c.Fields.emplace_back(FieldView{type, {}, {}});
  KOVRA_TRY(c.strings.read(f, 1, field.Name));
  return c.strings.read(f, 2, field.Value);
}

// Reads every member, in declared order, before anything is decrypted: a malformed item
// fails as a reading error even when it also carries a deletion date.
// With `keepFields` off the fields, the login and the attachments are checked but not kept,
// for callers that decrypt only the head of an item. `c` is filled in place, as the view is too
// big to return.
Status readCipherView(JsonSpan v, CipherView& c, bool keepFields = true) {
  Members<14> m(kCipherNames);
  KOVRA_TRY(m.read(v));
  OptView id, name;
  KOVRA_TRY(c.strings.read(m, 0, id));
  c.ID = id.value_or(std::string_view());
  KOVRA_TRY(c.strings.read(m, 1, c.OrganizationID));
  KOVRA_TRY(readInt(m, 2, c.Type));
  KOVRA_TRY(c.strings.read(m, 3, name));
  c.Name = name.value_or(std::string_view());
  KOVRA_TRY(c.strings.read(m, 4, c.Notes));
  const JsonSpan* fields = nullptr;
  KOVRA_TRY(readKind(m, 5, true, fields));
  if (fields != nullptr) {
    c.HasFields = true;
    Status failed;
    fields->forEachElement([&](JsonSpan e) {
      Members<3> f(kFieldNames);
      failed = f.read(e);
      if (failed.ok()) failed = readField(f, c, keepFields);
      return failed.ok();
    });
    KOVRA_TRY(failed);
  }
  KOVRA_TRY(c.strings.read(m, 6, c.Key));
  const JsonSpan* login = nullptr;
  KOVRA_TRY(readKind(m, 7, false, login));
  if (login != nullptr) {
    Members<4> l(kLoginNames);
    KOVRA_TRY(l.read(*login));
    const JsonSpan* uris = nullptr;
    if (keepFields) {
      LoginView lv;
      KOVRA_TRY(c.strings.read(l, 0, lv.Username));
      KOVRA_TRY(c.strings.read(l, 1, lv.Password));
      KOVRA_TRY(readKind(l, 2, true, uris));
      if (uris != nullptr) lv.URIs = *uris;
      // Read only when it is a string, so that an odd value there never hides the item.
      if (const JsonSpan* totp = l.get(3); totp != nullptr && totp->isString()) {
        KOVRA_TRY(c.strings.read(l, 3, lv.Totp));
      }
      c.Login = lv;
    } else {
      KOVRA_TRY(checkString(l, 0));
      KOVRA_TRY(checkString(l, 1));
      KOVRA_TRY(readKind(l, 2, true, uris));
    }
  }
  const JsonSpan* secureNote = nullptr;
  KOVRA_TRY(readKind(m, 8, false, secureNote));
  if (secureNote != nullptr) c.SecureNote = *secureNote;
  KOVRA_TRY(c.strings.read(m, 9, c.DeletedDate));
  const JsonSpan* attachments = nullptr;
  KOVRA_TRY(readKind(m, 10, true, attachments));
  if (attachments != nullptr) KOVRA_TRY(readAttachments(*attachments, c, keepFields));
  if (const std::size_t b = blockMember(c.Type); b != 0) {
    c.BlockName = m.name(b);
    const JsonSpan* block = nullptr;
    KOVRA_TRY(readKind(m, b, false, block));
    if (block != nullptr) c.Block = *block;
  }
  return {};
}

std::optional<std::string> owned(OptView v) {
  if (!v) return std::nullopt;
  return std::string(*v);
}

}  // namespace

Result<cipherRaw> readCipherRaw(JsonSpan v) {
  CipherView c;
  KOVRA_TRY(readCipherView(v, c));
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
    if (c.Login->URIs) {
      KOVRA_TRY_ASSIGN(json::value uris, parseJson(std::string(c.Login->URIs->text())));
      for (json::value& u : uris.get_array()) l.URIs.push_back(std::move(u));
    }
    r.Login = std::move(l);
  }
  if (c.SecureNote) {
    KOVRA_TRY_ASSIGN(json::value note, parseJson(std::string(c.SecureNote->text())));
    r.SecureNote = std::move(note.get_object());
  }
  r.DeletedDate = owned(c.DeletedDate);
  return r;
}

Result<cipherRaw> readCipherRaw(const json::value& v) {
  const std::string text = writeJson(v);
  KOVRA_TRY_ASSIGN(const JsonDoc doc, checkJson(text));
  return readCipherRaw(doc.root());
}

KeySlot::KeySlot(ByteView bytes) {
  Result<SymmetricKey> key = SymmetricKey::make(bytes);
  if (key.ok()) {
    own_.emplace(std::move(*key));
  } else {
    error_ = key.error();
  }
}

KeySlot KeySlot::share() {
  KeySlot s;
  s.shared_ = key();
  s.error_ = error_;
  return s;
}

Result<std::string> KeySlot::decrypt(std::string_view s) {
  std::string plain;
  KOVRA_TRY(decryptInto(s, plain));
  return plain;
}

Status KeySlot::decryptInto(std::string_view s, std::string& plain) {
  if (s.empty()) {
    plain.clear();
    return {};
  }
  if (SymmetricKey* k = key()) return k->decryptTextInto(s, plain);
  return badKey(s);
}

Status KeySlot::check(std::string_view s) {
  if (s.empty()) return {};
  if (SymmetricKey* k = key()) return k->checkText(s);
  return badKey(s);
}

Result<std::string> KeySlot::encrypt(std::string_view plain) {
  if (plain.empty()) return std::string();
  SymmetricKey* k = key();
  if (k == nullptr) return *error_;
  return k->encrypt(plain);
}

std::optional<ByteView> KeySlot::bytes() const {
  const SymmetricKey* k = key();
  if (k == nullptr) return std::nullopt;
  return k->bytes();
}

Status KeySlot::badKey(std::string_view s) const {
  KOVRA_TRY(ParseEncString(s));
  return *error_;
}

// The user key, and the organizations' keys as the rings open them.
struct VaultKeys::Impl {
  SecretBytes userBytes;
  KeySlot user;
  OrgKeyRing ring;  // none until the profile is read
  bool profileRead = false;
  OrgKeyRing early;                    // an earlier profile's, used only until the profile is read
  std::vector<std::string> usedEarly;  // the organizations whose early key was asked for
  bool earlyHeld = true;               // each gave the profile's key, once it is read

  explicit Impl(ByteView userKey) : userBytes(secret(userKey)), user(userKey) {}
};

VaultKeys::VaultKeys(ByteView userKey) : state_(std::make_unique<Impl>(userKey)) {}
VaultKeys::VaultKeys(VaultKeys&&) noexcept = default;
VaultKeys& VaultKeys::operator=(VaultKeys&&) noexcept = default;
VaultKeys::~VaultKeys() = default;

void VaultKeys::readProfile(JsonSpan profile) {
  Impl& s = *state_;
  s.ring = OrgKeyRing::fromProfileText(view(s.userBytes), profile.text());
  s.ring.takeCopies(s.early);  // the profile's keys that the copy holds open without RSA
  s.profileRead = true;
  for (const std::string& id : s.usedEarly) {
    if (!s.early.sameKey(id, s.ring)) s.earlyHeld = false;
  }
}

bool VaultKeys::profileRead() const { return state_->profileRead; }

void VaultKeys::useEarlyKeys(const SealedOrgKeys& sealed) {
  state_->early = OrgKeyRing::fromSealed(view(state_->userBytes), sealed);
}

bool VaultKeys::opensNow(const std::optional<std::string_view>& organizationId) const {
  return !isOrganization(organizationId) || state_->profileRead || state_->early.isMember(*organizationId);
}

bool VaultKeys::earlyKeysHeld() const {
  return state_->usedEarly.empty() || (state_->profileRead && state_->earlyHeld);
}

SealedOrgKeys VaultKeys::profileKeys() const { return state_->ring.sealed(); }

std::string VaultKeys::organizationName(std::string_view orgId) const { return state_->ring.name(orgId); }

bool VaultKeys::isOrganization(const std::optional<std::string_view>& organizationId) {
  return organizationId && !organizationId->empty();
}

Result<ByteView> VaultKeys::protectingKey(const std::optional<std::string_view>& organizationId) {
  if (!isOrganization(organizationId)) return view(state_->userBytes);
  return state_->ring.keyBytes(*organizationId);
}

Result<KeySlot> VaultKeys::readingKey(const std::optional<std::string_view>& organizationId) {
  Impl& s = *state_;
  if (!isOrganization(organizationId)) return s.user.share();
  OrgKeyRing* from = &s.ring;
  if (!s.profileRead) {
    if (!s.early.isMember(*organizationId)) return Error("organization key: not known before the profile");
    // Noted before it is tried: a key that fails early must fail under the profile too.
    if (std::find(s.usedEarly.begin(), s.usedEarly.end(), *organizationId) == s.usedEarly.end())
      s.usedEarly.emplace_back(*organizationId);
    from = &s.early;
  }
  KOVRA_TRY_ASSIGN(SymmetricKey* const key, from->key(*organizationId));
  return KeySlot(*key);
}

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

namespace {

// The one choice of key for every item read: its strings are under its own key when it has
// one (set up in `own`), else under the key that protects it, its organization's or the user
// key; its own key is under that key too. Items on the other side of the trash than `shelf`
// asks for are not read any further, and an organization's item whose key does not open does
// not decrypt.
Result<KeySlot> itemKey(VaultKeys& keys, const CipherView& c, Shelf shelf = Shelf::Vault) {
  if (c.DeletedDate && shelf == Shelf::Vault) return Error("deleted");
  if (!c.DeletedDate && shelf == Shelf::Trash) return Error("not in the trash");
  KOVRA_TRY_ASSIGN(KeySlot protecting, keys.readingKey(c.OrganizationID));
  if (!c.Key || c.Key->empty()) return protecting;
  KOVRA_TRY_ASSIGN(std::string key, protecting.decrypt(*c.Key));
  KeySlot own{ByteView(key)};
  secureWipe(key.data(), key.size());
  return own;
}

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
Result<KeySlot> readHead(VaultKeys& keys, Shelf shelf, JsonSpan raw, CipherView& c, std::string& name,
                         const std::string_view* wanted = nullptr,
                         const std::string_view* exceptOwner = nullptr) {
  KOVRA_TRY(readCipherView(raw, c, false));
  if (exceptOwner) {
    const std::string_view owner = VaultKeys::isOrganization(c.OrganizationID) ? *c.OrganizationID : "";
    if (owner == *exceptOwner) return Error("owner passed over");
  }
  KOVRA_TRY_ASSIGN(KeySlot k, itemKey(keys, c, shelf));
  if (wanted && !mayDecryptTo(c.Name, wanted->size())) return Error("name differs");
  if (Status st = k.decryptInto(c.Name, name); !st.ok()) return st.error().wrap("name");
  return k;
}

Result<PlainCipher> decryptItem(VaultKeys& keys, Shelf shelf, JsonSpan raw, Decryptor::Part part) {
  CipherView c;
  KOVRA_TRY(readCipherView(raw, c, part == Decryptor::Part::Full));
  KOVRA_TRY_ASSIGN(KeySlot k, itemKey(keys, c, shelf));

  PlainCipher p;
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
  KOVRA_TRY(readBlock(k, c, part == Decryptor::Part::Full ? &p : nullptr));
  if (part == Decryptor::Part::Head) return p;

  // From here on nothing fails: a field, login value or URI that does not decrypt is dropped.
  p.Fields.reserve(c.Fields.size());
  for (const FieldView& f : c.Fields) {
    Result<std::string> name = k.decrypt(f.Name);
    if (!name.ok()) continue;
    Result<std::string> value = k.decrypt(f.Value);
    if (!value.ok()) continue;
    p.Fields.push_back(PlainField{f.Type, std::move(*name), std::move(*value)});
  }
  if (c.Login) {
    if (c.Login->Username) {
      if (Result<std::string> u = k.decrypt(*c.Login->Username); u.ok()) p.Login.Username = std::move(*u);
    }
    if (c.Login->Password) {
      if (Result<std::string> pw = k.decrypt(*c.Login->Password); pw.ok()) p.Login.Password = std::move(*pw);
    }
    if (c.Login->Totp) {
      if (Result<std::string> t = k.decrypt(*c.Login->Totp); t.ok()) p.Login.Totp = std::move(*t);
    }
    if (c.Login->URIs) {
      // URI entries are generic objects, so "uri" is matched exactly, letter case included.
      c.Login->URIs->forEachElement([&](JsonSpan e) {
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
  }
  decryptAttachments(k, c, p);
  return p;
}

}  // namespace

Result<PlainCipher> Decryptor::decrypt(JsonSpan raw, Part part) {
  return decryptItem(*state_->keys, state_->shelf, raw, part);
}

Status Decryptor::decryptName(JsonSpan raw, std::string& name) {
  CipherView c;
  KOVRA_TRY_ASSIGN(KeySlot k, readHead(*state_->keys, state_->shelf, raw, c, name));
  if (c.Notes) {
    if (Status notes = k.check(*c.Notes); !notes.ok()) return notes.error().wrap("notes");
  }
  return readBlock(k, c, nullptr);
}

// Most items are not the one wanted, and their heads say so: only the item whose name matches
// is read again, whole, and decrypted.
Result<PlainCipher> Decryptor::decryptNamed(JsonSpan raw, std::string_view name,
                                            std::optional<std::string_view> exceptOwner) {
  {
    CipherView c;
    KOVRA_TRY(readHead(*state_->keys, state_->shelf, raw, c, state_->name, &name,
                       exceptOwner ? &*exceptOwner : nullptr));
  }
  if (state_->name != name) return Error("name differs");
  return decryptItem(*state_->keys, state_->shelf, raw, Part::Full);
}

// The items go over in batches of records: the bytes of the item's key ("" when it is no key),
// its name, and its notes when it has them, each a 4-byte length and then its bytes. A few
// batches go round between the two threads, each filled on one while the other decrypts the
// one before; they hold key material, so they are wiped memory. The other thread sets up its
// own object for each key it is given, since one must not be used from two threads at once.
struct NameDecryptor::Impl {
  using Batch = SecretBytes;
  static constexpr std::size_t kBatchBytes = std::size_t{64} << 10;
  static constexpr std::uint32_t kNoNotes = 0xffffffffu;

  Impl(VaultKeys& vault, Take t, NameThread thread) : keys(vault), take(std::move(t)) {
    for (Batch& b : batches) idle.push_back(&b);
    // On one processor a second thread would only take turns with this one.
    cpu_set_t cpus;
    if (thread == NameThread::WhereItHelps &&
        (sched_getaffinity(0, sizeof cpus, &cpus) != 0 || CPU_COUNT(&cpus) > 1)) {
      try {
        worker = std::thread([this] { run(); });
      } catch (const std::system_error&) {
      }
    }
  }
  ~Impl() {
    if (worker.joinable()) {
      {
        const std::lock_guard lock(mutex);
        closed = true;
      }
      changed.notify_all();
      worker.join();
    }
    slots.clear();
    secureWipe(plain.data(), plain.size());
  }

  void add(JsonSpan raw) {
    CipherView c;
    if (!readCipherView(raw, c, false).ok()) return;
    Result<KeySlot> k = itemKey(keys, c);
    if (!k.ok()) return;
    // The texts of a card's, identity's or SSH key's block are checked with its notes; a
    // member that is neither a string nor null fails it here.
    members.clear();
    if (c.Block && !blockTexts(*c.Block)) return;
    if (!worker.joinable()) {
      decrypt(*k, c.Name, c.Notes, members);
      return;
    }
    if (!filling) {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return !idle.empty(); });
      filling = idle.back();
      idle.pop_back();
    }
    put(*filling, k->bytes().value_or(ByteView()));
    put(*filling, c.Name);
    if (c.Notes) {
      put(*filling, *c.Notes);
    } else {
      filling->append(reinterpret_cast<const char*>(&kNoNotes), 4);
    }
    const auto count = static_cast<std::uint32_t>(members.size());
    filling->append(reinterpret_cast<const char*>(&count), 4);
    for (std::string_view m : members) put(*filling, m);
    if (filling->size() >= kBatchBytes) send();
  }

  HeldOutput output() {
    drain();
    return std::exchange(out, HeldOutput());
  }

 private:
  // Returns once every item added has been decrypted: the other thread then waits for a batch.
  void drain() {
    if (!worker.joinable()) return;
    if (filling) send();
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return taken == sent; });
  }

  // The string members of `block` into `members`, views into the text or into `unescaped`;
  // false when one is neither a string nor null.
  bool blockTexts(JsonSpan block) {
    bool ok = true;
    unescaped.clear();
    block.forEachMember([&](std::string_view, JsonSpan v) {
      if (v.isNull()) return true;
      ok = v.isString();
      if (!ok) return false;
      std::string scratch;
      std::string_view text = v.str(scratch);
      if (text.data() == scratch.data()) text = unescaped.emplace_front(std::move(scratch));
      members.push_back(text);
      return true;
    });
    return ok;
  }

  static void put(Batch& b, std::string_view part) {
    const auto n = static_cast<std::uint32_t>(part.size());
    b.append(reinterpret_cast<const char*>(&n), 4);
    b.append(part);
  }

  void send() {
    {
      const std::lock_guard lock(mutex);
      full.push_back(filling);
      ++sent;
    }
    filling = nullptr;
    changed.notify_all();
  }

  // The other thread: decrypts each batch sent, in order, until closed with none left.
  void run() {
    for (;;) {
      Batch* b = nullptr;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return !full.empty() || closed; });
        if (full.empty()) return;
        b = full.front();
        full.pop_front();
      }
      decryptBatch(*b);
      b->clear();
      {
        const std::lock_guard lock(mutex);
        idle.push_back(b);
        ++taken;
      }
      changed.notify_all();
    }
  }

  void decryptBatch(const Batch& b) {
    std::size_t at = 0;
    auto part = [&]() -> std::optional<std::string_view> {
      std::uint32_t n = 0;
      std::memcpy(&n, b.data() + at, 4);
      at += 4;
      if (n == kNoNotes) return std::nullopt;
      const std::string_view v(b.data() + at, n);
      at += n;
      return v;
    };
    while (at < b.size()) {
      const std::string_view key = *part();
      const std::string_view name = *part();
      const std::optional<std::string_view> notes = part();
      std::uint32_t count = 0;
      std::memcpy(&count, b.data() + at, 4);
      at += 4;
      batchMembers.clear();
      for (std::uint32_t i = 0; i < count; ++i) batchMembers.push_back(*part());
      decrypt(slotFor(key), name, notes, batchMembers);
    }
  }

  void decrypt(KeySlot& k, std::string_view name, std::optional<std::string_view> notes,
               const std::vector<std::string_view>& blockTexts) {
    if (!k.decryptInto(name, plain).ok()) return;
    if (notes && !k.check(*notes).ok()) return;
    for (std::string_view m : blockTexts) {
      if (!k.check(m).ok()) return;
    }
    take(plain, out);
  }

  // This thread's object for a key, the most recently used first: a vault's items are under a
  // few keys, in runs, and each item key of its own is used once.
  // A key's bytes are "" when it is no key, as they were sent.
  KeySlot& slotFor(std::string_view bytes) {
    for (auto it = slots.begin(); it != slots.end(); ++it) {
      if (it->bytes().value_or(ByteView()) != bytes) continue;
      std::rotate(slots.begin(), it, it + 1);
      return slots.front();
    }
    if (slots.size() == kSlots) slots.pop_back();
    slots.emplace(slots.begin(), bytes);
    return slots.front();
  }
  static constexpr std::size_t kSlots = 8;

  VaultKeys& keys;
  const Take take;
  std::array<Batch, 4> batches;
  std::vector<Batch*> idle;  // the caller's to fill
  std::deque<Batch*> full;   // the other thread's to decrypt, in order
  Batch* filling = nullptr;
  std::size_t sent = 0;
  std::size_t taken = 0;
  bool closed = false;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<KeySlot> slots;                  // the other thread's
  std::string plain;                           // the name in hand, on the thread that decrypts
  std::vector<std::string_view> members;       // the block texts of the item in hand, the caller's
  std::forward_list<std::string> unescaped;    // those of them that had escapes
  std::vector<std::string_view> batchMembers;  // the other thread's
  HeldOutput out;                              // what `take` wrote, on the thread that decrypts
  std::thread worker;                          // last, so that it starts with everything else set up
};

NameDecryptor::NameDecryptor(VaultKeys& keys, Take take, NameThread thread)
    : state_(std::make_unique<Impl>(keys, std::move(take), thread)) {}
NameDecryptor::~NameDecryptor() = default;
void NameDecryptor::add(JsonSpan raw) { state_->add(raw); }
HeldOutput NameDecryptor::output() { return state_->output(); }

Result<PlainCipher> DecryptCipher(ByteView userKey, std::string_view raw) {
  const std::string text(raw);
  KOVRA_TRY_ASSIGN(const JsonDoc doc, checkJson(text));
  return Decryptor(userKey).decrypt(doc.root());
}

Result<PlainCipher> DecryptCipher(ByteView userKey, const json::value& raw) {
  const std::string text = writeJson(raw);
  KOVRA_TRY_ASSIGN(const JsonDoc doc, checkJson(text));
  return Decryptor(userKey).decrypt(doc.root());
}

json::value plainCipherJson(const PlainCipher& c) {
  json::object o;
  o.reserve(10);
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
  if (!c.BlockName.empty()) {
    json::object block;
    block.reserve(c.Block.size());
    for (const PlainMember& m : c.Block) block.emplace(m.Name, m.Value);
    o.emplace(c.BlockName, std::move(block));
  }
  o.emplace("folderId", c.FolderID);
  if (c.URIs.empty()) {
    o.emplace("uris", nullptr);
  } else {
    json::array uris;
    uris.reserve(c.URIs.size());
    for (const std::string& u : c.URIs) uris.push_back(json::string(u));
    o.emplace("uris", std::move(uris));
  }
  if (!c.Attachments.empty()) {
    json::array attachments;
    attachments.reserve(c.Attachments.size());
    for (const PlainAttachment& a : c.Attachments) {
      json::object ao;
      ao.reserve(2);
      ao.emplace("fileName", a.FileName);
      ao.emplace("size", a.Size);
      attachments.push_back(std::move(ao));
    }
    o.emplace("attachments", std::move(attachments));
  }
  return o;
}

std::optional<std::string_view> itemOrganizationID(JsonSpan raw, std::string& scratch) {
  static constexpr MemberNames<1> kOrganizationNames({"organizationId"});
  Members<1> m(kOrganizationNames);
  if (!m.read(raw).ok()) return std::nullopt;
  const JsonSpan* org = m.get(0);
  if (org == nullptr || !org->isString()) return std::nullopt;
  return org->str(scratch);
}

std::string_view itemFolderID(JsonSpan raw, std::string& scratch) {
  static constexpr MemberNames<1> kFolderNames({"folderId"});
  Members<1> m(kFolderNames);
  if (!m.read(raw).ok()) return {};
  const JsonSpan* folder = m.get(0);
  if (folder == nullptr || !folder->isString()) return {};
  return folder->str(scratch);
}

const PlainMember* findBlockMember(const PlainCipher& c, std::string_view name) {
  for (const PlainMember& m : c.Block) {
    if (m.Name == name) return &m;
  }
  return nullptr;
}

const PlainAttachment* findAttachment(const PlainCipher& c, std::string_view fileName) {
  for (const PlainAttachment& a : c.Attachments) {
    if (a.FileName == fileName) return &a;
  }
  return nullptr;
}

Result<ByteView> openAttachmentFile(const PlainAttachment& a, Bytes& file) {
  if (file.size() != a.Size) {
    return Error("file is " + std::to_string(file.size()) + " bytes, the server lists " +
                 std::to_string(a.Size));
  }
  KOVRA_TRY_ASSIGN(SymmetricKey key, SymmetricKey::make(view(a.Key)));
  return key.decryptFileInPlace(file);
}

void StreamedRecord::append(std::string_view piece) {
  if (!status_.ok()) return;
  stream_.append(piece);
  status_ = readOn();
}

// Takes what the body so far holds.
Status StreamedRecord::readOn() {
  for (;;) {
    KOVRA_TRY_ASSIGN(const JsonItemStream::Event event, stream_.next());
    if (event == JsonItemStream::Event::More || event == JsonItemStream::Event::End) return {};
    take(event);
  }
}

Status StreamedRecord::finish() {
  if (status_.ok()) {
    stream_.end();
    status_ = readOn();
  }
  KOVRA_TRY(status_);
  const char root = stream_.rootKind();
  if (root != '{' && root != 'n')
    return Error(std::string("json: cannot read ") + jsonKindName(root) + " into a record");
  return finished();
}

void SyncReader::take(JsonItemStream::Event event) {
  if (event == JsonItemStream::Event::Whole) {
    keys_.readProfile(stream_.item());
    handOnWaiting();
    return;
  }
  if (!wanted_) return;
  const JsonSpan item = stream_.item();
  // Once an item waits, every later one does (until the profile), to keep the order.
  if (!waiting_.empty()) {
    waiting_.emplace_back(item);
    return;
  }
  // Its key is the profile's to give: it waits for it.
  if (!keys_.opensNow(itemOrganizationID(item, scratch_))) {
    waiting_.emplace_back(item);
    return;
  }
  wanted_ = sink_.item(item);
}

void SyncReader::handOnWaiting() {
  for (std::size_t i = 0; i < waiting_.size() && wanted_; ++i) wanted_ = sink_.item(waiting_[i].root());
  waiting_.clear();
}

Status SyncReader::finished() {
  // An answer without a profile has none to wait for: its organizations have no keys.
  if (!keys_.profileRead()) keys_.readProfile(JsonSpan());
  handOnWaiting();
  const std::string& chosen = stream_.chosen();
  if (chosen.empty()) return {};
  KOVRA_TRY_ASSIGN(const JsonDoc doc, checkJson(chosen));
  const JsonSpan ciphers = doc.root();
  if (ciphers.isNull() || ciphers.isArray()) return {};
  return kindError(ciphers, "array", "ciphers");
}

Status readSyncItems(std::string_view body, VaultKeys& keys, ItemSink& sink) {
  SyncReader reader(keys, sink);
  reader.append(body);
  return reader.finish();
}

}  // namespace kovra
