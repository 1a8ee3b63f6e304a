// SPDX-License-Identifier: MIT
#include "cmd/kovra/records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/kovra/decrypt.h"
#include "cmd/kovra/json.h"
#include "cmd/kovra/jsontext.h"
#include "cmd/kovra/testing.h"
#include "tests/unit/item_fixture.h"
#include "tests/unit/testkeys.h"

namespace kovra {
namespace {

TEST(Records, ItemFolderID) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"folderId":"f1"})", "f1"},
      {R"({"FolderId":"f2"})", "f2"},
      {R"({"folderid":"f3","folderId":"f4"})", "f4"},  // the exact name wins
      {R"({"folderId":"f\u0031"})", "f1"},
      {R"({"folderId":null})", ""},
      {R"({"folderId":7})", ""},
      {R"({})", ""},
      {R"([1])", ""},
  };
  for (const auto& [text, want] : cases) {
    const std::string t = text;
    Result<JsonDoc> doc = checkJson(t);
    ASSERT_TRUE(doc.ok());
    std::string scratch;
    EXPECT_EQ(itemFolderID(doc->root(), scratch), want) << text;
  }
}

TEST(Records, MemberNamesMatchExactlyThenWithoutCase) {
  Result<PlainCipher> r =
      decrypt(R"({"Id":"X","TYPE":2,"NAME":)" + e("upper") + R"(,"name":)" + e("exact") + R"(,"Notes":)" +
              e("n") + R"(,"Fields":[{"Type":1,"Name":)" + e("f") + R"(,"Value":)" + e("v") +
              R"(}],"Login":{"UserName":)" + e("u") + R"(,"Password":)" + e("p") + R"(,"Uris":[{"uri":)" +
              e("ok") + R"(},{"Uri":)" + e("skipped") + R"(}]},"DeletedDate":null})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->ID, "X");
  EXPECT_EQ(r->Type, 2);
  EXPECT_EQ(r->Name, "exact");
  EXPECT_EQ(r->Notes, "n");
  ASSERT_EQ(r->Fields.size(), 1u);
  EXPECT_EQ(r->Fields[0].Value, "v");
  EXPECT_EQ(r->Login.Username, "u");
  EXPECT_EQ(r->Login.Password, "p");
  EXPECT_EQ(r->URIs, std::vector<std::string>{"ok"});

  EXPECT_EQ(errorOf(decrypt(R"({"DeletedDate":""})")), "deleted");
}

// A key of a member's length that differs from its name in one letter, anywhere, is another
// member, even where it comes after the real one.
TEST(Records, NearMissNamesAreOtherMembers) {
  Result<PlainCipher> r = decrypt(
      R"({"id":"X","iZ":"Y","type":1,"typf":2,"name":)" + e("right") + R"(,"nbme":)" + e("wrong") +
      R"(,"notes":)" + e("n") + R"(,"notez":)" + e("z") + R"(,"key":null,"kfy":)" +
      q(enc(kUserKey, kItemKey)) +
      R"(,"organizationId":null,"organizationIe":"org","deletedDate":null,"deletedDatf":"",)"
      R"("fields":[{"type":0,"name":)" +
      e("f") + R"(,"value":)" + e("v") + R"(,"valuf":)" + e("w") + R"(}],"login":{"username":)" + e("u") +
      R"(,"usernamf":)" + e("x") + R"(,"password":)" + e("p") + R"(,"pessword":)" + e("y") + "}}");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->ID, "X");
  EXPECT_EQ(r->Type, 1);
  EXPECT_EQ(r->Name, "right");
  EXPECT_EQ(r->Notes, "n");
  ASSERT_EQ(r->Fields.size(), 1u);
  EXPECT_EQ(r->Fields[0].Value, "v");
  EXPECT_EQ(r->Login.Username, "u");
  EXPECT_EQ(r->Login.Password, "p");
}

