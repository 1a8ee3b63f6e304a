// SPDX-License-Identifier: MIT
#include "cmd/kovra/tty.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "cmd/kovra/bytes.h"
#include "cmd/kovra/files.h"
#include "cmd/kovra/text.h"

namespace kovra {
namespace {

constexpr const char* kTtyPath = "/dev/tty";
constexpr std::size_t kMaxAnswer = 1023;

// The signals left alone while echo is off: those that cannot be caught, and those whose
// default action neither ends nor stops the process (SIGTTIN and SIGTTOU stop it only in the
// background, where the prompt cannot be answered anyway). Every other signal, the real-time
// ones and any this list does not know included, ends the process or stops it (SIGTSTP), so
// the echo comes back first.
constexpr std::array<int, 8> kLeftAlone = {SIGKILL, SIGSTOP,  SIGCHLD, SIGCONT,
                                           SIGURG,  SIGWINCH, SIGTTIN, SIGTTOU};

bool restoresEcho(int sig) {
  for (int s : kLeftAlone)
    if (s == sig) return false;
  return true;
}

// What the signal handler needs while echo is off. Only one question is open at a time in
// this single-threaded program.
volatile std::sig_atomic_t gQuietFd = -1;
struct termios gShown {};                        // the settings to come back to
struct termios gQuiet {};                        // the same without echo
std::array<struct sigaction, NSIG> gPrevious{};  // by signal number
sigset_t gCaught;                                // the signals whose handler is onSignal

// Restores the echo, then lets the signal do what it would have done without this handler
// (end the process, stop it); if the process goes on (after a stop, or when the signal was
// ignored), the echo goes off again and the question stays open. Only async-signal-safe calls.
void onSignal(int sig) {
  const int savedErrno = errno;
  const int fd = gQuietFd;
  if (fd >= 0) ::tcsetattr(fd, TCSANOW, &gShown);
  struct sigaction mine {};
  ::sigaction(sig, &gPrevious[static_cast<std::size_t>(sig)], &mine);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  ::sigaction(sig, &mine, nullptr);
  if (fd >= 0) ::tcsetattr(fd, TCSANOW, &gQuiet);
  errno = savedErrno;
}

// Echo off for one scope, with the handlers that put it back on a signal.
class EchoOff {
 public:
  static Result<EchoOff> begin(int fd) {
    if (::tcgetattr(fd, &gShown) != 0) return systemError("tcgetattr", kTtyPath, errno);
    gQuiet = gShown;
    gQuiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    struct sigaction action {};
    action.sa_handler = onSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigemptyset(&gCaught);
    // Signals the C library keeps for itself refuse a handler, and are not caught.
    for (int sig = 1; sig < NSIG; ++sig) {
      if (restoresEcho(sig) && ::sigaction(sig, &action, &gPrevious[static_cast<std::size_t>(sig)]) == 0)
        sigaddset(&gCaught, sig);
    }
    gQuietFd = fd;
    // TCSAFLUSH drops what was typed before the prompt, which the terminal has already shown.
    if (::tcsetattr(fd, TCSAFLUSH, &gQuiet) != 0) {
      const int err = errno;
      EchoOff undo(fd);
      return systemError("tcsetattr", kTtyPath, err);
    }
    return EchoOff(fd);
  }
  EchoOff(EchoOff&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  EchoOff& operator=(EchoOff&&) = delete;
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  ~EchoOff() {
    if (fd_ < 0) return;
    ::tcsetattr(fd_, TCSAFLUSH, &gShown);
    gQuietFd = -1;
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sigismember(&gCaught, sig) == 1)
        ::sigaction(sig, &gPrevious[static_cast<std::size_t>(sig)], nullptr);
    }
  }

 private:
  explicit EchoOff(int fd) : fd_(fd) {}
  int fd_;
};

Status writeAllTo(int fd, std::string_view data) { return writeAll(fd, data, kTtyPath); }

}  // namespace

std::optional<Terminal> Terminal::open() {
  const int fd = ::open(kTtyPath, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return Terminal(fd);
}

Terminal::~Terminal() {
  if (fd_ >= 0) ::close(fd_);
}

Status Terminal::say(std::string_view line) const {
  std::string text = escapeControls(line);
  text += '\n';
  return writeAllTo(fd_, text);
}

Result<std::string> Terminal::ask(std::string_view prompt, Echo echo) {
  std::optional<EchoOff> quiet;
  if (echo == Echo::Off) {
    KOVRA_TRY_ASSIGN(EchoOff off, EchoOff::begin(fd_));
    quiet.emplace(std::move(off));
  }
  KOVRA_TRY(writeAllTo(fd_, escapeControls(prompt)));
  // A fixed buffer, wiped afterwards: the answer may be the master password, and a growing
  // string would leave copies behind in freed memory.
  std::array<char, kMaxAnswer + 1> buffer{};
  struct Wipe {
    std::array<char, kMaxAnswer + 1>& b;
    ~Wipe() { secureWipe(b.data(), b.size()); }
  } wipe{buffer};
  std::size_t length = 0;
  for (;;) {
    char ch = 0;
    const ssize_t n = ::read(fd_, &ch, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return systemError("read", kTtyPath, errno);
    if (n == 0) {
      if (quiet) (void)writeAllTo(fd_, "\n");
      return Error("no answer at the terminal");
    }
    if (ch == '\n') break;
    if (length == kMaxAnswer) return Error("answer at the terminal is too long");
    buffer[length++] = ch;
  }
  if (length > 0 && buffer[length - 1] == '\r') --length;
  // The line end typed was not shown either.
  if (quiet) KOVRA_TRY(writeAllTo(fd_, "\n"));
  return std::string(buffer.data(), length);
}

}  // namespace kovra
