// SPDX-License-Identifier: MIT
// Runs the real kovra binary for what only a whole process shows: which stream gets what,
// the exit status and the environment's effect. None of these reach a server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <tuple>
#include <vector>

#include "cmd/kovra/main.h"
#include "cmd/kovra/state.h"
#include "tests/unit/state_fixture.h"

namespace kovra {
namespace {

using Args = std::vector<std::string>;

// The exit status stays -1 when the child could not be started or did not end by itself, so such a
// run cannot pass for one of the statuses the tests expect.
struct ProcessResult {
  int exit = -1;
  std::string out;
  std::string err;
};

// A file that cannot be opened reads as an empty text, without an error.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each test gets its own state directory; the VLT_ variables are cleared in the child unless
// a test sets them.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kovra-cli-test-XXXXXX";
    // mkdtemp writes the chosen name over the X letters, so it needs a writable array rather than
    // a string literal.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    // Only the path is set here and the directory is not made, so a test begins without any saved
    // state.
    env_["VLT_STATE_DIR"] = tmp_ + "/state";
  }
  // If SetUp failed before tmp_ was set, the path is empty and the command removes nothing.
  void TearDown() override { std::system(("rm -rf '" + tmp_ + "'").c_str()); }

  // A value of nullopt removes the variable from the child's environment.
  void setEnv(const std::string& name, std::optional<std::string> value) { env_[name] = std::move(value); }
  std::string stateDirPath() const { return tmp_ + "/state"; }

  // Starts the binary in a child with its own environment and waits for it to end. The output goes
  // to files instead of pipes, so the child cannot block on a full pipe while the parent waits.
  ProcessResult run(const Args& args) {
    const std::string outPath = tmp_ + "/stdout";
    const std::string errPath = tmp_ + "/stderr";
    const pid_t pid = ::fork();
    if (pid == 0) {
      // No controlling terminal, as in CI: login must not stop to ask at the developer's one.
      ::setsid();
      // The clearing has to come before env_ is applied, or it would remove what the test has just
      // set. It keeps the developer's own variables out of the results.
      for (const char* v : {"VLT_SERVER", "VLT_EMAIL", "VLT_PASSWORD", "VLT_TOTP_SECRET", "VLT_CLIENT_ID",
                            "VLT_CLIENT_SECRET"})
        ::unsetenv(v);
      for (const auto& [name, value] : env_) {
        if (value) {
          ::setenv(name.c_str(), value->c_str(), 1);
        } else {
          ::unsetenv(name.c_str());
        }
      }
      // O_TRUNC empties the files again for each run, so a test that runs the binary several times
      // sees the output of the last run alone.
      const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // _exit ends the child without running the exit handlers or flushing the buffers it
      // inherited from the test process. 127 is the status a shell gives for a command it cannot
      // run, and no test here expects it.
      if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
      // The pointers refer to the strings in args, which stay alive until execv replaces the
      // process. execv needs the closing null pointer to find the end of the list, and the casts
      // only satisfy its signature.
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(KOVRA_BINARY));
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(KOVRA_BINARY, argv.data());
      ::_exit(127);
    }
    ProcessResult r;
    int status = 0;
    // A child ended by a signal is reported like one that never started: exit is -1 and both texts
    // are empty.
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
  // Command words match exactly: LOGIN differs in case, lis is just the beginning of a word, and
  // -version has one dash where the alias has two. An empty word is treated like a missing one.
  for (const Args& args :
       {Args{}, Args{"LOGIN"}, Args{"Status"}, Args{"help"}, Args{""}, Args{"lis"}, Args{"-version"}}) {
    const ProcessResult r = run(args);
    EXPECT_EQ(r.exit, 1) << (args.empty() ? "(none)" : args[0]);
    EXPECT_EQ(r.out, "");
    // The usage goes to stderr and stdout stays empty, so a script that captures the output does
    // not take it for data.
    EXPECT_EQ(r.err, usageText());
  }
}

