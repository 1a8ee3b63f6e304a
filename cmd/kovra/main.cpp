// SPDX-License-Identifier: MIT
#include "cmd/kovra/main.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include "cmd/kovra/commands.h"
#include "cmd/kovra/files.h"
#include "cmd/kovra/keystore.h"
#include "cmd/kovra/options.h"
#include "cmd/kovra/redact.h"
#include "cmd/kovra/reference.h"
#include "cmd/kovra/state.h"
#include "cmd/kovra/text.h"
#include "cmd/kovra/version.h"

#ifndef KOVRA_DEFAULT_SERVER
#define KOVRA_DEFAULT_SERVER "https://vault.bitwarden.com"
#endif

namespace kovra {

namespace {

using Args = std::vector<std::string>;

// A synopsis is padded to this width after two blanks, so descriptions start in column 32.
constexpr std::size_t kSynopsisWidth = 29;

constexpr std::string_view kTitle =
    "kovra \u2014 command-line client for Bitwarden-compatible vaults (Bitwarden/Vaultwarden)";

void writeAll(std::ostream& s, std::string_view text) {
  s.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// A personal API key comes from the environment only, never from the command line, where
// other users could read its secret.
Result<ApiKey> apiKeyFromEnvironment() {
  ApiKey key{envOr("VLT_CLIENT_ID", ""), secret(envOr("VLT_CLIENT_SECRET", ""))};
  if (key.ClientID.empty() != key.ClientSecret.empty()) {
    const bool idMissing = key.ClientID.empty();
    return Error(std::string("login with an API key needs ") +
                 (idMissing ? "VLT_CLIENT_ID" : "VLT_CLIENT_SECRET") + " as well as " +
                 (idMissing ? "VLT_CLIENT_SECRET" : "VLT_CLIENT_ID"));
  }
  return key;
}

// Whether the arguments or the environment gave an option its value.
bool chosen(const ParsedOptions& p, const char* option, const char* env) {
  return p.given.contains(option) || !envOr(env, "").empty();
}

// A server or e-mail address neither the arguments nor the environment give is the stored
// session's, when there is one, rather than the built-in default: signing in again after a
// lock or an expired session needs no settings repeated. The stored address goes only with
// the stored server.
Status runLogin(const ParsedOptions& p, Io io) {
  KOVRA_TRY_ASSIGN(ApiKey key, apiKeyFromEnvironment());
  const KeyringAsked keyring = p.values.at("keyring") == "true" ? KeyringAsked::Yes : KeyringAsked::No;
  const KdfFloor floor = p.values.at("accept-weaker-kdf") == "true" ? KdfFloor::None : KdfFloor::LastLogin;
  LoginRequest request{p.values.at("server"),
                       p.values.at("email"),
                       p.values.at("password"),
                       std::move(key),
                       keyring,
                       floor,
                       p.values.at("cache") == "true"};
  const bool serverChosen = chosen(p, "server", "VLT_SERVER");
  if (!serverChosen || !chosen(p, "email", "VLT_EMAIL")) {
    if (const Result<State> stored = loadState(); stored.ok()) {
      if (!serverChosen) request.server = stored->Server;
      if (!chosen(p, "email", "VLT_EMAIL") && request.server == stored->Server) request.email = stored->Email;
    }
  }
  return cmdLogin(io, std::move(request));
}

Status runUnlock(const ParsedOptions& p, Io io) {
  const KeyringAsked keyring = p.values.at("keyring") == "true" ? KeyringAsked::Yes : KeyringAsked::No;
  return cmdUnlock(io, p.values.at("password"), keyring);
}

// `status` reports on the state file without contacting the server: any load failure is
// the report itself, so it succeeds either way. A keyring session is unlocked while its key
// is there; looking does not renew it. With -v the line also says where the keys are kept.
Status runStatus(const ParsedOptions& p, Io io) {
  Result<State> state = loadState();
  std::string line;
  if (!state.ok()) {
    line = "locked/absent: " + state.error().message() + "\n";
  } else {
    loadKeys(*state, Renewal::No);
    line = "server=" + redactUrl(state->Server) + " email=" + state->Email +
           " unlocked=" + (state->UserSymKey.empty() ? "false" : "true");
    wipeText(state->UserSymKey);
    wipeText(state->APIKey.ClientSecret);
    if (p.values.at("v") == "true")
      line += " key_store=" + (state->KeyStore.empty() ? "file" : state->KeyStore);
    line += "\n";
  }
  writeAll(io.out, line);
  return {};
}

Status runLock(const ParsedOptions&, Io io) { return cmdLock(io); }
Status runLogout(const ParsedOptions&, Io io) { return cmdLogout(io); }

// "--folder ''" is a choice of its own: the items in no folder.
Status runList(const ParsedOptions& p, Io io) {
  const Shelf shelf = p.values.at("trash") == "true" ? Shelf::Trash : Shelf::Vault;
  std::optional<std::string> folder;
  if (p.given.contains("folder")) folder = p.values.at("folder");
  return cmdList(io, p.positional.empty() ? std::string() : p.positional[0], shelf, folder);
}
Status runGet(const ParsedOptions& p, Io io) {
  const std::string& field = p.values.at("field");
  const std::string& attachment = p.values.at("attachment");
  if (looksLikeReference(p.positional[0])) {
    if (!field.empty() || !attachment.empty())
      return Error("get takes a reference or --field/--attachment, not both");
    KOVRA_TRY_ASSIGN(const Reference ref, parseReference(p.positional[0]));
    return cmdGet(io, ref.item, ref.field);
  }
  if (attachment.empty()) return cmdGet(io, p.positional[0], field);
  if (!field.empty()) return Error("get takes --field or --attachment, not both");
  return cmdGetAttachment(io, p.positional[0], attachment);
}
// The names given to --allow, none when it is not given.
AllowedNames allowedNames(const ParsedOptions& p) {
  const auto it = p.repeated.find("allow");
  return it == p.repeated.end() ? AllowedNames() : it->second;
}

Status runEnv(const ParsedOptions& p, Io io) { return cmdEnv(io, p.positional[0], allowedNames(p)); }

// Everything after the item name is a k=v argument, even text that looks like an option.
Status runSet(const ParsedOptions& p, Io io) {
  const Args kv(p.positional.begin() + 1, p.positional.end());
  return cmdSet(io, p.positional[0], p.values.at("file"), kv, p.values.at("folder"));
}

Status runRm(const ParsedOptions& p, Io io) {
  return cmdRm(io, p.positional[0], p.values.at("trash") == "true" ? Removal::ToTrash : Removal::ForGood);
}
Status runRestore(const ParsedOptions& p, Io io) { return cmdRestore(io, p.positional[0]); }
Status runFolders(const ParsedOptions&, Io io) { return cmdFolders(io); }
Status runSetField(const ParsedOptions& p, Io io) {
  return cmdSetField(io, p.positional[0], p.positional[1], p.positional[2]);
}
Status runConvert(const ParsedOptions& p, Io io) { return cmdConvert(io, p.positional[0]); }

constexpr std::string_view kRunSynopsis = "run [name]... -- <command>";

// The item names come before the first "--", the command and its arguments after it; with an
// env file the names may be left out ("--" then ends the options).
Status runRun(const ParsedOptions& p, Io io) {
  RunOptions options{allowedNames(p), p.repeated.at("env-file"),
                     p.values.at("mask") == "true" || envOr("KOVRA_MASK", "") == "1",
                     envOr("GITHUB_ACTIONS", "") == "true"};
  if (p.optionsEndedByDashes) {
    if (options.envFiles.empty() || p.positional.empty()) return Error(std::string(kRunSynopsis));
    return cmdRun(io, {}, p.positional, options);
  }
  const auto dashes = std::find(p.positional.begin(), p.positional.end(), "--");
  if (dashes == p.positional.begin() || dashes == p.positional.end() || dashes + 1 == p.positional.end()) {
    return Error(std::string(kRunSynopsis));
  }
  return cmdRun(io, Args(p.positional.begin(), dashes), Args(dashes + 1, p.positional.end()), options);
}

Status runInject(const ParsedOptions& p, Io io) { return cmdInject(io, p.values.at("i"), p.values.at("o")); }
Status runCredential(const ParsedOptions& p, Io io) { return cmdCredential(io, p.positional[0]); }

Status runVersion(const ParsedOptions&, Io io) {
  writeAll(io.out, versionLine() + "\n" + libraryLine() + "\n");
  return {};
}

constexpr CommandOption kLoginOptions[] = {
    {"server", "VLT_SERVER", KOVRA_DEFAULT_SERVER, "vault server", DefaultShown::Yes},
    {"email", "VLT_EMAIL", "", "account email", DefaultShown::Yes},
    // The summary must never echo a password taken from the environment.
    {"password", "VLT_PASSWORD", "", "master password (prefer env)", DefaultShown::No},
    {"keyring", nullptr, "false", "keep the keys in the kernel keyring, not the state file (VLT_KEY_STORE)",
     DefaultShown::Yes, OptionKind::Switch},
    {"accept-weaker-kdf", nullptr, "false",
     "accept key-derivation settings weaker than at this account's last login", DefaultShown::Yes,
     OptionKind::Switch},
    {"cache", "VLT_CACHE", "false", "keep the encrypted sync answer for later reads (until logout)",
     DefaultShown::No, OptionKind::Switch},
};
constexpr CommandOption kStatusOptions[] = {
    {"v", nullptr, "false", "also say where the keys are kept (key_store=file or keyring)", DefaultShown::Yes,
     OptionKind::Switch},
};
constexpr CommandOption kUnlockOptions[] = {
    {"password", "VLT_PASSWORD", "", "master password (prefer env)", DefaultShown::No},
    {"keyring", nullptr, "false", "keep the keys in the kernel keyring, not the state file (VLT_KEY_STORE)",
     DefaultShown::Yes, OptionKind::Switch},
};
constexpr CommandOption kListOptions[] = {
    {"trash", nullptr, "false", "list the names in the trash instead", DefaultShown::Yes, OptionKind::Switch},
    {"folder", nullptr, "", "only the items in the folder of this name (\"\": in no folder)",
     DefaultShown::Yes},
};
constexpr CommandOption kRmOptions[] = {
    {"trash", nullptr, "false", "move the item to the trash instead (restore brings it back)",
     DefaultShown::Yes, OptionKind::Switch},
};
// Every read command's, added by optionSet.
constexpr CommandOption kOfflineOption = {"offline",        "VLT_OFFLINE",
                                          "false",          "read the sync cache alone, sending no request",
                                          DefaultShown::No, OptionKind::Switch};
constexpr CommandOption kGetOptions[] = {
    {"field", nullptr, "", "the field to print instead of the whole item (totp: the current one-time code)",
     DefaultShown::Yes},
    {"attachment", nullptr, "", "the attachment whose bytes to write instead", DefaultShown::Yes},
};
constexpr CommandOption kEnvOptions[] = {
    {"allow", nullptr, "",
     "a variable to export although it may change what a shell or program does (repeatable)",
     DefaultShown::Yes, OptionKind::Text, Repeatable::Yes},
};
constexpr CommandOption kInjectOptions[] = {
    {"i", nullptr, "", "the template to read (default: standard input)", DefaultShown::Yes},
    {"o", nullptr, "", "the file to write (default: standard output)", DefaultShown::Yes},
};
constexpr CommandOption kRunOptions[] = {
    {"allow", nullptr, "", "a variable to pass on although it may change what the command does (repeatable)",
     DefaultShown::Yes, OptionKind::Text, Repeatable::Yes},
    {"env-file", nullptr, "",
     "a file of NAME=VALUE lines to export too (values may be references; repeatable)", DefaultShown::Yes,
     OptionKind::Text, Repeatable::Yes},
    {"mask", nullptr, "false", "conceal the values in the command's output (also KOVRA_MASK=1)",
     DefaultShown::Yes, OptionKind::Switch},
};
constexpr CommandOption kSetOptions[] = {
    {"file", nullptr, "", "env file with KEY=VALUE lines", DefaultShown::Yes},
    {"folder", nullptr, "", "folder id or name", DefaultShown::Yes},
};

using enum OptionPlacement;
using enum VaultUse;

// Options come before the arguments, so that values and k=v arguments may begin with a dash;
// only `get` also takes its option after the name, where its synopsis puts it.
// clang-format off
constexpr Command kCommands[] = {
    // word, alias, synopsis, description,
    //   arguments (min, max), options, placement, handler, vault use
    {"login", "", "login", "authenticate (VLT_EMAIL/VLT_PASSWORD/VLT_SERVER)",
     0, 0, kLoginOptions, BeforeArguments, runLogin, None},
    {"status", "", "status", "auth/key state",
     0, 0, kStatusOptions, BeforeArguments, runStatus, None},
    {"lock", "", "lock", "forget the keys, keep the session (unlock undoes it)",
     0, 0, {}, BeforeArguments, runLock, None},
    {"unlock", "", "unlock", "open the keys again with the master password (VLT_PASSWORD)",
     0, 0, kUnlockOptions, BeforeArguments, runUnlock, None},
    {"logout", "", "logout", "end the session: remove the state file",
     0, 0, {}, BeforeArguments, runLogout, None},
    {"list", "", "list [--folder F] [pattern]", "list item names (--trash: those in the trash)",
     0, 1, kListOptions, Anywhere, runList, Read},
    {"get", "", "get <name> [--field KEY]", "decrypt item / field (or --attachment FILE: its bytes)",
     1, 1, kGetOptions, Anywhere, runGet, Read},
    {"env", "", "env <name>", "print export KEY='VALUE' lines (sourcable)",
     1, 1, kEnvOptions, BeforeArguments, runEnv, Read},
    {"set", "", "set [--file F] <name> k=v", "create/update secure note with hidden fields",
     1, kAnyNumber, kSetOptions, BeforeArguments, runSet, Write},
    {"rm", "", "rm [--trash] <name>", "delete item (--trash: move it to the trash)",
     1, 1, kRmOptions, BeforeArguments, runRm, Write},
    {"restore", "", "restore <name>", "bring an item back from the trash",
     1, 1, {}, BeforeArguments, runRestore, Write},
    {"folders", "", "folders", "list folders",
     0, 0, {}, BeforeArguments, runFolders, Read},
    {"setfield", "", "setfield <name> <key> <val>", "change one field of an item in place",
     3, 3, {}, BeforeArguments, runSetField, Write},
    {"convert", "", "convert <name>", "turn a secure note into a login item",
     1, 1, {}, BeforeArguments, runConvert, Write},
    {"run", "", kRunSynopsis, "run a command with items' variables set (no eval)",
     1, kAnyNumber, kRunOptions, BeforeArguments, runRun, Read},
    {"inject", "", "inject [-i FILE] [-o FILE]", "fill a template's {{ kovra://ITEM/FIELD }}",
     0, 0, kInjectOptions, BeforeArguments, runInject, Read},
    {"credential", "", "credential <get|store|erase>", "git credential helper (login items by URI)",
     1, 1, {}, BeforeArguments, runCredential, Read},
    {"version", {"--version", "-V"}, "version", "kovra and library versions (also --version, -V)",
     0, 0, {}, BeforeArguments, runVersion, None},
};
// clang-format on

// What the run may do with the sync cache, from the row, its --offline and VLT_CACHE. A write
// cannot be offline: it needs the server.
Status chooseCache(const Command& c, const ParsedOptions& parsed, Io io) {
  CacheChoice choice{c.use, false, -1, &io.err};
  if (const auto it = parsed.values.find("offline"); it != parsed.values.end())
    choice.offline = it->second == "true";
  if (const std::string wanted = envOr("VLT_CACHE", ""); !wanted.empty())
    choice.wanted = wanted == "1" ? 1 : 0;
  if (c.use == VaultUse::Write && envOr("VLT_OFFLINE", "") == "1")
    return Error(std::string(c.word) + " needs the server: unset VLT_OFFLINE");
  setCacheChoice(choice);
  return {};
}

// Parses the options, checks the number of arguments against the row and runs the handler.
// An option the command does not know is the parser's rejection (exit 2); too few or too many
// arguments are a usage error naming the synopsis. Surplus arguments are not echoed: they may
// be the rest of a secret that was not quoted.
int runCommand(const Command& c, const Args& args, Io io) {
  OptionSet set = optionSet(c);
  ParsedOptions parsed = parseOptions(set, args, io.err, c.placement);
  // The copies of a secret option (the master password), from the environment and from the
  // command line, are wiped once the command is done with them; the handler's own copy is
  // its to wipe.
  struct SecretWiper {
    OptionSet& set;
    ParsedOptions& parsed;
    ~SecretWiper() {
      for (OptionSpec& o : set.options) {
        if (o.showDefault) continue;
        wipeText(o.defaultValue);
        if (const auto it = parsed.values.find(o.name); it != parsed.values.end()) wipeText(it->second);
      }
    }
  } wiper{set, parsed};
  if (parsed.outcome == ParsedOptions::Outcome::Help) return 0;
  if (parsed.outcome == ParsedOptions::Outcome::Rejected) return 2;
  if (parsed.positional.size() < c.minArguments) return fatal(io.err, c.synopsis);
  if (parsed.positional.size() > c.maxArguments) {
    return fatal(io.err, "too many arguments: " + std::string(c.synopsis));
  }
  if (Status chosen = chooseCache(c, parsed, io); !chosen.ok()) return fatal(io.err, chosen.error());
  // The choice and its notices' stream are this run's alone.
  struct ChoiceReset {
    ~ChoiceReset() { setCacheChoice({}); }
  } choiceReset;
  const Status status = c.handle(parsed, io);
  if (status.ok()) return 0;
  // An error without a message carries a status only: that of a command `run` waited for.
  if (!status.error().message().empty()) fatal(io.err, status.error());
  return status.error().exitStatus();
}

int dispatch(const Args& args, Io io) {
  if (!args.empty()) {
    for (const Command& c : kCommands) {
      if (args[0] == c.word || std::find(c.alias.begin(), c.alias.end(), args[0]) != c.alias.end()) {
        return runCommand(c, Args(args.begin() + 1, args.end()), io);
      }
    }
  }
  usage(io.err);
  return 1;
}

// Results that never reached standard output (a full disk, say) turn a successful run into
// a failure: a script must not go on with an empty secret.
int checkOutput(Io io, int status) {
  errno = 0;
  if (io.out.flush() || status != 0) return status;
  const std::string reason = lowerFirst(errno != 0 ? std::strerror(errno) : "write failed");
  return fatal(io.err, "write standard output: " + reason);
}

}  // namespace

std::span<const Command> commands() { return kCommands; }

OptionSet optionSet(const Command& c) {
  OptionSet set{std::string(c.word), {}};
  const auto add = [&](const CommandOption& o) {
    std::string value = o.env != nullptr ? envOr(o.env, o.fallback) : std::string(o.fallback);
    // A switch's variable is on when it is "1" (VLT_CACHE=1, VLT_OFFLINE=1), off otherwise.
    if (o.kind == OptionKind::Switch && o.env != nullptr && value != o.fallback)
      value = value == "1" ? "true" : "false";
    set.options.push_back({std::string(o.name), std::move(value), std::string(o.description),
                           o.shown == DefaultShown::Yes, o.kind, o.repeatable == Repeatable::Yes});
  };
  for (const CommandOption& o : c.options) add(o);
  if (c.use == VaultUse::Read) add(kOfflineOption);
  return set;
}

std::string usageText() {
  std::string text(kTitle);
  text += '\n';
  for (const Command& c : kCommands) {
    text += "  ";
    text += c.synopsis;
    text.append(kSynopsisWidth - std::min(kSynopsisWidth, c.synopsis.size()), ' ');
    text += c.description;
    text += '\n';
  }
  return text;
}

void usage(std::ostream& err) { writeAll(err, usageText()); }

std::string envOr(const char* k, std::string_view def) {
  const char* v = std::getenv(k);
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(def);
}

// The message may hold text from the server or a shared item; it is escaped, so that one
// error is always one line and never drives the terminal.
int fatal(std::ostream& err, std::string_view message) {
  std::string line = "kovra: ";
  line += escapeControls(message);
  line += '\n';
  writeAll(err, line);
  return 1;
}

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const Io io{out, err};
  // Errors travel as values; this only keeps an unexpected exception (memory exhaustion,
  // a library fault) from ending the process without the usual error line.
  try {
    return checkOutput(io, dispatch(args, io));
  } catch (const std::bad_alloc&) {
    return fatal(err, "out of memory");
  } catch (const std::exception& e) {
    return fatal(err, e.what());
  }
}

}  // namespace kovra
