// SPDX-License-Identifier: MIT
#pragma once

#include <string>

namespace kovra {

// "kovra VERSION": the project's version, with the commit it was built from when it was built
// from a git checkout.
std::string versionLine();
// The libraries this process runs with: libcurl and OpenSSL as they report themselves, and
// libargon2 as it was when built (it has no call that reports its version).
std::string libraryLine();

}  // namespace kovra
