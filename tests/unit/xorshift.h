// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

namespace kovra {

// A small generator for tests that try many inputs: the same sequence on every run, so a
// failure can be repeated.
class XorShift {
 public:
  explicit XorShift(std::uint64_t seed) : state_(seed) {}

  std::uint64_t operator()() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }

 private:
  std::uint64_t state_;
};

}  // namespace kovra
