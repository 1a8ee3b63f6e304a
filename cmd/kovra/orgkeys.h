// SPDX-License-Identifier: MIT
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/kovra/account.h"
#include "cmd/kovra/bytes.h"
#include "cmd/kovra/json.h"
#include "cmd/kovra/result.h"
#include "cmd/kovra/symkey.h"

namespace kovra {

// One membership of the sync answer's profile: the organization's id and its symmetric key
// sealed to the account's RSA key ("4." or "3."), and its name. No key: it was absent, null
// or of the wrong kind.
struct OrgMembership {
  std::string ID;
  std::optional<std::string> Key;
  std::string Name = {};  // as the profile names it; "" when it gives no string
};

// The keys of the organizations the account is a confirmed member of. Nothing is decrypted
// when the ring is made: the account's private key is decrypted (under the user key) on the
// first request for any organization's key, and each organization's key on the first request
// for it; both outcomes, success or error, are kept for the rest of the run, so each is
// decrypted at most once. A private key or an organization key that cannot be read makes
// only the lookups that need it fail, with the same error every time.
// An organization's key may also come from its opened copy (SealedOrgKey::Opened) of an
// earlier run, which spares the RSA work: one that does not decrypt under the user key to a
// 64-byte key is dropped and the key is opened through RSA, which makes a new copy.
class OrgKeyRing {
 public:
  // `encPrivateKey` is the profile's "privateKey", encrypted under the user key; its
  // plaintext is the RSA private key in PKCS#8 DER. The first membership of an id counts.
  OrgKeyRing(ByteView userKey, std::optional<std::string> encPrivateKey,
             std::vector<OrgMembership> memberships);
  // A ring with no organization: every lookup fails.
  OrgKeyRing();
  OrgKeyRing(OrgKeyRing&&) noexcept;
  OrgKeyRing& operator=(OrgKeyRing&&) noexcept;
  ~OrgKeyRing();

  // From the sync answer's "profile" object: "privateKey" and "organizations"[].{"id","key"},
  // names matched as records match them. A profile of the wrong shape (not an object, a
  // "privateKey" that is not a string, "organizations" not a list) gives a ring whose lookups
  // all fail with "profile: " and the reason; a membership that is not an object or has no
  // string id is left out, and one whose key is not a string has no key.
  static OrgKeyRing fromProfile(ByteView userKey, const json::value& profile);
  // The same from the profile's JSON text; text that is not JSON fails every lookup likewise.
  static OrgKeyRing fromProfileText(ByteView userKey, std::string_view profileJson);

  // From a copy of a profile's sealed keys (the state file's): a private key that is "" is none.
  // Their opened copies are taken as belonging to those sealed keys and that private key.
  static OrgKeyRing fromSealed(ByteView userKey, const SealedOrgKeys& sealed);
  // The sealed keys the ring was made from, as fromSealed takes them: no membership without
  // a key, and nothing at all for a profile of the wrong shape or without such a membership.
  // Each carries its opened copy: the one the ring was given, unless it was found bad, or the
  // one made when the key was opened through RSA.
  SealedOrgKeys sealed() const;
  // Takes the opened copies of `other`, a ring of the same user key, for the memberships not
  // yet tried whose sealed key is the same in both, when both have the same private key text:
  // RSA would open those to the same key.
  void takeCopies(const OrgKeyRing& other);
  // Opens the key of every membership now (errors are kept as for a lookup), so that sealed()
  // carries a copy of each that opens.
  void openEach();

  // Whether `orgId` names a membership of the profile (its key is not tried).
  bool isMember(std::string_view orgId) const;
  // The organization's name as the profile gives it, for messages; "" when none.
  std::string name(std::string_view orgId) const;
  // Whether `other`, a ring of the same user key, gives the same outcome for the key of
  // `orgId`: both hold the membership with the same sealed key under the same private key text
  // (so both open it alike, or both fail alike), or else both open it to the same 64 bytes.
  // A profile of the wrong shape on either side is never the same.
  bool sameKey(std::string_view orgId, OrgKeyRing& other);

  // The organization's key, prepared for the strings of its items (read path). The pointer
  // stays valid as long as the ring. Errors: "organization key: not a member" when no
  // membership has this id, "private key: " and the cause when the account's private key
  // does not decrypt or is no RSA key, "organization key: " and the cause when the sealed key
  // does not open.
  Result<SymmetricKey*> key(std::string_view orgId);
  // The same key as 64 bytes, for the payload builders (write path), with the same errors.
  // The view stays valid as long as the ring.
  Result<ByteView> keyBytes(std::string_view orgId);

 private:
  struct Impl;
  std::unique_ptr<Impl> state_;
};

}  // namespace kovra
