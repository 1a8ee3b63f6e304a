// SPDX-License-Identifier: MIT
#include "cmd/kovra/state.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "tests/unit/state_fixture.h"

namespace kovra {
namespace {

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
      {"/tmp/s", nullptr, "/tmp/s", "/tmp/s/state.json"},
      {"/..", nullptr, "/..", "/state.json"},
      {"", "/home/u", "/home/u/.config/kovra", "/home/u/.config/kovra/state.json"},
      {nullptr, "/home/u/", "/home/u/.config/kovra", "/home/u/.config/kovra/state.json"},
      {nullptr, "//h//x/..", "/h/.config/kovra", "/h/.config/kovra/state.json"},
  };
  for (const Case& c : cases) {
    ScopedEnv dir("VLT_STATE_DIR", c.stateDir);
    ScopedEnv home("HOME", c.home);
    const char* what = c.stateDir ? c.stateDir : "(unset)";
    ASSERT_TRUE(stateDir().ok()) << what << ": " << stateDir().error().message();
    EXPECT_EQ(*stateDir(), c.wantDir) << what;
    EXPECT_EQ(*statePath(), c.wantPath) << what;
  }
}

// Keys must not go to a directory that depends on where a command runs.
TEST(StatePathTest, RelativeOrMissingDirectoryIsRefused) {
  struct Case {
    const char* stateDir;
    const char* home;
    std::string want;
  };
  const std::string noHome = "HOME is not set; set HOME or VLT_STATE_DIR to an absolute path";
  const Case cases[] = {
      {"rel/dir", "/home/u", "VLT_STATE_DIR is not an absolute path: rel/dir"},
      {"../up", nullptr, "VLT_STATE_DIR is not an absolute path: ../up"},
      {".", "/home/u", "VLT_STATE_DIR is not an absolute path: ."},
      {nullptr, nullptr, noHome},
      {"", "", noHome},
      {nullptr, "home/u", "HOME is not an absolute path: home/u"},
  };
  TempDir cwd;
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(cwd.path().c_str()), 0);
  for (const Case& c : cases) {
    ScopedEnv dir("VLT_STATE_DIR", c.stateDir);
    ScopedEnv home("HOME", c.home);
    const char* what = c.stateDir ? c.stateDir : "(unset)";
    EXPECT_EQ(stateDir().error().message(), c.want) << what;
    EXPECT_EQ(statePath().error().message(), c.want) << what;
    EXPECT_EQ(loadState().error().message(), c.want) << what;
    EXPECT_EQ(saveState(sampleState()).error().message(), c.want) << what;
    EXPECT_EQ(lockState().error().message(), c.want) << what;
  }
  EXPECT_EQ(listDir(cwd.path()), std::vector<std::string>{});  // nothing written where it ran
  ASSERT_EQ(::chdir(old), 0);
}

TEST(StateCodecTest, EncodesCompactInDeclaredOrder) {
  State s = sampleState();
  s.Server = "https://x/<&>";
  EXPECT_EQ(
      encodeState(s),
      R"({"version":1,"server":"https://x/\u003c\u0026\u003e","email":"a@b.example","access_token":"acc",)"
      R"("refresh_token":"ref","kdf_type":1,"kdf_iter":3,"kdf_memory":64,"kdf_parallel":4,)"
      R"("master_key":"","stretched_key":"","user_sym_key":""})");
  s.Tokens.RefreshToken.clear();
  s.KDF.Iter = 4294967295u;
  s.KDF.Type = -1;
  const std::string text = encodeState(s);
  EXPECT_EQ(text.find("refresh_token"), std::string::npos);
  EXPECT_NE(text.find(R"("access_token":"acc","kdf_type":-1,"kdf_iter":4294967295,)"), std::string::npos);
}

// The API key's members are written only for a session signed in with one, right after the
// tokens, so every other state file reads and writes as before.
TEST(StateCodecTest, ApiKeyMembersOnlyForAnApiKeySession) {
  State s = sampleState();
  s.Tokens.RefreshToken.clear();
  s.APIKey = {"user.1f2e", "s3cret"};
  const std::string text = encodeState(s);
  EXPECT_NE(
      text.find(R"("access_token":"acc","client_id":"user.1f2e","client_secret":"s3cret","kdf_type":1,)"),
      std::string::npos)
      << text;
  auto got = decodeState(text);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->APIKey, s.APIKey);
  EXPECT_EQ(encodeState(*got), text);
  EXPECT_EQ(decodeState(encodeState(sampleState()))->APIKey, ApiKey{});
  EXPECT_FALSE(decodeState(R"({"version":1,"client_id":7})").ok());  // a number is no id
}

