// SPDX-License-Identifier: MIT
#include "cmd/kovra/state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "cmd/kovra/bytes.h"
#include "cmd/kovra/files.h"
#include "cmd/kovra/json.h"

namespace kovra {

namespace {

constexpr std::string_view kStateFile = "state.json";
constexpr std::string_view kLockSuffix = ".lock";
constexpr std::string_view kCacheFile = "sync.cache";
constexpr std::int64_t kStateVersion = 1;
// A real state file is a few kilobytes; anything far larger is not one.
constexpr off_t kMaxStateSize = 1 << 20;

// Lexical clean-up of a slash-separated path: repeated and trailing separators go, "." parts
// go, ".." removes the part before it (or is dropped at the root, or kept at the start of a
// relative path). An empty result is ".".
std::string cleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
      // nothing to keep
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

// Joins the non-empty parts with one separator and cleans the result; no parts give "".
std::string joinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  return joined.empty() ? joined : cleanPath(joined);
}

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now, so that the caller sees the error a deferred write may report.
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// A string whose bytes are wiped when it goes: the state text holds the key material.
struct WipedText {
  std::string text;
  WipedText() = default;
  explicit WipedText(std::string t) : text(std::move(t)) {}
  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;
  ~WipedText() { secureWipe(text.data(), text.size()); }
};

// Creates `path` and its missing parents with mode 0700 (less the file-creation mask).
// Directories that already exist are left as they are.
Status makeDirs(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return systemError("mkdir", path, ENOTDIR);
  }
  if (const std::size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0) {
    KOVRA_TRY(makeDirs(path.substr(0, slash)));
  }
  if (::mkdir(path.c_str(), 0700) != 0) {
    const int err = errno;
    // Someone else may have made it in the meantime.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return systemError("mkdir", path, err);
  }
  return {};
}

std::string octalMode(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

bool ownedByUs(const struct stat& st) { return st.st_uid == ::geteuid(); }

Error parentError(std::string_view dir, std::string_view parent, std::string_view why) {
  std::string message = "state directory ";
  message.append(dir).append(" lies under ").append(parent).append(", which ").append(why);
  message.append("; use a directory that only you and root can change");
  return Error(std::move(message));
}

// Every directory above `dir` (the state directory, or the nearest one above it that exists),
// from its real path up to "/": one that another user can write lets them rename the state
// directory away and put their own in its place. Errors name the state directory `shown`.
Status checkStateDirParents(const std::string& dir, uid_t owner, const std::string& shown) {
  char* real = ::realpath(dir.c_str(), nullptr);
  if (real == nullptr) return systemError("realpath", dir, errno);
  std::string path(real);
  std::free(real);
  while (path.size() > 1) {
    const std::size_t slash = path.rfind('/');
    path.resize(slash == 0 ? 1 : slash);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return systemError("stat", path, errno);
    if (const std::string why = parentRefusal(st, owner, ::geteuid()); !why.empty()) {
      return parentError(shown, path, why);
    }
    owner = st.st_uid;
  }
  return {};
}

}  // namespace

// Another user who can write the state directory, or one above it, can put any file in the
// place of "state.json", or take the keys written there.
Status checkStateDir(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return systemError("stat", dir, errno);
  if (!ownedByUs(st) && st.st_uid != 0)
    return Error("state directory " + dir + " is owned by another user (uid " + std::to_string(st.st_uid) +
                 ")");
  if ((st.st_mode & 022) != 0) {
    // A shared directory such as /tmp is meant to be writable by all: it needs replacing,
    // not a chmod.
    const bool shared = (st.st_mode & S_ISVTX) != 0 || !ownedByUs(st);
    return Error("state directory " + dir + " is writable by others (mode " + octalMode(st.st_mode) + "); " +
                 (shared ? "use a directory only you can write" : "run: chmod 700 " + dir));
  }
  return checkStateDirParents(dir, st.st_uid, dir);
}

