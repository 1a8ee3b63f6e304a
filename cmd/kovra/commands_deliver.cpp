// SPDX-License-Identifier: MIT
// The commands that hand single values to other programs: `inject` fills a template's
// references, `credential` answers git's credential-helper questions.
//
// `inject` maps the template, finds its references and resolves them all, with
// `fetchItems` (reference.h: the first live item of each wanted name, in one sync), before it
// writes anything; a reference's value is what `get --field` prints (`itemField`). It then
// writes the output in pieces to standard output, or to a temporary file renamed over the
// target, so a failure leaves no half-filled file.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/kovra/commands.h"
#include "cmd/kovra/decrypt.h"
#include "cmd/kovra/files.h"
#include "cmd/kovra/json.h"
#include "cmd/kovra/records.h"
#include "cmd/kovra/reference.h"
#include "cmd/kovra/session.h"
#include "cmd/kovra/syncreader.h"
#include "cmd/kovra/text.h"
#include "cmd/kovra/vaultkeys.h"

namespace kovra {
namespace {

// A reference found in a template: where its "{{ ... }}" stands, and its text.
struct Slot {
  std::size_t begin;
  std::size_t end;
  std::string_view text;
  Reference ref;
};

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// "SOURCE line N: REFERENCE", for an error about the reference at `at`; lines are counted
// only for an error, since a large template may hold many references.
std::string slotPlace(std::string_view text, std::size_t at, std::string_view ref, std::string_view source) {
  const auto line = std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n') + 1;
  return std::string(source) + " line " + std::to_string(line) + ": " + std::string(ref);
}

// Every "{{ kovra://... }}" of the template, in order; the first that does not parse is the
// error, naming its line. A "{{" not followed by a reference is text like any other.
Result<std::vector<Slot>> findSlots(std::string_view text, std::string_view source) {
  std::vector<Slot> slots;
  for (std::size_t pos = text.find("{{"); pos != std::string_view::npos; pos = text.find("{{", pos)) {
    std::size_t q = pos + 2;
    while (q < text.size() && isBlank(text[q])) ++q;
    if (!looksLikeReference(text.substr(q))) {
      ++pos;
      continue;
    }
    std::size_t r = q;
    while (r < text.size() && text[r] != '}' && text[r] != '\n') ++r;
    std::size_t refEnd = r;
    while (refEnd > q && isBlank(text[refEnd - 1])) --refEnd;
    const std::string_view refText = text.substr(q, refEnd - q);
    if (text.substr(r, 2) != "}}") {
      return Error("bad reference: no closing }}").wrap(slotPlace(text, pos, refText, source));
    }
    Result<Reference> ref = parseReference(refText);
    if (!ref.ok()) return ref.error().wrap(slotPlace(text, pos, refText, source));
    slots.push_back(Slot{pos, r + 2, refText, std::move(*ref)});
    pos = r + 2;
  }
  return slots;
}

// The pieces of the output: the template's text between the references, and the values.
using Pieces = std::vector<std::string_view>;

// Writes the pieces to `fd` as they lie, a batch of them with each call.
Status writePieces(int fd, const Pieces& pieces, std::string_view path) {
  constexpr std::size_t kBatch = 512;
  std::vector<iovec> batch;
  batch.reserve(kBatch);
  for (std::size_t next = 0; next < pieces.size() || !batch.empty();) {
    while (batch.size() < kBatch && next < pieces.size()) {
      const std::string_view p = pieces[next++];
      if (!p.empty()) batch.push_back({const_cast<char*>(p.data()), p.size()});
    }
    if (batch.empty()) break;
    const ssize_t n = ::writev(fd, batch.data(), static_cast<int>(batch.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("write", path, errno);
    }
    // Drops what was written, keeping the rest of a piece written in part.
    auto written = static_cast<std::size_t>(n);
    std::size_t done = 0;
    while (done < batch.size() && written >= batch[done].iov_len) written -= batch[done++].iov_len;
    if (done < batch.size()) {
      batch[done].iov_base = static_cast<char*>(batch[done].iov_base) + written;
      batch[done].iov_len -= written;
    }
    batch.erase(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(done));
  }
  return {};
}

// Writes the pieces to `path` through a new file in the same directory, readable by the owner
// only (or as the file it replaces when that is stricter), flushed and then renamed over
// `path`: a reader sees the old file or the whole new one, and nobody else ever sees it.
Status replaceFile(const std::string& path, const Pieces& pieces) {
  mode_t mode = 0600;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) mode &= st.st_mode;
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string temp = dir + "." + base + ".kovra-XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return systemError("write", path, errno);
  Status status = ::fchmod(fd, mode) == 0 ? writePieces(fd, pieces, path) : systemError("write", path, errno);
  if (status.ok() && ::fsync(fd) != 0) status = systemError("write", path, errno);
  if (::close(fd) != 0 && status.ok()) status = systemError("write", path, errno);
  if (status.ok() && ::rename(temp.c_str(), path.c_str()) != 0) status = systemError("write", path, errno);
  if (!status.ok()) ::unlink(temp.c_str());
  return status;
}

// A template's bytes: a regular file mapped as it is (a template may be large, and it is only
// read), anything else read whole.
class TemplateText {
 public:
  TemplateText() = default;
  TemplateText(const TemplateText&) = delete;
  TemplateText& operator=(const TemplateText&) = delete;
  ~TemplateText() {
    if (map_ != nullptr) {
      ::munmap(map_, size_);
    } else {
      wipeText(read_);
    }
  }

