// SPDX-License-Identifier: MIT
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "cmd/kovra/testing.h"

namespace kovra {

// A key whose bytes count up from `first`, 64 bytes unless told, so that keys made from
// different starts never collide.
inline std::string seqKey(int first, std::size_t n = 64) {
  std::string k(n, '\0');
  for (std::size_t i = 0; i < n; ++i) k[i] = static_cast<char>(first + static_cast<int>(i));
  return k;
}

// `plain` encrypted under `key`; a failure fails the test and gives "".
inline std::string enc(ByteView key, std::string_view plain) {
  Result<std::string> r = symEncrypt(key, plain);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : std::string();
}

}  // namespace kovra