// The newline that ends the text does not produce an empty last line, so the usage text gives
// exactly one element per printed line.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The title, then one line per command in table order: two blanks, the synopsis (which begins
// with the command word and leaves at least one blank before column 32) and the description
// from column 32 on.
TEST(CliUsageTest, OneLinePerCommandWithDescriptionsInColumn32) {
  const std::string text = usageText();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  const std::vector<std::string> got = lines(text);
  // One title and one line per command. This must hold before the loop below may read got[i + 1].
  ASSERT_EQ(got.size(), commands().size() + 1);
  EXPECT_TRUE(got[0].starts_with("kovra \u2014 ")) << got[0];
  EXPECT_TRUE(got[0].ends_with(" (Bitwarden/Vaultwarden)")) << got[0];
  for (std::size_t i = 0; i < commands().size(); ++i) {
    const Command& c = commands()[i];
    const std::string& line = got[i + 1];
    // The synopsis must hold the word as a whole: for get, "get <name>" passes and "gets" would
    // not.
    EXPECT_TRUE(c.synopsis.starts_with(c.word) &&
                (c.synopsis.size() == c.word.size() || c.synopsis[c.word.size()] == ' '))
        << c.synopsis;
    // Two blanks and 28 characters fill columns 1 to 30, which leaves column 31 as the blank
    // before the description.
    EXPECT_LE(c.synopsis.size(), 28u) << c.synopsis;
    // This has to stop the test, because substr throws when its start lies past the end of the
    // line. Column 32 is index 31 counted from zero.
    ASSERT_GT(line.size(), 31u) << line;
    EXPECT_EQ(line.substr(0, 2 + c.synopsis.size()), "  " + std::string(c.synopsis)) << line;
    EXPECT_EQ(line.find_first_not_of(' ', 2 + c.synopsis.size()), 31u) << line;
    EXPECT_EQ(line.substr(31), c.description) << line;
    for (std::string_view alias : c.alias) EXPECT_NE(line.find(alias), std::string::npos) << line;
  }
}

TEST(CliUsageTest, TableRowsAreConsistent) {
  // Words and aliases share one set over the whole table, so an alias that equals another
  // command's word fails as well as a repeated word.
  std::set<std::string_view> words;
  for (const Command& c : commands()) {
    EXPECT_TRUE(words.insert(c.word).second) << c.word;
    for (std::string_view alias : c.alias) EXPECT_TRUE(words.insert(alias).second) << alias;
    EXPECT_LE(c.minArguments, c.maxArguments) << c.word;
    EXPECT_NE(c.handle, nullptr) << c.word;
  }
}

// Each row's word and alias reach that row: its option summary carries the row's word.
TEST_F(CliTest, EveryCommandWordDispatches) {
  for (const Command& c : commands()) {
    std::vector<std::string_view> words{c.word};
    words.insert(words.end(), c.alias.begin(), c.alias.end());
    for (std::string_view word : words) {
      // -h lets a command be reached without its arguments, a state file or a server: the summary
      // goes to stderr and the exit status is 0.
      const ProcessResult r = run({std::string(word), "-h"});
      EXPECT_EQ(r.exit, 0) << word;
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(r.err.starts_with("Usage of " + std::string(c.word) + ":\n")) << word << ": " << r.err;
    }
  }
}

