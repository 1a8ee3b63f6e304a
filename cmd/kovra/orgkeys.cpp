// SPDX-License-Identifier: MIT
#include "cmd/kovra/orgkeys.h"

#include <string>
#include <utility>

#include "cmd/kovra/rsa.h"
#include "cmd/kovra/sha256.h"

namespace kovra {

namespace {

// A decrypted plaintext held in an ordinary string, wiped when it goes out of scope.
struct WipeOnExit {
  std::string& s;
  // This also runs when KOVRA_TRY returns early, so no path out of the scope skips the wipe. The
  // struct holds a reference, so the string must outlive it.
  ~WipeOnExit() { secureWipe(s.data(), s.size()); }
};

constexpr std::size_t kOrgKeySize = 64;

// What an opened copy is bound to: the SHA-256 of the private key text (its length first) and
// the sealed key, the texts that RSA opens to the copy's key.
Result<Bytes> copyBinding(std::string_view privateKey, std::string_view sealed) {
  std::string text = std::to_string(privateKey.size());
  text += ':';
  text += privateKey;
  text += sealed;
  return sha256Sum(text);
}

}  // namespace

struct OrgKeyRing::Impl {
  struct Org {
    std::string id;
    std::string name;
    std::optional<std::string> sealed;
    // The key opened, with the binding of the texts it was opened from (copyBinding), encrypted
    // under the user key as a type-2 string; empty when there is none.
    std::string opened;
    bool tried = false;
    // The same key as `key`, kept as bytes for keyBytes; unseal fills both together or neither.
    SecretBytes raw;
    std::optional<SymmetricKey> key;
    std::optional<Error> error;
  };

  SecretBytes userKey;
  std::optional<SymmetricKey> userSym;
  std::optional<std::string> encPrivateKey;
  // Set only by the two fromProfile functions, on a ring that has no organizations.
  std::optional<Error> profileError;
  bool privateTried = false;
  std::optional<RsaPrivateKey> privateKey;
  std::optional<Error> privateError;
  // Filled by the constructor and not resized afterwards. Growing it later could move the elements
  // and leave the results of key and keyBytes dangling.
  std::vector<Org> orgs;

  Org* find(std::string_view id) {
    for (Org& o : orgs) {
      if (o.id == id) return &o;
    }
    return nullptr;
  }

  // The account's private key, decrypted on the first call.
  Result<const RsaPrivateKey*> rsaKey() {
    if (!privateTried) {
      privateTried = true;
      Result<RsaPrivateKey> k = openPrivateKey();
      if (k) {
        privateKey.emplace(std::move(*k));
      } else {
        // The prefix is added once, before the error is stored, so each later call gets the same
        // text, for example "private key: none in the profile".
        privateError = k.error().wrap("private key");
      }
    }
    // After the first attempt exactly one of privateError and privateKey is set, so without an
    // error the dereference below is valid.
    if (privateError) return *privateError;
    return &*privateKey;
  }

  bool hasPrivateKey() const { return encPrivateKey && !encPrivateKey->empty(); }

  Result<SymmetricKey*> userKeySym() {
    if (!userSym) {
      KOVRA_TRY_ASSIGN(SymmetricKey uk, SymmetricKey::make(view(userKey)));
      userSym.emplace(std::move(uk));
    }
    return &*userSym;
  }

  Result<RsaPrivateKey> openPrivateKey() {
    if (!hasPrivateKey()) return Error("none in the profile");
    KOVRA_TRY_ASSIGN(SymmetricKey * uk, userKeySym());
    std::string der;
    WipeOnExit wipe{der};
    KOVRA_TRY(uk->decryptTextInto(*encPrivateKey, der));
    return RsaPrivateKey::fromPkcs8(der);
  }

  // The organization's key, opened on the first call.
  Result<Org*> open(std::string_view id) {
    // Checked before the lookup: a broken profile leaves `orgs` empty, and the caller would
    // otherwise be told "not a member" instead of the real reason.
    if (profileError) return *profileError;
    Org* o = find(id);
    if (o == nullptr) return Error("organization key: not a member");
    if (!o->tried) {
      // Marked before the attempt, so a failed unseal is not run again; its error is answered from
      // `error` below.
      o->tried = true;
      Status s = unseal(*o);
      if (!s) o->error = s.error();
    }
    if (o->error) return *o->error;
    return o;
  }

