// SPDX-License-Identifier: MIT
// `run`: a command started with the vault's values in its environment.
//
// The child's environment is kovra's own, less the variables that sign kovra in, with the
// variables `env` would export for the named items (`itemVariables`) and those of the
// `--env-file` files, whose references are resolved in the same sync as the items. Names that
// change how a shell or loader behaves (`kUnsafeNames`) are left out unless `--allow`ed.
// kovra execs the command once its session and every key are gone. With `--mask` it forks
// instead: the child's output comes back through pipes, each with a `Concealer` (mask.h), and
// signals sent to kovra alone are passed on.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/kovra/commands.h"
#include "cmd/kovra/decrypt.h"
#include "cmd/kovra/files.h"
#include "cmd/kovra/mask.h"
#include "cmd/kovra/process.h"
#include "cmd/kovra/records.h"
#include "cmd/kovra/reference.h"

extern char** environ;

namespace kovra {
namespace {

// Exit statuses of a shell whose command cannot be started.
constexpr int kNotExecutable = 126;
constexpr int kNotFound = 127;

// A NAME=VALUE line of an env file, its value a reference or the text as written.
struct EnvFileLine {
  std::string name;
  std::string value;
  std::string where;  // "FILE line N"
  std::optional<Reference> ref;
};

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && (isBlank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The lines of an env file: blank lines and "#" comments skipped, "export " before a name
// allowed, a value in one pair of single or double quotes taken from between them.
Status readEnvFile(const std::string& path, std::vector<EnvFileLine>& lines) {
  std::string text;
  KOVRA_TRY(readWholeFile(path, text));
  std::size_t number = 0;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line = trimBlanks(std::string_view(text).substr(start, end - start));
    start = end + 1;
    ++number;
    if (line.empty() || line.front() == '#') continue;
    const std::string where = path + " line " + std::to_string(number);
    if (line.starts_with("export") && line.size() > 6 && isBlank(line[6])) line = trimBlanks(line.substr(6));
    const std::size_t eq = line.find('=');
    const std::string_view name =
        eq == std::string_view::npos ? std::string_view() : trimBlanks(line.substr(0, eq));
    if (name.empty()) return Error(where + ": not a NAME=VALUE line");
    if (line.find('\0') != std::string_view::npos) return Error(where + ": holds a NUL byte");
    std::string_view value = trimBlanks(line.substr(eq + 1));
    if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    EnvFileLine entry{std::string(name), std::string(value), where, std::nullopt};
    if (looksLikeReference(value)) {
      Result<Reference> ref = parseReference(value);
      if (!ref.ok()) return ref.error().wrap(where + ": " + std::string(value));
      entry.ref = std::move(*ref);
    }
    lines.push_back(std::move(entry));
  }
  wipeText(text);
  return {};
}

// Every variable of the named items, in order, then those of the env files, or the first
// error: an item that is missing, a reference that names nothing. All come from one sync;
// the session and its keys live only during this call. `fromVault` tells, for each, whether
// its value came from the vault (rather than as written in an env file).
Result<std::vector<EnvVariable>> collectVariables(const std::vector<std::string>& names,
                                                  const AllowedNames& allowed,
                                                  const std::vector<std::string>& envFiles,
                                                  std::string& notices, std::vector<bool>& fromVault) {
  std::vector<EnvFileLine> lines;
  for (const std::string& f : envFiles) KOVRA_TRY(readEnvFile(f, lines));
  std::vector<std::string> wanted = names;
  for (const EnvFileLine& l : lines) {
    if (l.ref) wanted.push_back(l.ref->item);
  }
  KOVRA_TRY_ASSIGN(const FoundItems items, fetchItems(wanted));
  std::vector<EnvVariable> vars;
  for (const std::string& name : names) {
    const PlainCipher* item = items.get(name);
    if (item == nullptr) return Error("item not found: " + name);
    notices += sharedNameNotice("run", name, items.owners(name));
    for (EnvVariable& v : itemVariables(*item, "run", allowed, notices)) vars.push_back(std::move(v));
  }
  fromVault.assign(vars.size(), true);
  for (EnvFileLine& l : lines) {
    fromVault.push_back(l.ref.has_value());
    if (l.ref) {
      Result<std::string> value = resolveReference(items, *l.ref);
      if (!value.ok()) return value.error().wrap(l.where + ": " + l.value);
      if (value->find('\0') != std::string::npos) {
        wipeText(*value);
        return Error(l.where + ": " + l.value + ": value holds a NUL byte");
      }
      vars.push_back({std::move(l.name), std::move(*value)});
    } else {
      vars.push_back({std::move(l.name), std::move(l.value)});
    }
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

// Each line of each value from the vault, as GitHub Actions' runner reads a workflow
// command's data: "%", CR and LF escaped. A value of several lines is masked line by line, as
// the runner asks.
std::string addMaskLines(const std::vector<EnvVariable>& vars, const std::vector<bool>& fromVault) {
  std::string out;
  for (std::size_t i = 0; i < vars.size(); ++i) {
    if (!fromVault[i]) continue;
    const EnvVariable& v = vars[i];
    for (std::size_t start = 0; start < v.value.size();) {
      std::size_t end = v.value.find('\n', start);
      if (end == std::string::npos) end = v.value.size();
      std::string_view line = std::string_view(v.value).substr(start, end - start);
      start = end + 1;
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (line.size() < kMinConcealed) continue;
      out += "::add-mask::";
      for (char c : line) {
        if (c == '%') {
          out += "%25";
        } else if (c == '\r') {
          out += "%0D";
        } else {
          out += c;
        }
      }
      out += '\n';
    }
  }
  return out;
}

// The signals a masked run hands to its child.
constexpr int kForwarded[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGWINCH};
volatile sig_atomic_t gChild = 0;

// A signal the terminal sent reaches the child as well (the two share a process group), so
// only one sent to kovra alone is passed on.
void forwardSignal(int sig, siginfo_t* info, void*) {
  if (gChild > 0 && info->si_code != SI_KERNEL) ::kill(static_cast<pid_t>(gChild), sig);
}

sigset_t forwardedSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kForwarded) sigaddset(&set, sig);
  return set;
}

// One output stream of the child: the read end of its pipe, where kovra writes it, and its
// concealer.
struct Passage {
  int from;
  int to;
  Concealer concealer;
};

// Copies the child's output to kovra's until both streams end. A stream kovra can no longer
// write is closed, so the child learns it as it would have without kovra in between.
void passOutput(std::vector<Passage>& passages) {
  std::vector<char> buf(std::size_t{64} << 10);
  std::string shown;
  for (;;) {
    std::vector<pollfd> fds;
    for (const Passage& p : passages) {
      if (p.from >= 0) fds.push_back({p.from, POLLIN, 0});
    }
    if (fds.empty()) break;
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (const pollfd& f : fds) {
      if (f.revents == 0) continue;
      Passage& p =
          *std::find_if(passages.begin(), passages.end(), [&](const Passage& q) { return q.from == f.fd; });
      const ssize_t n = ::read(p.from, buf.data(), buf.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      shown.clear();
      if (n > 0) {
        p.concealer.feed(std::string_view(buf.data(), static_cast<std::size_t>(n)), shown);
      } else {
        p.concealer.finish(shown);
      }
      const bool written = writeAll(p.to, shown, "").ok();
      secureWipe(shown.data(), shown.size());
      if (n <= 0 || !written) {
        ::close(p.from);
        p.from = -1;
      }
    }
  }
  secureWipe(buf.data(), buf.size());
}

// Starts the command with its standard output and error through pipes to kovra, which
// conceals every value in them, passes signals on and ends as the child ends.
Status runMasked(char** argv, char** envp, const std::string& command,
                 const std::vector<std::string_view>& values, std::vector<EnvEntry>& env) {
  int out[2];
  int err[2];
  int report[2];  // an exec that fails says why through this; one that works closes it
  if (::pipe2(out, O_CLOEXEC) != 0) return systemError("run", command, errno);
  if (::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return systemError("run", command, e);
  }
  const sigset_t forwarded = forwardedSet();
  sigset_t before;
  ::sigprocmask(SIG_BLOCK, &forwarded, &before);
  struct sigaction action {};
  action.sa_sigaction = forwardSignal;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int sig : kForwarded) ::sigaction(sig, &action, nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    for (int sig : kForwarded) ::sigaction(sig, &plain, nullptr);
    ::sigaction(SIGPIPE, &plain, nullptr);
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    restoreCoreLimit();
    ::execvpe(argv[0], argv, envp);
    const int e = errno;
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(kNotFound);
  }
  const int forkError = errno;
  for (EnvEntry& e : env) secureWipe(e.data(), e.size());  // the child has its own copy
  ::close(out[1]);
  ::close(err[1]);
  ::close(report[1]);
  if (pid < 0) {
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    ::close(out[0]);
    ::close(err[0]);
    ::close(report[0]);
    return systemError("run", command, forkError);
  }
  gChild = pid;
  ::signal(SIGPIPE, SIG_IGN);
  ::sigprocmask(SIG_SETMASK, &before, nullptr);

  int execError = 0;
  ssize_t got = 0;
  do {
    got = ::read(report[0], &execError, sizeof execError);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);

  std::vector<Passage> passages;
  passages.push_back({out[0], STDOUT_FILENO, Concealer(values)});
  passages.push_back({err[0], STDERR_FILENO, Concealer(values)});
  passOutput(passages);

  // The child is reaped only with the signals held back, so that none is passed to a process
  // that has taken its number since.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  ::sigprocmask(SIG_BLOCK, &forwarded, nullptr);
  gChild = 0;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
  if (got == static_cast<ssize_t>(sizeof execError)) return startError(command, execError);
  const int code = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  if (code == 0) return {};
  return Error("").withExitStatus(code);
}

}  // namespace

Status cmdRun(Io io, const std::vector<std::string>& names, const std::vector<std::string>& command,
              const RunOptions& options) {
  KOVRA_TRY(checkAllowedNames(options.allowed));
  std::string notices;
  std::vector<bool> fromVault;
  KOVRA_TRY_ASSIGN(std::vector<EnvVariable> vars,
                   collectVariables(names, options.allowed, options.envFiles, notices, fromVault));
  io.err << notices;
  if (options.githubActions) io.out << addMaskLines(vars, fromVault);
  std::vector<EnvEntry> env = childEnvironment(vars);
  // Only the vault's values are concealed: what an env file gives as written is no secret kovra
  // holds, and is often an ordinary word.
  std::vector<SecretBytes> values;
  for (std::size_t i = 0; options.mask && i < vars.size(); ++i) {
    if (fromVault[i]) values.emplace_back(vars[i].value.data(), vars[i].value.size());
  }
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
  if (options.mask) {
    std::vector<std::string_view> views(values.begin(), values.end());
    return runMasked(argv.data(), envp.data(), command[0], views, env);
  }
  restoreCoreLimit();
  ::execvpe(argv[0], argv.data(), envp.data());
  const int err = errno;
  keepOutOfCoreDumps();
  return startError(command[0], err);  // the entries are wiped on the way out
}

}  // namespace kovra