TEST_F(CliTest, MissingArgumentLines) {
  // The value of an option does not count as a name, so "get --field a" still lacks one. For run,
  // an env file can stand in for the name but not for the command, --mask stands in for neither,
  // and without "--" the words are not split into names and command.
  const std::pair<Args, std::string> cases[] = {
      {{"get"}, "kovra: get <name> [--field KEY]\n"},
      {{"get", "--field", "a"}, "kovra: get <name> [--field KEY]\n"},
      {{"env"}, "kovra: env <name>\n"},
      {{"rm"}, "kovra: rm [--trash] <name>\n"},
      {{"convert"}, "kovra: convert <name>\n"},
      {{"setfield", "a", "b"}, "kovra: setfield <name> <key> <val>\n"},
      {{"set"}, "kovra: set [--file F] <name> k=v\n"},
      {{"set", "-file", "F"}, "kovra: set [--file F] <name> k=v\n"},
      {{"set", "--folder=x", "--"}, "kovra: set [--file F] <name> k=v\n"},
      // `run` needs a name (or an env file), a "--" and a command after it.
      {{"run"}, "kovra: run [name]... -- <command>\n"},
      {{"run", "db", "--"}, "kovra: run [name]... -- <command>\n"},
      {{"run", "db", "other", "--"}, "kovra: run [name]... -- <command>\n"},
      {{"run", "db", "./migrate.sh", "up"}, "kovra: run [name]... -- <command>\n"},
      {{"run", "--", "./migrate.sh", "up"}, "kovra: run [name]... -- <command>\n"},
      {{"run", "--", "--", "./migrate.sh", "up"}, "kovra: run [name]... -- <command>\n"},
      {{"run", "--env-file", "f", "--"}, "kovra: run [name]... -- <command>\n"},
      {{"run", "--mask", "--", "true"}, "kovra: run [name]... -- <command>\n"},
  };
  for (const auto& [args, want] : cases) {
    const ProcessResult r = run(args);
    EXPECT_EQ(r.exit, 1) << want;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, want);
  }
}

// Options a command does not define are the parser's rejection (exit 2, with the command's
// summary); arguments beyond the command's count are a usage error that does not echo them,
// as they may be the unquoted rest of a secret. All are refused before any state is read.
TEST_F(CliTest, UnknownOptionsAndSurplusArgumentsAreRefused) {
  // Several rows below expect this summary after their own first line, so the text is kept once.
  const std::string runSummary =
      "Usage of run:\n"
      "  -allow string\n    \ta variable to pass on although it may change what the command does "
      "(repeatable)\n"
      "  -env-file string\n"
      "    \ta file of NAME=VALUE lines to export too (values may be references; repeatable)\n"
      "  -mask\n    \tconceal the values in the command's output (also KOVRA_MASK=1)\n"
      "  -offline\n    \tread the sync cache alone, sending no request\n";
  const std::string getSummary =
      "Usage of get:\n"
      "  -attachment string\n"
      "    \tthe attachment whose bytes to write instead\n"
      "  -field string\n"
      "    \tthe field to print instead of the whole item (totp: the current one-time code)\n"
      "  -offline\n"
      "    \tread the sync cache alone, sending no request\n";
  // Commands differ in where options may stand: get reads them after the name too, while "env x
  // -x" counts -x as one argument too many. After "--" even get takes -field as a plain argument.
  const struct {
    Args args;
    int exit;
    std::string err;
  } cases[] = {
      {{"get", "x", "-fields", "a"}, 2, "flag provided but not defined: -fields\n" + getSummary},
      {{"get", "x", "--field"}, 2, "flag needs an argument: -field\n" + getSummary},
      {{"get", "x", "y"}, 1, "kovra: too many arguments: get <name> [--field KEY]\n"},
      {{"get", "x", "-field", "a", "b"}, 1, "kovra: too many arguments: get <name> [--field KEY]\n"},
      {{"get", "x", "--", "-field", "a"}, 1, "kovra: too many arguments: get <name> [--field KEY]\n"},
      {{"get", "x", "--field", "a", "--attachment", "b"},
       1,
       "kovra: get takes --field or --attachment, not both\n"},
      {{"get", "--attachment=b", "-field=a", "x"}, 1, "kovra: get takes --field or --attachment, not both\n"},
      {{"setfield", "db", "password", "my", "pass"},
       1,
       "kovra: too many arguments: setfield <name> <key> <val>\n"},
      {{"env", "x", "-x"}, 1, "kovra: too many arguments: env <name>\n"},
      {{"rm", "x", "y"}, 1, "kovra: too many arguments: rm [--trash] <name>\n"},
      {{"rm", "--force", "x"},
       2,
       "flag provided but not defined: -force\nUsage of rm:\n  -trash\n"
       "    \tmove the item to the trash instead (restore brings it back)\n"},
      {{"convert", "a", "b"}, 1, "kovra: too many arguments: convert <name>\n"},
      {{"list", "a", "b"}, 1, "kovra: too many arguments: list [--folder F] [pattern]\n"},
      {{"status", "x"}, 1, "kovra: too many arguments: status\n"},
      {{"folders", "-json"},
       2,
       "flag provided but not defined: -json\nUsage of folders:\n"
       "  -offline\n    \tread the sync cache alone, sending no request\n"},
      {{"list", "--offline=maybe"},
       2,
       "invalid boolean value \"maybe\" for -offline: parse error\nUsage of list:\n"
       "  -folder string\n    \tonly the items in the folder of this name (\"\": in no folder)\n"
       "  -offline\n    \tread the sync cache alone, sending no request\n"
       "  -trash\n    \tlist the names in the trash instead\n"},
      {{"login", "me@example.org"}, 1, "kovra: too many arguments: login\n"},
      {{"set", "-files", "F", "n"},
       2,
       "flag provided but not defined: -files\nUsage of set:\n"
       "  -file string\n    \tenv file with KEY=VALUE lines\n"
       "  -folder string\n    \tfolder id or name\n"},
      {{"version", "x"}, 1, "kovra: too many arguments: version\n"},
      {{"run", "-x", "db", "--", "true"}, 2, "flag provided but not defined: -x\n" + runSummary},
      // What --allow names must be a variable's name; nothing is read before that is checked.
      {{"run", "--allow", "GIT_DIR", "--allow=a-b", "db", "--", "true"},
       1,
       "kovra: --allow \"a-b\": not a valid shell variable name\n"},
      {{"env", "-allow=", "db"}, 1, "kovra: --allow \"\": not a valid shell variable name\n"},
      {{"run", "-mask=yes", "db", "--", "true"},
       2,
       "invalid boolean value \"yes\" for -mask: parse error\n" + runSummary},
      {{"--version", "--short"}, 2, "flag provided but not defined: -short\nUsage of version:\n"},
  };
  for (const auto& c : cases) {
    const ProcessResult r = run(c.args);
    // Reading args[1] relies on a rule of the table above: each row has at least two words.
    EXPECT_EQ(r.exit, c.exit) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err) << c.args[0] << " " << c.args[1];
  }
}