namespace {

// The checks ssh makes of a private key, on the file as opened; `what` names the file.
Status checkPrivateFile(std::string_view what, const std::string& path, const struct stat& st) {
  const std::string named = std::string(what) + " " + path;
  if (S_ISDIR(st.st_mode)) return systemError("read", path, EISDIR);
  if (!S_ISREG(st.st_mode)) return Error(named + " is not a regular file");
  if (!ownedByUs(st))
    return Error(named + " is owned by another user (uid " + std::to_string(st.st_uid) + ")");
  if ((st.st_mode & 077) != 0)
    return Error(named + " is accessible by others (mode " + octalMode(st.st_mode) + "); run: chmod 600 " +
                 path);
  return {};
}

Status checkStateFile(const std::string& path, const struct stat& st) {
  KOVRA_TRY(checkPrivateFile("state file", path, st));
  if (st.st_size > kMaxStateSize)
    return Error("state file " + path + " is too large (" + std::to_string(st.st_size) + " bytes)");
  return {};
}

Result<std::string> absoluteDir(std::string_view variable, std::string dir) {
  if (dir.front() != '/') return Error(std::string(variable) + " is not an absolute path: " + dir);
  return dir;
}

void appendTextMember(std::string& out, std::string_view name, std::string_view value) {
  out += ",\"";
  out += name;
  out += "\":";
  appendJsonString(out, value);
}

template <typename Number>
void appendNumberMember(std::string& out, std::string_view name, Number value) {
  out += ",\"";
  out += name;
  out += "\":";
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

}  // namespace

std::string parentRefusal(const struct stat& st, uid_t childOwner, uid_t me) {
  if (st.st_uid != me && st.st_uid != 0)
    return "is owned by another user (uid " + std::to_string(st.st_uid) + ")";
  if ((st.st_mode & 022) == 0) return {};
  if ((st.st_mode & S_ISVTX) != 0 && childOwner == me) return {};
  return "is writable by others (mode " + octalMode(st.st_mode) + ")";
}

Status checkStatePlace() {
  KOVRA_TRY_ASSIGN(const std::string stateDirectory, stateDir());
  const std::string dir = joinPath({stateDirectory});
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return checkStateDir(dir);
  // The directories still to be made will be the user's own.
  std::string existing = dir;
  while (existing.size() > 1) {
    const std::size_t slash = existing.rfind('/');
    existing.resize(slash == 0 ? 1 : slash);
    if (::stat(existing.c_str(), &st) == 0) break;
  }
  if (const std::string why = parentRefusal(st, ::geteuid(), ::geteuid()); !why.empty()) {
    return parentError(dir, existing, why);
  }
  return checkStateDirParents(existing, st.st_uid, dir);
}

Result<std::string> stateDir() {
  if (std::string dir = envValue("VLT_STATE_DIR"); !dir.empty())
    return absoluteDir("VLT_STATE_DIR", std::move(dir));
  const std::string home = envValue("HOME");
  if (home.empty()) return Error("HOME is not set; set HOME or VLT_STATE_DIR to an absolute path");
  KOVRA_TRY(absoluteDir("HOME", home));
  return joinPath({home, ".config", "kovra"});
}

Result<std::string> statePath() {
  KOVRA_TRY_ASSIGN(const std::string dir, stateDir());
  return joinPath({dir, kStateFile});
}

Result<std::string> cachePath() {
  KOVRA_TRY_ASSIGN(const std::string dir, stateDir());
  return joinPath({dir, kCacheFile});
}

Result<int> openCacheFile(const std::string& path, off_t& size) {
  // O_NONBLOCK: opening a FIFO put in the file's place must not wait for a writer.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    const int err = errno;
    struct stat st {};
    if (err == ENOENT) return -1;
    if (err == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return Error("sync cache " + path + " is a symbolic link, which is not followed");
    return systemError("open", path, err);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return systemError("stat", path, errno);
  KOVRA_TRY(checkPrivateFile("sync cache", path, st));
  KOVRA_TRY_ASSIGN(const std::string dir, stateDir());
  KOVRA_TRY(checkStateDir(joinPath({dir})));
  size = st.st_size;
  return fd.release();
}

Status removeCache() {
  KOVRA_TRY_ASSIGN(const std::string path, cachePath());
  if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR)
    return systemError("remove", path, errno);
  return {};
}

namespace {

// At least the length of encodeState's text: the member names and numbers, and each text as
// long as its escapes can make it (six bytes for one).
std::size_t encodedBound(const State& s) {
  std::size_t texts = s.Server.size() + s.Email.size() + s.Tokens.AccessToken.size() +
                      s.Tokens.RefreshToken.size() + s.APIKey.ClientID.size() + s.APIKey.ClientSecret.size() +
                      s.UserSymKey.size() + s.KeyStore.size() + s.KeySession.size() +
                      s.OrgKeys.PrivateKey.size();
  std::size_t members = 0;
  for (const SealedOrgKey& o : s.OrgKeys.Orgs) {
    texts += 2 * o.ID.size() + o.Key.size() + o.Opened.size();
    members += 2;
  }
  if (s.ConfirmedOrgs) {
    for (const ConfirmedOrg& o : *s.ConfirmedOrgs) texts += o.ID.size() + o.Key.size();
    members += s.ConfirmedOrgs->size();
  }
  return 512 + 6 * texts + 6 * members;
}

}  // namespace

std::string encodeState(const State& s) {
  // Reserved whole, so that no copy of the keys is left behind in a smaller buffer given back.
  std::string out;
  out.reserve(encodedBound(s));
  out += "{\"version\":";
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, s.Version).ptr);
  appendTextMember(out, "server", s.Server);
  appendTextMember(out, "email", s.Email);
  appendTextMember(out, "access_token", s.Tokens.AccessToken);
  if (!s.Tokens.RefreshToken.empty()) appendTextMember(out, "refresh_token", s.Tokens.RefreshToken);
  if (!s.APIKey.empty()) {
    appendTextMember(out, "client_id", s.APIKey.ClientID);
    // A session that keeps its keys in the keyring keeps the secret there too.
    if (!s.APIKey.ClientSecret.empty()) appendTextMember(out, "client_secret", s.APIKey.ClientSecret);
  }
  appendNumberMember(out, "kdf_type", s.KDF.Type);
  appendNumberMember(out, "kdf_iter", s.KDF.Iter);
  appendNumberMember(out, "kdf_memory", s.KDF.Memory);
  appendNumberMember(out, "kdf_parallel", s.KDF.Parallel);
  out += R"(,"master_key":"","stretched_key":"")";
  appendTextMember(out, "user_sym_key", s.UserSymKey);
  if (!s.KeyStore.empty()) {
    appendTextMember(out, "key_store", s.KeyStore);
    if (!s.KeySession.empty()) appendTextMember(out, "key_session", s.KeySession);
  }
  if (!s.OrgKeys.PrivateKey.empty()) appendTextMember(out, "private_key", s.OrgKeys.PrivateKey);
  if (!s.OrgKeys.Orgs.empty()) {
    out += ",\"org_keys\":{";
    for (std::size_t i = 0; i < s.OrgKeys.Orgs.size(); ++i) {
      if (i > 0) out += ',';
      appendJsonString(out, s.OrgKeys.Orgs[i].ID);
      out += ':';
      appendJsonString(out, s.OrgKeys.Orgs[i].Key);
    }
    out += '}';
    bool opened = false;
    for (const SealedOrgKey& o : s.OrgKeys.Orgs) {
      if (o.Opened.empty()) continue;
      out += opened ? "," : ",\"org_keys_open\":{";
      opened = true;
      appendJsonString(out, o.ID);
      out += ':';
      appendJsonString(out, o.Opened);
    }
    if (opened) out += '}';
  }
  if (s.ConfirmedOrgs) {
    out += ",\"confirmed_orgs\":{";
    for (std::size_t i = 0; i < s.ConfirmedOrgs->size(); ++i) {
      if (i > 0) out += ',';
      appendJsonString(out, (*s.ConfirmedOrgs)[i].ID);
      out += ':';
      appendJsonString(out, (*s.ConfirmedOrgs)[i].Key);
    }
    out += '}';
  }
  if (s.Cache) out += ",\"cache\":true";
  out += '}';
  return out;
}