// A session whose keys are in the keyring names the store and the key's session after the
// (empty) user key, and writes no client secret; every other state reads and writes as before.
TEST(StateCodecTest, KeyStoreMembersOnlyForAKeyringSession) {
  State s = sampleState();
  s.Tokens.RefreshToken.clear();
  s.APIKey = {"user.1f2e", ""};
  s.KeyStore = std::string(kKeyringStore);
  s.KeySession = "0123456789abcdef0123456789abcdef";
  const std::string text = encodeState(s);
  EXPECT_NE(text.find(R"("access_token":"acc","client_id":"user.1f2e","kdf_type":1,)"), std::string::npos)
      << text;
  const std::string tail =
      R"("user_sym_key":"","key_store":"keyring","key_session":"0123456789abcdef0123456789abcdef"})";
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  auto got = decodeState(text);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(encodeState(*got), text);
  EXPECT_EQ(got->KeySession, s.KeySession);

  s.KeySession.clear();  // locked
  const std::string locked = encodeState(s);
  const std::string lockedTail = R"("user_sym_key":"","key_store":"keyring"})";
  EXPECT_EQ(locked.substr(locked.size() - lockedTail.size()), lockedTail);
  EXPECT_EQ(encodeState(sampleState()).find("key_"), std::string::npos);
  EXPECT_EQ(decodeState(R"({"version":1,"key_session":"00"})")->KeySession, "");
}

// The profile's sealed organization keys come last, each member only when it holds
// something, so the state of an account in no organization reads and writes as before.
TEST(StateCodecTest, SealedOrganizationKeysLast) {
  State s = sampleState();
  s.OrgKeys = {"2.iv|ct|mac", {{"o-1", "4.sealed"}, {"o\"2", "3.other"}}};
  const std::string text = encodeState(s);
  const std::string tail =
      R"("user_sym_key":"","private_key":"2.iv|ct|mac","org_keys":{"o-1":"4.sealed","o\"2":"3.other"}})";
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  auto got = decodeState(text);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->OrgKeys, s.OrgKeys);
  EXPECT_EQ(encodeState(*got), text);

  const std::string plain = encodeState(sampleState());
  EXPECT_EQ(plain.find("private_key"), std::string::npos);
  EXPECT_EQ(plain.find("org_keys"), std::string::npos);
  EXPECT_EQ(decodeState(plain)->OrgKeys, SealedOrgKeys{});
  // Null reads as absent, as for every member; an empty sealed key is none.
  auto nulls = decodeState(R"({"version":1,"private_key":null,"org_keys":{"a":null,"b":"","c":"4.x"}})");
  ASSERT_TRUE(nulls.ok()) << nulls.error().message();
  EXPECT_EQ(nulls->OrgKeys, (SealedOrgKeys{"", {{"c", "4.x"}}}));
  EXPECT_EQ(decodeState(R"({"version":1,"org_keys":null})")->OrgKeys, SealedOrgKeys{});
}

// The opened copies follow the sealed keys, only for those that have one; a copy of an
// organization without a sealed key belongs to nothing.
TEST(StateCodecTest, OpenedCopiesAfterTheSealedKeys) {
  State s = sampleState();
  s.OrgKeys = {"2.pk", {{"o-1", "4.a", "2.c|1|x"}, {"o-2", "4.b"}, {"o\"3", "4.c", "2.c|3|x"}}};
  const std::string text = encodeState(s);
  const std::string tail =
      R"("org_keys":{"o-1":"4.a","o-2":"4.b","o\"3":"4.c"},"org_keys_open":{"o-1":"2.c|1|x","o\"3":"2.c|3|x"}})";
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  auto got = decodeState(text);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->OrgKeys, s.OrgKeys);

  auto stray = decodeState(
      R"({"version":1,"org_keys":{"a":"4.a","b":""},"org_keys_open":{"a":"2.x","b":"2.y","c":"2.z"}})");
  ASSERT_TRUE(stray.ok()) << stray.error().message();
  EXPECT_EQ(stray->OrgKeys, (SealedOrgKeys{"", {{"a", "4.a", "2.x"}}}));
  EXPECT_EQ(decodeState(R"({"version":1,"org_keys_open":{"a":"2.x"}})")->OrgKeys, SealedOrgKeys{});
}