// The names `env` and `run` refuse from an item, in any letter case, unless let through by
// --allow (byte for byte); names that merely begin like one, or carry one inside, are fine.
TEST(EnvNamesTest, UnsafeNamesAndAllow) {
  // The names are split at blanks, so the line breaks of the literal carry no meaning. Mixed
  // spellings such as PythonPath stand among them to show that letter case is ignored.
  std::istringstream unsafe(
      "PERL5OPT perl5opt PERLIO_DEBUG PERL_MB_OPT PYTHONWARNINGS PythonPath PYTHONSTARTUP RUBYOPT RUBY_GC "
      "NODE_OPTIONS node_path NPM_CONFIG_PREFIX JAVA_TOOL_OPTIONS _JAVA_OPTIONS JDK_JAVA_OPTIONS JAVA_HOME "
      "GIT_SSH_COMMAND git_dir GLIBC_TUNABLES GCONV_PATH MALLOC_CHECK_ LESSOPEN LESSCLOSE LESSKEY LESSKEYIN "
      "LESSEDIT BROWSER EDITOR VISUAL PAGER MANPAGER SSH_ASKPASS SSH_ASKPASS_REQUIRE SUDO_ASKPASS IFS CDPATH "
      "LOCALDOMAIN RES_OPTIONS HOSTALIASES NLSPATH PATH_LOCALE TERMINFO TERMINFO_DIRS TERMPATH TERMCAP ENV "
      "BASH_ENV PS4 GLOBIGNORE BASHOPTS SHELLOPTS FPATH NULLCMD READNULLCMD ZDOTDIR TMPPREFIX PYTHONHOME "
      "PYTHONINSPECT PYTHONUSERBASE RUBYLIB LD_PRELOAD ld_library_path _RLD_ROOT _RLDX DYLD_INSERT_LIBRARIES "
      "BASH_XTRACEFD PATH path HOME SHELL PROMPT_COMMAND PS0 PS1 PS2 PS3 PROMPT RPROMPT RPS1 RPS2 HISTFILE "
      "TMOUT");
  for (std::string name; unsafe >> name;) {
    EXPECT_TRUE(isUnsafeName(name)) << name;
    EXPECT_FALSE(exportableName(name)) << name;
    // The hint repeats the name in the item's own spelling, because --allow compares byte for byte
    // and would not accept another.
    EXPECT_EQ(envRefusal(name, "v", "run", {}),
              "unsafe variable name (run --allow " + name + " lets it through)");
    EXPECT_EQ(envRefusal(name, "v", "env", {"OTHER", name}), "") << name;
  }
  // These come close to a refused name without being one: GITHUB_TOKEN begins with GIT but not
  // with GIT_, MYPATH merely ends in PATH, and LESS is fine although LESSOPEN is not.
  std::istringstream safe(
      "DB_PASSWORD PATHS MYPATH HOMEDIR GITHUB_TOKEN GITLAB_TOKEN NODE NODEJS_KEY JAVA PYTHO MY_EDITOR "
      "APAGER "
      "SSH_KEY SUDO_USER LESS TERM ENVIRONMENT API_KEY RUBIES PER LD DYLD _RL GLIBC MALLOC");
  for (std::string name; safe >> name;) {
    EXPECT_TRUE(exportableName(name)) << name;
    EXPECT_EQ(envRefusal(name, "v", "env", {}), "") << name;
  }
  EXPECT_EQ(envRefusal("perl5opt", "v", "run", {"PERL5OPT"}),
            "unsafe variable name (run --allow perl5opt lets it through)");  // byte for byte
  // --allow lifts only the refusal of unsafe names. A name that the shell could not hold stays
  // refused even when it is listed.
  EXPECT_EQ(envRefusal("a-b", "v", "run", {"a-b"}), "not a valid shell variable name");
  // The length 3 is given because the literal would otherwise end at its NUL. A variable's value
  // ends at the first NUL byte, so this one would arrive cut to "a".
  EXPECT_EQ(envRefusal("PERL5OPT", std::string("a\0b", 3), "env", {"PERL5OPT"}), "value holds a NUL byte");
}