namespace {

// Reads a string member holding a secret into `out`, as readString reads any string member.
Status readSecret(const json::object& o, std::string_view name, SecretBytes& out) {
  KOVRA_TRY_ASSIGN(const std::string_view text, readStringView(o, name));
  out.assign(text);
  return {};
}

// Calls `each` with the name and the text of every member of the object member `name`, each
// read as any string member is; an error names the member. Absent or null: no calls.
template <typename Each>
Status forEachStringMember(const json::object& o, std::string_view name, Each&& each) {
  KOVRA_TRY_ASSIGN(const json::object* members, readObject(o, name));
  if (members == nullptr) return {};
  for (const json::key_value_pair& m : *members) {
    Result<std::string_view> text = readStringView(*members, m.key());
    if (!text.ok()) return text.error().wrap(std::string(name));
    each(m.key(), *text);
  }
  return {};
}

Status readAccount(const json::object& o, State& s) {
  KOVRA_TRY_ASSIGN(s.Version, readInt64(o, "version"));
  KOVRA_TRY_ASSIGN(s.Server, readString(o, "server"));
  KOVRA_TRY_ASSIGN(s.Email, readString(o, "email"));
  KOVRA_TRY_ASSIGN(s.Tokens.AccessToken, readString(o, "access_token"));
  KOVRA_TRY_ASSIGN(s.Tokens.RefreshToken, readString(o, "refresh_token"));
  KOVRA_TRY_ASSIGN(s.APIKey.ClientID, readString(o, "client_id"));
  KOVRA_TRY(readSecret(o, "client_secret", s.APIKey.ClientSecret));
  KOVRA_TRY_ASSIGN(s.KDF.Type, readInt64(o, "kdf_type"));
  KOVRA_TRY_ASSIGN(s.KDF.Iter, readUint32(o, "kdf_iter"));
  KOVRA_TRY_ASSIGN(s.KDF.Memory, readUint32(o, "kdf_memory"));
  KOVRA_TRY_ASSIGN(s.KDF.Parallel, readUint32(o, "kdf_parallel"));
  return {};
}

Status readUserKey(const json::object& o, State& s) {
  KOVRA_TRY(readSecret(o, "user_sym_key", s.UserSymKey));
  KOVRA_TRY_ASSIGN(s.KeyStore, readString(o, "key_store"));
  if (!s.KeyStore.empty() && s.KeyStore != kKeyringStore)
    return Error("key_store: not a key store: " + s.KeyStore);
  KOVRA_TRY(readSecret(o, "key_session", s.KeySession));
  if (s.KeyStore.empty()) s.KeySession.clear();  // the id of a key in no store belongs to nothing
  return {};
}

Status readOrgKeys(const json::object& o, SealedOrgKeys& keys) {
  KOVRA_TRY(readSecret(o, "private_key", keys.PrivateKey));
  // Each member is one organization's sealed key; an empty one is no key.
  KOVRA_TRY(forEachStringMember(o, "org_keys", [&](std::string_view id, std::string_view key) {
    if (!key.empty()) keys.Orgs.push_back({std::string(id), secret(key)});
  }));
  // Each member is the opened copy of the key of the organization of that id; one of an
  // organization without a sealed key belongs to nothing and is dropped.
  return forEachStringMember(o, "org_keys_open", [&](std::string_view id, std::string_view copy) {
    for (SealedOrgKey& k : keys.Orgs) {
      if (k.ID == id) k.Opened.assign(copy);
    }
  });
}

Status readConfirmedOrgs(const json::object& o, std::optional<std::vector<ConfirmedOrg>>& confirmed) {
  KOVRA_TRY_ASSIGN(const json::object* members, readObject(o, "confirmed_orgs"));
  if (members == nullptr) return {};
  // Each member is one organization and the sealed key it was confirmed with.
  confirmed.emplace();
  return forEachStringMember(o, "confirmed_orgs", [&](std::string_view id, std::string_view key) {
    confirmed->push_back({std::string(id), secret(key)});
  });
}

}  // namespace

