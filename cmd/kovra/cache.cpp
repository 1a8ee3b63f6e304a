// SPDX-License-Identifier: MIT
//
// The sync cache: the sync answer kept as the server sent it, for reads of a vault that has
// not changed since.
//
// A cache file is its head line, the answer, the answer's index (cacheindex.h) and a
// trailer of kTrailerSize bytes. The head line says what the answer is, and where and when it
// came from:
//   {"version":2,"server":S,"account":E,"revision":MS,"server_time":MS or null}
// Two tags, each HMAC-SHA-256 under a key derived from the user key with a label of its own,
// are in the trailer: the answer's covers the head line, its line feed and the answer; the
// index's covers the head line, its line feed, the answer's size (8 bytes, as in the trailer)
// and the index.
//
// A whole read (list, folders) hands the answer on in pieces as a sync hands it on, while a
// second thread computes the answer's tag from reads of its own; both tags are checked before
// the reader's verdict, so nothing is printed from a cache that fails. A read by name checks
// the index's tag, finds the items of its names and the profile through the index, checks
// each one's digest and hands on a small answer of just those: its cost does not grow with the
// vault. A sync whose answer is to be kept is teed into a temporary file beside the state
// file; once the answer has been read, the index is built from that file in a second pass,
// and the file is renamed over the cache.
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

#include "cmd/kovra/cacheindex.h"
#include "cmd/kovra/files.h"
#include "cmd/kovra/json.h"
#include "cmd/kovra/mac.h"
#include "cmd/kovra/sha256.h"
#include "cmd/kovra/state.h"
#include "cmd/kovra/text.h"

