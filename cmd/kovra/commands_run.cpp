// SPDX-License-Identifier: MIT
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/kovra/commands.h"
#include "cmd/kovra/model.h"
#include "cmd/kovra/session.h"
#include "cmd/kovra/util.h"

extern char** environ;

namespace kovra {
namespace {

// Exit statuses of a shell whose command cannot be started.
constexpr int kNotExecutable = 126;
constexpr int kNotFound = 127;

// The first live item of each wanted name, found in one pass over the sync answer with the
// same rule as findCipher: exact names, items that do not decrypt skipped; and, as findCipher
// does, every live item of a wanted name counted with its owner.
class NamedItems final : public ItemSink {
 public:
  struct Named {
    std::optional<PlainCipher> item;
    NameHolders holders;
  };

  NamedItems(VaultKeys& keys, const std::vector<std::string>& names) : decryptor_(keys) {
    for (const std::string& n : names) wanted_.emplace(n, Named{});
  }

  bool item(JsonSpan raw) override {
    if (!decryptor_.decryptName(raw, name_).ok()) return true;
    const auto it = wanted_.find(name_);
    if (it == wanted_.end()) return true;
    Result<PlainCipher> plain = decryptor_.decrypt(raw);
    if (!plain.ok()) return true;
    it->second.holders.add(*plain);
    if (!it->second.item) it->second.item = std::move(*plain);
    return true;
  }

  void startOver() override {
    for (auto& [name, named] : wanted_) named = Named{};
  }

  // What was found of a wanted name.
  const Named& get(const std::string& name) const { return wanted_.find(name)->second; }

 private:
  Decryptor decryptor_;
  std::map<std::string, Named, std::less<>> wanted_;
  std::string name_;  // of the item in hand
};

// Every variable of the named items, in order, or the error of the first item that is
// missing. The session and its keys live only during this call.
Result<std::vector<EnvVariable>> collectVariables(const std::vector<std::string>& names,
                                                  const AllowedNames& allowed, std::string& notices) {
  KOVRA_TRY_ASSIGN(Client c, openSession());
  VaultKeys keys(view(c.UserSymKey));
  NamedItems items(keys, names);
  KOVRA_TRY(syncItems(c, keys, items));
  std::vector<EnvVariable> vars;
  for (const std::string& name : names) {
    const NamedItems::Named& named = items.get(name);
    if (!named.item) return Error("item not found: " + name);
    notices += sharedNameNotice("run", name, named.holders.owners(keys));
    for (EnvVariable& v : itemVariables(*named.item, "run", allowed, notices)) vars.push_back(std::move(v));
  }
  return vars;
}

// A NAME=VALUE entry of the child's environment, wiped when dropped.
using EnvEntry = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

// kovra's own secrets, which sign it in and which the command it starts has no use for. The
// server and the state directory stay, so that a kovra the command runs finds the session.
constexpr std::string_view kOwnSecrets[] = {"VLT_PASSWORD", "VLT_CLIENT_SECRET", "VLT_TOTP_SECRET"};

bool isOwnSecret(std::string_view name) {
  return std::find(std::begin(kOwnSecrets), std::end(kOwnSecrets), name) != std::end(kOwnSecrets);
}

// kovra's environment without its own secrets, with `vars` set in it, each replacing an entry
// of its name.
std::vector<EnvEntry> childEnvironment(const std::vector<EnvVariable>& vars) {
  std::vector<EnvEntry> env;
  std::map<std::string, std::size_t, std::less<>> where;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    if (isOwnSecret(name)) continue;
    where.emplace(std::string(name), env.size());
    env.emplace_back(entry);
  }
  for (const EnvVariable& v : vars) {
    EnvEntry entry(v.name.data(), v.name.size());
    entry += '=';
    entry.append(v.value.data(), v.value.size());
    if (const auto it = where.find(v.name); it != where.end()) {
      env[it->second] = std::move(entry);
    } else {
      where.emplace(v.name, env.size());
      env.push_back(std::move(entry));
    }
  }
  return env;
}

// What is already written must reach its reader before another program owns the streams.
Status flushOutput(Io io) {
  errno = 0;
  io.err.flush();
  if (!io.out.flush() || std::fflush(nullptr) != 0) {
    return errno != 0 ? systemError("write", "standard output", errno)
                      : Error("write standard output: failed");
  }
  return {};
}

// The error of an exec that failed, with a shell's exit status: 127 when there is no such
// command, 126 when there is one that cannot be run.
Error startError(const std::string& command, int err) {
  const bool missing = err == ENOENT || err == ENOTDIR;
  if (missing && command.find('/') == std::string::npos) {
    return Error("run " + command + ": command not found").withExitStatus(kNotFound);
  }
  return systemError("run", command, err).withExitStatus(missing ? kNotFound : kNotExecutable);
}

}  // namespace

Status cmdRun(Io io, const std::vector<std::string>& names, const std::vector<std::string>& command,
              const AllowedNames& allowed) {
  KOVRA_TRY(checkAllowedNames(allowed));
  std::string notices;
  KOVRA_TRY_ASSIGN(std::vector<EnvVariable> vars, collectVariables(names, allowed, notices));
  io.err << notices;
  std::vector<EnvEntry> env = childEnvironment(vars);
  for (EnvVariable& v : vars) secureWipe(v.value.data(), v.value.size());
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (EnvEntry& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  KOVRA_TRY(flushOutput(io));
  restoreCoreLimit();
  ::execvpe(argv[0], argv.data(), envp.data());
  const int err = errno;
  keepOutOfCoreDumps();
  return startError(command[0], err);  // the entries are wiped on the way out
}

}  // namespace kovra
