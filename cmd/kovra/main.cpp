// SPDX-License-Identifier: MIT
#include "cmd/kovra/main.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include "cmd/kovra/commands.h"
#include "cmd/kovra/options.h"
#include "cmd/kovra/state.h"

#ifndef KOVRA_DEFAULT_SERVER
#define KOVRA_DEFAULT_SERVER "https://vault.bitwarden.com"
#endif

namespace kovra {

namespace {

using Args = std::vector<std::string>;

// Descriptions start in column 32: two blanks and the synopsis padded to 29 characters.
constexpr std::string_view kUsage =
    "kovra \u2014 command-line client for Bitwarden-compatible vaults (Bitwarden/Vaultwarden)\n"
    "  login                        authenticate (VLT_EMAIL/VLT_PASSWORD/VLT_SERVER)\n"
    "  status                       auth/key state\n"
    "  list [pattern]               list item names\n"
    "  get <name> [--field KEY]     decrypt item / field\n"
    "  env <name>                   print export KEY='VALUE' lines (sourcable)\n"
    "  set <name> [--file F] k=v    create/update secure note with hidden fields\n"
    "  rm <name>                    delete item\n"
    "  folders                      list folders\n";

constexpr std::string_view kLoginNeeds = "login needs VLT_EMAIL and VLT_PASSWORD (or -email/-password)";

void writeAll(std::ostream& s, std::string_view text) { s.write(text.data(), static_cast<std::streamsize>(text.size())); }

// The exit status of a handler's result: 0, or the error line and 1.
int finish(Io io, const Status& status) { return status.ok() ? 0 : fatal(io.err, status.error()); }

// The exit status of an option parse that did not end in values: 0 after a help request,
// 2 after a rejection.
int optionExit(const ParsedOptions& parsed) { return parsed.outcome == ParsedOptions::Outcome::Help ? 0 : 2; }

Args afterWord(const Args& args) { return Args(args.begin() + 1, args.end()); }

int runLogin(const Args& args, Io io) {
  const OptionSet set{"login",
                      {
                          {"server", envOr("VLT_SERVER", KOVRA_DEFAULT_SERVER), "vault server", true},
                          {"email", envOr("VLT_EMAIL", ""), "account email", true},
                          // The summary must never echo a password taken from the environment.
                          {"password", envOr("VLT_PASSWORD", ""), "master password (prefer env)", false},
                      }};
  const ParsedOptions parsed = parseOptions(set, afterWord(args), io.err);
  if (parsed.outcome != ParsedOptions::Outcome::Parsed) return optionExit(parsed);
  const std::string& email = parsed.values.at("email");
  const std::string& password = parsed.values.at("password");
  if (email.empty() || password.empty()) return fatal(io.err, kLoginNeeds);
  return finish(io, cmdLogin(io, parsed.values.at("server"), email, password));
}

// `status` reports on the state file without contacting the server: any load failure is
// the report itself, so it exits 0 either way.
int runStatus(const Args&, Io io) {
  const Result<State> state = loadState();
  std::string line;
  if (!state.ok()) {
    line = "locked/absent: " + state.error().message() + "\n";
  } else {
    line = "server=" + state->Server + " email=" + state->Email +
           " unlocked=" + (state->UserSymKey.empty() ? "false" : "true") + "\n";
  }
  writeAll(io.out, line);
  return 0;
}

int runList(const Args& args, Io io) { return finish(io, cmdList(io, args.size() > 1 ? args[1] : std::string())); }
int runGet(const Args& args, Io io) { return finish(io, cmdGet(io, args[1], scanField(args))); }
int runEnv(const Args& args, Io io) { return finish(io, cmdEnv(io, args[1])); }

constexpr std::string_view kSetSynopsis = "set <name> [--file F] [k=v ...]";

// Options are recognised only before the item name; everything after it is a k=v argument.
int runSet(const Args& args, Io io) {
  const OptionSet set{"set",
                      {
                          {"file", "", "env file with KEY=VALUE lines", true},
                          {"folder", "", "folder id", true},
                      }};
  const ParsedOptions parsed = parseOptions(set, afterWord(args), io.err);
  if (parsed.outcome != ParsedOptions::Outcome::Parsed) return optionExit(parsed);
  if (parsed.positional.empty()) return fatal(io.err, kSetSynopsis);
  const Args kv(parsed.positional.begin() + 1, parsed.positional.end());
  return finish(io, cmdSet(io, parsed.positional[0], parsed.values.at("file"), kv, parsed.values.at("folder")));
}

int runRm(const Args& args, Io io) { return finish(io, cmdRm(io, args[1])); }
int runFolders(const Args&, Io io) { return finish(io, cmdFolders(io)); }
int runSetField(const Args& args, Io io) { return finish(io, cmdSetField(io, args[1], args[2], args[3])); }
int runConvert(const Args& args, Io io) { return finish(io, cmdConvert(io, args[1])); }

// One row per command word: how many arguments must follow the word, the text `fatal`
// prints when they do not, and the code that runs the command. Extra arguments are
// ignored unless the command reads them.
struct Command {
  std::string_view name;
  std::size_t needed;
  std::string_view missing;
  int (*handle)(const Args& args, Io io);
};

constexpr Command kCommands[] = {
    {"login", 0, "", runLogin},
    {"status", 0, "", runStatus},
    {"list", 0, "", runList},
    {"get", 1, "get <name> [--field KEY]", runGet},
    {"env", 1, "env <name>", runEnv},
    {"set", 0, kSetSynopsis, runSet},
    {"rm", 1, "rm <name>", runRm},
    {"folders", 0, "", runFolders},
    {"setfield", 3, "setfield <name> <key> <value>", runSetField},
    {"convert", 1, "convert <name>", runConvert},
};

int dispatch(const Args& args, Io io) {
  if (args.empty()) {
    usage(io.err);
    return 1;
  }
  for (const Command& c : kCommands) {
    if (c.name != args[0]) continue;
    if (args.size() - 1 < c.needed) return fatal(io.err, c.missing);
    return c.handle(args, io);
  }
  usage(io.err);
  return 1;
}

// Results that never reached standard output (a full disk, say) turn a successful run into
// a failure: a script must not go on with an empty secret.
int checkOutput(Io io, int status) {
  errno = 0;
  if (io.out.flush() || status != 0) return status;
  std::string reason = errno != 0 ? std::strerror(errno) : "write failed";
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] + 32);
  return fatal(io.err, "write standard output: " + reason);
}

}  // namespace

void usage(std::ostream& err) { writeAll(err, kUsage); }

std::string envOr(const char* k, std::string_view def) {
  const char* v = std::getenv(k);
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(def);
}

int fatal(std::ostream& err, std::string_view message) {
  std::string line = "kovra: ";
  line += message;
  line += '\n';
  writeAll(err, line);
  return 1;
}

std::string scanField(const std::vector<std::string>& args) {
  std::string field;
  for (std::size_t i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == "--field") field = args[i + 1];
  }
  return field;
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
