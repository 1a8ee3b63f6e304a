// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cmd/kovra/bytes.h"

namespace kovra {

// The key-derivation parameters as the server reports them at prelogin. Sign-in derives the
// master key from them; the state file keeps them for the next sign-in's reference.
struct KdfParams {
  std::int64_t Type = 0;  // 0 is PBKDF2-SHA256, 1 Argon2id; sign-in refuses any other
  std::uint32_t Iter = 0;
  std::uint32_t Memory = 0;  // Argon2id memory in MiB
  std::uint32_t Parallel = 0;

  bool operator==(const KdfParams&) const = default;
};

// The tokens of a signed-in session: the bearer token and the token of the refresh grant,
// which may be empty.
struct SessionTokens {
  std::string AccessToken;
  std::string RefreshToken;

  bool operator==(const SessionTokens&) const = default;
};

// A personal API key: the client id ("user.<uuid>") and secret of the client_credentials
// grant. A session signed in with one has no refresh token and renews its access token by
// repeating that grant, so the key is kept with the session.
struct ApiKey {
  std::string ClientID;
  SecretBytes ClientSecret;

  bool empty() const { return ClientID.empty(); }
  bool operator==(const ApiKey&) const = default;
};

// The organization keys of the account as the sync answer's profile sends them, still sealed:
// the profile's "privateKey" (the account's RSA private key, encrypted under the user key) and,
// for each membership whose key is a string, the organization's id and its key sealed to that
// RSA key ("4." or "3."), the first of an id only, in the profile's order. The session keeps a
// copy, so that the next sync can decrypt an organization's items read before the profile.
// With the copy it keeps each key that has been opened, encrypted under the user key (an
// ordinary type-2 string, never the key in the clear), so that later runs open it without
// the RSA work; that copy holds only as long as the sealed key and the private key text do.
struct SealedOrgKey {
  std::string ID;
  SecretBytes Key;
  SecretBytes Opened = {};  // the opened key under the user key; empty when none is kept

  bool operator==(const SealedOrgKey&) const = default;
};

struct SealedOrgKeys {
  SecretBytes PrivateKey;
  std::vector<SealedOrgKey> Orgs;

  bool operator==(const SealedOrgKeys&) const = default;
};

// An organization as the user confirmed it by signing in (or unlocking): its id and the key
// the profile sealed to the account then, as the profile gave it. A write into an organization
// that is not confirmed, or whose profile now gives another sealed key, is refused: the server
// (or whoever joined the account to it) chose that key and could read what goes under it.
struct ConfirmedOrg {
  std::string ID;
  SecretBytes Key;

  bool operator==(const ConfirmedOrg&) const = default;
};

}  // namespace kovra
