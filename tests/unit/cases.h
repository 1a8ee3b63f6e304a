// SPDX-License-Identifier: MIT
// What the codec and text tests share: a table row and every byte value.
#pragma once

#include <string>

namespace kovra {

struct Case {
  std::string in;
  std::string out;  // the result, or the exact error message
};

inline std::string allBytes() {
  std::string s;
  for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
  return s;
}

}  // namespace kovra
