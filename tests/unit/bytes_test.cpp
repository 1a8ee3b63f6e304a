// SPDX-License-Identifier: MIT
#include "cmd/kovra/bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <utility>

namespace kovra {
namespace {

TEST(SecretBytes, LargeSecretBuffersArePageAligned) {
  const std::size_t page = secretPageSize();
  for (std::size_t n : {page, page + 1, 3 * page}) {
    SecretBytes big(n, 'k');
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(big.data()) % page, 0u) << n;
  }
  SecretBytes small(64, 'k');  // keys: from the heap
  EXPECT_EQ(view(small), std::string(64, 'k'));
}

// A short secret (a password, a TOTP secret) lives inside the string object, where the
// allocator never sees it: the object's own bytes must be wiped when it goes, a moved-from
// one's too.
TEST(SecretBytes, ShortSecretsAreWipedWithTheirObject) {
  const std::string_view password = "hunter2";
  const auto holds = [&](const unsigned char* storage) {
    return std::string_view(reinterpret_cast<const char*>(storage), sizeof(SecretBytes)).find(password) !=
           std::string_view::npos;
  };
  alignas(SecretBytes) unsigned char first[sizeof(SecretBytes)];
  alignas(SecretBytes) unsigned char second[sizeof(SecretBytes)];
  auto* a = new (first) SecretBytes(password);
  ASSERT_TRUE(holds(first));  // else the test shows nothing
  auto* b = new (second) SecretBytes(std::move(*a));
  EXPECT_EQ(*b, password);
  a->~SecretBytes();
  b->~SecretBytes();
  EXPECT_FALSE(holds(first));
  EXPECT_FALSE(holds(second));

  // A text that grows past the inner buffer leaves what it held there; that goes too.
  const std::string_view longest = "0123456789abcde";
  auto* c = new (first) SecretBytes(longest);
  c->append(64, 'x');
  ASSERT_NE(static_cast<const void*>(c->data()), static_cast<const void*>(first));
  const auto tail = [&] {
    return std::string_view(reinterpret_cast<const char*>(first), sizeof(SecretBytes)).find("9abcde") !=
           std::string_view::npos;
  };
  ASSERT_TRUE(tail());  // else the test shows nothing
  c->~SecretBytes();
  EXPECT_FALSE(tail());
}

}  // namespace
}  // namespace kovra
