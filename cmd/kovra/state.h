// SPDX-License-Identifier: MIT
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/kovra/account.h"
#include "cmd/kovra/result.h"

namespace kovra {

// The stored session, written as compact JSON in this member order: "version", "server",
// "email", "access_token", "refresh_token" (left out when empty), "client_id" and
// "client_secret" (both written only for a session signed in with an API key), "kdf_type",
// "kdf_iter", "kdf_memory", "kdf_parallel", "master_key", "stretched_key", "user_sym_key",
// "key_store" and "key_session" (both left out for a session whose keys are in the file; a
// session whose keys are in the kernel keyring writes the user key and the client secret
// empty, see keystore.h), then "private_key" (a string), "org_keys" (an object of
// organization id to sealed key) and "org_keys_open" (an object of organization id to the
// opened key's copy under the user key), each left out when empty. "master_key" and
// "stretched_key" are always written empty: no command needs them, and with them a copy of the
// file would open the user key of any later sync, a rotated one too; they stay so that older
// versions still read the file, and a value an older version wrote is ignored, and gone at
// the next write. The user key is lower-case hexadecimal, empty once the session is locked.
// The organization keys are the profile's, still sealed (OrgKeys), as the last sync gave them,
// with the copies of those opened; locking drops them with the user key. Last,
// "confirmed_orgs" (an object of organization id to sealed key, {} for none), the
// organizations the last sign-in or unlock confirmed; a file without it is from before such
// records, and the first sync confirms what it finds; then "cache" (true when `login --cache`
// asked for the sync cache; left out when false).
struct State {
  std::int64_t Version = 0;
  std::string Server;
  std::string Email;
  SessionTokens Tokens;
  ApiKey APIKey;
  KdfParams KDF;
  SecretBytes UserSymKey;
  std::string KeyStore;    // empty: the keys are in this file; kKeyringStore: in the keyring
  SecretBytes KeySession;  // the id of the keyring key's session, hex; empty once locked
  SealedOrgKeys OrgKeys;
  std::optional<std::vector<ConfirmedOrg>> ConfirmedOrgs;  // no value: none recorded yet
  bool Cache = false;
};

inline constexpr std::string_view kKeyringStore = "keyring";
// Why a directory above the state directory would let another user replace it, or empty when
// it would not: as OpenSSH's StrictModes asks of the directories above a user's files, it must
// be owned by `me` or root and not writable by group or others, except that a directory with
// the sticky bit (such as /tmp) may be writable by all when the directory below it on the way,
// owned by `childOwner`, is `me`'s, which no one else can then rename or remove.
std::string parentRefusal(const struct stat& st, uid_t childOwner, uid_t me);

// Whether a state file may be stored where stateDir() says, as far as the directories that
// exist already tell (the state directory, or the nearest one above it, and all above that):
// login asks before it signs in, so that a session it could not store is never opened.
Status checkStatePlace();

// The organizations of a profile's sealed keys (OrgKeyRing::sealed), as a sign-in that read
// that profile confirms them.
std::vector<ConfirmedOrg> confirmedOrgs(const SealedOrgKeys& profile);
// Records them as the session's confirmed organizations: login and unlock call this with the
// keys of the profile they read.
void recordConfirmedOrgs(State& s, const SealedOrgKeys& profile);
// Whether `confirmed` holds organization `id` with the sealed key `key`. Without a record
// nothing is confirmed.
bool isConfirmedOrg(const std::optional<std::vector<ConfirmedOrg>>& confirmed, std::string_view id,
                    std::string_view key);

// $VLT_STATE_DIR when set and non-empty, else $HOME/.config/kovra. Keys must never land in a
// directory that depends on where a command happens to run, so a relative result (HOME unset
// or relative, a relative VLT_STATE_DIR) is an error.
Result<std::string> stateDir();
// stateDir() joined with "state.json", cleaned lexically.
Result<std::string> statePath();

// Reads statePath() and decodes it; a read error names the path and the system's reason.
// As ssh does with a private key, it refuses a file that other users could read or replace:
// a symbolic link (not followed), anything but a regular file (a FIFO does not block), a
// file owned by another user or accessible by group or others, a state directory writable by
// group or others, and one under a directory that parentRefusal refuses.
Result<State> loadState();
// Writes a temporary file (mode 0600) beside "state.json", syncs it and renames it over the
// old one, so a failure leaves the earlier file whole. The directory is created 0700; an
// existing one writable by group or others is refused, and so is a state that loadState would
// refuse as too large (fitsStateFile).
Status saveState(const State& s);
bool fitsStateFile(const State& s);
// Makes a state that would not fit the file fit by dropping the opened copies of the
// organization keys, and if that is not enough the organization keys too: without them reads
// wait for the profile, which is always right.
void fitOrgKeys(State& s);

// An advisory lock (flock) on "state.json.lock" beside the state file, created 0600, held
// until the object goes. Runs that renew the session's tokens hold it from reading the file
// to storing the new tokens, so one of them refreshes and the others use what it stored.
class StateLock {
 public:
  StateLock(StateLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  StateLock& operator=(StateLock&&) = delete;
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
  ~StateLock();

 private:
  friend Result<StateLock> lockState();
  explicit StateLock(int fd) : fd_(fd) {}
  int fd_;
};
// Blocks until the lock is free.
Result<StateLock> lockState();

// saveState under the lock (the directory is created first when there is none), so that a
// new session cannot land between another run's re-read of the file and its store of
// renewed tokens and be overwritten by that store.
Status saveStateLocked(const State& s);
// The lock saveStateLocked takes, the state directory created first when there is none.
Result<StateLock> lockStateCreating();

// Ends the session: under the lock, removes the state file and then the lock file. Neither
// being there (nor the state directory) is not an error. `beforeRemoving`, when given, is
// run under the lock first, with the state the file holds (when it can be read); the files
// are removed even when it fails, and then its error is the result.
Status removeState(const std::function<Status(const State&)>& beforeRemoving = nullptr);

// Ends the session's sync cache: removes "sync.cache" beside the state file (none there is no
// error). removeState removes it too.
Status removeCache();
// "sync.cache" beside the state file.
Result<std::string> cachePath();
// Opens the sync cache at `path` for reading, with loadState's checks of the file and of the
// state directory, each refusal naming it "sync cache PATH". -1 when there is none; else the
// descriptor, which the caller closes, and the file's size in `size`.
Result<int> openCacheFile(const std::string& path, off_t& size);
// The checks loadState makes of the state directory.
Status checkStateDir(const std::string& dir);

// Encoding and decoding without touching the file system. Decoding ignores unknown members,
// rejects wrong kinds and out-of-range numbers, and fails with "state version mismatch;
// re-login" unless "version" is 1.
std::string encodeState(const State& s);
Result<State> decodeState(const std::string& text);

}  // namespace kovra
