// SPDX-License-Identifier: MIT
#pragma once
// Reading and writing whole files, and the errors of system calls on them.

#include <string>
#include <string_view>

#include "cmd/kovra/result.h"

namespace kovra {

// "OP PATH: reason", the system's reason for `err` in lower case
// ("open /x/state.json: no such file or directory").
Error systemError(std::string_view op, std::string_view path, int err);
// Appends the whole file to `out`; the read buffer is wiped, since files here hold secrets.
Status readWholeFile(const std::string& path, std::string& out);
// readWholeFile for a file already open as `fd`, read from where it stands; errors name `path`.
Status readOpenFile(int fd, const std::string& path, std::string& out);
// Writes all of `data` to `fd`, going on after short writes and interruptions; errors name `path`.
Status writeAll(int fd, std::string_view data, std::string_view path);

}  // namespace kovra
