// SPDX-License-Identifier: MIT
#include "cmd/kovra/state.h"

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

namespace kovra {
namespace {

// Sets or clears environment variables for one test and puts the old values back after it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/kovra-state-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> listDir(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(path.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  return names;
}

State sampleState() {
  State s;
  s.Version = 1;
  s.Server = "https://vault.example.org";
  s.Email = "a@b.example";
  s.AccessToken = "acc";
  s.RefreshToken = "ref";
  s.KDFType = 1;
  s.KDFIter = 3;
  s.KDFMemory = 64;
  s.KDFParallel = 4;
  s.MasterKey = "00ff";
  s.StretchedKey = "abcd";
  s.UserSymKey = "";
  return s;
}

TEST(StatePathTest, LocationFromEnvironment) {
  struct Case {
    const char* stateDir;
    const char* home;
    std::string wantDir;
    std::string wantPath;
  };
  const Case cases[] = {
      {"/tmp/s", "/home/u", "/tmp/s", "/tmp/s/state.json"},
      {"/tmp//a/./b/../c/", "/home/u", "/tmp//a/./b/../c/", "/tmp/a/c/state.json"},
      {"rel/dir", nullptr, "rel/dir", "rel/dir/state.json"},
      {"../up", nullptr, "../up", "../up/state.json"},
      {"/..", nullptr, "/..", "/state.json"},
      {"", "/home/u", "/home/u/.config/kovra", "/home/u/.config/kovra/state.json"},
      {nullptr, "/home/u/", "/home/u/.config/kovra", "/home/u/.config/kovra/state.json"},
      {nullptr, "//h//x/..", "/h/.config/kovra", "/h/.config/kovra/state.json"},
      {nullptr, "", ".config/kovra", ".config/kovra/state.json"},
      {"", nullptr, ".config/kovra", ".config/kovra/state.json"},
  };
  for (const Case& c : cases) {
    ScopedEnv dir("VLT_STATE_DIR", c.stateDir);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(stateDir(), c.wantDir) << (c.stateDir ? c.stateDir : "(unset)");
    EXPECT_EQ(statePath(), c.wantPath) << (c.stateDir ? c.stateDir : "(unset)");
  }
}

TEST(StateCodecTest, EncodesCompactInDeclaredOrder) {
  State s = sampleState();
  s.Server = "https://x/<&>";
  EXPECT_EQ(encodeState(s),
            R"({"version":1,"server":"https://x/\u003c\u0026\u003e","email":"a@b.example","access_token":"acc",)"
            R"("refresh_token":"ref","kdf_type":1,"kdf_iter":3,"kdf_memory":64,"kdf_parallel":4,)"
            R"("master_key":"00ff","stretched_key":"abcd","user_sym_key":""})");
  s.RefreshToken.clear();
  s.KDFIter = 4294967295u;
  s.KDFType = -1;
  const std::string text = encodeState(s);
  EXPECT_EQ(text.find("refresh_token"), std::string::npos);
  EXPECT_NE(text.find(R"("access_token":"acc","kdf_type":-1,"kdf_iter":4294967295,)"), std::string::npos);
}

TEST(StateCodecTest, DecodeRoundTripsAndIgnoresUnknownMembers) {
  const State s = sampleState();
  std::string text = encodeState(s);
  text.insert(1, R"("extra":{"x":[1,2]},)");
  auto got = decodeState(text);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(encodeState(*got), encodeState(s));

  auto folded = decodeState(R"({"VERSION":1,"Server":"s","email":null})");
  ASSERT_TRUE(folded.ok()) << folded.error().message();
  EXPECT_EQ(folded->Server, "s");
  EXPECT_EQ(folded->Email, "");
}

TEST(StateCodecTest, DecodeRejections) {
  struct Case {
    const char* text;
    std::string want;
  };
  const Case cases[] = {
      {R"({"version":2})", "state version mismatch; re-login"},
      {R"({"version":0})", "state version mismatch; re-login"},
      {R"({"server":"s"})", "state version mismatch; re-login"},
      {"null", "state version mismatch; re-login"},
      {R"({"version":"1"})", R"(json: cannot read string into int64 member "version")"},
      {R"({"version":1,"kdf_iter":-1})", R"(json: cannot read number -1 into uint32 member "kdf_iter")"},
      {R"({"version":1,"kdf_memory":4294967296})",
       R"(json: cannot read number 4294967296 into uint32 member "kdf_memory")"},
      {R"({"version":1,"email":5})", R"(json: cannot read number 5 into string member "email")"},
      {"[]", "json: cannot read array into a record"},
  };
  for (const Case& c : cases) {
    auto got = decodeState(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().message(), c.want) << c.text;
  }
  auto broken = decodeState(R"({"version":1)");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message().rfind("json: ", 0), 0u);
}