  Status open(const std::string& path, const std::string& source) {
    const int fd = path.empty() ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return systemError("open", path, errno);
    struct stat st {};
    Status status;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      size_ = static_cast<std::size_t>(st.st_size);
      void* map = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
      if (map != MAP_FAILED) map_ = map;
    }
    if (map_ == nullptr) status = readOpenFile(fd, source, read_);
    if (!path.empty()) ::close(fd);
    return status;
  }

  std::string_view text() const {
    return map_ != nullptr ? std::string_view(static_cast<const char*>(map_), size_)
                           : std::string_view(read_);
  }

 private:
  void* map_ = nullptr;
  std::size_t size_ = 0;
  std::string read_;
};

// What git asks a credential helper about: the attributes of its request.
struct CredentialQuestion {
  std::string protocol;
  std::string host;  // with ":PORT" when git names one
  std::string path;
  std::string username;
  bool hasPath = false;
  bool hasUsername = false;
};

constexpr std::size_t kMaxCredentialLine = std::size_t{64} << 10;

Error lineTooLong() { return Error("credential: a line from git is longer than 64 KiB"); }

std::string toLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Reads git's "key=value" lines up to a blank line or the end of input. What was read is
// wiped: git may send a password among them.
Result<CredentialQuestion> readCredentialQuestion() {
  CredentialQuestion q;
  SecretBytes pending;  // wiped memory, whatever it grows to
  char buf[4096];
  struct Wiper {
    char* buf;
    std::size_t size;
    ~Wiper() { secureWipe(buf, size); }
  } wiper{buf, sizeof buf};
  for (bool done = false; !done;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return systemError("read", "standard input", errno);
    if (n == 0) {
      done = true;
      if (pending.empty()) break;
      pending += '\n';
    } else {
      pending.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != SecretBytes::npos; start = nl + 1) {
      std::string_view line(pending.data() + start, nl - start);
      if (line.size() > kMaxCredentialLine) return lineTooLong();
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) return q;
      const std::size_t eq = line.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string_view key = line.substr(0, eq);
      const std::string value(line.substr(eq + 1));
      if (key == "protocol") {
        q.protocol = toLowerAscii(value);
      } else if (key == "host") {
        q.host = toLowerAscii(value);
      } else if (key == "path") {
        q.path = value;
        q.hasPath = true;
      } else if (key == "username") {
        q.username = value;
        q.hasUsername = true;
      }
    }
    pending.erase(0, start);
    if (pending.size() > kMaxCredentialLine) return lineTooLong();
  }
  return q;
}

// Drops a port that is the scheme's own, so that "host" and "host:443" name one place.
std::string withoutDefaultPort(std::string_view scheme, std::string hostPort) {
  const std::string_view port = (scheme == "https") ? ":443" : (scheme == "http") ? ":80" : "";
  if (!port.empty() && hostPort.ends_with(port)) hostPort.resize(hostPort.size() - port.size());
  return hostPort;
}

// Whether an item's URI names the place git asks about: the same scheme, host and port, a
// path whose segments begin git's (when git sends one).
bool uriAnswers(std::string_view uri, const CredentialQuestion& q) {
  const std::size_t sep = uri.find("://");
  if (sep == std::string_view::npos) return false;
  const std::string scheme = toLowerAscii(uri.substr(0, sep));
  std::string_view rest = uri.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("?#"));
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  if (scheme != q.protocol || q.host.empty()) return false;
  if (withoutDefaultPort(scheme, toLowerAscii(authority)) != withoutDefaultPort(scheme, q.host)) return false;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (!q.hasPath || path.empty()) return true;
  // Whole segments only, so "org" is no prefix of "org2/repo"; "team/repo" also names
  // "team/repo.git", as git hosts do.
  const std::string_view asked = q.path;
  for (const std::string_view tail : {std::string_view(), std::string_view(".git")}) {
    if (!asked.starts_with(path) || !asked.substr(path.size()).starts_with(tail)) continue;
    const std::string_view after = asked.substr(path.size() + tail.size());
    if (after.empty() || after.front() == '/') return true;
  }
  return false;
}

}  // namespace

