// SPDX-License-Identifier: MIT
// The key store, the one seam through which a session's user key and client secret are saved
// and loaded (what is kept where: keystore.h). `saveSession` writes every new session (login's
// two writes, and `restoreKeys` for `unlock`), putting the keys in a kernel keyring key when
// the session keeps them there; `loadKeys` fills them in from that key, renewing its idle
// timeout, where `openSession` and `status` read the file. The token renewals and the stores
// of organization keys re-read the file without the keys, and so never write them back.
#include "cmd/kovra/keystore.h"

#include <keyutils.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "cmd/kovra/codec.h"
#include "cmd/kovra/sha256.h"
#include "cmd/kovra/text.h"

namespace kovra {

namespace {

constexpr std::size_t kSessionSize = 16;
constexpr std::size_t kTimeoutSize = 4;
constexpr std::size_t kUserKeyBytes = 64;
constexpr std::size_t kPayloadHead = kSessionSize + kTimeoutSize + kUserKeyBytes;
constexpr std::string_view kKeyType = "user";
// Everything for the possessor and the user, nothing for group or others.
constexpr key_perm_t kKeyPermissions = KEY_POS_ALL | KEY_USR_ALL;

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

std::string reason(int err) { return lowerFirst(std::strerror(err)); }

Error keyringError(std::string_view op, int err) {
  return Error("keyring: " + std::string(op) + ": " + reason(err));
}

// The one error a login gets where the kernel refuses this process its keyring: Docker's
// default seccomp profile answers keyctl, add_key and request_key with EPERM.
Error keyringRefused(int err) {
  return Error("the kernel keyring is not available here (keyctl: " + reason(err) +
               "; a container's seccomp filter, as Docker's default one, refuses it): set VLT_KEY_STORE=file "
               "to keep the keys in the state file");
}

Result<std::uint32_t> lockTimeout() {
  const std::string text = envValue("VLT_LOCK_TIMEOUT");
  if (text.empty()) return kDefaultLockTimeout;
  std::uint32_t seconds = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, seconds);
  if (text[0] < '0' || text[0] > '9' || ec != std::errc() || ptr != end)
    return Error("VLT_LOCK_TIMEOUT is not a number of seconds from 0 to 4294967295: " + text);
  return seconds;
}

bool missing(int err) { return err == ENOKEY || err == EKEYEXPIRED || err == EKEYREVOKED; }

// The key of this description in the user keyring (or a keyring linked to it), whatever it
// holds. No value, with errno set, when there is none.
std::optional<key_serial_t> searchKey(const std::string& description) {
  const long id = keyctl_search(KEY_SPEC_USER_KEYRING, kKeyType.data(), description.c_str(), 0);
  if (id < 0) return std::nullopt;
  return static_cast<key_serial_t>(id);
}

// The same, when the key is one this session can trust: of type "user", of this user, with
// the description sought, and no permission for group or others (a key someone opened up
// is not trusted with the keys).
std::optional<key_serial_t> findKey(const std::string& description) {
  const std::optional<key_serial_t> id = searchKey(description);
  if (!id) return std::nullopt;
  char* text = nullptr;
  if (keyctl_describe_alloc(*id, &text) < 0) return std::nullopt;
  const std::string described(text);
  std::free(text);  // NOLINT(cppcoreguidelines-no-malloc): libkeyutils allocates with malloc
  // "type;uid;gid;perm;description"
  std::string_view rest = described;
  std::string_view fields[4];
  for (std::string_view& f : fields) {
    const std::size_t semi = rest.find(';');
    if (semi == std::string_view::npos) return std::nullopt;
    f = rest.substr(0, semi);
    rest.remove_prefix(semi + 1);
  }
  unsigned long perm = 0;
  const auto [ptr, ec] = std::from_chars(fields[3].data(), fields[3].data() + fields[3].size(), perm, 16);
  const bool own = fields[0] == kKeyType && fields[1] == std::to_string(::geteuid()) && ec == std::errc() &&
                   ptr == fields[3].data() + fields[3].size() && (perm & 0xffffUL) == 0 &&
                   rest == description;
  if (!own) return std::nullopt;
  return id;
}

// The payload of key `id`, read into wiped memory.
std::optional<SecretBytes> readKey(key_serial_t id) {
  void* buffer = nullptr;
  const long n = keyctl_read_alloc(id, &buffer);
  if (n < 0) return std::nullopt;
  SecretBytes payload(static_cast<const char*>(buffer), static_cast<std::size_t>(n));
  secureWipe(buffer, static_cast<std::size_t>(n));
  std::free(buffer);  // NOLINT(cppcoreguidelines-no-malloc): libkeyutils allocates with malloc
  return payload;
}

// Puts a new key of `description` in the user keyring; an old one of the description goes
// first, so the keys never land in a key whose permissions someone else chose.
Status putKey(const std::string& description, const SecretBytes& payload, std::uint32_t idleTimeout) {
  if (const std::optional<key_serial_t> old = searchKey(description)) (void)keyctl_invalidate(*old);
  const key_serial_t id =
      add_key(kKeyType.data(), description.c_str(), payload.data(), payload.size(), KEY_SPEC_USER_KEYRING);
  if (id < 0) return keyringError("add_key", errno);
  if (keyctl_setperm(id, kKeyPermissions) < 0 || keyctl_set_timeout(id, idleTimeout) < 0) {
    const int err = errno;
    (void)keyctl_invalidate(id);
    return keyringError("keyctl", err);
  }
  return {};
}

void appendPart(std::string& out, std::string_view part) {
  const std::uint64_t n = part.size();
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
  out += part;
}

}  // namespace

