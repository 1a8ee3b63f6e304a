// SPDX-License-Identifier: MIT
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/kovra/result.h"

namespace kovra {

// The entry point: runs one command and returns the exit status (0 success, 1 usage error
// or failure, 2 option rejection).
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

void usage(std::ostream& err);
// The value of environment variable `k` when set and non-empty, otherwise `def`.
std::string envOr(const char* k, std::string_view def);
// Writes "kovra: " and the message; returns the exit status 1 for the caller to return.
int fatal(std::ostream& err, std::string_view message);
inline int fatal(std::ostream& err, const Error& e) { return fatal(err, e.message()); }

// The field name of `get`: the argument after the last exact "--field" that has one, looked
// for from the item name on (args[0] is the command word), or "" for the whole item.
std::string scanField(const std::vector<std::string>& args);

}  // namespace kovra