// The sync cache's choice is the last member, written only when asked for.
TEST(StateCodecTest, CacheChoiceLastAndOnlyWhenSet) {
  State s = sampleState();
  EXPECT_EQ(encodeState(s).find("cache"), std::string::npos);
  s.Cache = true;
  const std::string text = encodeState(s);
  EXPECT_TRUE(text.ends_with(R"(,"cache":true})")) << text;
  auto got = decodeState(text);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_TRUE(got->Cache);
  auto wrong = decodeState(R"({"version":1,"cache":"yes"})");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(), R"(json: cannot read string into bool member "cache")");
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

// The organizations a sign-in confirmed come last, written whenever there is a record, even
// an empty one; a file without the member (from before such records) reads as no record.
TEST(StateCodecTest, ConfirmedOrganizationsLast) {
  State s = sampleState();
  s.OrgKeys = {"2.pk", {{"o-1", "4.now", "2.c|1|x"}}};
  s.ConfirmedOrgs = std::vector<ConfirmedOrg>{{"o-1", "4.then"}, {"o\"2", "3.x"}};
  const std::string text = encodeState(s);
  const std::string tail =
      R"("org_keys_open":{"o-1":"2.c|1|x"},"confirmed_orgs":{"o-1":"4.then","o\"2":"3.x"}})";
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  auto got = decodeState(text);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->ConfirmedOrgs, s.ConfirmedOrgs);

  s = sampleState();
  EXPECT_EQ(encodeState(s).find("confirmed_orgs"), std::string::npos);
  EXPECT_EQ(decodeState(encodeState(s))->ConfirmedOrgs, std::nullopt);
  s.ConfirmedOrgs.emplace();
  EXPECT_NE(encodeState(s).find(R"(,"confirmed_orgs":{}})"), std::string::npos);
  EXPECT_EQ(decodeState(encodeState(s))->ConfirmedOrgs, std::vector<ConfirmedOrg>{});
  EXPECT_EQ(decodeState(R"({"version":1,"confirmed_orgs":null})")->ConfirmedOrgs, std::nullopt);
}

