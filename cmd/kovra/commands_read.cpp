// SPDX-License-Identifier: MIT
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/kovra/cache.h"
#include "cmd/kovra/commands.h"
#include "cmd/kovra/json.h"
#include "cmd/kovra/model.h"
#include "cmd/kovra/session.h"
#include "cmd/kovra/totp.h"
#include "cmd/kovra/util.h"

namespace kovra {
namespace {

// Output that must wait until the whole answer is read, kept in blocks: a block is never
// copied as the output grows, so each of its pages is written, and faulted in, once.
class HeldOutput {
 public:
  HeldOutput& operator+=(std::string_view s) {
    if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < s.size())
      blocks_.emplace_back().reserve(std::max(kBlock, s.size()));
    blocks_.back() += s;
    return *this;
  }
  HeldOutput& operator+=(char c) { return *this += std::string_view(&c, 1); }
  void clear() { blocks_.clear(); }
  friend std::ostream& operator<<(std::ostream& out, const HeldOutput& held) {
    for (const std::string& b : held.blocks_) out << b;
    return out;
  }

 private:
  static constexpr std::size_t kBlock = std::size_t{256} << 10;
  std::vector<std::string> blocks_;
};

// A name a POSIX shell accepts in `export NAME=...`.
bool isShellName(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  for (char ch : s) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
    if (!ok) return false;
  }
  return true;
}

// Names that change what a shell or the dynamic loader does, rather than just carrying a
// value: matched without regard to ASCII case, since zsh ties `path`, `fpath` and `cdpath` to
// their upper-case twins.
constexpr std::string_view kBehaviourNames[] = {
    "PATH",    "HOME",    "SHELL",     "ENV",      "IFS",        "CDPATH",
    "FPATH",   "ZDOTDIR", "SHELLOPTS", "BASHOPTS", "GLOBIGNORE", "PROMPT_COMMAND",
    "PS0",     "PS1",     "PS2",       "PS3",      "PS4",        "PROMPT",
    "RPROMPT", "RPS1",    "RPS2",      "HISTFILE", "TMOUT",      "GCONV_PATH",
};
constexpr std::string_view kBehaviourPrefixes[] = {"BASH_", "LD_", "DYLD_"};

bool isBehaviourName(std::string_view name) {
  for (std::string_view n : kBehaviourNames) {
    if (equalFoldAscii(name, n)) return true;
  }
  for (std::string_view p : kBehaviourPrefixes) {
    if (name.size() >= p.size() && equalFoldAscii(name.substr(0, p.size()), p)) return true;
  }
  return false;
}

// On a terminal, text from the vault is shown with its control characters escaped, so that a
// shared item's name cannot drive the terminal; piped output stays byte for byte.
bool showsOnTerminal(const std::ostream& out) { return &out == &std::cout && ::isatty(STDOUT_FILENO) == 1; }

// Appends `export NAME='VALUE'\n`, each single quote of the value closed, escaped and reopened.
void appendExport(std::string& out, std::string_view name, std::string_view value) {
  out += "export ";
  out += name;
  out += "='";
  for (std::size_t start = 0;;) {
    std::size_t q = value.find('\'', start);
    out.append(value.substr(start, q - start));
    if (q == std::string_view::npos) break;
    out += "'\\''";
    start = q + 1;
  }
  out += "'\n";
}

constexpr std::int64_t kLoginType = 1;

// The current one-time code of a login item; a value that makes no code is an error naming
// the item.
Result<std::string> itemTotpNow(const PlainCipher& item) {
  Result<TotpParams> params = parseTotpValue(item.Login.Totp);
  Result<std::string> code =
      params ? totpCode(*params, std::chrono::system_clock::now()) : Result<std::string>(params.error());
  if (code) return code;
  std::string prefix = "item ";
  appendJsonString(prefix, item.Name);
  prefix += ": totp";
  return code.error().wrap(prefix);
}

}  // namespace

bool exportableName(std::string_view name) { return isShellName(name) && !isBehaviourName(name); }

const char* envRefusal(std::string_view name, std::string_view value) {
  if (!exportableName(name)) return "not a valid shell variable name";
  if (value.find('\0') != std::string_view::npos) return "value holds a NUL byte";
  return nullptr;
}

std::vector<EnvVariable> itemVariables(const PlainCipher& item, std::string_view command,
                                       std::string& notices) {
  std::vector<EnvVariable> vars;
  auto add = [&](std::string_view name, std::string_view value) {
    if (const char* why = envRefusal(name, value)) {
      std::string line(command);
      line += ": skipped field ";
      appendJsonString(line, name);
      line += ": ";
      line += why;
      notices += "kovra: " + escapeControls(line) + "\n";
      return;
    }
    vars.push_back({std::string(name), std::string(value)});
  };
  for (const PlainField& f : item.Fields) add(f.Name, f.Value);
  if (!item.URIs.empty()) add("URI", item.URIs.front());
  if (!item.Login.Username.empty()) add("USERNAME", item.Login.Username);
  if (!item.Login.Password.empty()) add("PASSWORD", item.Login.Password);
  return vars;
}