// The name and field `get` runs with: its option may stand before or after the name, with one
// dash or two, and "--" lets a name begin with a dash.
TEST(CliGetArgumentsTest, FieldOptionAnywhereWithOneOrTwoDashes) {
  const Command* get = nullptr;
  // Keeps the row whose word is get and leaves the pointer unchanged for the others. It points
  // into the table itself, which must outlive the test.
  for (const Command& c : commands()) get = c.word == "get" ? &c : get;
  ASSERT_NE(get, nullptr);
  // When the option is repeated, the last value wins. An option that needs a value takes the next
  // word even if it begins with a dash, so "--field -field" asks for a field named -field.
  const struct {
    Args args;
    std::string name;
    std::string field;
  } cases[] = {
      {{"x"}, "x", ""},
      {{"x", "-field", "a"}, "x", "a"},
      {{"x", "--field", "a"}, "x", "a"},
      {{"x", "--field=a"}, "x", "a"},
      {{"x", "-field="}, "x", ""},
      {{"--field", "a", "x"}, "x", "a"},
      {{"x", "--field", "a", "-field", "b"}, "x", "b"},
      {{"x", "--field", "-field"}, "x", "-field"},
      {{"--", "--field"}, "--field", ""},
      {{"-field", "notes", "--", "-x"}, "-x", "notes"},
  };
  for (const auto& c : cases) {
    std::ostringstream err;
    // Calls the parser directly with the options and placement of the get row, so no process is
    // needed to see the parsed values.
    const ParsedOptions p = parseOptions(optionSet(*get), c.args, err, get->placement);
    ASSERT_EQ(p.outcome, ParsedOptions::Outcome::Parsed) << c.args[0];
    EXPECT_EQ(p.positional, Args{c.name}) << c.args[0];
    // at throws for a missing key, so this also shows that an option that was not given still has
    // an entry, with an empty value.
    EXPECT_EQ(p.values.at("field"), c.field) << c.args[0];
  }
}