  Status unseal(Org& o) {
    if (openCopy(o)) return {};
    KOVRA_TRY_ASSIGN(const RsaPrivateKey* rsa, rsaKey());
    if (!o.sealed) return Error("organization key: none in the profile");
    Result<SecretBytes> raw = rsa->unwrapKey(*o.sealed);
    if (!raw) return raw.error().wrap("organization key");
    Result<SymmetricKey> key = SymmetricKey::make(view(*raw));
    if (!key) return key.error().wrap("organization key");
    o.raw = std::move(*raw);
    o.key.emplace(std::move(*key));
    o.opened = makeCopy(o);  // opened through RSA: the next run may open it from its copy
    return {};
  }

  std::string makeCopy(const Org& o) {
    Result<SymmetricKey*> uk = userKeySym();
    Result<Bytes> binding = copyBinding(*encPrivateKey, *o.sealed);
    if (!uk || !binding) return "";
    SecretBytes plain = o.raw;
    plain += *binding;
    Result<std::string> copy = (*uk)->encrypt(view(plain));
    return copy ? std::move(*copy) : std::string();
  }

  // Opens the organization's key from its copy, which holds only for the private key text and
  // sealed key it was opened from: a copy whose tag does not verify under the user key, that
  // is not a 64-byte key and the binding of this ring's texts, is dropped, and the key is
  // opened through RSA instead.
  bool openCopy(Org& o) {
    if (o.opened.empty()) return false;
    const bool opened = o.sealed && hasPrivateKey() && o.opened.rfind("2.", 0) == 0 && decryptCopy(o);
    if (!opened) o.opened.clear();
    return opened;
  }

