// SPDX-License-Identifier: MIT
#include "cmd/kovra/sha256.h"

#include <gtest/gtest.h>

#include "cmd/kovra/codec.h"

namespace kovra {
namespace {

// Checks that sha256Sum gives the published SHA-256 digests of the empty input and of "abc",
// compared as lowercase hex.
TEST(Sha256, KnownAnswers) {
  EXPECT_EQ(toHex(*sha256Sum("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(toHex(*sha256Sum("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace kovra
