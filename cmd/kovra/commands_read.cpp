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
#include "cmd/kovra/decrypt.h"
#include "cmd/kovra/json.h"
#include "cmd/kovra/names.h"
#include "cmd/kovra/records.h"
#include "cmd/kovra/session.h"
#include "cmd/kovra/syncreader.h"
#include "cmd/kovra/text.h"
#include "cmd/kovra/totp.h"
#include "cmd/kovra/vaultkeys.h"

namespace kovra {
namespace {

// A name a POSIX shell accepts in `export NAME=...`.
bool isShellName(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  for (char ch : s) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
    if (!ok) return false;
  }
  return true;
}

// Names that change what a shell, the dynamic loader, an interpreter or a tool does rather
// than just carry a value: a field name is whoever wrote the item's choice, so `env` and `run`
// refuse them unless the user lets one through (`--allow NAME`). One row per source, each with
// the whole names and the prefixes it gives, blank-separated. Matched without regard to ASCII
// case: zsh ties `path`, `fpath` and `cdpath` to their upper-case twins, and a refusal is no
// place to bet on how a program spells what it reads.
struct UnsafeNames {
  std::string_view names;
  std::string_view prefixes;
};
constexpr UnsafeNames kUnsafeNames[] = {
    // sudo's variables that are never passed on (initial_badenv_table in
    // plugins/sudoers/env.c, its portable part).
    {"IFS CDPATH LOCALDOMAIN RES_OPTIONS HOSTALIASES NLSPATH PATH_LOCALE TERMINFO TERMINFO_DIRS "
     "TERMPATH TERMCAP ENV BASH_ENV PS4 GLOBIGNORE BASHOPTS SHELLOPTS JAVA_TOOL_OPTIONS PERLIO_DEBUG "
     "PERLLIB PERL5LIB PERL5OPT PERL5DB FPATH NULLCMD READNULLCMD ZDOTDIR TMPPREFIX PYTHONHOME "
     "PYTHONPATH PYTHONINSPECT PYTHONUSERBASE RUBYLIB RUBYOPT",
     "LD_ _RLD"},
    // What a shell reads besides: where it finds commands, its home, its prompts (bash, zsh),
    // history and time-out, bash's own variables and imported functions; and the macOS
    // loader's counterpart of LD_.
    {"PATH HOME SHELL PROMPT_COMMAND PS0 PS1 PS2 PS3 PROMPT RPROMPT RPS1 RPS2 HISTFILE TMOUT", "BASH_ DYLD_"},
    // Interpreters and runtimes that take code, options or modules from their variables
    // (PERL5OPT, PYTHONWARNINGS, RUBYOPT, NODE_OPTIONS, npm's configuration, the JVM's options),
    // git's (GIT_SSH_COMMAND, GIT_EXEC_PATH, ...), and the C library's tunables, character-set
    // modules and allocator settings.
    {"", "PYTHON PERL RUBY NODE_ NPM_CONFIG_ JAVA_ _JAVA_ JDK_JAVA_ GIT_ GLIBC_ GCONV_ MALLOC_"},
    // Programs that other programs start by the name a variable gives: less's input filters
    // and key files, browsers, editors, pagers and the password askers of ssh and sudo.
    {"", "LESSOPEN LESSCLOSE LESSKEY LESSEDIT BROWSER EDITOR VISUAL PAGER MANPAGER SSH_ASKPASS SUDO_ASKPASS"},
};

// Calls `f` with each blank-separated word of `words` until it returns true.
template <typename F>
bool anyWord(std::string_view words, F f) {
  while (!words.empty()) {
    const std::size_t blank = words.find(' ');
    if (f(words.substr(0, blank))) return true;
    words = blank == std::string_view::npos ? std::string_view() : words.substr(blank + 1);
  }
  return false;
}

bool isAllowed(std::string_view name, const AllowedNames& allowed) {
  return std::find(allowed.begin(), allowed.end(), name) != allowed.end();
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

bool isUnsafeName(std::string_view name) {
  const auto named = [name](std::string_view n) { return equalFoldAscii(name, n); };
  const auto prefixed = [name](std::string_view p) {
    return name.size() >= p.size() && equalFoldAscii(name.substr(0, p.size()), p);
  };
  for (const UnsafeNames& row : kUnsafeNames) {
    if (anyWord(row.names, named) || anyWord(row.prefixes, prefixed)) return true;
  }
  return false;
}

bool exportableName(std::string_view name) { return isShellName(name) && !isUnsafeName(name); }

std::string envRefusal(std::string_view name, std::string_view value, std::string_view command,
                       const AllowedNames& allowed) {
  if (!isShellName(name)) return "not a valid shell variable name";
  if (isUnsafeName(name) && !isAllowed(name, allowed)) {
    return "unsafe variable name (" + std::string(command) + " --allow " + std::string(name) +
           " lets it through)";
  }
  if (value.find('\0') != std::string_view::npos) return "value holds a NUL byte";
  return {};
}

Status checkAllowedNames(const AllowedNames& allowed) {
  for (const std::string& name : allowed) {
    if (!isShellName(name)) {
      std::string message = "--allow ";
      appendJsonString(message, name);
      return Error(message + ": not a valid shell variable name");
    }
  }
  return {};
}

std::vector<EnvVariable> itemVariables(const PlainCipher& item, std::string_view command,
                                       const AllowedNames& allowed, std::string& notices) {
  std::vector<EnvVariable> vars;
  auto add = [&](std::string_view name, std::string_view value) {
    if (const std::string why = envRefusal(name, value, command, allowed); !why.empty()) {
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

json::value plainCipherJson(const PlainCipher& c) {
  json::object o;
  o.reserve(10);
  o.emplace("id", c.ID);
  o.emplace("name", c.Name);
  o.emplace("notes", c.Notes);
  o.emplace("type", c.Type);
  if (c.Fields.empty()) {
    o.emplace("fields", nullptr);
  } else {
    json::array fields;
    fields.reserve(c.Fields.size());
    for (const PlainField& f : c.Fields) {
      json::object fo;
      fo.reserve(3);
      fo.emplace("type", f.Type);
      fo.emplace("name", f.Name);
      fo.emplace("value", f.Value);
      fields.push_back(std::move(fo));
    }
    o.emplace("fields", std::move(fields));
  }
  json::object login;
  login.reserve(2);
  login.emplace("username", c.Login.Username);
  login.emplace("password", c.Login.Password);
  o.emplace("login", std::move(login));
  if (!c.BlockName.empty()) {
    json::object block;
    block.reserve(c.Block.size());
    for (const PlainMember& m : c.Block) block.emplace(m.Name, m.Value);
    o.emplace(c.BlockName, std::move(block));
  }
  o.emplace("folderId", c.FolderID);
  if (c.URIs.empty()) {
    o.emplace("uris", nullptr);
  } else {
    json::array uris;
    uris.reserve(c.URIs.size());
    for (const std::string& u : c.URIs) uris.push_back(json::string(u));
    o.emplace("uris", std::move(uris));
  }
  if (!c.Attachments.empty()) {
    json::array attachments;
    attachments.reserve(c.Attachments.size());
    for (const PlainAttachment& a : c.Attachments) {
      json::object ao;
      ao.reserve(2);
      ao.emplace("fileName", a.FileName);
      ao.emplace("size", a.Size);
      attachments.push_back(std::move(ao));
    }
    o.emplace("attachments", std::move(attachments));
  }
  return o;
}

Result<FieldValue> itemField(const PlainCipher& item, std::string_view field) {
  for (const PlainField& f : item.Fields) {
    if (f.Name == field) return FieldValue{f.Value};
  }
  // A card's, identity's or SSH key's members by the server's names, before the login's: an
  // identity's "username" is its own.
  if (const PlainMember* m = findBlockMember(item, field)) return FieldValue{m->Value};
  if (field == "password") return FieldValue{item.Login.Password};
  if (field == "username") return FieldValue{item.Login.Username};
  if (field == "notes") return FieldValue{item.Notes, false};
  if (field == "totp" && isItemType(item.Type, ItemType::Login) && !item.Login.Totp.empty()) {
    KOVRA_TRY_ASSIGN(std::string code, itemTotpNow(item));
    return FieldValue{std::move(code)};
  }
  if (field == "uri" && !item.URIs.empty()) return FieldValue{item.URIs.front()};
  return Error("field not found: " + std::string(field));
}

Status cmdList(Io io, const std::string& pattern, Shelf shelf, const std::optional<std::string>& folder) {
  // The lines of the names that match, escaped for a terminal.
  class NameLines {
   public:
    NameLines(std::string needle, bool escape) : needle_(std::move(needle)), escape_(escape) {}
    void write(const std::string& name, HeldOutput& out) const {
      if (!needle_.empty() && toLowerUnicode(name).find(needle_) == std::string::npos) return;
      // Not one conditional expression: its value would be a copy of the name.
      if (escape_) {
        out += escapeControls(name);
      } else {
        out += name;
      }
      out += '\n';
    }

   private:
    std::string needle_;
    bool escape_;
  };
  // Whether an item is in the folders asked for: the ids of the folders of the name asked
  // for, or with none asked for, every item; an empty list stands for the items in no folder.
  class FolderFilter {
   public:
    explicit FolderFilter(std::optional<std::vector<std::string>> folders) : folders_(std::move(folders)) {}
    bool wants(JsonSpan raw) {
      if (!folders_) return true;
      const std::string_view folder = itemFolderID(raw, scratch_);
      return folders_->empty() ? folder.empty()
                               : std::find(folders_->begin(), folders_->end(), folder) != folders_->end();
    }

   private:
    std::optional<std::vector<std::string>> folders_;
    std::string scratch_;
  };
  // Only what decides whether an item decrypts is decrypted: its key, name and notes, the
  // names on a second thread while the answer is still arriving.
  class Lister final : public ItemSink {
   public:
    Lister(VaultKeys& keys, const NameLines& lines, FolderFilter& filter)
        : filter_(filter),
          names_(keys, [lines](const std::string& name, HeldOutput& out) { lines.write(name, out); }) {}
    bool item(const ItemHead& head) override {
      if (filter_.wants(head.raw())) names_.add(head);
      return true;
    }
    // The lines of every name handed on.
    HeldOutput out() { return names_.output(); }

   private:
    FolderFilter& filter_;
    NameDecryptor names_;
  };
  // The trash is seldom large: its names are decrypted as they come.
  class TrashLister final : public ItemSink {
   public:
    TrashLister(VaultKeys& keys, const NameLines& lines, FolderFilter& filter)
        : lines_(lines), filter_(filter), decryptor_(keys, Shelf::Trash) {}
    bool item(const ItemHead& head) override {
      if (filter_.wants(head.raw()) && decryptor_.decryptName(head, name_).ok()) lines_.write(name_, out_);
      return true;
    }
    const HeldOutput& out() const { return out_; }

   private:
    NameLines lines_;
    HeldOutput out_;
    FolderFilter& filter_;
    Decryptor decryptor_;
    std::string name_;
  };

  KOVRA_TRY_ASSIGN(Client c, openSession());
  // The folders' names are known only once their list is read, which servers send after the
  // items (Vaultwarden) or before them: it is read first, with a sync of its own.
  std::optional<std::vector<std::string>> folderIDs;
  if (folder) {
    folderIDs.emplace();
    if (!folder->empty()) {
      KOVRA_TRY_ASSIGN(const std::vector<PlainFolder> folders, syncFolders(c));
      *folderIDs = folderIDsNamed(folders, *folder);
      if (folderIDs->empty()) return Error("folder not found: " + *folder);
    }
  }
  VaultKeys keys(view(c.UserSymKey));
  const NameLines lines(toLowerUnicode(pattern), showsOnTerminal(io.out));
  FolderFilter filter(std::move(folderIDs));
  if (shelf == Shelf::Trash) {
    std::optional<TrashLister> lister;
    KOVRA_TRY(
        syncItems(c, keys, [&](VaultKeys& k) -> ItemSink& { return lister.emplace(k, lines, filter); }));
    io.out << lister->out();
  } else {
    std::optional<Lister> lister;
    KOVRA_TRY(
        syncItems(c, keys, [&](VaultKeys& k) -> ItemSink& { return lister.emplace(k, lines, filter); }));
    io.out << lister->out();
  }
  return {};
}

Status cmdGet(Io io, const std::string& name, const std::string& field) {
  KOVRA_TRY_ASSIGN(Client c, openSession());
  KOVRA_TRY_ASSIGN(FoundCipher found, findCipher(c, name));
  const PlainCipher& item = found.plain;
  io.err << sharedNameNotice("get", name, found);

  if (field.empty()) {
    io.out << writeJson(plainCipherJson(item), JsonStyle::Indented) + "\n";
    return {};
  }
  KOVRA_TRY_ASSIGN(const FieldValue value, itemField(item, field));
  io.out << value.text;
  if (value.lineEnd) io.out << '\n';
  return {};
}

// The file is held in memory once: fetched whole, its size and tag checked before a byte is
// written, decrypted where it lies and written from there, then wiped.
Status cmdGetAttachment(Io io, const std::string& name, const std::string& fileName) {
  // The cache holds the sync answer, not the files.
  if (cacheChoice().offline) return Error("get --attachment needs the server: offline reads take only items");
  KOVRA_TRY_ASSIGN(Client c, openSession());
  KOVRA_TRY_ASSIGN(const FoundCipher found, findCipher(c, name));
  io.err << sharedNameNotice("get", name, found);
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
// the shell or the programs it starts behave, unless the user lets such a name through.
Status cmdEnv(Io io, const std::string& name, const AllowedNames& allowed) {
  KOVRA_TRY(checkAllowedNames(allowed));
  KOVRA_TRY_ASSIGN(Client c, openSession());
  KOVRA_TRY_ASSIGN(FoundCipher found, findCipher(c, name));
  const PlainCipher& item = found.plain;

  std::string out;
  std::string notices = sharedNameNotice("env", name, found);
  for (const EnvVariable& v : itemVariables(item, "env", allowed, notices))
    appendExport(out, v.name, v.value);
  io.err << notices;
  io.out << out;
  return {};
}

// Each folder's name decrypted; one that does not decrypt is printed as the server sent it,
// still encrypted, as the line of a folder it cannot read.
Status cmdFolders(Io io) {
  KOVRA_TRY_ASSIGN(Client c, openSession());
  KOVRA_TRY_ASSIGN(const std::vector<PlainFolder> folders, syncFolders(c));
  const bool escape = showsOnTerminal(io.out);
  HeldOutput out;
  for (const PlainFolder& f : folders) {
    out += escape ? escapeControls(f.ID) + " " + escapeControls(f.Name) : f.ID + " " + f.Name;
    out += '\n';
  }
  io.out << out;
  return {};
}

}  // namespace kovra