TEST_F(CliTest, VersionNamesKovraAndItsLibraries) {
  const ProcessResult word = run({"version"});
  EXPECT_EQ(word.exit, 0);
  EXPECT_EQ(word.err, "");
  // Both spellings with dashes must print exactly what the command word prints.
  EXPECT_EQ(run({"--version"}).out, word.out);
  EXPECT_EQ(run({"-V"}).out, word.out);
  const std::vector<std::string> got = lines(word.out);
  ASSERT_EQ(got.size(), 2u) << word.out;
  // Three numbers, then optionally +g and a hexadecimal part, which alone may be followed by
  // -dirty. So 1.2.3 and 1.2.3+gab12-dirty match, but 1.2.3-dirty does not.
  EXPECT_TRUE(std::regex_match(got[0], std::regex(R"(kovra [0-9]+\.[0-9]+\.[0-9]+(\+g[0-9a-f]+(-dirty)?)?)")))
      << got[0];
  EXPECT_TRUE(
      std::regex_match(got[1], std::regex(R"(libcurl [0-9][^ ,]*, OpenSSL [0-9][^ ,]*, libargon2 [0-9]+)")))
      << got[1];
  // The expected version is that of the OpenSSL this test process runs with, so the binary and the
  // test must use the same library.
  EXPECT_NE(got[1].find(std::string(", OpenSSL ") + OpenSSL_version(OPENSSL_VERSION_STRING) + ","),
            std::string::npos)
      << got[1];
}

TEST_F(CliTest, LoginOptionErrorsAndHelp) {
  // The server and email set here appear as defaults in the summary. The password is set too, but
  // its line must not show it.
  setEnv("VLT_SERVER", "https://vault.example.org");
  setEnv("VLT_EMAIL", "me@example.org");
  setEnv("VLT_PASSWORD", "hunter2");
  const std::string summary =
      "Usage of login:\n"
      "  -accept-weaker-kdf\n"
      "    \taccept key-derivation settings weaker than at this account's last login\n"
      "  -cache\n"
      "    \tkeep the encrypted sync answer for later reads (until logout)\n"
      "  -email string\n"
      "    \taccount email (default \"me@example.org\")\n"
      "  -keyring\n"
      "    \tkeep the keys in the kernel keyring, not the state file (VLT_KEY_STORE)\n"
      "  -password string\n"
      "    \tmaster password (prefer env)\n"
      "  -server string\n"
      "    \tvault server (default \"https://vault.example.org\")\n";
  // Asking for help is no error and exits with 0, even as --help=yes, while a faulty option prints
  // the same summary after its reason and exits with 2. Three dashes are bad syntax, and a boolean
  // option does not take the word yes.
  const struct {
    Args args;
    int exit;
    std::string err;
  } cases[] = {
      {{"login", "-x"}, 2, "flag provided but not defined: -x\n" + summary},
      {{"login", "-email"}, 2, "flag needs an argument: -email\n" + summary},
      {{"login", "---email"}, 2, "bad flag syntax: ---email\n" + summary},
      {{"login", "--accept-weaker-kdf=yes"},
       2,
       "invalid boolean value \"yes\" for -accept-weaker-kdf: parse error\n" + summary},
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
            "    \tfolder id or name\n");
  const ProcessResult login = run({"login", "-h"});
  EXPECT_EQ(login.exit, 0);
  // Only the beginning of the default is compared, so the test does not depend on which server is
  // built in.
  EXPECT_NE(login.err.find("    \tvault server (default \"https://"), std::string::npos) << login.err;
  // The newline directly after "account email" shows that no default is printed when there is
  // none.
  EXPECT_NE(login.err.find("    \taccount email\n"), std::string::npos) << login.err;
}

