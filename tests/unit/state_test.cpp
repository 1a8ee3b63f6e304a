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

// Checks where the state directory is looked up, how a State turns into JSON and back, and how the
// state file is saved, loaded, locked and removed on a real file system. The path tests drive the
// lookup through environment variables, and the codec tests work on strings alone. The file tests
// share the fixture's `tmp`, `dir` and `file`, usually save a good state first, then change one
// thing on disk and call the functions again. Many errors are compared as whole strings, so
// rewording a message means changing the test too. Working directory, umask and resource limits
// belong to the process, so tests that touch them restore them or work in a child.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The unnamed stream is destroyed at the end of the statement, which flushes and closes it, so a
// caller can read or chmod the file straight away. An existing file is truncated, and a new one
// gets its mode from the umask.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A directory that cannot be opened gives an empty list, just as an empty directory does.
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
  // A VLT_STATE_DIR that is set comes back from stateDir() exactly as given, and only statePath()
  // tidies it: in "/tmp//a/./b/../c/" the doubled slash and "." go and "b/.." cancels, leaving
  // "/tmp/a/c/state.json". ".." at the root stays at the root. A directory derived from HOME is
  // already tidy in stateDir(): "//h//x/.." becomes "/h" before "/.config/kovra" is added. An
  // empty VLT_STATE_DIR counts as unset.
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
    // Must hold before the results are dereferenced below.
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
  // A relative VLT_STATE_DIR is an error even when HOME is usable; there is no fallback. Only an
  // unset or empty one leads on to HOME, and an empty HOME is reported as not set, not as
  // relative.
  const Case cases[] = {
      {"rel/dir", "/home/u", "VLT_STATE_DIR is not an absolute path: rel/dir"},
      {"../up", nullptr, "VLT_STATE_DIR is not an absolute path: ../up"},
      {".", "/home/u", "VLT_STATE_DIR is not an absolute path: ."},
      {nullptr, nullptr, noHome},
      {"", "", noHome},
      {nullptr, "home/u", "HOME is not an absolute path: home/u"},
  };
  // The test runs inside a fresh directory, so a relative path that was used after all would leave
  // an entry there for the listing at the end to find.
  TempDir cwd;
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(cwd.path().c_str()), 0);
  for (const Case& c : cases) {
    ScopedEnv dir("VLT_STATE_DIR", c.stateDir);
    ScopedEnv home("HOME", c.home);
    const char* what = c.stateDir ? c.stateDir : "(unset)";
    // Every entry point must give the same message as the lookup itself, so callers see the cause
    // and not a later open or mkdir error.
    EXPECT_EQ(stateDir().error().message(), c.want) << what;
    EXPECT_EQ(statePath().error().message(), c.want) << what;
    EXPECT_EQ(loadState().error().message(), c.want) << what;
    EXPECT_EQ(saveState(sampleState()).error().message(), c.want) << what;
    EXPECT_EQ(lockState().error().message(), c.want) << what;
  }
  EXPECT_EQ(listDir(cwd.path()), std::vector<std::string>{});  // nothing written where it ran
  // The working directory is shared by the whole process; without this, later tests would run in
  // the temporary directory.
  ASSERT_EQ(::chdir(old), 0);
}

using StateFileTest = StateDirTest;