TEST(Records, WrongKindsFailTheWholeReading) {
  const char* cases[] = {
      R"({"type":"1"})",
      R"({"type":1.5})",
      R"({"type":18446744073709551615})",
      R"({"id":5})",
      R"({"name":true})",
      R"({"notes":{}})",
      R"({"key":1})",
      R"({"organizationId":[]})",
      R"({"fields":{}})",
      R"({"fields":["x"]})",
      R"({"fields":[{"type":"1"}]})",
      R"({"fields":[{"name":1}]})",
      R"({"login":[]})",
      R"({"login":{"password":1}})",
      R"({"login":{"uris":{}}})",
      R"({"secureNote":"x"})",
      R"({"deletedDate":0})",
      R"({"attachments":{}})",
      R"({"attachments":["x"]})",
      R"({"attachments":[{"size":1}]})",
      R"({"attachments":[{"id":"a","fileName":{}}]})",
      R"({"attachments":[{"key":true}]})",
      // A reading error wins over the deletion date.
      R"({"deletedDate":"","type":"2"})",
      R"([])",
      R"("item")",
  };
  for (const char* raw : cases) {
    const json::value v = parse(raw);
    Result<cipherRaw> read = readCipherRaw(v);
    ASSERT_FALSE(read.ok()) << raw;
    EXPECT_EQ(read.error().message().rfind("json: ", 0), 0u) << read.error().message();
    EXPECT_EQ(errorOf(DecryptCipher(kUserKey, v)), read.error().message()) << raw;
    EXPECT_EQ(listed(kUserKey, v), read.error().message()) << raw;
  }
  // Text that is not JSON gives the parser's error unchanged.
  EXPECT_EQ(errorOf(DecryptCipher(kUserKey, std::string_view("{\"id\":"))),
            parseJson("{\"id\":").error().message());
}

TEST(Records, ReadKeepsEveryKnownMember) {
  const json::value v = parse(R"({"id":"c9","organizationId":"org","type":2,"name":"2.n","notes":null,)"
                              R"("fields":[{"type":1,"value":""},null],"key":"","login":{"username":"2.u",)"
                              R"("totp":"dropped","uris":[{"uri":"2.x","match":null},"bare"]},)"
                              R"("secureNote":{"type":0},"deletedDate":""})");
  Result<cipherRaw> r = readCipherRaw(v);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->ID, "c9");
  EXPECT_EQ(r->OrganizationID, std::optional<std::string>("org"));
  EXPECT_EQ(r->Type, 2);
  EXPECT_EQ(r->Name, "2.n");
  EXPECT_FALSE(r->Notes.has_value());
  ASSERT_TRUE(r->Fields.has_value());
  ASSERT_EQ(r->Fields->size(), 2u);
  EXPECT_FALSE((*r->Fields)[0].Name.has_value());
  EXPECT_EQ((*r->Fields)[0].Value, std::optional<std::string>(""));
  EXPECT_EQ(r->Key, std::optional<std::string>(""));
  ASSERT_TRUE(r->Login.has_value());
  EXPECT_EQ(r->Login->Username, std::optional<std::string>("2.u"));
  EXPECT_FALSE(r->Login->Password.has_value());
  ASSERT_EQ(r->Login->URIs.size(), 2u);
  EXPECT_EQ(r->Login->URIs[1], json::value("bare"));
  ASSERT_TRUE(r->SecureNote.has_value());
  EXPECT_EQ(r->DeletedDate, std::optional<std::string>(""));

  // "fields": null holds no list; "fields": [] holds an empty one.
  EXPECT_FALSE(readCipherRaw(parse(R"({"fields":null})"))->Fields.has_value());
  EXPECT_TRUE(readCipherRaw(parse(R"({"fields":[]})"))->Fields.has_value());
}

}  // namespace
}  // namespace kovra

namespace kovra {
namespace {

// The head gives the owner before it reads the rest, and the same owner the whole reading
// gives, whatever the spelling: escapes, another letter case, an exact name after a folded one.
TEST(Records, TheHeadsOwnerIsTheWholeReadingsOwner) {
  const std::vector<std::string> records = {
      R"({"id":"1","name":"n","organizationId":"o1"})",
      R"({"id":"1","name":"n","organizationId":"o\u0031"})",
      R"({"id":"1","name":"n","ORGANIZATIONID":"folded"})",
      R"({"OrganizationId":"folded","id":"1","name":"n","organizationId":"exact"})",
      R"({"organizationId":"exact","name":"n","organizationid":"folded"})",
      R"({"id":"1","name":"n","organizationId":null})",
      R"({"id":"1","name":"n"})",
      R"({"id":"1","name":"n","organizationId":""})",
  };
  for (const std::string& text : records) {
    Result<JsonDoc> doc = checkJson(text);
    ASSERT_TRUE(doc.ok()) << text;
    Result<cipherRaw> whole = readCipherRaw(doc->root());
    ASSERT_TRUE(whole.ok()) << text;
    ItemHead head;
    head.read(doc->root());
    EXPECT_EQ(head.organizationID(), whole->OrganizationID) << text;
    EXPECT_TRUE(head.status().ok()) << text;
  }
  // An owner that is no string is none; a record that does not read has no status to give
  // but its error.
  const std::string number = R"({"id":"1","name":"n","organizationId":5})";
  Result<JsonDoc> doc = checkJson(number);
  ASSERT_TRUE(doc.ok());
  ItemHead head;
  head.read(doc->root());
  EXPECT_EQ(head.organizationID(), std::nullopt);
  EXPECT_FALSE(head.status().ok());
}

}  // namespace
}  // namespace kovra
