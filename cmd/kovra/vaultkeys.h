// SPDX-License-Identifier: MIT
#pragma once
// The keys of one vault: the key of an item's strings (KeySlot), and the one choice of the key
// that protects an item (VaultKeys: the user key, or its organization's from an OrgKeyRing).

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/kovra/account.h"
#include "cmd/kovra/bytes.h"
#include "cmd/kovra/jsontext.h"
#include "cmd/kovra/result.h"
#include "cmd/kovra/symkey.h"

namespace kovra {

// The key of an item's strings: a key set up once for all of them (`SymmetricKey`), its own
// or one a vault's keys hold prepared, or the reason it cannot be one. The empty string stands
// for an absent one: it decrypts and encrypts to itself whatever the key. Any other string is
// parsed before a bad key is reported, as decrypting it with that key would.
class KeySlot {
 public:
  // A key of its own, made from these bytes.
  explicit KeySlot(ByteView bytes);
  // A key prepared elsewhere, which must outlive the slot.
  explicit KeySlot(SymmetricKey& prepared) : shared_(&prepared) {}

  Result<std::string> decrypt(std::string_view s);
  Result<std::string> decrypt(std::optional<std::string_view> s) {
    return decrypt(s.value_or(std::string_view()));
  }
  // The same into `plain`, whose storage is reused.
  Status decryptInto(std::string_view s, std::string& plain);
  // Whether `s` decrypts, with the same answer as decrypt; the plaintext is not kept.
  Status check(std::string_view s);
  // A type-2 string of `plain`, or "" for "".
  Result<std::string> encrypt(std::string_view plain);
  // The key's 64 bytes, for what is under this key besides strings (an attachment without a
  // key of its own); nullopt when it is no key.
  std::optional<ByteView> bytes() const;

 private:
  SymmetricKey* key() { return own_ ? &*own_ : shared_; }
  const SymmetricKey* key() const { return own_ ? &*own_ : shared_; }
  Status badKey(std::string_view s) const;

  std::optional<SymmetricKey> own_;
  SymmetricKey* shared_ = nullptr;
  std::optional<Error> error_;  // why there is no key
};

// The keys that protect the items of one vault: the user key for personal items, and the key
// of each organization the account is a member of for that organization's items (an item
// whose "organizationId" is a non-empty string). Organization keys come from the sync
// answer's profile, which the sync reader hands over wherever it stands in the answer; each
// is opened on first use (OrgKeyRing). Every key is set up once for all the strings under it.
// Before the profile is read, an organization's key may come from an earlier profile's copy
// (early keys), checked against the profile once it is read.
class VaultKeys {
 public:
  explicit VaultKeys(ByteView userKey);
  VaultKeys(VaultKeys&&) noexcept;
  VaultKeys& operator=(VaultKeys&&) noexcept;
  ~VaultKeys();

  // Reads the profile: its "privateKey" and its memberships. Until then, and when it cannot
  // be read, no organization's key opens.
  void readProfile(JsonSpan profile);
  bool profileRead() const;

  // The keys an earlier profile gave, still sealed (the session's copy): until the profile is
  // read, an item of an organization among them decrypts at once under its key rather than
  // waiting for the profile. Whether it decrypted as it would have after the profile is known
  // once the answer is read (earlyKeysHeld).
  void useEarlyKeys(const SealedOrgKeys& sealed);
  // Whether the key of an item of this "organizationId" can be had now: the user key, or an
  // organization's once the profile is read or while an early key stands for it. Before the
  // profile, a lookup of any other organization's key fails.
  bool opensNow(const std::optional<std::string_view>& organizationId) const;
  // Whether every item decrypted under an early key decrypted as it would have under the
  // profile's: no early key was used, or the profile was read and gives the same key for each
  // organization whose early key was used (OrgKeyRing::sameKey). When not, what was handed on
  // may be wrong: it must be dropped and the answer read again without early keys.
  bool earlyKeysHeld() const;
  // The profile's keys, still sealed, for the session's copy: empty without a profile or when
  // it does not read.
  SealedOrgKeys profileKeys() const;
  // An organization's name as the profile gives it, for messages; "" when none.
  std::string organizationName(std::string_view orgId) const;

  // Whether an item of this "organizationId" is an organization's: a non-empty string.
  static bool isOrganization(const std::optional<std::string_view>& organizationId);
  // The key that protects an item's strings, or its own item key when it has one: the user
  // key for a personal item, else its organization's key (OrgKeyRing's errors when that does
  // not open). The view stays valid as long as this object. The write path's: the profile's
  // key, never an early one.
  Result<ByteView> protectingKey(const std::optional<std::string_view>& organizationId);
  // The same key as the read path chooses it, prepared once for all the strings under it:
  // before the profile is read, an organization's comes from its early key, or else fails
  // (opensNow). The slot stays valid until the profile is read (the slot of the user key, as
  // long as this object).
  Result<KeySlot*> readingKey(const std::optional<std::string_view>& organizationId);

 private:
  struct Impl;
  std::unique_ptr<Impl> state_;
};

}  // namespace kovra
