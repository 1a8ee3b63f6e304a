// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/kovra/account.h"
#include "cmd/kovra/decrypt.h"
#include "cmd/kovra/json.h"
#include "cmd/kovra/keystore.h"
#include "cmd/kovra/records.h"
#include "cmd/kovra/result.h"

namespace kovra {

// Where a command writes: results to `out`, notices to `err`.
struct Io {
  std::ostream& out;
  std::ostream& err;
};

// What `login` signs in with. An empty e-mail or password is asked for at the terminal.
// Which key-derivation settings login takes: any within the sane bounds, or none weaker than
// those of the last login to the same server and account (login --accept-weaker-kdf: None).
enum class KdfFloor { LastLogin, None };

struct LoginRequest {
  std::string server;
  std::string email;
  std::string password;
  ApiKey apiKey;  // empty: the password grant
  KeyringAsked keyring = KeyringAsked::No;
  KdfFloor kdfFloor = KdfFloor::LastLogin;
  bool cache = false;  // the session keeps the sync cache (State::Cache)
};

// Without e-mail or password and without a terminal to ask at.
inline constexpr std::string_view kLoginNeeds =
    "login needs VLT_EMAIL and VLT_PASSWORD (or -email/-password)";

// Without the master password and without a terminal to ask at.
inline constexpr std::string_view kUnlockNeeds = "unlock needs VLT_PASSWORD (or -password)";

Status cmdLogin(Io io, LoginRequest request);
// Opens the keys of a locked session again with the master password (asked at the terminal
// when empty) and stores them where the session keeps its keys (or, asked, in the keyring);
// the session itself, its tokens and parameters, is kept.
Status cmdUnlock(Io io, std::string password, KeyringAsked keyring);
// Rewrites the state file without key material and removes a keyring key; server, e-mail,
// tokens and key-derivation parameters stay.
Status cmdLock(Io io);
// Removes a keyring key, the state file and its lock file.
Status cmdLogout(Io io);
// The names of the vault's items, or with Shelf::Trash of those in its trash. With `folder`,
// only the items in a folder of that exact decrypted name ("": in no folder); a name that no
// folder has is an error.
Status cmdList(Io io, const std::string& pattern, Shelf shelf,
               const std::optional<std::string>& folder = std::nullopt);
Status cmdGet(Io io, const std::string& name, const std::string& field);
// Writes the decrypted bytes of the item's first attachment named `fileName`, and nothing else.
Status cmdGetAttachment(Io io, const std::string& name, const std::string& fileName);
// Names refused as unsafe (isUnsafeName) that the user lets through (`--allow NAME`), each
// matched byte for byte.
using AllowedNames = std::vector<std::string>;

Status cmdEnv(Io io, const std::string& name, const AllowedNames& allowed);
Status cmdFolders(Io io);
Status cmdSet(Io io, const std::string& name, const std::string& file, const std::vector<std::string>& kv,
              const std::string& folderID);
enum class Removal { ForGood, ToTrash };
Status cmdRm(Io io, const std::string& name, Removal removal);
// Takes the first item of this name out of the trash.
Status cmdRestore(Io io, const std::string& name);
Status cmdSetField(Io io, const std::string& name, const std::string& key, const std::string& value);
Status cmdConvert(Io io, const std::string& name);
// How `run` hands its variables over.
struct RunOptions {
  AllowedNames allowed;               // unsafe names of items' fields the user lets through
  std::vector<std::string> envFiles;  // NAME=VALUE files, after the items, later ones winning
  bool mask = false;                  // stay the parent and conceal the values in the output
  bool githubActions = false;         // first print "::add-mask::" lines for the vault's values
};
// Replaces kovra with `command` (looked up on PATH, no shell), its environment holding the
// variables of the items in `names`, later items winning, then those of the env files. Returns
// only on failure; a command that cannot be started ends the run with 127 (not found) or 126,
// as a shell does. With `mask` kovra stays the command's parent instead, passes its output on
// with every value from the vault of at least four bytes concealed, passes INT, TERM, HUP, QUIT and WINCH on
// and ends with the command's status (128+N for signal N), an error without a message when
// that is not 0.
Status cmdRun(Io io, const std::vector<std::string>& names, const std::vector<std::string>& command,
              const RunOptions& options = {});

// Writes the template (`input`, or standard input when empty) with every
// "{{ kovra://ITEM/FIELD }}" replaced by its value, all resolved from one sync before a byte
// is written, to `output` (replaced whole, never readable by others) or standard output.
Status cmdInject(Io io, const std::string& input, const std::string& output);
// git's credential helper: `get` answers git's request with the user name and password of
// the first live login item with a URI for the same place; every other operation does
// nothing.
Status cmdCredential(Io io, const std::string& operation);

struct PlainCipher;

// The decrypted item as `get` prints it: a record in declared order. A card, identity or SSH
// key has its block after "login", under the server's name for it, its members as texts; an
// item with attachments has one more member, "attachments": [{"fileName", "size"}, ...], last.
json::value plainCipherJson(const PlainCipher& c);

// A value `get --field` prints: the text, and whether get ends it with a line feed (every
// value but the notes).
struct FieldValue {
  std::string text;
  bool lineEnd = true;
};
// The field of an item that `get --field FIELD` prints, found as get finds it: the first
// custom field of that name, else the login's password, username, totp (the current code)
// or first uri, or the notes; "field not found: FIELD" when there is none.
Result<FieldValue> itemField(const PlainCipher& item, std::string_view field);

// A variable that `env` exports and `run` passes on.
struct EnvVariable {
  std::string name;
  std::string value;
};
// The variables of an item in the order `env` writes them: its custom fields, its first URI,
// user name and password. Variables that envRefusal refuses are left out, each with a notice
// ("kovra: COMMAND: skipped field "NAME": REASON", escaped) appended to `notices`.
std::vector<EnvVariable> itemVariables(const PlainCipher& item, std::string_view command,
                                       const AllowedNames& allowed, std::string& notices);

// Whether a name, in any letter case, is one that changes what a shell, the dynamic loader, an
// interpreter or a tool does rather than just carrying a value (PATH, IFS, LD_*, PERL5OPT,
// PYTHON*, NODE_*, GIT_*, LESSOPEN, EDITOR, ...: the one table in commands_read.cpp).
bool isUnsafeName(std::string_view name);
// Whether a variable of this name may be handed to a shell (`env`) or a child process without
// the user's leave: a POSIX shell name that is not unsafe.
bool exportableName(std::string_view name);
// Why a variable cannot be handed on as it is ("not a valid shell variable name", "unsafe
// variable name (COMMAND --allow NAME lets it through)", "value holds a NUL byte"), or empty
// when it can.
std::string envRefusal(std::string_view name, std::string_view value, std::string_view command,
                       const AllowedNames& allowed);
// Each name given to --allow must be a POSIX shell name: an error names the first that is not.
Status checkAllowedNames(const AllowedNames& allowed);

}  // namespace kovra
