// SPDX-License-Identifier: MIT
#include "cmd/kovra/payload.h"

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
#include "tests/unit/item_fixture.h"
#include "tests/unit/testkeys.h"

namespace kovra {
namespace {

TEST(PayloadEncStr, EmptyAndNonEmpty) {
  const std::string key63 = seqKey(0, 63);
  Result<std::string> empty = encStr(key63, "");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
  Result<std::string> s = encStr(kUserKey, "héllo");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->rfind("2.", 0), 0u);
  EXPECT_EQ(dec(kUserKey, json::value(*s)), "héllo");
  EXPECT_EQ(encStr(key63, "x").error().message(), "symmetric key must be 64 bytes");
}

TEST(PayloadSecureNote, MembersAndValues) {
  Result<json::object> minimal = BuildSecureNoteJSON(kUserKey, "note", "", "", {}, nullptr);
  ASSERT_TRUE(minimal.ok());
  EXPECT_EQ(keysOf(*minimal), (std::vector<std::string>{"fields", "name", "notes", "secureNote", "type"}));
  EXPECT_TRUE(minimal->at("fields").is_null());
  EXPECT_EQ(minimal->at("notes"), "");
  EXPECT_EQ(writeJson(minimal->at("secureNote")), R"({"type":0})");
  EXPECT_EQ(minimal->at("type"), 2);
  EXPECT_EQ(dec(kUserKey, minimal->at("name")), "note");

  ItemIdentity existing;
  existing.ID = "c1";
  existing.OrganizationID = "org";
  const std::vector<PlainField> fields = {{1, "API_KEY", "v1"}, {1, "", ""}, {0, "b", ""}};
  Result<json::object> full =
      BuildSecureNoteJSON(kUserKey, "note", "folder-1", "some notes", fields, &existing);
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(keysOf(*full), (std::vector<std::string>{"fields", "folderId", "id", "name", "notes",
                                                     "organizationId", "secureNote", "type"}));
  EXPECT_EQ(full->at("folderId"), "folder-1");
  EXPECT_EQ(full->at("id"), "c1");
  EXPECT_EQ(full->at("organizationId"), "org");
  EXPECT_EQ(dec(kUserKey, full->at("notes")), "some notes");
  const json::array& fa = full->at("fields").as_array();
  ASSERT_EQ(fa.size(), 3u);
  EXPECT_EQ(keysOf(fa[0].as_object()), (std::vector<std::string>{"name", "type", "value"}));
  EXPECT_EQ(dec(kUserKey, fa[0].at("name")), "API_KEY");
  EXPECT_EQ(dec(kUserKey, fa[0].at("value")), "v1");
  EXPECT_EQ(writeJson(fa[1]), R"({"name":"","type":1,"value":""})");
  EXPECT_EQ(fa[2].at("type"), 0);
  EXPECT_EQ(fa[2].at("value"), "");

  // An existing item without an organisation gives "id" alone.
  existing.OrganizationID.reset();
  Result<json::object> personal = BuildSecureNoteJSON(kUserKey, "note", "", "", {}, &existing);
  ASSERT_TRUE(personal.ok());
  EXPECT_EQ(keysOf(*personal),
            (std::vector<std::string>{"fields", "id", "name", "notes", "secureNote", "type"}));
}

TEST(PayloadLogin, MembersAndValues) {
  Result<json::object> minimal = BuildLoginJSON(kUserKey, "site", "", "", "", {}, {}, nullptr);
  ASSERT_TRUE(minimal.ok());
  EXPECT_EQ(keysOf(*minimal), (std::vector<std::string>{"login", "name", "type"}));
  EXPECT_EQ(writeJson(minimal->at("login")), "{}");
  EXPECT_EQ(minimal->at("type"), 1);

  Result<json::object> passwordOnly = BuildLoginJSON(kUserKey, "site", "", "", "pw", {}, {}, nullptr);
  ASSERT_TRUE(passwordOnly.ok());
  EXPECT_EQ(keysOf(passwordOnly->at("login").as_object()), std::vector<std::string>{"password"});

  ItemIdentity existing;
  existing.ID = "c2";
  Result<json::object> full =
      BuildLoginJSON(kUserKey, "site", "f", "alice", "pw", {"https://a", ""}, {{1, "otp", "123"}}, &existing);
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(keysOf(*full), (std::vector<std::string>{"fields", "folderId", "id", "login", "name", "type"}));
  const json::object& login = full->at("login").as_object();
  EXPECT_EQ(keysOf(login), (std::vector<std::string>{"password", "uris", "username"}));
  EXPECT_EQ(dec(kUserKey, login.at("username")), "alice");
  EXPECT_EQ(dec(kUserKey, login.at("password")), "pw");
  const json::array& uris = login.at("uris").as_array();
  ASSERT_EQ(uris.size(), 2u);
  EXPECT_EQ(keysOf(uris[0].as_object()), std::vector<std::string>{"uri"});
  EXPECT_EQ(dec(kUserKey, uris[0].at("uri")), "https://a");
  EXPECT_EQ(writeJson(uris[1]), R"({"uri":""})");
  EXPECT_EQ(dec(kUserKey, full->at("fields").at(0).at("value")), "123");

  // The body decrypts back through the item reader.
  Result<PlainCipher> back = DecryptCipher(kUserKey, json::value(*full));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->Name, "site");
  EXPECT_EQ(back->URIs, (std::vector<std::string>{"https://a", ""}));
}

TEST(PayloadBuild, WrongKeyLength) {
  const std::string key63 = seqKey(0, 63);
  const std::string want = "symmetric key must be 64 bytes";
  const auto note = [&](std::string_view name, std::string_view notes,
                        const std::vector<PlainField>& fields) {
    Result<json::object> r = BuildSecureNoteJSON(key63, name, "folder", notes, fields, nullptr);
    return r.ok() ? std::string("<ok>") : r.error().message();
  };
  const auto login = [&](std::string_view user, std::string_view pw, const std::vector<std::string>& uris,
                         const std::vector<PlainField>& fields) {
    Result<json::object> r = BuildLoginJSON(key63, "", "folder", user, pw, uris, fields, nullptr);
    return r.ok() ? std::string("<ok>") : r.error().message();
  };
  // Every user string is encrypted, so any one that is not empty fails the build; a build of
  // empty strings encrypts nothing and succeeds whatever the key.
  EXPECT_EQ(note("n", "notes", {{1, "a", "b"}}), want);
  EXPECT_EQ(note("", "notes", {}), want);
  EXPECT_EQ(note("", "", {{1, "", "v"}}), want);
  EXPECT_EQ(note("", "", {{1, "", ""}}), "<ok>");
  EXPECT_EQ(login("u", "", {}, {}), want);
  EXPECT_EQ(login("", "p", {}, {}), want);
  EXPECT_EQ(login("", "", {"x"}, {}), want);
  EXPECT_EQ(login("", "", {""}, {{1, "a", ""}}), want);
  EXPECT_EQ(login("", "", {""}, {{1, "", ""}}), "<ok>");
}

}  // namespace
}  // namespace kovra
