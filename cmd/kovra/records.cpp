// SPDX-License-Identifier: MIT
#include "cmd/kovra/records.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cmd/kovra/recordview.h"
#include "cmd/kovra/testing.h"

namespace kovra {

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

namespace {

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
    case wireType(ItemType::Card):
      return 11;
    case wireType(ItemType::Identity):
      return 12;
    case wireType(ItemType::SshKey):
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

// The members read of every item whatever the reading: its id, owner, type, name and notes.
[[gnu::always_inline]] inline Status readHeadMembers(const Members<14>& m, CipherView& c) {
  OptView id, name;
  KOVRA_TRY(c.strings.read(m, 0, id));
  c.ID = id.value_or(std::string_view());
  KOVRA_TRY(c.strings.read(m, 1, c.OrganizationID));
  KOVRA_TRY(readInt(m, 2, c.Type));
  KOVRA_TRY(c.strings.read(m, 3, name));
  c.Name = name.value_or(std::string_view());
  return c.strings.read(m, 4, c.Notes);
}

// "fields": a list of records, each kept in `c` or with `keep` off checked only.
[[gnu::always_inline]] inline Status readFields(const Members<14>& m, CipherView& c, bool keep) {
  const JsonSpan* fields = nullptr;
  KOVRA_TRY(readKind(m, 5, true, fields));
  if (fields == nullptr) return {};
  c.HasFields = true;
  Status failed;
  fields->forEachElement([&](JsonSpan e) {
    Members<3> f(kFieldNames);
    failed = f.read(e);
    if (failed.ok()) failed = readField(f, c, keep);
    return failed.ok();
  });
  return failed;
}

// "login": a record, kept in `c` or with `keep` off checked only.
[[gnu::always_inline]] inline Status readLogin(const Members<14>& m, CipherView& c, bool keep) {
  const JsonSpan* login = nullptr;
  KOVRA_TRY(readKind(m, 7, false, login));
  if (login == nullptr) return {};
  Members<4> l(kLoginNames);
  KOVRA_TRY(l.read(*login));
  const JsonSpan* uris = nullptr;
  if (!keep) {
    KOVRA_TRY(checkString(l, 0));
    KOVRA_TRY(checkString(l, 1));
    return readKind(l, 2, true, uris);
  }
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
  return {};
}

// The block of a card, identity or SSH key, as a record of texts decrypted later.
[[gnu::always_inline]] inline Status readBlockMember(const Members<14>& m, CipherView& c) {
  const std::size_t b = blockMember(c.Type);
  if (b == 0) return {};
  c.BlockName = m.name(b);
  const JsonSpan* block = nullptr;
  KOVRA_TRY(readKind(m, b, false, block));
  if (block != nullptr) c.Block = *block;
  return {};
}

}  // namespace

Status readCipherView(JsonSpan v, CipherView& c, bool keepFields) {
  Members<14> m(kCipherNames);
  KOVRA_TRY(m.read(v));
  KOVRA_TRY(readHeadMembers(m, c));
  KOVRA_TRY(readFields(m, c, keepFields));
  KOVRA_TRY(c.strings.read(m, 6, c.Key));
  KOVRA_TRY(readLogin(m, c, keepFields));
  const JsonSpan* secureNote = nullptr;
  KOVRA_TRY(readKind(m, 8, false, secureNote));
  if (secureNote != nullptr) c.SecureNote = *secureNote;
  KOVRA_TRY(c.strings.read(m, 9, c.DeletedDate));
  const JsonSpan* attachments = nullptr;
  KOVRA_TRY(readKind(m, 10, true, attachments));
  if (attachments != nullptr) KOVRA_TRY(readAttachments(*attachments, c, keepFields));
  return readBlockMember(m, c);
}

namespace {

std::optional<std::string> owned(OptView v) {
  if (!v) return std::nullopt;
  return std::string(*v);
}

}  // namespace

ItemHead::ItemHead() : view_(std::make_unique<CipherView>()) {}
ItemHead::~ItemHead() = default;

void ItemHead::read(JsonSpan raw) {
  raw_ = raw;
  whole_ = false;
  organizationID_.reset();
  // The member as the whole reading chooses it (kCipherNames' rules, one name at a time).
  static constexpr MemberNames<1> kOwner({"organizationId"});
  Members<1> m(kOwner);
  if (!raw.isObject() || !m.read(raw).ok()) return;
  const JsonSpan* v = m.get(0);
  if (v != nullptr && v->isString()) {
    organizationID_ = v->str(scratch_);
  }
}

void ItemHead::readWhole() const {
  if (whole_) return;
  whole_ = true;
  *view_ = CipherView();
  status_ = readCipherView(raw_, *view_, false);
}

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
  const std::string text = writeJson(v, JsonStyle::AsRead);
  KOVRA_TRY_ASSIGN(const JsonDoc doc, checkJson(text));
  return readCipherRaw(doc.root());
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

}  // namespace kovra