Status cmdList(Io io, const std::string& pattern) {
  // Only what decides whether an item decrypts is decrypted: its key, name and notes, the
  // names on a second thread while the answer is still arriving.
  class Lister final : public ItemSink {
   public:
    Lister(VaultKeys& keys, std::string needle, bool escape)
        : needle_(std::move(needle)),
          escape_(escape),
          names_(keys, [this](const std::string& name) { take(name); }) {}
    bool item(JsonSpan raw) override {
      names_.add(raw);
      return true;
    }
    void startOver() override {
      names_.drain();
      out.clear();
    }
    // Every name handed on is in `out`.
    HeldOutput& output() {
      names_.drain();
      return out;
    }

   private:
    void take(const std::string& name) {
      if (!needle_.empty() && toLowerUnicode(name).find(needle_) == std::string::npos) return;
      // Not one conditional expression: its value would be a copy of the name.
      if (escape_) {
        out += escapeControls(name);
      } else {
        out += name;
      }
      out += '\n';
    }
    HeldOutput out;
    std::string needle_;
    bool escape_;
    NameDecryptor names_;
  };

  KOVRA_TRY_ASSIGN(Client c, openSession());
  VaultKeys keys(view(c.UserSymKey));
  Lister lister(keys, toLowerUnicode(pattern), showsOnTerminal(io.out));
  KOVRA_TRY(syncItems(c, keys, lister));
  io.out << lister.output();
  return {};
}

Status cmdGet(Io io, const std::string& name, const std::string& field) {
  KOVRA_TRY_ASSIGN(Client c, openSession());
  KOVRA_TRY_ASSIGN(FoundCipher found, findCipher(c, name));
  const PlainCipher& item = found.plain;

  if (field.empty()) {
    io.out << writeJson(plainCipherJson(item), JsonStyle::Indented) + "\n";
    return {};
  }
  for (const PlainField& f : item.Fields) {
    if (f.Name == field) {
      io.out << f.Value + "\n";
      return {};
    }
  }
  if (field == "password") {
    io.out << item.Login.Password + "\n";
  } else if (field == "username") {
    io.out << item.Login.Username + "\n";
  } else if (field == "notes") {
    io.out << item.Notes;
  } else if (field == "totp" && item.Type == kLoginType && !item.Login.Totp.empty()) {
    KOVRA_TRY_ASSIGN(const std::string code, itemTotpNow(item));
    io.out << code + "\n";
  } else {
    return Error("field not found: " + field);
  }
  return {};
}

// The file is held in memory once: fetched whole, its size and tag checked before a byte is
// written, decrypted where it lies and written from there, then wiped.
Status cmdGetAttachment(Io io, const std::string& name, const std::string& fileName) {
  // The cache holds the sync answer, not the files.
  if (cacheChoice().offline) return Error("get --attachment needs the server: offline reads take only items");
  KOVRA_TRY_ASSIGN(Client c, openSession());
  KOVRA_TRY_ASSIGN(const FoundCipher found, findCipher(c, name));
  const PlainAttachment* attachment = findAttachment(found.plain, fileName);
  if (attachment == nullptr) return Error("attachment not found: " + fileName);

  const auto failed = [&](const Error& e) { return e.wrap("attachment " + fileName); };
  Result<std::string> url = c.AttachmentURL(found.plain.ID, attachment->ID);
  if (!url.ok()) return failed(url.error());
  Result<std::string> file = c.DownloadAttachment(*url, attachment->Size);
  if (!file.ok()) return failed(file.error());
  Result<ByteView> plain = openAttachmentFile(*attachment, *file);
  if (!plain.ok()) return failed(plain.error());
  io.out.write(plain->data(), static_cast<std::streamsize>(plain->size()));
  secureWipe(file->data(), file->size());
  return {};
}

// Fields that a shell cannot take as they are (envRefusal) are skipped with a notice, so that
// sourcing the output never runs anything but assignments and sets nothing that changes how
// the shell or the programs it starts behave.
Status cmdEnv(Io io, const std::string& name) {
  KOVRA_TRY_ASSIGN(Client c, openSession());
  KOVRA_TRY_ASSIGN(FoundCipher found, findCipher(c, name));
  const PlainCipher& item = found.plain;

  std::string out;
  std::string notices;
  for (const EnvVariable& v : itemVariables(item, "env", notices)) appendExport(out, v.name, v.value);
  io.err << notices;
  io.out << out;
  return {};
}

// Folder names are printed as the server sent them, still encrypted. The answer is read as it
// arrives, as the items' commands read it, so a broken one reads the same here as there; one
// whose items cannot be read prints its folders all the same.
Status cmdFolders(Io io) {
  class FolderLines final : public StreamedRecord {
   public:
    explicit FolderLines(bool escape) : StreamedRecord("folders", {}), escape_(escape) {}
    HeldOutput out;

   private:
    // A folder that is no record, or whose id or name is no string, is left out.
    void take(JsonItemStream::Event) override {
      const Result<json::value> folder = parseJson(stream_.item().text());
      const json::object* o = folder ? folder->if_object() : nullptr;
      if (!o) return;
      Result<std::string> id = readString(*o, "id");
      Result<std::string> name = readString(*o, "name");
      if (!id.ok() || !name.ok()) return;
      out += escape_ ? escapeControls(*id) + " " + escapeControls(*name) : *id + " " + *name;
      out += '\n';
    }
    bool escape_;
  };

  KOVRA_TRY_ASSIGN(Client c, openSession());
  std::optional<FolderLines> folders;
  KOVRA_TRY(readVault(
      c,
      [&](const VaultFeed& feed) -> Status {
        folders.emplace(showsOnTerminal(io.out));
        KOVRA_TRY(feed(*folders));
        return folders->finish();
      },
      [] {}));
  io.out << folders->out;
  return {};
}

}  // namespace kovra