  bool decryptCopy(Org& o) {
    Result<SymmetricKey*> uk = userKeySym();
    if (!uk) return false;
    std::string plain;
    WipeOnExit wipe{plain};
    if (!(*uk)->decryptTextInto(o.opened, plain) || plain.size() <= kOrgKeySize) return false;
    const ByteView raw = ByteView(plain).substr(0, kOrgKeySize);
    Result<Bytes> binding = copyBinding(*encPrivateKey, *o.sealed);
    if (!binding || ByteView(plain).substr(kOrgKeySize) != *binding) return false;
    Result<SymmetricKey> key = SymmetricKey::make(raw);
    if (!key) return false;
    o.raw = secret(raw);
    o.key.emplace(std::move(*key));
    return true;
  }
};

OrgKeyRing::OrgKeyRing() : state_(std::make_unique<Impl>()) {}

OrgKeyRing::OrgKeyRing(ByteView userKey, std::optional<std::string> encPrivateKey,
                       std::vector<OrgMembership> memberships)
    : state_(std::make_unique<Impl>()) {
  state_->userKey = secret(userKey);
  state_->encPrivateKey = std::move(encPrivateKey);
  for (OrgMembership& m : memberships) {
    if (state_->find(m.ID) != nullptr) continue;
    Impl::Org o;
    o.id = std::move(m.ID);
    o.name = std::move(m.Name);
    o.sealed = std::move(m.Key);
    state_->orgs.push_back(std::move(o));
  }
}

// Defaulted here because destroying the unique_ptr needs the complete State. A moved-from ring has
// a null `state_`, so it may only be assigned to or destroyed.
OrgKeyRing::OrgKeyRing(OrgKeyRing&&) noexcept = default;
OrgKeyRing& OrgKeyRing::operator=(OrgKeyRing&&) noexcept = default;
OrgKeyRing::~OrgKeyRing() = default;

namespace {

Result<OrgKeyRing> readProfile(ByteView userKey, const json::value& profile) {
  if (!profile.is_object()) return Error("not an object");
  const json::object& p = profile.get_object();
  KOVRA_TRY_ASSIGN(std::optional<std::string> encPrivateKey, readOptString(p, "privateKey"));
  KOVRA_TRY_ASSIGN(const json::array* orgs, readArray(p, "organizations"));
  std::vector<OrgMembership> memberships;
  if (orgs != nullptr) {
    for (const json::value& v : *orgs) {
      if (!v.is_object()) continue;
      const json::value* id = member(v.get_object(), "id");
      if (id == nullptr || !id->is_string()) continue;
      OrgMembership m;
      m.ID = std::string(id->get_string());
      if (const json::value* key = member(v.get_object(), "key"); key != nullptr && key->is_string()) {
        m.Key = std::string(key->get_string());
      }
      if (const json::value* name = member(v.get_object(), "name"); name != nullptr && name->is_string()) {
        m.Name = std::string(name->get_string());
      }
      memberships.push_back(std::move(m));
    }
  }
  return OrgKeyRing(userKey, std::move(encPrivateKey), std::move(memberships));
}

}  // namespace

OrgKeyRing OrgKeyRing::fromProfile(ByteView userKey, const json::value& profile) {
  Result<OrgKeyRing> ring = readProfile(userKey, profile);
  if (ring) return std::move(*ring);
  // The failure is stored, not returned: the caller gets a usable ring whose isMember is false and
  // whose lookups answer, for example, "profile: not an object".
  OrgKeyRing broken;
  broken.state_->profileError = ring.error().wrap("profile");
  return broken;
}

OrgKeyRing OrgKeyRing::fromProfileText(ByteView userKey, std::string_view profileJson) {
  Result<json::value> v = parseJson(std::string(profileJson));
  if (v) return fromProfile(userKey, *v);
  OrgKeyRing broken;
  broken.state_->profileError = v.error().wrap("profile");
  return broken;
}

OrgKeyRing OrgKeyRing::fromSealed(ByteView userKey, const SealedOrgKeys& sealed) {
  std::vector<OrgMembership> memberships;
  memberships.reserve(sealed.Orgs.size());
  for (const SealedOrgKey& o : sealed.Orgs) memberships.push_back({o.ID, std::string(view(o.Key))});
  std::optional<std::string> privateKey;
  if (!sealed.PrivateKey.empty()) privateKey = sealed.PrivateKey;
  OrgKeyRing ring(userKey, std::move(privateKey), std::move(memberships));
  for (const SealedOrgKey& o : sealed.Orgs) {
    // The first of an id is the membership, as for the ring.
    if (Impl::Org* org = ring.state_->find(o.ID);
        org != nullptr && org->opened.empty() && org->sealed == view(o.Key))
      org->opened = o.Opened;
  }
  return ring;
}

SealedOrgKeys OrgKeyRing::sealed() const {
  SealedOrgKeys out;
  if (state_->profileError) return out;
  out.PrivateKey = state_->encPrivateKey.value_or("");
  for (const Impl::Org& o : state_->orgs) {
    if (o.sealed) out.Orgs.push_back({o.id, secret(*o.sealed), secret(o.opened)});
  }
  // Without an organization's key the private key serves nothing.
  if (out.Orgs.empty()) out.PrivateKey.clear();
  return out;
}

bool OrgKeyRing::sameKey(std::string_view orgId, OrgKeyRing& other) {
  if (state_->profileError || other.state_->profileError) return false;
  const Impl::Org* mine = state_->find(orgId);
  const Impl::Org* theirs = other.state_->find(orgId);
  if (mine == nullptr || theirs == nullptr) return false;
  // An absent private key and an empty one fail alike.
  if (mine->sealed == theirs->sealed &&
      state_->encPrivateKey.value_or("") == other.state_->encPrivateKey.value_or(""))
    return true;
  Result<ByteView> a = keyBytes(orgId);
  Result<ByteView> b = other.keyBytes(orgId);
  return a.ok() && b.ok() && *a == *b;
}

void OrgKeyRing::takeCopies(const OrgKeyRing& other) {
  if (state_->profileError || other.state_->profileError ||
      state_->encPrivateKey.value_or("") != other.state_->encPrivateKey.value_or(""))
    return;
  for (Impl::Org& o : state_->orgs) {
    const Impl::Org* theirs = other.state_->find(o.id);
    if (o.tried || !o.sealed || theirs == nullptr || theirs->sealed != o.sealed) continue;
    o.opened = theirs->opened;
  }
}

void OrgKeyRing::openEach() {
  for (Impl::Org& o : state_->orgs) (void)state_->open(o.id);
}

bool OrgKeyRing::isMember(std::string_view orgId) const {
  return !state_->profileError && state_->find(orgId) != nullptr;
}

std::string OrgKeyRing::name(std::string_view orgId) const {
  const Impl::Org* o = state_->profileError ? nullptr : state_->find(orgId);
  return o != nullptr ? o->name : std::string();
}

Result<SymmetricKey*> OrgKeyRing::key(std::string_view orgId) {
  KOVRA_TRY_ASSIGN(Impl::Org * o, state_->open(orgId));
  return &*o->key;
}

Result<ByteView> OrgKeyRing::keyBytes(std::string_view orgId) {
  KOVRA_TRY_ASSIGN(Impl::Org * o, state_->open(orgId));
  return view(o->raw);
}

}  // namespace kovra
