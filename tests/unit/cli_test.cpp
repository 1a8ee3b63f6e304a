// SPDX-License-Identifier: MIT
// Runs the real kovra binary for what only a whole process shows: which stream gets what,
// the exit status and the environment's effect. None of these reach a server.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/kovra/main.h"
#include "cmd/kovra/state.h"

namespace kovra {
namespace {

using Args = std::vector<std::string>;

struct ProcessResult {
  int exit = -1;
  std::string out;
  std::string err;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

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

// Each test gets its own state directory; the VLT_ variables are cleared in the child unless
// a test sets them.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kovra-cli-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    env_["VLT_STATE_DIR"] = tmp_ + "/state";
  }
  void TearDown() override { std::system(("rm -rf '" + tmp_ + "'").c_str()); }

  // A value of nullopt removes the variable from the child's environment.
  void setEnv(const std::string& name, std::optional<std::string> value) { env_[name] = std::move(value); }
  std::string stateDirPath() const { return tmp_ + "/state"; }

  ProcessResult run(const Args& args) {
    const std::string outPath = tmp_ + "/stdout";
    const std::string errPath = tmp_ + "/stderr";
    const pid_t pid = ::fork();
    if (pid == 0) {
      for (const char* v : {"VLT_SERVER", "VLT_EMAIL", "VLT_PASSWORD", "VLT_TOTP_SECRET"}) ::unsetenv(v);
      for (const auto& [name, value] : env_) {
        if (value) {
          ::setenv(name.c_str(), value->c_str(), 1);
        } else {
          ::unsetenv(name.c_str());
        }
      }
      const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(KOVRA_BINARY));
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(KOVRA_BINARY, argv.data());
      ::_exit(127);
    }
    ProcessResult r;
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return r;
    r.exit = WEXITSTATUS(status);
    r.out = slurp(outPath);
    r.err = slurp(errPath);
    return r;
  }

 private:
  std::string tmp_;
  std::map<std::string, std::optional<std::string>> env_;
};

TEST_F(CliTest, UsageForMissingOrUnknownCommandWord) {
  for (const Args& args : {Args{}, Args{"LOGIN"}, Args{"Status"}, Args{"help"}, Args{""}, Args{"lis"}}) {
    const ProcessResult r = run(args);
    EXPECT_EQ(r.exit, 1) << (args.empty() ? "(none)" : args[0]);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kUsage);
  }
}

TEST(CliUsageTest, DescriptionsStartInColumn32) {
  std::istringstream lines{std::string(kUsage)};
  std::string line;
  std::getline(lines, line);
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    ASSERT_GT(line.size(), 31u) << line;
    EXPECT_EQ(line.substr(0, 2), "  ");
    EXPECT_EQ(line[30], ' ') << line;
    EXPECT_NE(line[31], ' ') << line;
  }
  EXPECT_EQ(count, 8);
}

TEST_F(CliTest, MissingArgumentLines) {
  const std::pair<Args, std::string> cases[] = {
      {{"get"}, "kovra: get <name> [--field KEY]\n"},
      {{"env"}, "kovra: env <name>\n"},
      {{"rm"}, "kovra: rm <name>\n"},
      {{"convert"}, "kovra: convert <name>\n"},
      {{"setfield", "a", "b"}, "kovra: setfield <name> <key> <value>\n"},
      {{"set"}, "kovra: set <name> [--file F] [k=v ...]\n"},
      {{"set", "-file", "F"}, "kovra: set <name> [--file F] [k=v ...]\n"},
      {{"set", "--folder=x", "--"}, "kovra: set <name> [--file F] [k=v ...]\n"},
  };
  for (const auto& [args, want] : cases) {
    const ProcessResult r = run(args);
    EXPECT_EQ(r.exit, 1) << want;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, want);
  }
}