Result<State> decodeState(const std::string& text) {
  // The tree holds the keys' texts: its memory is wiped as theirs is.
  KOVRA_TRY_ASSIGN(const json::value doc, parseJson(text, secretStorage()));
  KOVRA_TRY_ASSIGN(const json::object* o, asObject(doc));
  State s;
  KOVRA_TRY(readAccount(*o, s));
  KOVRA_TRY(readUserKey(*o, s));
  KOVRA_TRY(readOrgKeys(*o, s.OrgKeys));
  KOVRA_TRY(readConfirmedOrgs(*o, s.ConfirmedOrgs));
  KOVRA_TRY_ASSIGN(s.Cache, readBool(*o, "cache"));
  if (s.Version != kStateVersion) return Error("state version mismatch; re-login");
  return s;
}

std::vector<ConfirmedOrg> confirmedOrgs(const SealedOrgKeys& profile) {
  std::vector<ConfirmedOrg> orgs;
  orgs.reserve(profile.Orgs.size());
  for (const SealedOrgKey& o : profile.Orgs) orgs.push_back({o.ID, o.Key});
  return orgs;
}

void recordConfirmedOrgs(State& s, const SealedOrgKeys& profile) { s.ConfirmedOrgs = confirmedOrgs(profile); }

bool isConfirmedOrg(const std::optional<std::vector<ConfirmedOrg>>& confirmed, std::string_view id,
                    std::string_view key) {
  if (!confirmed) return false;
  for (const ConfirmedOrg& o : *confirmed) {
    if (o.ID == id) return o.Key == key;  // the first of an id, as for the sealed keys
  }
  return false;
}