namespace kovra {
namespace {

// The tags' keys are derived from the user key under these labels and serve nothing else.
constexpr std::string_view kMacLabel = "kovra sync cache";
constexpr std::string_view kIndexLabel = "kovra sync cache index";
constexpr std::int64_t kFormat = 2;
constexpr std::size_t kTagSize = 32;
// The end of the file: the sizes of the answer and of its index, 8 bytes each (least
// significant first), the answer's tag and the index's.
constexpr std::size_t kTrailerSize = 8 + 8 + kTagSize + kTagSize;
// A server may keep revision dates to the second: a change later in the same second as the
// revision would leave the date as it is. Only a cache synced when the server's clock was
// this far past its revision is taken for an equal one.
constexpr std::int64_t kTrustMillis = 2000;
constexpr std::size_t kPiece = std::size_t{512} << 10;
constexpr std::size_t kMaxHead = std::size_t{64} << 10;
constexpr std::size_t kHeadPiece = std::size_t{4} << 10;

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

void putU64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

std::uint64_t getU64(std::string_view in) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(in[static_cast<std::size_t>(i)]);
  return v;
}

// Exactly `n` bytes of the file open as `fd` at `path`, from `at`, into `out`.
Status readExactly(int fd, const std::string& path, std::uint64_t at, std::size_t n, std::string& out) {
  out.resize(n);
  for (std::size_t got = 0; got < n;) {
    const ssize_t r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(at + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return systemError("read", path, errno);
    if (r == 0) return Error("sync cache " + path + ": cut short");
    got += static_cast<std::size_t>(r);
  }
  return {};
}

// The index's tag: over the head line, the answer's size and the index.
Result<Bytes> indexTagOf(const Client& c, std::string_view head, std::uint64_t answerSize,
                         std::string_view index) {
  KOVRA_TRY_ASSIGN(LabelledMac mac, LabelledMac::make(view(c.UserSymKey), kIndexLabel));
  std::string size;
  putU64(size, answerSize);
  KOVRA_TRY(mac.update(head));
  KOVRA_TRY(mac.update(size));
  KOVRA_TRY(mac.update(index));
  return mac.tag();
}

// The head line of a cache for `r`.
std::string headLine(const Client& c, const Revision& r) {
  std::string out = "{\"version\":2,\"server\":";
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
    // Small reads: a read by name takes little more of the file than its head.
    std::string buf(kHeadPiece, '\0');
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
    if (size_ < head_.size() + kTrailerSize) return std::string("it is cut short");
    std::string trailer;
    KOVRA_TRY(readAt(size_ - kTrailerSize, kTrailerSize, trailer));
    body_ = getU64(trailer);
    index_ = getU64(std::string_view(trailer).substr(8));
    answerTag_ = trailer.substr(16, kTagSize);
    indexTag_ = trailer.substr(16 + kTagSize, kTagSize);
    // Sizes that do not add up to the file's: it was cut short (or its trailer is not one).
    if (body_ > size_ || index_ > size_ || head_.size() + body_ + index_ + kTrailerSize > size_)
      return std::string("it is cut short");
    if (head_.size() + body_ + index_ + kTrailerSize < size_) return std::string("it is damaged");
    if (body_ > answerLimit()) return std::string("it is larger than the answer limit");
    meta_ = std::move(head).value();
    return std::string();
  }

  bool indexed() const { return index_ != 0; }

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
    const auto take = [&](std::string_view data) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, data.size()));
      reader.append(data.substr(0, n));
      left -= n;
    };
    take(pending_);
    pending_.clear();
    std::string buf(kPiece, '\0');
    while (left != 0) {
      KOVRA_TRY_ASSIGN(const std::size_t n, readSome(buf));
      if (n == 0) break;
      take(std::string_view(buf.data(), n));
    }
    // The file changed while it was read.
    if (left != 0) return std::string("it is cut short");
    macThread.join();
    KOVRA_TRY(expected);
    if (!sameTag(*expected, answerTag_)) return std::string("it does not verify");
    // The index too, so that no byte of the file is left unchecked by a whole read.
    std::string index;
    KOVRA_TRY_ASSIGN(const bool indexVerified, readIndex(c, index));
    if (!indexVerified) return std::string("it does not verify");
    return std::string();
  }

  // Reads the index into `index`; whether its tag verifies.
  Result<bool> readIndex(const Client& c, std::string& index) const {
    KOVRA_TRY(readAt(head_.size() + body_, static_cast<std::size_t>(index_), index));
    KOVRA_TRY_ASSIGN(const Bytes tag, indexTagOf(c, head_, body_, index));
    return sameTag(tag, indexTag_);
  }

  // Hands `reader` an answer of the profile and the items named any of `names`, taken through
  // the index: nothing is handed on before the index's tag and the digest of every value taken
  // verify. Empty when they do, else why the cache is discarded.
  Result<std::string> feedNamed(const Client& c, const std::vector<std::string>& names, BodyReader& reader) {
    std::string index;
    KOVRA_TRY_ASSIGN(const bool indexVerified, readIndex(c, index));
    if (!indexVerified) return std::string("it does not verify");
    Result<CacheIndex> decoded = CacheIndex::decode(index, body_);
    if (!decoded.ok()) return std::string("it is damaged");
    KOVRA_TRY_ASSIGN(const NameTagger tagger, NameTagger::make(view(c.UserSymKey)));
    KOVRA_TRY_ASSIGN(const std::vector<AnswerSpan> items, decoded->itemsNamed(tagger, names));

    std::string answer = "{";
    std::string value;
    const auto take = [&](const AnswerSpan& span) -> Result<bool> {
      KOVRA_TRY(readAt(head_.size() + span.offset, span.size, value));
      KOVRA_TRY_ASSIGN(const Bytes digest, sha256Sum(value));
      if (!sameTag(digest, ByteView(reinterpret_cast<const char*>(span.digest.data()), span.digest.size())))
        return false;
      answer += value;
      return true;
    };
    if (const std::optional<AnswerSpan>& profile = decoded->profile()) {
      answer += "\"profile\":";
      KOVRA_TRY_ASSIGN(const bool verified, take(*profile));
      if (!verified) return std::string("it does not verify");
      answer += ',';
    }
    answer += "\"ciphers\":[";
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) answer += ',';
      KOVRA_TRY_ASSIGN(const bool verified, take(items[i]));
      if (!verified) return std::string("it does not verify");
    }
    answer += "]}";
    reader.append(answer);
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

  Status readAt(std::uint64_t at, std::size_t n, std::string& out) const {
    return readExactly(fd_.get(), path_, at, n, out);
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
  std::string head_;         // the head line, its line feed included
  std::string pending_;      // bytes read past the head line, not yet handed on
  std::uint64_t body_ = 0;   // the answer's size
  std::uint64_t index_ = 0;  // the index's size
  std::string answerTag_;
  std::string indexTag_;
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
    head_ = headLine(c, r);
    write(head_);
    answer_ = 0;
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
    answer_ += piece.size();
  }

  // Puts the cache in place, when the state file still holds the session it was written for
  // (a lock or logout since must not leave one behind).
  void commit() {
    if (!failure_.empty()) return notice("sync cache not stored: " + failure_);
    if (Status s = finishFile(); !s.ok()) return notice("sync cache not stored: " + s.error().message());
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

  // Writes the index of the answer written so far, and the trailer. An answer that cannot be
  // indexed is stored without an index: every read then takes all of it.
  Status finishFile() {
    KOVRA_TRY_ASSIGN(const Bytes answerTag, mac_->tag());
    const std::uint64_t start = head_.size();
    const AnswerBytes read = [&](std::uint64_t offset, std::size_t size, std::string& out) {
      return readExactly(fd_.get(), temp_, start + offset, size, out);
    };
    Result<std::string> built = buildCacheIndex(read, answer_, view(client_.UserSymKey));
    const std::string index = built.ok() ? std::move(built).value() : std::string();
    KOVRA_TRY_ASSIGN(const Bytes indexTag, indexTagOf(client_, head_, answer_, index));
    std::string trailer;
    putU64(trailer, answer_);
    putU64(trailer, index.size());
    trailer += answerTag;
    trailer += indexTag;
    KOVRA_TRY(writeAll(fd_.get(), index, temp_));
    return writeAll(fd_.get(), trailer, temp_);
  }

  const Client& client_;
  std::string path_;
  std::string temp_;
  Descriptor fd_;
  std::optional<LabelledMac> mac_;
  std::string head_;
  std::uint64_t answer_ = 0;  // bytes of the answer written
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
  void appendOwned(std::string& buffer, std::size_t headroom) override {
    cache_.write(std::string_view(buffer).substr(headroom));
    reader_.appendOwned(buffer, headroom);
  }

 private:
  BodyReader& reader_;
  CacheWriter& cache_;
};

