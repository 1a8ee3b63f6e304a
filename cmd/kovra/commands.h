// SPDX-License-Identifier: MIT
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/kovra/account.h"
#include "cmd/kovra/result.h"

namespace kovra {

// Where a command writes: results to `out`, notices to `err`.
struct Io {
  std::ostream& out;
  std::ostream& err;
};

// What `login` signs in with. An empty e-mail or password is asked for at the terminal.
struct LoginRequest {
  std::string server;
  std::string email;
  std::string password;
  ApiKey apiKey;       // empty: the password grant
  bool cache = false;  // the session keeps the sync cache (State::Cache)
};

// Without e-mail or password and without a terminal to ask at.
inline constexpr std::string_view kLoginNeeds =
    "login needs VLT_EMAIL and VLT_PASSWORD (or -email/-password)";

Status cmdLogin(Io io, LoginRequest request);
// Rewrites the state file without key material; server, e-mail, tokens and key-derivation
// parameters stay.
Status cmdLock(Io io);
// Removes the state file and its lock file.
Status cmdLogout(Io io);
Status cmdList(Io io, const std::string& pattern);
Status cmdGet(Io io, const std::string& name, const std::string& field);
// Writes the decrypted bytes of the item's first attachment named `fileName`, and nothing else.
Status cmdGetAttachment(Io io, const std::string& name, const std::string& fileName);
Status cmdEnv(Io io, const std::string& name);
Status cmdFolders(Io io);
Status cmdSet(Io io, const std::string& name, const std::string& file, const std::vector<std::string>& kv,
              const std::string& folderID);
Status cmdRm(Io io, const std::string& name);
Status cmdSetField(Io io, const std::string& name, const std::string& key, const std::string& value);
Status cmdConvert(Io io, const std::string& name);
// Replaces kovra with `command` (looked up on PATH, no shell), its environment holding the
// variables of the items in `names`, later items winning. Returns only on failure; a command
// that cannot be started ends the run with 127 (not found) or 126, as a shell does.
Status cmdRun(Io io, const std::vector<std::string>& names, const std::vector<std::string>& command);

struct PlainCipher;

// A variable that `env` exports and `run` passes on.
struct EnvVariable {
  std::string name;
  std::string value;
};
// The variables of an item in the order `env` writes them: its custom fields, its first URI,
// user name and password. Variables that envRefusal refuses are left out, each with a notice
// ("kovra: COMMAND: skipped field "NAME": REASON", escaped) appended to `notices`.
std::vector<EnvVariable> itemVariables(const PlainCipher& item, std::string_view command,
                                       std::string& notices);

// Whether a variable of this name may be handed to a shell (`env`) or a child process: a
// POSIX shell name that is none of the few that change how a shell or the dynamic loader
// behaves (PATH, HOME, SHELL, IFS, ENV, the prompts, BASH_*, LD_*, DYLD_* and the like).
bool exportableName(std::string_view name);
// Why a variable cannot be handed on as it is ("not a valid shell variable name", "value
// holds a NUL byte"), or nullptr when it can.
const char* envRefusal(std::string_view name, std::string_view value);

}  // namespace kovra