TEST_F(StateFileTest, SaveCreatesPrivateDirectoriesAndFile) {
  // A fixed umask makes the result independent of the caller's shell. 022 takes away only write
  // bits for group and others, so the 0700 and 0600 below must come from saveState itself. The old
  // mask is put back before the first assertion, which could leave the test early.
  const mode_t oldMask = ::umask(022);
  const Status saved = saveState(sampleState());
  ::umask(oldMask);
  ASSERT_TRUE(saved.ok()) << saved.error().message();

  struct stat st {};
  // Each missing level has to be created private, not just the last one.
  for (const std::string& d : {tmp.path() + "/a", tmp.path() + "/a/b", dir}) {
    ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
    // The mask drops the file type bits but keeps setuid, setgid and sticky, so a stray special
    // bit would fail too.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << d;
  }
  ASSERT_EQ(::stat((dir + "/state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(readFile(dir + "/state.json"), encodeState(sampleState()));
  // The exact listing also shows that a save leaves neither a temporary file nor a lock file
  // behind.
  EXPECT_EQ(listDir(dir), std::vector<std::string>{"state.json"});

  auto loaded = loadState();
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(encodeState(*loaded), encodeState(sampleState()));
}

TEST_F(StateFileTest, OverwriteReplacesFileAndResetsMode) {
  ASSERT_TRUE(saveState(sampleState()).ok());
  // Widens the mode so that the next save has to bring back 0600 and not carry over what the old
  // file had.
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
  // Puts a directory where the file belongs. The expected message then names the read, not the
  // open, as the step that failed.
  ASSERT_EQ(std::system(("mkdir -p '" + dir + "/state.json'").c_str()), 0);
  EXPECT_EQ(loadState().error().message(), "read " + dir + "/state.json: is a directory");
}

TEST_F(StateFileTest, FileInTheWayOfTheDirectory) {
  // The file blocks the first level below `tmp`, and the error must name that level, not the full
  // state directory.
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
  // The token alone is 4096 bytes, four times the limit set in the child, so the write cannot
  // complete.
  big.Tokens.AccessToken.assign(4096, 't');

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write past 1024 bytes fails with an error that saveState can report;
    // by default the signal would kill the child.
    const rlimit limit{1024, 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const Status saved = saveState(big);
    // The child hands its verdict to the parent as an exit status: 0 only if the save failed for
    // the expected reason. Leaving through _exit skips exit handlers and the flushing of stdio
    // buffers copied from the parent.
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
  // The entry makes the directory non-empty and serves as a witness that the failed save did not
  // clear it away.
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
  // An empty string means that the load must succeed. 0400 passes because it is stricter than
  // 0600, while a single bit for group or others, read or write, is enough to be refused.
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
  // The link will point at a valid state file that saveState wrote, so the link itself is the only
  // reason left to refuse it.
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

  // 2 << 20 is 2 * 1048576 = 2097152, the size quoted in the message. The chmod that follows rules
  // out a refusal over the mode, since writeFile leaves that to the umask.
  writeFile(file, std::string(2 << 20, ' '));
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  EXPECT_EQ(loadState().error().message(), "state file " + file + " is too large (2097152 bytes)");
}

TEST_F(StateFileTest, DirectoryWritableByOthersIsRefused) {
  ASSERT_TRUE(saveState(sampleState()).ok());
  // Covers write access for everyone, for the group alone and for others alone; each must stop
  // both loading and saving.
  for (const mode_t mode : {0777, 0770, 0702}) {
    ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
    char m[8];
    // Four octal digits with a leading zero, so 0770 prints as "0770", the form the message uses.
    std::snprintf(m, sizeof m, "%04o", static_cast<unsigned>(mode));
    const std::string want =
        "state directory " + dir + " is writable by others (mode " + m + "); run: chmod 700 " + dir;
    EXPECT_EQ(loadState().error().message(), want);
    EXPECT_EQ(saveState(sampleState()).error().message(), want);
  }
  // With the sticky bit set, as on a shared temporary directory, the advice changes: the message
  // asks for another directory and does not suggest chmod 700.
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
  // The lock was already released at the end of the block above, yet its file is still there:
  // releasing does not delete it, removeState does.
  ASSERT_EQ(listDir(dir), (std::vector<std::string>{"state.json", "state.json.lock"}));
  ASSERT_TRUE(removeState().ok());
  EXPECT_EQ(listDir(dir), std::vector<std::string>{});
  EXPECT_TRUE(removeState().ok());  // nothing to remove
}

TEST_F(StateFileTest, LockFileBesideTheStateFile) {
  ASSERT_TRUE(saveState(sampleState()).ok());
  // A umask of 0 masks nothing, so the 0600 checked below can only come from the mode lockState
  // asks for.
  const mode_t oldMask = ::umask(0);
  {
    // The inner block ends the lock's life before the mode check and before the second lockState
    // at the end, which needs it to be free.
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