TEST_F(CliTest, LoginOptionErrorsAndHelp) {
  setEnv("VLT_SERVER", "https://vault.example.org");
  setEnv("VLT_EMAIL", "me@example.org");
  setEnv("VLT_PASSWORD", "hunter2");
  const std::string summary =
      "Usage of login:\n"
      "  -email string\n"
      "    \taccount email (default \"me@example.org\")\n"
      "  -password string\n"
      "    \tmaster password (prefer env)\n"
      "  -server string\n"
      "    \tvault server (default \"https://vault.example.org\")\n";
  const struct {
    Args args;
    int exit;
    std::string err;
  } cases[] = {
      {{"login", "-x"}, 2, "flag provided but not defined: -x\n" + summary},
      {{"login", "-email"}, 2, "flag needs an argument: -email\n" + summary},
      {{"login", "---email"}, 2, "bad flag syntax: ---email\n" + summary},
      {{"login", "-h"}, 0, summary},
      {{"login", "--help=yes"}, 0, summary},
  };
  for (const auto& c : cases) {
    const ProcessResult r = run(c.args);
    EXPECT_EQ(r.exit, c.exit) << c.args[1];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err) << c.args[1];
  }
}

TEST_F(CliTest, SummariesWithoutEnvironment) {
  setEnv("VLT_SERVER", "");  // empty counts as unset: the built-in server applies
  const ProcessResult set = run({"set", "-h"});
  EXPECT_EQ(set.exit, 0);
  EXPECT_EQ(set.err,
            "Usage of set:\n"
            "  -file string\n"
            "    \tenv file with KEY=VALUE lines\n"
            "  -folder string\n"
            "    \tfolder id\n");
  const ProcessResult login = run({"login", "-h"});
  EXPECT_EQ(login.exit, 0);
  EXPECT_NE(login.err.find("    \tvault server (default \"https://"), std::string::npos) << login.err;
  EXPECT_NE(login.err.find("    \taccount email\n"), std::string::npos) << login.err;
}

TEST_F(CliTest, LoginNeedsEmailAndPassword) {
  const std::string needs = "kovra: login needs VLT_EMAIL and VLT_PASSWORD (or -email/-password)\n";
  setEnv("VLT_EMAIL", "me@example.org");
  ProcessResult r = run({"login"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.err, needs);

  setEnv("VLT_PASSWORD", "hunter2");
  r = run({"login", "-email="});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.err, needs);

  setEnv("VLT_EMAIL", std::nullopt);
  setEnv("VLT_PASSWORD", "");
  r = run({"login", "-email", "me@example.org"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.err, needs);
}

TEST_F(CliTest, StatusWithoutStateFile) {
  const ProcessResult r = run({"status", "ignored"});
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.out, "locked/absent: open " + stateDirPath() + "/state.json: no such file or directory\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(CliTest, StatusReportsSavedState) {
  State s;
  s.Version = 1;
  s.Server = "https://vault.example.org";
  s.Email = "me@example.org";
  s.UserSymKey = "not hex at all";
  {
    const std::string dir = stateDirPath();
    const char* old = std::getenv("VLT_STATE_DIR");
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("VLT_STATE_DIR", dir.c_str(), 1);
    const Status st = saveState(s);
    saved ? ::setenv("VLT_STATE_DIR", saved->c_str(), 1) : ::unsetenv("VLT_STATE_DIR");
    ASSERT_TRUE(st.ok()) << st.error().message();
  }
  ProcessResult r = run({"status"});
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.out, "server=https://vault.example.org email=me@example.org unlocked=true\n");
  EXPECT_EQ(r.err, "");

  std::ofstream(stateDirPath() + "/state.json", std::ios::trunc) << R"({"version":1,"server":"s","email":"e"})";
  r = run({"status"});
  EXPECT_EQ(r.out, "server=s email=e unlocked=false\n");

  std::ofstream(stateDirPath() + "/state.json", std::ios::trunc) << R"({"version":2,"server":"s"})";
  r = run({"status"});
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.out, "locked/absent: state version mismatch; re-login\n");
}

TEST(CliFieldScanTest, LastFieldPairWins) {
  const std::pair<Args, std::string> cases[] = {
      {{"get", "x"}, ""},
      {{"get", "x", "--field"}, ""},
      {{"get", "x", "--field", "a", "--field", "b"}, "b"},
      {{"get", "--field", "notes"}, "notes"},
      {{"get", "x", "-field", "a", "--field=b"}, ""},
      {{"get", "x", "--field", "a", "--field"}, "a"},
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(scanField(args), want);
}

}  // namespace
}  // namespace kovra
