// SPDX-License-Identifier: MIT
#include "cmd/kovra/cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "cmd/kovra/crypto.h"
#include "cmd/kovra/json.h"
#include "cmd/kovra/state.h"
#include "cmd/kovra/util.h"

namespace kovra {
namespace {

// The tag's key is derived from the user key under this label and serves nothing else.
constexpr std::string_view kMacLabel = "kovra sync cache";
constexpr std::int64_t kFormat = 1;
constexpr std::size_t kTagSize = 32;
// A server may keep revision dates to the second: a change later in the same second as the
// revision would leave the date as it is. Only a cache synced when the server's clock was
// this far past its revision is taken for an equal one.
constexpr std::int64_t kTrustMillis = 2000;
constexpr std::size_t kPiece = std::size_t{512} << 10;
constexpr std::size_t kMaxHead = std::size_t{64} << 10;

CacheChoice gChoice;
// The revision date this run was told: a vault read twice (syncItems) asks once.
std::optional<Revision> gRevision;

void notice(std::string_view text) {
  if (gChoice.notices == nullptr) return;
  *gChoice.notices << "kovra: " + escapeControls(text) + "\n";
}

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(Descriptor&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

// The first line of a cache: what its answer is, and where and when it came from.
//   {"version":1,"server":S,"account":E,"revision":MS,"server_time":MS or null}
// The tag covers this line, its line feed and the answer; the file ends with the tag.
std::string headLine(const Client& c, const Revision& r) {
  std::string out = "{\"version\":1,\"server\":";
  appendJsonString(out, c.Server);
  out += ",\"account\":";
  appendJsonString(out, c.Email);
  out += ",\"revision\":" + std::to_string(r.millis) + ",\"server_time\":";
  out += r.serverMillis ? std::to_string(*r.serverMillis) : "null";
  out += "}\n";
  return out;
}

struct Head {
  std::string server;
  std::string account;
  std::int64_t revision = 0;
  std::optional<std::int64_t> serverTime;
};

Result<Head> parseHead(std::string_view line) {
  KOVRA_TRY_ASSIGN(const json::value doc, parseJson(std::string(line)));
  KOVRA_TRY_ASSIGN(const json::object* o, asObject(doc));
  Head h;
  KOVRA_TRY_ASSIGN(const std::int64_t version, readInt64(*o, "version"));
  if (version != kFormat) return Error("another format");
  KOVRA_TRY_ASSIGN(h.server, readString(*o, "server"));
  KOVRA_TRY_ASSIGN(h.account, readString(*o, "account"));
  KOVRA_TRY_ASSIGN(h.revision, readInt64(*o, "revision"));
  const json::value* time = member(*o, "server_time");
  if (time != nullptr && !time->is_null()) {
    KOVRA_TRY_ASSIGN(h.serverTime, readInt64(*o, "server_time"));
  }
  return h;
}

// A cache file opened with the state file's checks, read as a stream.
class CacheFile {
 public:
  // No value: there is none. An error: the file is unsafe and is not read.
  static Result<std::optional<CacheFile>> open(const std::string& path) {
    off_t size = 0;
    KOVRA_TRY_ASSIGN(const int fd, openCacheFile(path, size));
    if (fd < 0) return std::optional<CacheFile>();
    return std::optional<CacheFile>(CacheFile(Descriptor(fd), path, static_cast<std::uint64_t>(size)));
  }

  // Reads the head: empty when the cache is of this client's account and server and its answer
  // fits the answer limit, else why it cannot be used.
  Result<std::string> check(const Client& c) {
    std::string buf(kPiece, '\0');
    std::size_t newline = std::string::npos;
    while (newline == std::string::npos && pending_.size() < kMaxHead) {
      KOVRA_TRY_ASSIGN(const std::size_t n, readSome(buf));
      if (n == 0) break;
      pending_.append(buf.data(), n);
      newline = pending_.find('\n');
    }
    if (newline == std::string::npos)
      return std::string(pending_.size() < kMaxHead ? "it is cut short" : "it is damaged");
    head_ = pending_.substr(0, newline + 1);
    pending_.erase(0, newline + 1);
    Result<Head> head = parseHead(std::string_view(head_).substr(0, newline));
    if (!head.ok()) return std::string("it is damaged");
    if (head->server != c.Server || head->account != c.Email) return std::string("it is of another account");
    if (size_ < head_.size() + kTagSize) return std::string("it is cut short");
    body_ = size_ - head_.size() - kTagSize;
    if (body_ > answerLimit()) return std::string("it is larger than the answer limit");
    meta_ = std::move(head).value();
    return std::string();
  }

  // Stored for `r`, and when the server's clock was far enough past the revision to trust it.
  bool answers(const Revision& r) const {
    return meta_.revision == r.millis && meta_.serverTime &&
           *meta_.serverTime - meta_.revision >= kTrustMillis;
  }

  // Hands the answer to `reader` piece by piece, and checks the tag once it has all been read:
  // empty when it verifies, else why the cache is discarded (and what `reader` was handed must
  // be dropped).
  Result<std::string> feed(const Client& c, BodyReader& reader) {
    KOVRA_TRY_ASSIGN(LabelledMac mac, LabelledMac::make(view(c.UserSymKey), kMacLabel));
    // The tag is computed on a second thread from reads of its own of the same open file, the
    // head and answer as they stand on disk, while this one hands the answer on: the two cost
    // about the same, and neither waits for the other. Joined on every way out.
    Result<Bytes> expected = Error("sync cache: no tag");
    std::jthread macThread([&] { expected = tagOf(mac, head_.size() + body_); });
    std::uint64_t left = body_;
    std::string tag;
    const auto take = [&](std::string_view data) -> Status {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, data.size()));
      reader.append(data.substr(0, n));
      left -= n;
      tag.append(data.substr(n));
      return {};
    };
    KOVRA_TRY(take(pending_));
    pending_.clear();
    std::string buf(kPiece, '\0');
    while (tag.size() <= kTagSize) {
      KOVRA_TRY_ASSIGN(const std::size_t n, readSome(buf));
      if (n == 0) break;
      KOVRA_TRY(take(std::string_view(buf.data(), n)));
    }
    // The file changed while it was read.
    if (left != 0 || tag.size() < kTagSize) return std::string("it is cut short");
    if (tag.size() > kTagSize) return std::string("it is damaged");
    macThread.join();
    KOVRA_TRY(expected);
    if (!sameTag(*expected, tag)) return std::string("it does not verify");
    return std::string();
  }