std::string keyDescription(std::string_view path, const State& s) {
  std::string parts;
  for (std::string_view part : {path, std::string_view(s.Server), std::string_view(s.Email)})
    appendPart(parts, part);
  const Result<Bytes> digest = sha256Sum(parts);
  // Without a digest (OpenSSL out of memory) no key is found and none is stored.
  return "kovra:" + (digest.ok() ? toHex(digest->substr(0, 16)) : std::string("?"));
}

SecretBytes encodeKeyPayload(ByteView session, std::uint32_t idleTimeout, ByteView userKey,
                             std::string_view clientSecret) {
  SecretBytes out;
  out.reserve(kPayloadHead + clientSecret.size());
  out.append(session.data(), session.size());
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((idleTimeout >> shift) & 0xff);
  out.append(userKey.data(), userKey.size());
  out.append(clientSecret.data(), clientSecret.size());
  return out;
}

std::optional<KeyringKeys> decodeKeyPayload(ByteView payload, const State& s) {
  if (payload.size() < kPayloadHead) return std::nullopt;
  const Result<Bytes> session = fromHex(s.KeySession);
  if (!session.ok() || session->size() != kSessionSize || payload.substr(0, kSessionSize) != *session)
    return std::nullopt;
  const std::size_t secretSize = payload.size() - kPayloadHead;
  if ((secretSize != 0) != !s.APIKey.empty()) return std::nullopt;
  KeyringKeys keys;
  for (std::size_t i = 0; i < kTimeoutSize; ++i)
    keys.idleTimeout = (keys.idleTimeout << 8) | static_cast<unsigned char>(payload[kSessionSize + i]);
  keys.userKey = secret(payload.substr(kSessionSize + kTimeoutSize, kUserKeyBytes));
  keys.clientSecret = secret(payload.substr(kPayloadHead));
  return keys;
}

Result<KeyStore> chooseKeyStore(KeyringAsked asked, const State* current) {
  KeyStore store;
  const std::string named = envValue("VLT_KEY_STORE");
  if (!named.empty() && named != "file" && named != kKeyringStore)
    return Error("VLT_KEY_STORE is neither file nor keyring: " + named);
  const bool keptThere = current != nullptr && current->KeyStore == kKeyringStore;
  if (asked == KeyringAsked::Yes || named == kKeyringStore || (named.empty() && keptThere))
    store.kind = KeyStore::Kind::Keyring;
  if (store.kind == KeyStore::Kind::File) return store;
  KOVRA_TRY_ASSIGN(store.idleTimeout, lockTimeout());
  if (keyctl_get_keyring_ID(KEY_SPEC_USER_KEYRING, 1) < 0) return keyringRefused(errno);
  return store;
}

