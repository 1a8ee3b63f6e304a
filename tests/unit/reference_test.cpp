// SPDX-License-Identifier: MIT
#include "cmd/kovra/reference.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kovra {
namespace {

TEST(ReferenceTest, ParsesAndDecodes) {
  struct Case {
    std::string_view text;
    std::string_view item;
    std::string_view field;
  };
  const Case cases[] = {
      {"kovra://db/password", "db", "password"},
      {"kovra://db%2Fprod/password", "db/prod", "password"},
      {"kovra://100%25%7d%7D/a%2fb", "100%}}", "a/b"},
      {"kovra://my item/API key", "my item", "API key"},
      {"kovra://caf\xc3\xa9/%0Aline", "caf\xc3\xa9", "\nline"},
      {"kovra://a%00b/x", std::string_view("a\0b", 3), "x"},
  };
  for (const Case& c : cases) {
    Result<Reference> ref = parseReference(c.text);
    ASSERT_TRUE(ref.ok()) << c.text << ": " << ref.error().message();
    EXPECT_EQ(ref->item, c.item) << c.text;
    EXPECT_EQ(ref->field, c.field) << c.text;
  }
}

TEST(ReferenceTest, RefusesWhatIsNoReference) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  const Case cases[] = {
      {"kovra:/db/password", "bad reference: it does not begin with kovra://"},
      {"kovra://db", "bad reference: no field"},
      {"kovra://db/", "bad reference: no field"},
      {"kovra:///x", "bad reference: no item"},
      {"kovra://a/b/c", "bad reference: the field holds a character that must be percent-encoded"},
      {"kovra://a}/b", "bad reference: the item holds a character that must be percent-encoded"},
      {"kovra://a\tb/c", "bad reference: the item holds a character that must be percent-encoded"},
      {"kovra://a/b%2", "bad reference: \"%\" not followed by two hexadecimal digits"},
      {"kovra://a/%g0", "bad reference: \"%\" not followed by two hexadecimal digits"},
  };
  for (const Case& c : cases) {
    Result<Reference> ref = parseReference(c.text);
    ASSERT_FALSE(ref.ok()) << c.text;
    EXPECT_EQ(ref.error().message(), c.message) << c.text;
  }
}

}  // namespace
}  // namespace kovra