 private:
  CacheFile(Descriptor fd, std::string path, std::uint64_t size)
      : fd_(std::move(fd)), path_(std::move(path)), size_(size) {}

  // The tag of the file's first `size` bytes, read from its start whatever this object has read.
  Result<Bytes> tagOf(LabelledMac& mac, std::uint64_t size) {
    std::string buf(kPiece, '\0');
    for (std::uint64_t at = 0; at < size;) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, size - at));
      const ssize_t n = ::pread(fd_.get(), buf.data(), want, static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return systemError("read", path_, errno);
      if (n == 0) return Error("sync cache: cut short");  // the length check then says so
      KOVRA_TRY(mac.update(std::string_view(buf.data(), static_cast<std::size_t>(n))));
      at += static_cast<std::uint64_t>(n);
    }
    return mac.tag();
  }

  Result<std::size_t> readSome(std::string& buf) {
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return systemError("read", path_, errno);
    }
  }

  Descriptor fd_;
  std::string path_;
  std::uint64_t size_;
  std::string head_;     // the head line, its line feed included
  std::string pending_;  // bytes read past the head line, not yet handed on
  std::uint64_t body_ = 0;
  Head meta_;
};

// Writes an answer as it arrives to a temporary file beside the state file, with its tag;
// commit() renames it over the cache. A failure to write is a notice, never the command's.
class CacheWriter {
 public:
  CacheWriter(const Client& c, const Revision& r) : client_(c) {
    Result<std::string> path = cachePath();
    if (!path.ok()) {
      fail(path.error().message());
      return;
    }
    path_ = *path;
    Result<std::string> dir = stateDir();
    Status dirOk = dir.ok() ? checkStateDir(*dir) : Status(dir.error());
    if (!dirOk.ok()) {
      fail(dirOk.error().message());
      return;
    }
    temp_ = *dir + "/.sync.cache.XXXXXX";
    // mkostemp opens with O_CREAT|O_EXCL, so the name cannot be taken over by another file.
    fd_ = Descriptor(::mkostemp(temp_.data(), O_CLOEXEC));
    if (fd_.get() < 0) {
      const int err = errno;
      temp_.clear();
      fail(systemError("open", *dir, err).message());
      return;
    }
    if (::fchmod(fd_.get(), 0600) != 0) {
      fail(systemError("chmod", temp_, errno).message());
      return;
    }
    Result<LabelledMac> mac = LabelledMac::make(view(c.UserSymKey), kMacLabel);
    if (!mac.ok()) {
      fail(mac.error().message());
      return;
    }
    mac_.emplace(std::move(mac).value());
    write(headLine(c, r));
  }
  CacheWriter(const CacheWriter&) = delete;
  CacheWriter& operator=(const CacheWriter&) = delete;
  ~CacheWriter() {
    if (!temp_.empty()) ::unlink(temp_.c_str());
  }

