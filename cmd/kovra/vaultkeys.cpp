// SPDX-License-Identifier: MIT
#include "cmd/kovra/vaultkeys.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "cmd/kovra/orgkeys.h"

namespace kovra {

KeySlot::KeySlot(ByteView bytes) {
  Result<SymmetricKey> key = SymmetricKey::make(bytes);
  if (key.ok()) {
    own_.emplace(std::move(*key));
  } else {
    error_ = key.error();
  }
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
  // Slots over the keys the rings hold prepared, of the organizations asked for so far: the
  // early ring's until the profile is read, then the profile's.
  std::vector<std::pair<std::string, std::unique_ptr<KeySlot>>> orgSlots;
  bool earlyHeld = true;  // each gave the profile's key, once it is read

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
    s.orgSlots.clear();  // the early ring's; the profile's are its own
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

Result<KeySlot*> VaultKeys::readingKey(const std::optional<std::string_view>& organizationId) {
  Impl& s = *state_;
  if (!isOrganization(organizationId)) return &s.user;
  for (auto& [id, slot] : s.orgSlots) {
    if (id == *organizationId) return slot.get();
  }
  OrgKeyRing* from = &s.ring;
  if (!s.profileRead) {
    if (!s.early.isMember(*organizationId)) return Error("organization key: not known before the profile");
    // Noted before it is tried: a key that fails early must fail under the profile too.
    if (std::find(s.usedEarly.begin(), s.usedEarly.end(), *organizationId) == s.usedEarly.end())
      s.usedEarly.emplace_back(*organizationId);
    from = &s.early;
  }
  KOVRA_TRY_ASSIGN(SymmetricKey* const key, from->key(*organizationId));
  s.orgSlots.emplace_back(std::string(*organizationId), std::make_unique<KeySlot>(*key));
  return s.orgSlots.back().second.get();
}

}  // namespace kovra