// Reads the vault from the cache, only the items of `names` (and the profile) when there are
// names and the cache has an index; `discarded` is set to why when it does not verify.
Status readCache(const Client& client, CacheFile& file, const VaultRead& read,
                 const std::vector<std::string>* names, std::string& discarded) {
  return read([&](BodyReader& reader) -> Status {
    if (names != nullptr && file.indexed()) {
      KOVRA_TRY_ASSIGN(discarded, file.feedNamed(client, *names, reader));
    } else {
      KOVRA_TRY_ASSIGN(discarded, file.feed(client, reader));
    }
    if (!discarded.empty()) return Error("sync cache discarded: " + discarded);
    return {};
  });
}

Status readOffline(const Client& client, const VaultRead& read, const std::vector<std::string>* names) {
  KOVRA_TRY_ASSIGN(const std::string path, cachePath());
  KOVRA_TRY_ASSIGN(std::optional<CacheFile> file, CacheFile::open(path));
  if (!file) return Error("no sync cache to read offline (a read with VLT_CACHE=1 stores one)");
  KOVRA_TRY_ASSIGN(std::string why, file->check(client));
  if (why.empty()) {
    Status status = readCache(client, *file, read, names, why);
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

Status readVault(Client& client, const VaultRead& read, const std::vector<std::string>* names) {
  const VaultFeed fromServer = [&](BodyReader& reader) { return client.Sync(reader); };
  if (gChoice.use != VaultUse::Read) return read(fromServer);
  if (gChoice.offline) return readOffline(client, read, names);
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
      Status status = readCache(client, *file, read, names, why);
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