  void write(std::string_view piece) {
    if (!failure_.empty()) return;
    if (Status s = mac_->update(piece); !s.ok()) return fail(s.error().message());
    if (Status s = writeAll(fd_.get(), piece, temp_); !s.ok()) return fail(s.error().message());
  }

  // Puts the cache in place, when the state file still holds the session it was written for
  // (a lock or logout since must not leave one behind).
  void commit() {
    if (!failure_.empty()) return notice("sync cache not stored: " + failure_);
    Result<Bytes> tag = mac_->tag();
    if (!tag.ok()) return notice("sync cache not stored: " + tag.error().message());
    if (Status s = writeAll(fd_.get(), *tag, temp_); !s.ok())
      return notice("sync cache not stored: " + s.error().message());
    if (fd_.close() != 0)
      return notice("sync cache not stored: " + systemError("close", temp_, errno).message());
    const Result<StateLock> lock = lockState();
    if (!lock.ok()) return;
    // Only into a session still unlocked: its user key in the file, or (a keyring session) a
    // key session that lock has not ended.
    const Result<State> s = loadState();
    if (!s.ok() || s->Server != client_.Server || s->Email != client_.Email ||
        (s->UserSymKey.empty() && s->KeySession.empty()))
      return;
    if (::rename(temp_.c_str(), path_.c_str()) != 0)
      return notice("sync cache not stored: " + systemError("rename " + temp_, path_, errno).message());
    temp_.clear();
  }

 private:
  void fail(std::string why) {
    if (failure_.empty()) failure_ = std::move(why);
  }

  const Client& client_;
  std::string path_;
  std::string temp_;
  Descriptor fd_;
  std::optional<LabelledMac> mac_;
  std::string failure_;
};

// Hands each piece to the cache and to the command's reader.
class Tee final : public BodyReader {
 public:
  Tee(BodyReader& reader, CacheWriter& cache) : reader_(reader), cache_(cache) {}
  void append(std::string_view piece) override {
    cache_.write(piece);
    reader_.append(piece);
  }

 private:
  BodyReader& reader_;
  CacheWriter& cache_;
};

// Reads the vault from the cache; `discarded` is set to why when it does not verify.
Status readCache(const Client& client, CacheFile& file, const VaultRead& read, std::string& discarded) {
  return read([&](BodyReader& reader) -> Status {
    KOVRA_TRY_ASSIGN(discarded, file.feed(client, reader));
    if (!discarded.empty()) return Error("sync cache discarded: " + discarded);
    return {};
  });
}

Status readOffline(const Client& client, const VaultRead& read) {
  KOVRA_TRY_ASSIGN(const std::string path, cachePath());
  KOVRA_TRY_ASSIGN(std::optional<CacheFile> file, CacheFile::open(path));
  if (!file) return Error("no sync cache to read offline (a read with VLT_CACHE=1 stores one)");
  KOVRA_TRY_ASSIGN(std::string why, file->check(client));
  if (why.empty()) {
    Status status = readCache(client, *file, read, why);
    if (why.empty()) return status;
  }
  (void)removeCache();
  return Error("sync cache discarded: " + why);
}

}  // namespace

void setCacheChoice(const CacheChoice& choice) {
  gChoice = choice;
  gRevision.reset();
}

const CacheChoice& cacheChoice() { return gChoice; }

Status readVault(Client& client, const VaultRead& read) {
  const VaultFeed fromServer = [&](BodyReader& reader) { return client.Sync(reader); };
  if (gChoice.use != VaultUse::Read) return read(fromServer);
  if (gChoice.offline) return readOffline(client, read);
  if (gChoice.wanted == 0 || (gChoice.wanted == -1 && !client.SyncCache)) return read(fromServer);

  if (!gRevision) {
    KOVRA_TRY_ASSIGN(Revision r, client.RevisionDate());
    gRevision = r;
  }
  KOVRA_TRY_ASSIGN(const std::string path, cachePath());
  KOVRA_TRY_ASSIGN(std::optional<CacheFile> file, CacheFile::open(path));
  if (file) {
    KOVRA_TRY_ASSIGN(std::string why, file->check(client));
    if (why.empty() && file->answers(*gRevision)) {
      Status status = readCache(client, *file, read, why);
      if (why.empty()) return status;
    }
    if (!why.empty()) {
      notice("sync cache discarded: " + why);
      (void)removeCache();
    }
  }
  CacheWriter cache(client, *gRevision);
  KOVRA_TRY(read([&](BodyReader& reader) {
    Tee tee(reader, cache);
    return client.Sync(tee);
  }));
  cache.commit();
  return {};
}

}  // namespace kovra
