// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/kovra/bytes.h"
#include "cmd/kovra/result.h"
#include "cmd/kovra/state.h"

namespace kovra {

// Where a session's unlocked keys (the user key, an API key's client secret) are kept. In the
// state file, as hexadecimal beside the rest, or in one key of the kernel's user keyring
// (keyctl(2)), so that a copy of the file (a backup, a CI artifact, a synced dotfile) does not
// open the vault. The keyring key lasts until its idle timeout runs out, `lock`, `logout` or a
// reboot; every command that uses it starts its timeout again, so kovra needs no daemon.
//
// One key of type "user" per session, described "kovra:" and 32 hex digits of a hash of the
// state file's path, the server and the e-mail address (two state directories never share a
// key), with every permission for the possessor and the user and none for group or others.
// Its payload binds it to the state file that names it: the session's random id (the file's
// "key_session"), the idle timeout, the 64-byte user key and the client secret. A key of
// another description, owner or permissions, of the wrong size or of another session is
// never used: the vault is then locked.
struct KeyStore {
  enum class Kind { File, Keyring };
  Kind kind = Kind::File;
  std::uint32_t idleTimeout = 0;  // seconds a keyring key lives unused; 0: until lock or reboot
};

inline constexpr std::uint32_t kDefaultLockTimeout = 3600;

// Whether `login --keyring` (or `unlock --keyring`) was given.
enum class KeyringAsked { No, Yes };

// The store a sign-in (or an unlock) puts the keys in: the keyring when asked, else what
// VLT_KEY_STORE says ("file" or "keyring"), else the store of `current`, the session the state
// file holds now (so a new login of a keyring session does not put its keys back in the
// file), else the file. For the keyring it reads VLT_LOCK_TIMEOUT (default 3600) and checks
// that the kernel lets this process use its keyring, so that a refusal (a container's seccomp
// filter) is one clear error before anything is sent.
Result<KeyStore> chooseKeyStore(KeyringAsked asked, const State* current);

// Under the state lock: drops the keyring key of the session the file holds now (best
// effort), puts the keys of `s` in `store` and writes `s`. For the keyring the file gets an
// empty user key and no client secret, master key or stretched key, and names the store and
// the new key's session; a state without a user key yet (written after sign-in, before the
// unlock) is written locked. Login and unlock store every session through this. An API key
// session kept in the keyring needs its client secret to be unlocked: without it the key
// would read as another session's, so that is refused before anything changes.
Status saveSession(State s, const KeyStore& store);

// Whether a use of the keys starts the keyring key's idle timeout again.
enum class Renewal { No, Yes };
// Fills in the user key and client secret of a state that keeps them in the keyring, from
// its session's key, and with Renewal::Yes starts the key's idle timeout again. A key that is
// gone, expired, refused by the kernel or not this session's leaves them empty: locked. A
// state that keeps its keys in the file is left as it is.
void loadKeys(State& s, Renewal renewal);

// Removes the keyring key of a state that keeps one (`lock`, `logout`). A key already gone is
// no error; a kernel that refuses is.
Status dropKeys(const State& s);

// The keyring key's description for the session of `s` whose state file is `path`.
std::string keyDescription(std::string_view path, const State& s);

// The keyring key's payload: the 16-byte session id, the idle timeout (4 bytes, big-endian),
// the 64-byte user key and the client secret (the rest, empty without an API key).
SecretBytes encodeKeyPayload(ByteView session, std::uint32_t idleTimeout, ByteView userKey,
                             std::string_view clientSecret);
// The keys of a payload, when it is one of the session of `s`: its id is the state's
// "key_session", its user key 64 bytes, and a client secret is there exactly when the state
// has an API key.
struct KeyringKeys {
  SecretBytes userKey;
  SecretBytes clientSecret;
  std::uint32_t idleTimeout = 0;
};
std::optional<KeyringKeys> decodeKeyPayload(ByteView payload, const State& s);

}  // namespace kovra
