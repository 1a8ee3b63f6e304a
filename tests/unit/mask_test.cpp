// SPDX-License-Identifier: MIT
#include "cmd/kovra/mask.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace kovra {
namespace {

// The stream cut into pieces at every offset in `cuts`, fed in order.
std::string conceal(const std::vector<std::string_view>& values, std::string_view stream,
                    const std::vector<std::size_t>& cuts) {
  Concealer c(values);
  std::string out;
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    c.feed(stream.substr(at, cut - at), out);
    at = cut;
  }
  c.feed(stream.substr(at), out);
  c.finish(out);
  return out;
}

TEST(ConcealerTest, ConcealsEveryValueWhereverThePiecesEnd) {
  const std::vector<std::string_view> values = {"secret", "secretive", "abc", "xxxx"};
  struct Case {
    std::string_view stream;
    std::string_view want;
  };
  const Case cases[] = {
      {"a secret here", "a <concealed by kovra> here"},
      {"secretsecret", "<concealed by kovra><concealed by kovra>"},
      {"secretive!", "<concealed by kovra>!"},  // the longer value wins
      {"secretiv", "<concealed by kovra>iv"},   // a longer value begun but not ended
      {"abc is too short", "abc is too short"},
      {"xxxxxx", "<concealed by kovra>xx"},
      {"secre", "secre"},  // a value's start at the end of the stream
      {"", ""},
  };
  for (const Case& c : cases) {
    // Whole, and cut at every single place and at every pair of places.
    EXPECT_EQ(conceal(values, c.stream, {}), c.want) << c.stream;
    for (std::size_t i = 0; i <= c.stream.size(); ++i) {
      EXPECT_EQ(conceal(values, c.stream, {i}), c.want) << c.stream << " cut at " << i;
      for (std::size_t j = i; j <= c.stream.size(); ++j) {
        EXPECT_EQ(conceal(values, c.stream, {i, j}), c.want) << c.stream << " cut at " << i << ", " << j;
      }
    }
  }
}

TEST(ConcealerTest, HoldsBackOnlyWhatMayBeginAValue) {
  Concealer c({"password"});
  std::string out;
  c.feed("prompt: ", out);
  EXPECT_EQ(out, "prompt: ");  // nothing here can begin the value
  c.feed("pass", out);
  EXPECT_EQ(out, "prompt: ");
  c.feed("port", out);
  EXPECT_EQ(out, "prompt: passport");
  c.finish(out);
  EXPECT_EQ(out, "prompt: passport");
}

TEST(ConcealerTest, WithoutValuesPassesBytesAsTheyAre) {
  const std::string bytes("\0\xff\n{{", 5);
  EXPECT_EQ(conceal({}, bytes, {2}), bytes);
  EXPECT_EQ(conceal({"a\0\xff"}, bytes, {1}), bytes);  // a value of three bytes is not concealed
}

}  // namespace
}  // namespace kovra
