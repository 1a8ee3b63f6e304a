// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/kovra/commands.h"
#include "cmd/kovra/json.h"
#include "cmd/kovra/jsontext.h"
#include "cmd/kovra/records.h"
#include "cmd/kovra/testing.h"
#include "tests/unit/item_fixture.h"
#include "tests/unit/testkeys.h"

namespace kovra {
namespace {

// The output is compared as whole text, so member order, two-space indentation, escapes and the
// lack of a final newline are all fixed here. Parsing the JSON and comparing values would miss a
// change in any of them.
TEST(GetOutput, IndentedItemBytes) {
  PlainCipher c;
  c.ID = "id-1";
  c.Name = "a<b";
  c.Type = 2;
  c.Fields = {PlainField{1, "token", "x\"y"}};
  const std::string want =
      "{\n"
      "  \"id\": \"id-1\",\n"
      "  \"name\": \"a\\u003cb\",\n"
      "  \"notes\": \"\",\n"
      "  \"type\": 2,\n"
      "  \"fields\": [\n"
      "    {\n"
      "      \"type\": 1,\n"
      "      \"name\": \"token\",\n"
      "      \"value\": \"x\\\"y\"\n"
      "    }\n"
      "  ],\n"
      "  \"login\": {\n"
      "    \"username\": \"\",\n"
      "    \"password\": \"\"\n"
      "  },\n"
      "  \"folderId\": \"\",\n"
      "  \"uris\": null\n"
      "}";
  EXPECT_EQ(writeJson(plainCipherJson(c), JsonStyle::Indented), want);

  // Swapping which list is empty shows both forms for each: fields turns into null and uris into
  // an array. Without a style argument the same members are written on one line.
  c.Fields.clear();
  c.URIs = {"u1", "u2"};
  EXPECT_EQ(writeJson(plainCipherJson(c)),
            R"({"id":"id-1","name":"a\u003cb","notes":"","type":2,"fields":null,)"
            R"("login":{"username":"","password":""},"folderId":"","uris":["u1","u2"]})");

  // Attachments come last, and only when there are some.
  c.Attachments = {PlainAttachment{"a1", "tls.key", 4145, secret(kItemKey)},
                   PlainAttachment{"a2", "x\n", 65, {}}};
  // Only the file name and size of an attachment are printed; its id and key must stay out of the
  // output.
  EXPECT_EQ(writeJson(plainCipherJson(c)),
            R"({"id":"id-1","name":"a\u003cb","notes":"","type":2,"fields":null,)"
            R"("login":{"username":"","password":""},"folderId":"","uris":["u1","u2"],)"
            R"("attachments":[{"fileName":"tls.key","size":4145},{"fileName":"x\n","size":65}]})");
}

}  // namespace
}  // namespace kovra