Status cmdCredential(Io io, const std::string& operation) {
  if (operation != "get") {
    // git's other questions (store, erase) are for helpers that keep what git tells them;
    // the vault is managed elsewhere. Its attributes are read, so git is never cut short,
    // and wiped, since they hold the password git used.
    char buf[4096];
    while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
    }
    secureWipe(buf, sizeof buf);
    return {};
  }
  KOVRA_TRY_ASSIGN(const CredentialQuestion q, readCredentialQuestion());
  if (q.protocol.empty() || q.host.empty()) return {};

  KOVRA_TRY_ASSIGN(Client c, openSession());
  VaultKeys keys(view(c.UserSymKey));
  // The first live login item with a password and a URI for the place git asks about.
  class LoginFinder final : public ItemSink {
   public:
    LoginFinder(VaultKeys& keys, const CredentialQuestion& q) : decryptor_(keys), q_(q) {}
    bool item(const ItemHead& head) override {
      Result<PlainCipher> item = decryptor_.decrypt(head.raw());
      if (!item.ok() || !isItemType(item->Type, ItemType::Login) || item->Login.Password.empty()) return true;
      if (q_.hasUsername && item->Login.Username != q_.username) return true;
      for (const std::string& uri : item->URIs) {
        if (uriAnswers(uri, q_)) {
          found = std::move(*item);
          return false;
        }
      }
      return true;
    }
    std::optional<PlainCipher> found;

   private:
    Decryptor decryptor_;
    const CredentialQuestion& q_;
  };
  std::optional<LoginFinder> finder;
  KOVRA_TRY(syncItems(c, keys, [&](VaultKeys& k) -> ItemSink& { return finder.emplace(k, q); }));
  if (!finder->found) return {};
  const PlainLogin& login = finder->found->Login;
  const auto unfit = [](std::string_view v) {
    return v.find_first_of(std::string_view("\n\0", 2)) != std::string_view::npos;
  };
  if (unfit(login.Username) || unfit(login.Password)) {
    std::string line = "credential: item ";
    appendJsonString(line, finder->found->Name);
    line += ": its user name or password holds a newline or NUL, which git cannot take";
    io.err << "kovra: " + escapeControls(line) + "\n";
    return {};
  }
  std::string answer = "username=" + login.Username + "\npassword=" + login.Password + "\n";
  io.out << answer;
  wipeText(answer);
  return {};
}

Status cmdInject(Io io, const std::string& input, const std::string& output) {
  const std::string source = input.empty() ? "standard input" : input;
  TemplateText file;
  KOVRA_TRY(file.open(input, source));
  const std::string_view text = file.text();
  KOVRA_TRY_ASSIGN(const std::vector<Slot> slots, findSlots(text, source));

  std::vector<std::string> names;
  names.reserve(slots.size());
  for (const Slot& s : slots) names.push_back(s.ref.item);
  KOVRA_TRY_ASSIGN(const FoundItems items, fetchItems(names));

  std::vector<SecretBytes> values;
  values.reserve(slots.size());
  for (const Slot& s : slots) {
    Result<std::string> value = resolveReference(items, s.ref);
    if (!value.ok()) {
      return value.error().wrap(slotPlace(text, s.begin, s.text, source));
    }
    values.emplace_back(value->data(), value->size());
    wipeText(*value);
  }
  // As every read does, say which names other owners hold too; each name once.
  std::set<std::string_view> told;
  for (const Slot& s : slots) {
    if (told.insert(s.ref.item).second)
      io.err << sharedNameNotice("inject", s.ref.item, items.owners(s.ref.item));
  }
  Pieces pieces;
  pieces.reserve(2 * slots.size() + 1);
  std::size_t copied = 0;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    pieces.push_back(text.substr(copied, slots[i].begin - copied));
    pieces.emplace_back(values[i].data(), values[i].size());
    copied = slots[i].end;
  }
  pieces.push_back(text.substr(copied));
  if (!output.empty()) return replaceFile(output, pieces);
  if (&io.out == &std::cout) {
    // Straight from the template and the values, without a copy through the stream.
    if (!io.out.flush()) return Error("write standard output: failed");
    return writePieces(STDOUT_FILENO, pieces, "standard output");
  }
  for (std::string_view p : pieces) io.out.write(p.data(), static_cast<std::streamsize>(p.size()));
  return {};
}

}  // namespace kovra
