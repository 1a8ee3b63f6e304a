// SPDX-License-Identifier: MIT
#include "cmd/kovra/edit.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "cmd/kovra/codec.h"
#include "cmd/kovra/jsontext.h"
#include "tests/unit/rsa_fixture.h"
#include "tests/unit/testkeys.h"

namespace kovra {
namespace {

const std::string kUserKey = seqKey(0);
const std::string kItemKey = seqKey(64);

// Opens `text` as the sync reader hands an item out.
Result<EditItem> openText(const std::string& text, ByteView key = kUserKey) {
  Result<JsonDoc> doc = checkJson(text);
  if (!doc.ok()) return doc.error();
  return EditItem::open(doc->root(), key);
}

std::string errorOf(const Result<EditItem>& r) { return r.ok() ? "<ok>" : r.error().message(); }

TEST(EditItemOpen, ItemKeyOrProtectingKey) {
  const std::string own = R"({"id":"c1","type":1,"key":")" + enc(kUserKey, kItemKey) + R"(","name":")" +
                          enc(kItemKey, "site") + R"("})";
  Result<EditItem> item = openText(own);
  ASSERT_TRUE(item.ok()) << item.error().message();
  EXPECT_EQ(item->id(), "c1");
  EXPECT_EQ(item->type(), 1);
  Result<std::string> name = item->decrypt(item->record(), "name");
  ASSERT_TRUE(name.ok()) << name.error().message();
  EXPECT_EQ(*name, "site");
  // What it encrypts is under the item key, and the empty text stays empty.
  Result<std::string> sealed = item->key().encrypt("new");
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(*KeySlot(kItemKey).decrypt(std::string_view(*sealed)), "new");
  EXPECT_EQ(*item->key().encrypt(""), "");

  const std::string plain = R"({"Id":"c2","organizationId":"o","name":")" + enc(kUserKey, "note") + R"("})";
  Result<EditItem> personal = openText(plain);
  ASSERT_TRUE(personal.ok()) << personal.error().message();
  EXPECT_EQ(personal->id(), "c2");  // record reading: any letter case
  EXPECT_EQ(personal->exactText("id"), "");
  EXPECT_EQ(personal->exactText("Id"), "c2");
  EXPECT_EQ(personal->identity().OrganizationID, "o");
  EXPECT_EQ(*personal->decrypt(personal->record(), "name"), "note");
  EXPECT_EQ(*personal->decrypt(personal->record(), "notes"), "");
}

TEST(EditItemOpen, NumbersThatGoBackAsWrittenAreKept) {
  const std::string text = R"({"id":"c","type":1,"reprompt":0,"n":[-7,1.5,18446744073709551615,-2.5e-10]})";
  Result<EditItem> item = openText(text);
  ASSERT_TRUE(item.ok()) << item.error().message();
  EXPECT_EQ(writeJson(item->record()), text);
}

TEST(EditItemOpen, NullIsAnEmptyRecord) {
  Result<EditItem> item = openText("null");
  ASSERT_TRUE(item.ok()) << item.error().message();
  EXPECT_TRUE(item->record().empty());
  EXPECT_EQ(item->id(), "");
}

// Never an empty record in place of one that cannot be read: a later write would send it.
TEST(EditItemOpen, UnreadableRecordsAreErrors) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"id":7})", R"(json: cannot read number 7 into string member "id")"},
      {R"({"type":"1"})", R"(json: cannot read string into int64 member "type")"},
      {R"({"organizationId":{}})", R"(json: cannot read object into string member "organizationId")"},
      {R"({"key":"2.bad"})", "encstring needs iv"},
      {R"([1])", "json: cannot read array into a record"},
      // Numbers the tree would send back changed, wherever they stand.
      {R"({"id":"c","type":1,"reprompt":-0})",
       "number -0 would not be sent back as the server wrote it; nothing changed"},
      {R"({"id":"c","type":1,"login":{"uris":[{"match":1e400}]}})",
       "number 1e400 would not be sent back as the server wrote it; nothing changed"},
      {R"({"id":"c","x":[1,2,{"y":123456789012345678901234567890123456789012345}]})",
       "number 1234567890123456789012345678901234567890... would not be sent back as the server wrote it; "
       "nothing changed"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(errorOf(openText(c.text)).substr(0, c.error.size()), c.error) << c.text;
}

// Under VaultKeys an item opens under the key that protects it: the user key for a personal
// item, its organization's key (here, seqKey(0), sealed in the fixture) for an organization's.
TEST(EditItemOpen, UnderTheKeyThatProtectsIt) {
  const std::string userKey = seqKey(128);
  const std::string orgKey = seqKey(0);
  const std::string profile = R"({"privateKey":")" + enc(userKey, *fromHex(testing::kRsaPkcs8Hex)) +
                              R"(","organizations":[{"id":"team","key":")" + testing::kSealedType4 +
                              R"("}]})";
  Result<JsonDoc> p = checkJson(profile);
  ASSERT_TRUE(p.ok());
  VaultKeys keys(userKey);
  keys.readProfile(p->root());
  const auto open = [&](const std::string& text) -> Result<EditItem> {
    Result<JsonDoc> doc = checkJson(text);
    if (!doc.ok()) return doc.error();
    return EditItem::open(doc->root(), keys);
  };
  const struct {
    std::string text;
    std::string key;  // what new strings are encrypted under
  } cases[] = {
      {R"({"id":"a","organizationId":"team"})", orgKey},
      {R"({"id":"b","organizationId":"team","key":")" + enc(orgKey, kItemKey) + R"("})", kItemKey},
      {R"({"id":"c","organizationId":null})", userKey},
      {R"({"id":"d","organizationId":""})", userKey},
  };
  for (const auto& c : cases) {
    Result<EditItem> item = open(c.text);
    ASSERT_TRUE(item.ok()) << c.text << ": " << item.error().message();
    EXPECT_EQ(*KeySlot(c.key).decrypt(std::string_view(*item->key().encrypt("x"))), "x") << c.text;
  }
  EXPECT_EQ(errorOf(open(R"({"id":"e","organizationId":"other"})")), "organization key: not a member");
}

}  // namespace
}  // namespace kovra
