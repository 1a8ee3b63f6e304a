// SPDX-License-Identifier: MIT
#include "cmd/kovra/process.h"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <optional>

namespace kovra {

namespace {
// The core size limit kovra was started with, for the programs `run` starts.
std::optional<rlimit> gCallerCoreLimit;
}  // namespace

void keepOutOfCoreDumps() {
  rlimit limit{};
  if (getrlimit(RLIMIT_CORE, &limit) == 0) {
    gCallerCoreLimit = limit;
    limit.rlim_cur = 0;  // the hard limit stays, so the soft one can be raised again
  } else {
    limit = rlimit{0, 0};
  }
  (void)setrlimit(RLIMIT_CORE, &limit);
  (void)prctl(PR_SET_DUMPABLE, 0L, 0L, 0L, 0L);
}

void restoreCoreLimit() {
  if (gCallerCoreLimit) (void)setrlimit(RLIMIT_CORE, &*gCallerCoreLimit);
}

std::string hostnameSafe() {
  // Room for the longest name and its NUL: glibc refuses a buffer without room for both.
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf) != 0 || buf[0] == '\0') return "unknown";
  return std::string(buf, strnlen(buf, sizeof buf));
}

}  // namespace kovra