TEST_F(CliTest, LoginNeedsEmailAndPassword) {
  const std::string needs = "kovra: login needs VLT_EMAIL and VLT_PASSWORD (or -email/-password)\n";
  setEnv("VLT_EMAIL", "me@example.org");
  // Only the email is set, as run clears the password variable. The child has no terminal where it
  // could ask for the password, so it has to fail with the message.
  ProcessResult r = run({"login"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.err, needs);

  setEnv("VLT_PASSWORD", "hunter2");
  // An option given with an empty value overrides the variable, so the email counts as missing
  // although VLT_EMAIL is still set.
  r = run({"login", "-email="});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.err, needs);

  setEnv("VLT_EMAIL", std::nullopt);
  // An empty password variable is the same as none. The email now comes from the option alone, so
  // the password is what is missing.
  setEnv("VLT_PASSWORD", "");
  r = run({"login", "-email", "me@example.org"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.err, needs);
}

// One of the two variables of an API key is a usage error naming the other, before anything
// is asked or sent; an empty variable counts as unset.
TEST_F(CliTest, ApiKeyNeedsBothVariables) {
  const std::tuple<std::optional<std::string>, std::optional<std::string>, std::string> cases[] = {
      {"user.1", std::nullopt, "VLT_CLIENT_SECRET as well as VLT_CLIENT_ID"},
      {"user.1", "", "VLT_CLIENT_SECRET as well as VLT_CLIENT_ID"},
      {std::nullopt, "s3cret", "VLT_CLIENT_ID as well as VLT_CLIENT_SECRET"},
      {"", "s3cret", "VLT_CLIENT_ID as well as VLT_CLIENT_SECRET"},
  };
  for (const auto& [id, secret, names] : cases) {
    // Both variables are set or removed anew for each row, so nothing carries over from the row
    // before.
    setEnv("VLT_CLIENT_ID", id);
    setEnv("VLT_CLIENT_SECRET", secret);
    // The email and the password are given, so the half-set API key is the one thing left to
    // complain about.
    const ProcessResult r = run({"login", "-email", "me@example.org", "-password", "pw"});
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kovra: login with an API key needs " + names + "\n");
  }
}

TEST_F(CliTest, StatusWithoutStateFile) {
  const ProcessResult r = run({"status"});
  EXPECT_EQ(r.exit, 0);
  // A missing state file is a normal answer for status: the reason goes to stdout and the exit
  // status is 0.
  EXPECT_EQ(r.out, "locked/absent: open " + stateDirPath() + "/state.json: no such file or directory\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(CliTest, StatusReportsSavedState) {
  State s = sampleState();
  s.Email = "me@example.org";
  // The key need not be usable: status reports unlocked=true because a key is there, without
  // decoding it.
  s.UserSymKey = "not hex at all";
  {
    // saveState runs in the test process, which needs the variable for this block alone. The child
    // gets its own from env_.
    const ScopedEnv dir("VLT_STATE_DIR", stateDirPath().c_str());
    const Status st = saveState(s);
    ASSERT_TRUE(st.ok()) << st.error().message();
  }
  ProcessResult r = run({"status"});
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.out, "server=https://vault.example.org email=me@example.org unlocked=true\n");
  EXPECT_EQ(r.err, "");

  // Truncating keeps the file and the mode saveState gave it, so the check for access by others
  // does not interfere. The temporary stream closes at the end of the statement, which puts the
  // text in the file before the next run.
  std::ofstream(stateDirPath() + "/state.json", std::ios::trunc)
      << R"({"version":1,"server":"s","email":"e"})";
  r = run({"status"});
  // The rewritten state holds no key, so the same command now says unlocked=false.
  EXPECT_EQ(r.out, "server=s email=e unlocked=false\n");

  std::ofstream(stateDirPath() + "/state.json", std::ios::trunc) << R"({"version":2,"server":"s"})";
  r = run({"status"});
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.out, "locked/absent: state version mismatch; re-login\n");

  // A file others can read is not used, and status says why.
  const std::string file = stateDirPath() + "/state.json";
  // The file still holds version 2, yet the message expected below is about the mode, so the
  // access check comes before the content is judged.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  r = run({"status"});
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.out, "locked/absent: state file " + file +
                       " is accessible by others (mode 0644); run: chmod 600 " + file + "\n");
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace kovra
