// SPDX-License-Identifier: MIT
#include "cmd/kovra/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cmd/kovra/bytes.h"
#include "cmd/kovra/text.h"

namespace kovra {

// Reads and writes files through raw descriptors, turning a failed system call into an error that
// names the operation and path. Opening by path hands over to the descriptor reader, which leaves
// closing to its caller.
Error systemError(std::string_view op, std::string_view path, int err) {
  const std::string reason = lowerFirst(std::strerror(err));
  std::string msg(op);
  msg += ' ';
  msg += path;
  msg += ": ";
  msg += reason;
  return Error(std::move(msg));
}

Status writeAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("write", path, errno);
    }
    // A short write drops only what was written, so the next pass resumes there.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status readOpenFile(int fd, const std::string& path, std::string& out) {
  struct stat st {};
  // The size is only a hint: a failed fstat is ignored, and reading goes on to end of file.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(out.size() + static_cast<std::size_t>(st.st_size));
  char buf[4096];
  Status result;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = systemError("read", path, errno);
      // Leaves the loop instead of returning, so that buf is still wiped; bytes already read stay
      // in out.
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  secureWipe(buf, sizeof buf);
  return result;
}

Status readWholeFile(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return systemError("open", path, errno);
  Status result = readOpenFile(fd, path, out);
  ::close(fd);
  return result;
}

}  // namespace kovra
