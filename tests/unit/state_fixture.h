// SPDX-License-Identifier: MIT
// What the tests that read or write a state file share: a sample State, a private temporary
// state directory, and environment variables set for one test only.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "cmd/kovra/state.h"

namespace kovra {

// Sets or clears an environment variable for one scope and puts the old value back after it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A fresh directory (mode 0700) under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/kovra-test-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A signed-in, locked session with a value in every member but the user key.
inline State sampleState() {
  State s;
  s.Version = 1;
  s.Server = "https://vault.example.org";
  s.Email = "a@b.example";
  s.Tokens = {"acc", "ref"};
  s.KDF = {1, 3, 64, 4};
  s.UserSymKey = "";
  return s;
}

// VLT_STATE_DIR points at `dir`, a directory not yet created inside a private temporary one.
class StateDirTest : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string dir = tmp.path() + "/a/b/kovra";
  std::string file = dir + "/state.json";
  ScopedEnv env{"VLT_STATE_DIR", dir.c_str()};
};

}  // namespace kovra