TEST(StateCodecTest, ConfirmedOrganizationsAreTheProfilesSealedKeys) {
  State s = sampleState();
  recordConfirmedOrgs(s, SealedOrgKeys{"2.pk", {{"a", "4.a", "2.copy"}, {"b", "4.b"}}});
  EXPECT_EQ(s.ConfirmedOrgs, (std::vector<ConfirmedOrg>{{"a", "4.a"}, {"b", "4.b"}}));
  recordConfirmedOrgs(s, SealedOrgKeys{});  // a profile without organizations confirms none
  EXPECT_EQ(s.ConfirmedOrgs, std::vector<ConfirmedOrg>{});

  const std::optional<std::vector<ConfirmedOrg>> confirmed =
      std::vector<ConfirmedOrg>{{"a", "4.a"}, {"a", "4.z"}};
  const struct {
    const std::optional<std::vector<ConfirmedOrg>>& record;
    const char* id;
    const char* key;
    bool want;
  } cases[] = {
      {confirmed, "a", "4.a", true},     {confirmed, "a", "4.z", false},  // the first of an id counts
      {confirmed, "a", "4.b", false},                                     // re-keyed
      {confirmed, "b", "4.a", false},                                     // joined since
      {std::nullopt, "a", "4.a", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isConfirmedOrg(c.record, c.id, c.key), c.want) << c.id << " " << c.key;
}

// A file an older version wrote still holds the master and stretched keys: it reads as any
// other (only the user key is taken), and what is written back holds neither.
TEST(StateCodecTest, KeysOfAnOlderFileAreDroppedOnTheNextWrite) {
  const std::string old =
      R"({"version":1,"server":"s","email":"e","access_token":"a","kdf_type":0,"kdf_iter":5000,)"
      R"("kdf_memory":0,"kdf_parallel":0,"master_key":")" +
      std::string(64, '1') + R"(","stretched_key":")" + std::string(128, '2') + R"(","user_sym_key":")" +
      std::string(128, '3') + R"("})";
  auto got = decodeState(old);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->UserSymKey, std::string(128, '3'));
  const std::string text = encodeState(*got);
  EXPECT_NE(text.find(R"("master_key":"","stretched_key":"","user_sym_key":"3333)"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("1111"), std::string::npos);
  EXPECT_EQ(text.find("2222"), std::string::npos);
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
      {R"({"version":1,"private_key":{}})", R"(json: cannot read object into string member "private_key")"},
      {R"({"version":1,"org_keys":[]})", R"(json: cannot read array into object member "org_keys")"},
      {R"({"version":1,"org_keys":"4.x"})", R"(json: cannot read string into object member "org_keys")"},
      {R"({"version":1,"org_keys":{"o":7}})",
       R"(org_keys: json: cannot read number 7 into string member "o")"},
      {R"({"version":1,"org_keys":{"o":"4.x","p":["4.y"]}})",
       R"(org_keys: json: cannot read array into string member "p")"},
      {R"({"version":1,"org_keys_open":["2.x"]})",
       R"(json: cannot read array into object member "org_keys_open")"},
      {R"({"version":1,"org_keys":{"o":"4.x"},"org_keys_open":{"o":{}}})",
       R"(org_keys_open: json: cannot read object into string member "o")"},
      {R"({"version":1,"key_store":"agent"})", "key_store: not a key store: agent"},
      {R"({"version":1,"key_store":"file"})", "key_store: not a key store: file"},
      {R"({"version":1,"key_store":1})", R"(json: cannot read number 1 into string member "key_store")"},
      {R"({"version":1,"key_session":[]})", R"(json: cannot read array into string member "key_session")"},
      {R"({"version":1,"confirmed_orgs":["o"]})",
       R"(json: cannot read array into object member "confirmed_orgs")"},
      {R"({"version":1,"confirmed_orgs":{"o":true}})",
       R"(confirmed_orgs: json: cannot read bool into string member "o")"},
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

using StateFileTest = StateDirTest;

TEST_F(StateFileTest, SaveCreatesPrivateDirectoriesAndFile) {
  const mode_t oldMask = ::umask(022);
  const Status saved = saveState(sampleState());
  ::umask(oldMask);
  ASSERT_TRUE(saved.ok()) << saved.error().message();

  struct stat st {};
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
  struct stat st {};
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
  big.Tokens.AccessToken.assign(4096, 't');

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{1024, 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const Status saved = saveState(big);
    const bool wantedError =
        !saved.ok() && saved.error().message().find(": file too large") != std::string::npos;
    ::_exit(wantedError ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "saveState did not report the write error";
  EXPECT_EQ(readFile(dir + "/state.json"), before);
  EXPECT_EQ(listDir(dir), std::vector<std::string>{"state.json"});
}

// Nothing is written that loadState would refuse as too large; the file stays as it was.
TEST_F(StateFileTest, AStateTooLargeToReadBackIsNotWritten) {
  ASSERT_TRUE(saveState(sampleState()).ok());
  const std::string before = readFile(file);
  State big = sampleState();
  big.OrgKeys.Orgs.push_back({"o", std::string(1 << 20, 'k')});
  EXPECT_FALSE(fitsStateFile(big));
  EXPECT_TRUE(fitsStateFile(sampleState()));
  const Status saved = saveState(big);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().message(),
            "state is too large to store (" + std::to_string(encodeState(big).size()) + " bytes)");
  EXPECT_EQ(readFile(file), before);
  EXPECT_EQ(listDir(dir), std::vector<std::string>{"state.json"});

  // What is made to fit loses the opened copies first, then the organization keys.
  State copies = sampleState();
  copies.OrgKeys = {"2.pk", {{"o", "4.k", std::string(1 << 20, 'c')}}};
  fitOrgKeys(copies);
  EXPECT_EQ(copies.OrgKeys, (SealedOrgKeys{"2.pk", {{"o", "4.k"}}}));
  fitOrgKeys(big);
  EXPECT_EQ(big.OrgKeys, SealedOrgKeys{});
}

// A path that cannot be written whatever the user, root included: a directory where the
// file is expected. The save fails at its last step and leaves what was there as it was.
TEST_F(StateFileTest, UnwritablePathKeepsWhatWasThere) {
  ASSERT_EQ(std::system(("mkdir -p '" + file + "'").c_str()), 0);
  writeFile(file + "/keep", "kept");
  const Status saved = saveState(sampleState());
  ASSERT_FALSE(saved.ok());
  EXPECT_NE(saved.error().message().find(": is a directory"), std::string::npos) << saved.error().message();
  EXPECT_EQ(readFile(file + "/keep"), "kept");
  EXPECT_EQ(listDir(dir), std::vector<std::string>{"state.json"});  // no temporary file left
}

// As ssh refuses a private key that others could read or replace, the state file is refused
// unless only its owner, the user, can reach it; `status` shows the reason.
TEST_F(StateFileTest, LoadRefusesAFileOthersCanReach) {
  ASSERT_TRUE(saveState(sampleState()).ok());
  const std::string hint = "; run: chmod 600 " + file;
  const std::pair<mode_t, std::string> cases[] = {
      {0600, ""},
      {0400, ""},
      {0640, "state file " + file + " is accessible by others (mode 0640)" + hint},
      {0604, "state file " + file + " is accessible by others (mode 0604)" + hint},
      {0620, "state file " + file + " is accessible by others (mode 0620)" + hint},
      {0644, "state file " + file + " is accessible by others (mode 0644)" + hint},
  };
  for (const auto& [mode, want] : cases) {
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
    const Result<State> loaded = loadState();
    EXPECT_EQ(loaded.ok() ? "" : loaded.error().message(), want) << std::oct << mode;
  }
}

TEST_F(StateFileTest, LoadRefusesWhatIsNotThePlainFile) {
  ASSERT_TRUE(saveState(sampleState()).ok());
  const std::string elsewhere = tmp.path() + "/elsewhere.json";
  ASSERT_EQ(::rename(file.c_str(), elsewhere.c_str()), 0);

  ASSERT_EQ(::symlink(elsewhere.c_str(), file.c_str()), 0);
  EXPECT_EQ(loadState().error().message(),
            "state file " + file + " is a symbolic link, which is not followed");
  ASSERT_EQ(::unlink(file.c_str()), 0);

  // Opening a FIFO for reading would wait for a writer; this must return at once.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(loadState().error().message(), "state file " + file + " is not a regular file");
  ASSERT_EQ(::unlink(file.c_str()), 0);

  writeFile(file, std::string(2 << 20, ' '));
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  EXPECT_EQ(loadState().error().message(), "state file " + file + " is too large (2097152 bytes)");
}

TEST_F(StateFileTest, DirectoryWritableByOthersIsRefused) {
  ASSERT_TRUE(saveState(sampleState()).ok());
  for (const mode_t mode : {0777, 0770, 0702}) {
    ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
    char m[8];
    std::snprintf(m, sizeof m, "%04o", static_cast<unsigned>(mode));
    const std::string want =
        "state directory " + dir + " is writable by others (mode " + m + "); run: chmod 700 " + dir;
    EXPECT_EQ(loadState().error().message(), want);
    EXPECT_EQ(saveState(sampleState()).error().message(), want);
  }
  ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
  const std::string shared =
      "state directory " + dir + " is writable by others (mode 1777); use a directory only you can write";
  EXPECT_EQ(loadState().error().message(), shared);
  EXPECT_EQ(saveState(sampleState()).error().message(), shared);
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);  // readable is fine: the file itself is private
  EXPECT_TRUE(loadState().ok());
  EXPECT_TRUE(saveState(sampleState()).ok());
}

TEST(StateParents, RefusedAsStrictModesWould) {
  constexpr uid_t kMe = 1000, kOther = 1001;
  struct Case {
    uid_t owner;
    mode_t mode;
    uid_t childOwner;
    std::string why;
  };
  const Case cases[] = {
      {kMe, 040755, kMe, ""},
      {0, 040755, kMe, ""},
      {0, 040755, 0, ""},
      {kMe, 040700, kOther, ""},  // below a private directory, whatever its owner
      {kOther, 040755, kMe, "is owned by another user (uid 1001)"},
      {kMe, 040775, kMe, "is writable by others (mode 0775)"},
      {0, 040757, kMe, "is writable by others (mode 0757)"},
      // A sticky directory writable by all (/tmp) may hold the user's own directory only.
      {0, 041777, kMe, ""},
      {0, 041777, 0, "is writable by others (mode 1777)"},
      {0, 041777, kOther, "is writable by others (mode 1777)"},
      {kOther, 041777, kMe, "is owned by another user (uid 1001)"},
  };
  for (const Case& c : cases) {
    struct stat st {};
    st.st_uid = c.owner;
    st.st_mode = c.mode;
    EXPECT_EQ(parentRefusal(st, c.childOwner, kMe), c.why) << std::oct << c.mode << " " << c.owner;
  }
}

TEST_F(StateFileTest, ParentWritableByOthersIsRefused) {
  // Before the state directory exists, the nearest directory above it that does is checked,
  // as the parent of a directory of the user's own.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0777), 0);
  EXPECT_EQ(
      checkStatePlace().error().message(),
      "state directory " + dir + " lies under " + tmp.path() +
          ", which is writable by others (mode 0777); use a directory that only you and root can change");
  ASSERT_EQ(::chmod(tmp.path().c_str(), 01777), 0);
  EXPECT_TRUE(checkStatePlace().ok());
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0700), 0);
  ASSERT_TRUE(saveState(sampleState()).ok());
  EXPECT_TRUE(checkStatePlace().ok());
  const std::string parent = tmp.path() + "/a";
  ASSERT_EQ(::chmod(parent.c_str(), 0777), 0);
  const std::string want = "state directory " + dir + " lies under " + parent +
                           ", which is writable by others (mode 0777); use a directory that only you and "
                           "root can change";
  EXPECT_EQ(loadState().error().message(), want);
  EXPECT_EQ(saveState(sampleState()).error().message(), want);
  EXPECT_EQ(checkStatePlace().error().message(), want);
  // Sticky, it holds the user's own directory (b), which no one else can rename away.
  ASSERT_EQ(::chmod(parent.c_str(), 01777), 0);
  EXPECT_TRUE(loadState().ok());
  EXPECT_TRUE(saveState(sampleState()).ok());
  // The real path is what counts: a link to the state directory from a safe place does not
  // hide where it lies.
  ASSERT_EQ(::chmod(parent.c_str(), 0777), 0);
  const std::string link = tmp.path() + "/link";
  ASSERT_EQ(::symlink(dir.c_str(), link.c_str()), 0);
  ScopedEnv linked{"VLT_STATE_DIR", link.c_str()};
  EXPECT_EQ(
      loadState().error().message(),
      "state directory " + link + " lies under " + parent +
          ", which is writable by others (mode 0777); use a directory that only you and root can change");
}