Result<State> loadState() {
  KOVRA_TRY_ASSIGN(const std::string dir, stateDir());
  const std::string path = joinPath({dir, kStateFile});
  // O_NONBLOCK: opening a FIFO put in the file's place must not wait for a writer.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    const int err = errno;
    struct stat st {};
    if (err == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return Error("state file " + path + " is a symbolic link, which is not followed");
    return systemError("open", path, err);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return systemError("stat", path, errno);
  KOVRA_TRY(checkStateFile(path, st));
  KOVRA_TRY(checkStateDir(joinPath({dir})));
  WipedText text;
  KOVRA_TRY(readOpenFile(fd.get(), path, text.text));
  return decodeState(text.text);
}

Status saveState(const State& s) {
  KOVRA_TRY_ASSIGN(const std::string stateDirectory, stateDir());
  const std::string dir = joinPath({stateDirectory});
  const std::string path = joinPath({dir, kStateFile});
  KOVRA_TRY(makeDirs(dir));
  KOVRA_TRY(checkStateDir(dir));
  const WipedText data(encodeState(s));
  if (data.text.size() > static_cast<std::size_t>(kMaxStateSize))
    return Error("state is too large to store (" + std::to_string(data.text.size()) + " bytes)");

  // mkostemp opens with O_CREAT|O_EXCL, so the name cannot be taken over by another file.
  std::string temp = joinPath({dir, ".state.json.XXXXXX"});
  Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) return systemError("open", temp, errno);
  // From here on, any failure removes the temporary file; the old state file is untouched
  // until the rename, which replaces it whole.
  struct TempRemover {
    const std::string& name;
    bool keep = false;
    ~TempRemover() {
      if (!keep) ::unlink(name.c_str());
    }
  } remover{temp};

  if (::fchmod(fd.get(), 0600) != 0) return systemError("chmod", temp, errno);
  KOVRA_TRY(writeAll(fd.get(), data.text, temp));
  if (::fsync(fd.get()) != 0) return systemError("sync", temp, errno);
  if (fd.close() != 0) return systemError("close", temp, errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return systemError("rename " + temp, path, errno);
  remover.keep = true;

  // Make the rename itself durable. The new file is already in place, so a failure here is
  // not worth failing the command for.
  Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() >= 0) ::fsync(dirFd.get());
  return {};
}

bool fitsStateFile(const State& s) {
  const WipedText data(encodeState(s));
  return data.text.size() <= static_cast<std::size_t>(kMaxStateSize);
}

void fitOrgKeys(State& s) {
  if (fitsStateFile(s)) return;
  for (SealedOrgKey& o : s.OrgKeys.Orgs) o.Opened.clear();
  if (!fitsStateFile(s)) s.OrgKeys = {};
}

StateLock::~StateLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
}

Result<StateLock> lockState() {
  KOVRA_TRY_ASSIGN(const std::string path, statePath());
  const std::string lockPath = path + std::string(kLockSuffix);
  Fd fd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (fd.get() < 0) return systemError("open", lockPath, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return systemError("stat", lockPath, errno);
  if (!S_ISREG(st.st_mode)) return Error("lock file " + lockPath + " is not a regular file");
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return systemError("lock", lockPath, errno);
  }
  return StateLock(fd.release());
}

Result<StateLock> lockStateCreating() {
  KOVRA_TRY_ASSIGN(const std::string stateDirectory, stateDir());
  const std::string dir = joinPath({stateDirectory});
  KOVRA_TRY(makeDirs(dir));
  KOVRA_TRY(checkStateDir(dir));
  return lockState();
}

Status saveStateLocked(const State& s) {
  KOVRA_TRY_ASSIGN(const StateLock lock, lockStateCreating());
  return saveState(s);
}

Status removeState(const std::function<Status(const State&)>& beforeRemoving) {
  KOVRA_TRY_ASSIGN(const std::string dir, stateDir());
  const std::string path = joinPath({dir, kStateFile});
  const std::string lockPath = path + std::string(kLockSuffix);
  struct stat st {};
  // No directory, no session; lockState would fail to create its file there.
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) return {};
  KOVRA_TRY_ASSIGN(const StateLock lock, lockState());
  // Its failure is reported once the files are gone: the session ends either way.
  Status before;
  if (beforeRemoving) {
    if (const Result<State> s = loadState(); s.ok()) before = beforeRemoving(*s);
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return systemError("remove", path, errno);
  KOVRA_TRY(removeCache());
  // A run waiting for the lock holds the old lock file open; once it has it, it finds no
  // state file, so nothing is lost by removing the lock file now.
  if (::unlink(lockPath.c_str()) != 0 && errno != ENOENT) return systemError("remove", lockPath, errno);
  return before;
}

}  // namespace kovra
