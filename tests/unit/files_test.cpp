// SPDX-License-Identifier: MIT
#include "cmd/kovra/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace kovra {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kovra-files-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    ::unlink((dir + "/f").c_str());
    ::rmdir(dir.c_str());
  }
  std::string dir;
};

// A file longer than the read buffer comes whole, after what `out` held; an open descriptor is
// read from where it stands.
TEST_F(FilesTest, ReadsWholeFilesAndOpenOnesFromWhereTheyStand) {
  const std::string path = dir + "/f";
  std::string text;
  for (int i = 0; i < 3000; ++i) text += std::to_string(i) + ',';
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(writeAll(fd, text, path).ok());

  std::string out = "kept:";
  ASSERT_TRUE(readWholeFile(path, out).ok());
  EXPECT_EQ(out, "kept:" + text);

  ASSERT_EQ(::lseek(fd, 5000, SEEK_SET), 5000);
  std::string rest;
  ASSERT_TRUE(readOpenFile(fd, path, rest).ok());
  EXPECT_EQ(rest, text.substr(5000));
  ::close(fd);
}

// Errors name the operation and the path, with the system's reason in lower case.
TEST_F(FilesTest, ErrorsNameTheOperationAndThePath) {
  std::string out;
  const Status missing = readWholeFile(dir + "/none", out);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + dir + "/none: no such file or directory");
  const Status directory = readWholeFile(dir, out);
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().message(), "read " + dir + ": is a directory");
  EXPECT_EQ(writeAll(-1, "x", "/p").error().message(), "write /p: bad file descriptor");
  EXPECT_EQ(systemError("rename /a", "/b", EACCES).message(), "rename /a /b: permission denied");
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace kovra
