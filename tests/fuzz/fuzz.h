// SPDX-License-Identifier: MIT
// What the fuzz targets share: the input as text, a fixed key, and a check that stops the run.
#pragma once

#include <utf8proc.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace kovra::fuzz {

inline std::string text(const std::uint8_t* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

// The 64-byte key the seed items are encrypted with: the bytes 0, 1, ..., 63.
inline std::string fixedKey() {
  std::string k(64, '\0');
  for (int i = 0; i < 64; ++i) k[static_cast<std::size_t>(i)] = static_cast<char>(i);
  return k;
}

inline bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                                static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (n <= 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

// A broken invariant is a finding: say which and abort, so libFuzzer keeps the input.
inline void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

}  // namespace kovra::fuzz