// Only root can give a file to another user, so this runs as root (as CI does).
TEST_F(StateFileTest, FileOrDirectoryOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  constexpr uid_t kNobody = 65534;
  ASSERT_TRUE(saveState(sampleState()).ok());
  ASSERT_EQ(::chown(file.c_str(), kNobody, static_cast<gid_t>(-1)), 0);
  EXPECT_EQ(loadState().error().message(), "state file " + file + " is owned by another user (uid 65534)");
  ASSERT_EQ(::chown(file.c_str(), 0, static_cast<gid_t>(-1)), 0);
  ASSERT_EQ(::chown(dir.c_str(), kNobody, static_cast<gid_t>(-1)), 0);
  EXPECT_EQ(loadState().error().message(),
            "state directory " + dir + " is owned by another user (uid 65534)");
  ASSERT_EQ(::chown(dir.c_str(), 0, static_cast<gid_t>(-1)), 0);
  const std::string parent = tmp.path() + "/a";
  ASSERT_EQ(::chown(parent.c_str(), kNobody, static_cast<gid_t>(-1)), 0);
  EXPECT_EQ(loadState().error().message(), "state directory " + dir + " lies under " + parent +
                                               ", which is owned by another user (uid 65534); use a "
                                               "directory that only you and root can change");
}

TEST_F(StateFileTest, RemoveStateTakesTheFileAndItsLock) {
  EXPECT_TRUE(removeState().ok());  // no directory yet
  ASSERT_TRUE(saveState(sampleState()).ok());
  { ASSERT_TRUE(lockState().ok()); }
  ASSERT_EQ(listDir(dir), (std::vector<std::string>{"state.json", "state.json.lock"}));
  ASSERT_TRUE(removeState().ok());
  EXPECT_EQ(listDir(dir), std::vector<std::string>{});
  EXPECT_TRUE(removeState().ok());  // nothing to remove
}

TEST_F(StateFileTest, LockFileBesideTheStateFile) {
  ASSERT_TRUE(saveState(sampleState()).ok());
  const mode_t oldMask = ::umask(0);
  {
    Result<StateLock> lock = lockState();
    ASSERT_TRUE(lock.ok()) << lock.error().message();
  }
  ::umask(oldMask);
  struct stat st {};
  ASSERT_EQ(::stat((file + ".lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The lock is free again once the object is gone.
  EXPECT_TRUE(lockState().ok());
}

}  // namespace
}  // namespace kovra
