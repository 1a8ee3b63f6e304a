// SPDX-License-Identifier: MIT
// The terminal unit on a real pseudo-terminal: a child process makes it its controlling
// terminal, as a login shell's is, and asks; the test types at the other end.
#include "cmd/kovra/tty.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace kovra {
namespace {

TEST(Terminal, NoneWithoutAControllingTerminal) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setsid();  // a new session has no controlling terminal
    ::_exit(Terminal::open() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// One question asked by a child whose controlling terminal is a fresh pseudo-terminal.
class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    slaveName = ::ptsname(master);
    slave = ::open(slaveName.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    ASSERT_EQ(::pipe(result), 0);
  }
  void TearDown() override {
    for (int fd : {master, slave, result[0], result[1]})
      if (fd >= 0) ::close(fd);
  }

  // Starts the child, which says `notice` when it is not empty, asks `prompt` and sends back
  // "ok:" and the answer or "error:" and the message.
  void ask(Echo echo, const std::string& prompt = "Q: ", const std::string& notice = "") {
    child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::setsid();
      const int tty = ::open(slaveName.c_str(), O_RDWR);  // becomes the controlling terminal
      if (tty < 0) ::_exit(2);
      std::optional<Terminal> t = Terminal::open();
      if (!t) ::_exit(3);
      if (!notice.empty() && !t->say(notice)) ::_exit(4);
      Result<std::string> answer = t->ask(prompt, echo);
      const std::string out = answer ? "ok:" + *answer : "error:" + answer.error().message();
      (void)!::write(result[1], out.data(), out.size());
      ::_exit(0);
    }
    ::close(result[1]);
    result[1] = -1;
  }

  // Reads what the terminal shows until it has shown `text`.
  void waitFor(const std::string& text) {
    while (screen.find(text) == std::string::npos) {
      pollfd p{master, POLLIN, 0};
      ASSERT_GT(::poll(&p, 1, 10000), 0) << "terminal shows: " << screen;
      char buf[256];
      const ssize_t n = ::read(master, buf, sizeof buf);
      ASSERT_GT(n, 0);
      screen.append(buf, static_cast<std::size_t>(n));
    }
  }

  void type(const std::string& s) const {
    ASSERT_EQ(::write(master, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }

  std::string outcome() {
    std::string out;
    char buf[2048];
    for (ssize_t n; (n = ::read(result[0], buf, sizeof buf)) > 0;)
      out.append(buf, static_cast<std::size_t>(n));
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return out;
  }

  bool echoing() const {
    termios t{};
    EXPECT_EQ(::tcgetattr(slave, &t), 0);
    return (t.c_lflag & ECHO) != 0;
  }

  int master = -1;
  int slave = -1;
  int result[2] = {-1, -1};
  std::string slaveName;
  pid_t child = -1;
  std::string screen;
};

TEST_F(TerminalTest, HiddenAnswerIsNotShownAndTheEchoComesBack) {
  ASSERT_TRUE(echoing());
  ask(Echo::Off);
  waitFor("Q: ");
  EXPECT_FALSE(echoing());
  type("pass word\n");
  EXPECT_EQ(outcome(), "ok:pass word");
  EXPECT_TRUE(echoing());
  waitFor("\n");  // the line end that was not echoed
  EXPECT_EQ(screen.find("pass word"), std::string::npos) << screen;
}

TEST_F(TerminalTest, ShownAnswerIsEchoed) {
  ask(Echo::On);
  waitFor("Q: ");
  type("me@example.org\r");  // a carriage return ends the line as the terminal maps it
  EXPECT_EQ(outcome(), "ok:me@example.org");
  waitFor("me@example.org");
}

// Notices and prompts may hold a server's text: what reaches the terminal is escaped as in an
// error line, so it cannot clear the line or draw a prompt of its own.
TEST_F(TerminalTest, NoticesAndPromptsAreEscaped) {
  ask(Echo::On, "Code\x1b[2K\r: ",
      "sent to \x1b]0;t\x07"
      "a\u009b2J\rPassword: ");
  waitFor("Code\\x1b[2K\\r: ");
  type("1\n");
  EXPECT_EQ(outcome(), "ok:1");
  EXPECT_EQ(screen.rfind("sent to \\x1b]0;t\\x07a\\u009b2J\\rPassword: \r\nCode\\x1b[2K\\r: ", 0), 0u)
      << screen;
  EXPECT_EQ(screen.find('\x1b'), std::string::npos) << screen;
}

TEST_F(TerminalTest, EndOfInputAndOverlongLinesAreErrors) {
  ask(Echo::Off);
  waitFor("Q: ");
  type("\x04");  // Ctrl-D on an empty line
  EXPECT_EQ(outcome(), "error:no answer at the terminal");
  EXPECT_TRUE(echoing());

  ::close(result[0]);
  ASSERT_EQ(::pipe(result), 0);
  screen.clear();
  ask(Echo::On);
  waitFor("Q: ");
  type(std::string(1024, 'x') + "\n");
  EXPECT_EQ(outcome(), "error:answer at the terminal is too long");
}

}  // namespace
}  // namespace kovra
