// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cmd/kovra/result.h"

namespace kovra {

enum class Echo { On, Off };

// The controlling terminal, opened as /dev/tty, for questions to the person at it. Prompts
// and answers never touch standard input or output, so `eval "$(kovra ...)"` and pipes stay
// clean, as with ssh and gpg. What it writes may hold text from the server, so its control
// characters are escaped as in error lines (escapeControls): nothing written can move the
// cursor, clear the line or draw a prompt of its own.
class Terminal {
 public:
  // No value when the process has no controlling terminal (a CI job, a cron job, setsid).
  static std::optional<Terminal> open();

  Terminal(Terminal&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Terminal& operator=(Terminal&&) = delete;
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  ~Terminal();

  // Writes `line`, escaped, and a line feed.
  Status say(std::string_view line) const;
  // Writes `prompt`, escaped, and reads one line, returned without its line end. With Echo::Off the
  // typed text is not shown; the terminal's settings come back on every way out, also when a
  // signal that ends or stops the process arrives while it waits (Ctrl-C, Ctrl-\, Ctrl-Z, a
  // hang-up, SIGTERM, SIGUSR1, SIGALRM, a real-time signal, ...): the signal then acts as it
  // would have, with the echo already restored. End of input before a line end, or a line
  // longer than 1023 bytes, is an error.
  Result<std::string> ask(std::string_view prompt, Echo echo);

 private:
  explicit Terminal(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace kovra
