// SPDX-License-Identifier: MIT
#include "cmd/kovra/names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/kovra/json.h"
#include "cmd/kovra/jsontext.h"
#include "cmd/kovra/testing.h"
#include "cmd/kovra/vaultkeys.h"
#include "tests/unit/item_fixture.h"
#include "tests/unit/testkeys.h"

namespace kovra {
namespace {

// Names come out in the order items go in, across the many batches of a large vault and
// around the items left out, also when the output is taken between items; the same when the
// names are decrypted in place, as the items are added.
TEST(Names, OrderAcrossBatches) {
  std::vector<std::string> items;
  std::vector<std::string> want;
  const std::string notes = enc(kUserKey, std::string(300, 'n'));
  for (int i = 0; i < 3000; ++i) {
    const std::string name = "item " + std::to_string(i);
    std::string raw = R"({"name":)" + e(name) + R"(,"notes":")" + notes + "\"";
    if (i % 7 == 3) {
      raw = R"({"name":)" + e(name) + R"(,"notes":")" + enc(kOtherKey, "x") + "\"";  // its notes fail
    } else if (i % 11 == 5) {
      raw += R"(,"deletedDate":"2024-05-01T10:00:00Z")";
    } else if (i % 13 == 8) {
      raw += R"(,"key":")" + enc(kUserKey, kItemKey) + "\"";  // its name is not under its own key
    } else {
      want.push_back(name);
    }
    items.push_back(raw + "}");
  }
  for (const NameThread thread : {NameThread::WhereItHelps, NameThread::InPlace}) {
    VaultKeys keys(kUserKey);
    NameDecryptor decryptor(keys, eachName, thread);
    std::vector<std::string> names;
    for (std::size_t i = 0; i < items.size(); ++i) {
      Result<JsonDoc> doc = checkJson(items[i]);
      ASSERT_TRUE(doc.ok());
      decryptor.add(doc->root());
      if (i == 1234) {
        names = namesOf(decryptor);
        EXPECT_EQ(names.size(),
                  static_cast<std::size_t>(std::count_if(want.begin(), want.end(), [](const std::string& n) {
                    return std::stoi(n.substr(5)) <= 1234;
                  })));
      }
    }
    const std::vector<std::string> rest = namesOf(decryptor);
    names.insert(names.end(), rest.begin(), rest.end());
    EXPECT_EQ(names, want);
  }
}

}  // namespace
}  // namespace kovra