class StateFileTest : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string dir = tmp.path() + "/a/b/kovra";
  ScopedEnv env{"VLT_STATE_DIR", dir.c_str()};
};

TEST_F(StateFileTest, SaveCreatesPrivateDirectoriesAndFile) {
  const mode_t oldMask = ::umask(022);
  const Status saved = saveState(sampleState());
  ::umask(oldMask);
  ASSERT_TRUE(saved.ok()) << saved.error().message();

  struct stat st{};
  for (const std::string& d : {tmp.path() + "/a", tmp.path() + "/a/b", dir}) {
    ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << d;
  }
  ASSERT_EQ(::stat((dir + "/state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(readFile(dir + "/state.json"), encodeState(sampleState()));
  EXPECT_EQ(listDir(dir), std::vector<std::string>{"state.json"});

  auto loaded = loadState();
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(encodeState(*loaded), encodeState(sampleState()));
}

TEST_F(StateFileTest, OverwriteReplacesFileAndResetsMode) {
  ASSERT_TRUE(saveState(sampleState()).ok());
  ASSERT_EQ(::chmod((dir + "/state.json").c_str(), 0644), 0);
  State s = sampleState();
  s.UserSymKey = "beef";
  ASSERT_TRUE(saveState(s).ok());
  struct stat st{};
  ASSERT_EQ(::stat((dir + "/state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(loadState()->UserSymKey, "beef");
}

TEST_F(StateFileTest, LoadErrorsNameThePath) {
  EXPECT_EQ(loadState().error().message(), "open " + dir + "/state.json: no such file or directory");
  ASSERT_EQ(std::system(("mkdir -p '" + dir + "/state.json'").c_str()), 0);
  EXPECT_EQ(loadState().error().message(), "read " + dir + "/state.json: is a directory");
}

TEST_F(StateFileTest, FileInTheWayOfTheDirectory) {
  writeFile(tmp.path() + "/a", "not a directory");
  const Status saved = saveState(sampleState());
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().message(), "mkdir " + tmp.path() + "/a: not a directory");
}

// A write that fails half-way (here: the file-size limit, which binds root too) must leave
// the earlier file whole and no temporary file behind. The limit is set in a child process
// so that it cannot leak into other tests.
TEST_F(StateFileTest, FailedWriteKeepsOldFileWhole) {
  ASSERT_TRUE(saveState(sampleState()).ok());
  const std::string before = readFile(dir + "/state.json");
  State big = sampleState();
  big.AccessToken.assign(4096, 't');

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{1024, 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const Status saved = saveState(big);
    const bool wantedError = !saved.ok() && saved.error().message().find(": file too large") != std::string::npos;
    ::_exit(wantedError ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "saveState did not report the write error";
  EXPECT_EQ(readFile(dir + "/state.json"), before);
  EXPECT_EQ(listDir(dir), std::vector<std::string>{"state.json"});
}

TEST_F(StateFileTest, UnwritableDirectoryKeepsOldFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
  ASSERT_TRUE(saveState(sampleState()).ok());
  const std::string before = readFile(dir + "/state.json");
  ASSERT_EQ(::chmod(dir.c_str(), 0500), 0);
  const Status saved = saveState(State{});
  ::chmod(dir.c_str(), 0700);
  ASSERT_FALSE(saved.ok());
  EXPECT_NE(saved.error().message().find("permission denied"), std::string::npos) << saved.error().message();
  EXPECT_EQ(readFile(dir + "/state.json"), before);
}

}  // namespace
}  // namespace kovra