namespace {

// dropKeys where a key that cannot be dropped is no reason to fail: the caller's own outcome is
// what it reports. The result is a named local, not a discarded temporary: clang-analyzer 14
// does not run a discarded temporary's destructor, and reports its error as leaked
// (LeakSanitizer finds no leak in discarding one).
void dropKeysIfAny(const State& s) { const Status dropped = dropKeys(s); }

}  // namespace

Status saveSession(State s, const KeyStore& store) {
  // Its key would read as another session's, and the session could not renew its token.
  if (store.kind == KeyStore::Kind::Keyring && !s.UserSymKey.empty() && !s.APIKey.empty() &&
      s.APIKey.ClientSecret.empty())
    return Error("an API key session kept in the keyring needs VLT_CLIENT_SECRET to unlock");
  KOVRA_TRY_ASSIGN(const StateLock lock, lockStateCreating());
  // The session this one replaces: its key must not outlive it.
  if (const Result<State> old = loadState(); old.ok()) dropKeysIfAny(*old);
  if (store.kind == KeyStore::Kind::File) {
    s.KeyStore.clear();
    s.KeySession.clear();
    return saveState(s);
  }
  KOVRA_TRY_ASSIGN(const std::string path, statePath());
  const std::string description = keyDescription(path, s);
  s.KeyStore = std::string(kKeyringStore);
  s.KeySession.clear();
  if (!s.UserSymKey.empty()) {
    KOVRA_TRY_ASSIGN(Bytes userKey, fromHex(s.UserSymKey));
    const SecretBytes key = secret(userKey);
    secureWipe(userKey.data(), userKey.size());
    if (key.size() != kUserKeyBytes) return Error("user key is not 64 bytes");
    Bytes session(kSessionSize, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(session.data()), static_cast<int>(session.size())) != 1)
      return Error("random source failed");
    KOVRA_TRY(putKey(description,
                     encodeKeyPayload(session, store.idleTimeout, view(key), s.APIKey.ClientSecret),
                     store.idleTimeout));
    s.KeySession = secretHex(session);
  }
  for (SecretBytes* text : {&s.UserSymKey, &s.APIKey.ClientSecret}) wipeText(*text);
  if (Status saved = saveState(s); !saved.ok()) {
    dropKeysIfAny(s);
    return saved;
  }
  return {};
}

void loadKeys(State& s, Renewal renewal) {
  if (s.KeyStore.empty()) return;
  // Keys in a file that names the keyring are not this session's keys.
  wipeText(s.UserSymKey);
  wipeText(s.APIKey.ClientSecret);
  if (s.KeySession.empty()) return;
  const Result<std::string> path = statePath();
  if (!path.ok()) return;
  const std::optional<key_serial_t> id = findKey(keyDescription(*path, s));
  if (!id) return;
  const std::optional<SecretBytes> payload = readKey(*id);
  if (!payload) return;
  const std::optional<KeyringKeys> keys = decodeKeyPayload(view(*payload), s);
  if (!keys) return;
  s.UserSymKey = secretHex(view(keys->userKey));
  s.APIKey.ClientSecret.assign(keys->clientSecret.data(), keys->clientSecret.size());
  // A key that cannot be renewed runs out sooner, which is the safe way round.
  if (renewal == Renewal::Yes) (void)keyctl_set_timeout(*id, keys->idleTimeout);
}

Status dropKeys(const State& s) {
  if (s.KeyStore.empty()) return {};
  KOVRA_TRY_ASSIGN(const std::string path, statePath());
  const std::optional<key_serial_t> id = searchKey(keyDescription(path, s));
  if (!id) return missing(errno) ? Status() : keyringError("keyctl_search", errno);
  if (keyctl_invalidate(*id) < 0 && !missing(errno)) return keyringError("keyctl_invalidate", errno);
  return {};
}

}  // namespace kovra
