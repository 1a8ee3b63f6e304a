// SPDX-License-Identifier: MIT
#include "cmd/kovra/process.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <utility>

namespace kovra {
namespace {

// Each case runs in a child with a UTS namespace of its own, so the host name can be set
// without touching the machine's; the child's exit status is the count of mismatches.
TEST(Hostname, LongestAndEmptyNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"build-host.example", "build-host.example"},
      {std::string(HOST_NAME_MAX, 'h'), std::string(HOST_NAME_MAX, 'h')},  // the longest the kernel allows
      {"", "unknown"},
  };
  for (const auto& [name, want] : cases) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (::unshare(CLONE_NEWUTS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWUTS) != 0) ::_exit(100);
      if (::sethostname(name.data(), name.size()) != 0) ::_exit(101);
      ::_exit(hostnameSafe() == want ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) >= 100) GTEST_SKIP() << "cannot set a host name in a namespace of its own here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "host name of " << name.size() << " bytes";
  }
}

// Run in a child, since the settings are for the whole process and cannot be undone.
TEST(CoreDumps, KeepOutOfCoreDumps) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit before{};
    if (getrlimit(RLIMIT_CORE, &before) != 0) _exit(2);
    keepOutOfCoreDumps();
    rlimit core{};
    // The hard limit stays, and restoreCoreLimit puts the soft one back for `run`'s child.
    bool ok = getrlimit(RLIMIT_CORE, &core) == 0 && core.rlim_cur == 0 && core.rlim_max == before.rlim_max &&
              prctl(PR_GET_DUMPABLE) == 0;
    restoreCoreLimit();
    ok = ok && getrlimit(RLIMIT_CORE, &core) == 0 && core.rlim_cur == before.rlim_cur &&
         core.rlim_max == before.rlim_max;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace kovra
