// SPDX-License-Identifier: MIT
#pragma once
// Settings of the process itself.

#include <string>

namespace kovra {

// Called first thing at start: a crash must not leave the keys and the password in a core
// file, nor may another process of the same user read them through ptrace or /proc/PID/mem.
// Sets the soft core size limit to 0 (the hard limit is kept) and the process non-dumpable;
// both are best effort.
void keepOutOfCoreDumps();
// Puts back the core size limit kovra was started with, for a program about to replace it
// (`run`): the caller's limit is the child's, and exec makes the new program dumpable again.
void restoreCoreLimit();
// The host name the operating system reports, or "unknown".
std::string hostnameSafe();

}  // namespace kovra
