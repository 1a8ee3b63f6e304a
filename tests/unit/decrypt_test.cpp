// SPDX-License-Identifier: MIT
#include "cmd/kovra/decrypt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/kovra/cbc.h"
#include "cmd/kovra/encstring.h"
#include "cmd/kovra/json.h"
#include "cmd/kovra/jsontext.h"
#include "cmd/kovra/mac.h"
#include "cmd/kovra/symkey.h"
#include "cmd/kovra/testing.h"
#include "tests/unit/item_fixture.h"
#include "tests/unit/testkeys.h"

namespace kovra {
namespace {

TEST(Decrypt, WholeItem) {
  const std::string raw =
      R"({"id":"c1","organizationId":null,"type":1,"name":)" + e("github") + R"(,"notes":)" +
      e("line1\nline2") + R"(,"fields":[{"type":1,"name":)" + e("token") + R"(,"value":)" + e("s3cr3t") +
      R"(,"linkedId":null},{"type":0,"name":)" + e("plain") + R"(,"value":""}],"login":{"username":)" +
      e("alice") + R"(,"password":)" + e("pw") + R"(,"totp":null,"uris":[{"match":null,"uri":)" +
      e("https://github.com") + R"(}]},"secureNote":null,"deletedDate":null,"unknown":[1,2]})";
  Result<PlainCipher> r = decrypt(raw);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->ID, "c1");
  EXPECT_EQ(r->Type, 1);
  EXPECT_EQ(r->Name, "github");
  EXPECT_EQ(r->Notes, "line1\nline2");
  ASSERT_EQ(r->Fields.size(), 2u);
  EXPECT_EQ(r->Fields[0].Type, 1);
  EXPECT_EQ(r->Fields[0].Name, "token");
  EXPECT_EQ(r->Fields[0].Value, "s3cr3t");
  EXPECT_EQ(r->Fields[1].Type, 0);
  EXPECT_EQ(r->Fields[1].Name, "plain");
  EXPECT_EQ(r->Fields[1].Value, "");
  EXPECT_EQ(r->Login.Username, "alice");
  EXPECT_EQ(r->Login.Password, "pw");
  EXPECT_EQ(r->URIs, std::vector<std::string>{"https://github.com"});
  EXPECT_EQ(r->FolderID, "");

  // The text form parses and then decrypts the same way.
  Result<PlainCipher> t = DecryptCipher(kUserKey, std::string_view(raw));
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->Name, "github");
}

// A card's, identity's or SSH key's block: its members decrypted in the server's order, null
// as ""; the block of another type, or one this type does not have,
// is not read. A block that is not an object, or a member that does not decrypt, fails the
// item, for `list` as for `get`.
TEST(Decrypt, BlocksOfCardsIdentitiesAndSshKeys) {
  const auto item = [](int type, const std::string& members) {
    return R"({"id":"b1","type":)" + std::to_string(type) + R"(,"name":)" + e("it") + R"(,"login":null,)" +
           members + "}";
  };
  struct Case {
    int type;
    std::string members;
    std::string want;  // the block as `get` prints it, or the error
  };
  const Case cases[] = {
      {3, R"("card":{"number":)" + e("4111") + R"(,"code":null,"brand":)" + e("Visa") + "}",
       R"("card":{"number":"4111","code":"","brand":"Visa"})"},
      {4, R"("identity":{"firstName":)" + e("Ada") + R"(,"username":)" + e("ada") + "}",
       R"("identity":{"firstName":"Ada","username":"ada"})"},
      {5, R"("sshKey":{"privateKey":)" + e("-----BEGIN") + R"(,"publicKey":)" + e("ssh-ed25519 A") + "}",
       R"("sshKey":{"privateKey":"-----BEGIN","publicKey":"ssh-ed25519 A"})"},
      {5, R"("sshKey":null)", R"("sshKey":{})"},
      {3, R"("Card":{"code":)" + e("1") + "}", R"("card":{"code":"1"})"},
      {3, R"("identity":{"x":7},"sshKey":"odd")", R"("card":{})"},
      {1, R"("card":{"number":7})", ""},
      {3, R"("card":"4111")", R"(json: cannot read string into object member "card")"},
      {4, R"("identity":[])", R"(json: cannot read array into object member "identity")"},
      {3, R"("card":{"number":7})", R"(card.number: json: cannot read number 7 into string member "number")"},
      {3, R"("card":{"code":{}})", R"(card.code: json: cannot read object into string member "code")"},
      {5, R"("sshKey":{"privateKey":)" + q(enc(kOtherKey, "k")) + "}", "card"},
  };
  for (const Case& c : cases) {
    Result<PlainCipher> r = decrypt(item(c.type, c.members));
    if (c.want.empty()) {
      ASSERT_TRUE(r.ok()) << c.members;
      EXPECT_TRUE(r->BlockName.empty() && r->Block.empty()) << c.members;
    } else if (c.want.front() == '"') {
      ASSERT_TRUE(r.ok()) << c.members << ": " << r.error().message();
      const std::string text = writeJson(plainCipherJson(*r));
      EXPECT_NE(text.find(R"("password":""},)" + c.want + R"(,"folderId")"), std::string::npos) << text;
    } else if (c.want == "card") {
      EXPECT_EQ(errorOf(r).rfind("sshKey.privateKey: ", 0), 0u) << errorOf(r);
    } else {
      EXPECT_EQ(errorOf(r), c.want) << c.members;
    }
  }
  Result<PlainCipher> card = decrypt(item(3, R"("card":{"number":)" + e("4111") + "}"));
  ASSERT_TRUE(card.ok());
  ASSERT_NE(findBlockMember(*card, "number"), nullptr);
  EXPECT_EQ(findBlockMember(*card, "number")->Value, "4111");
  EXPECT_EQ(findBlockMember(*card, "Number"), nullptr);
}

TEST(Decrypt, DeletedDate) {
  // Any non-null deletion date fails before any key is used, even with a key that would fail.
  for (const char* date : {R"("")", R"("2024-05-01T10:00:00Z")"}) {
    EXPECT_EQ(errorOf(decrypt(std::string(R"({"name":)") + e("n") + R"(,"deletedDate":)" + date + "}")),
              "deleted");
    EXPECT_EQ(errorOf(decrypt(std::string(R"({"key":"garbage","deletedDate":)") + date + "}")), "deleted");
  }
  Result<PlainCipher> live = decrypt(R"({"name":)" + e("n") + R"(,"deletedDate":null})");
  ASSERT_TRUE(live.ok());
  EXPECT_EQ(live->Name, "n");
}

// A decryptor of the trash reads exactly the items a decryptor of the vault refuses, in every
// way it reads them (whole, by name, name only), and refuses the others.
TEST(Decrypt, TrashShelfReadsOnlyTrashedItems) {
  VaultKeys keys(kUserKey);
  Decryptor vault(keys, Shelf::Vault);
  Decryptor trash(keys, Shelf::Trash);
  const std::pair<std::string, bool> items[] = {
      {R"({"name":)" + e("n") + R"(,"deletedDate":"2024-05-01T10:00:00Z"})", true},
      {R"({"name":)" + e("n") + R"(,"deletedDate":""})", true},
      {R"({"name":)" + e("n") + R"(,"deletedDate":null})", false},
      {R"({"name":)" + e("n") + "}", false},
  };
  for (const auto& [text, trashed] : items) {
    Result<JsonDoc> doc = checkJson(text);
    ASSERT_TRUE(doc.ok()) << text;
    Decryptor& reads = trashed ? trash : vault;
    Decryptor& refuses = trashed ? vault : trash;
    const char* refusal = trashed ? "deleted" : "not in the trash";
    ASSERT_TRUE(reads.decrypt(doc->root()).ok()) << text;
    EXPECT_EQ(reads.decrypt(doc->root())->Name, "n");
    EXPECT_TRUE(reads.decryptNamed(doc->root(), "n").ok()) << text;
    std::string name;
    EXPECT_TRUE(reads.decryptName(doc->root(), name).ok()) << text;
    EXPECT_EQ(name, "n");
    EXPECT_EQ(errorOf(refuses.decrypt(doc->root())), refusal) << text;
    EXPECT_EQ(errorOf(refuses.decryptNamed(doc->root(), "n")), refusal) << text;
    EXPECT_EQ(refuses.decryptName(doc->root(), name).error().message(), refusal) << text;
  }
}

TEST(Decrypt, EmptyNameAndKeyForms) {
  // No name reads as "", which decrypts to "" under any key; "key" "" or null means the user key.
  for (const char* raw : {R"({"id":"a"})", R"({"id":"a","name":null})", R"({"id":"a","name":""})"}) {
    Result<PlainCipher> r = decrypt(raw, kOtherKey.substr(0, 10));
    ASSERT_TRUE(r.ok()) << raw << ": " << r.error().message();
    EXPECT_EQ(r->Name, "");
  }
  for (const char* key : {R"("")", "null"}) {
    Result<PlainCipher> r = decrypt(std::string(R"({"key":)") + key + R"(,"name":)" + e("n") + "}");
    ASSERT_TRUE(r.ok()) << key;
    EXPECT_EQ(r->Name, "n");
  }
}

TEST(Decrypt, ItemKeyProtectsEveryString) {
  const auto ik = [](std::string_view plain) { return q(enc(kItemKey, plain)); };
  const std::string raw = R"({"key":)" + e(kItemKey) + R"(,"name":)" + ik("n") + R"(,"notes":)" + ik("no") +
                          R"(,"fields":[{"type":1,"name":)" + ik("f") + R"(,"value":)" + ik("v") +
                          R"(},{"type":1,"name":)" + e("user-key field") +
                          R"(,"value":""}],"login":{"username":)" + ik("u") + R"(,"password":)" +
                          e("user-key password") + R"(,"uris":[{"uri":)" + ik("x") + R"(}]}})";
  Result<PlainCipher> r = decrypt(raw);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Name, "n");
  EXPECT_EQ(r->Notes, "no");
  // Strings under the user key do not decrypt in an item that has its own key.
  ASSERT_EQ(r->Fields.size(), 1u);
  EXPECT_EQ(r->Fields[0].Name, "f");
  EXPECT_EQ(r->Fields[0].Value, "v");
  EXPECT_EQ(r->Login.Username, "u");
  EXPECT_EQ(r->Login.Password, "");
  EXPECT_EQ(r->URIs, std::vector<std::string>{"x"});
}

TEST(Decrypt, KeyNameAndNotesFailures) {
  const std::string shortKey = std::string(32, 'k');
  const std::string foreignName = q(enc(kOtherKey, "n"));
  const std::string parseError = ParseEncString("garbage").error().message();
  const std::string macError = symDecrypt(kUserKey, *ParseEncString(enc(kOtherKey, "x"))).error().message();
  const std::string lengthError = symDecrypt(shortKey, *ParseEncString(enc(kUserKey, "x"))).error().message();
  EXPECT_EQ(lengthError, "symmetric key must be 64 bytes");
  const struct {
    std::string raw;
    std::string want;
  } cases[] = {
      // The item key's own errors come back without a prefix.
      {R"({"key":"garbage","name":)" + e("n") + "}", parseError},
      {R"({"key":)" + q(enc(kOtherKey, kItemKey)) + R"(,"name":)" + e("n") + "}", macError},
      // A key of the wrong length shows at the first string it is used for.
      {R"({"key":)" + e(shortKey) + R"(,"name":)" + q(enc(shortKey + shortKey, "n")) + "}",
       "name: " + lengthError},
      {R"({"name":)" + foreignName + "}", "name: " + macError},
      {R"({"name":"garbage"})", "name: " + parseError},
      {R"({"name":)" + e("n") + R"(,"notes":)" + foreignName + "}", "notes: " + macError},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(decrypt(c.raw)), c.want) << c.raw;

  // With an empty name the short key fails nowhere fatal: the item decrypts without its field.
  Result<PlainCipher> r =
      decrypt(R"({"key":)" + e(shortKey) + R"(,"notes":"","fields":[{"type":1,"name":)" + e("f") + "}]}");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->Fields.empty());
}

TEST(Decrypt, FailingFieldsAreDropped) {
  const std::string bad = q(enc(kOtherKey, "x"));
  Result<PlainCipher> r =
      decrypt(R"({"name":"","fields":[{"type":1,"name":)" + e("a") + R"(,"value":)" + bad +
              R"(},{"type":1,"name":)" + bad + R"(,"value":)" + e("b") + R"(},{"type":1,"name":)" + e("c") +
              R"(,"value":)" + e("d") + R"(},{"type":1},{"type":0,"name":"","value":null}]})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->Fields.size(), 3u);
  EXPECT_EQ(r->Fields[0].Name, "c");
  EXPECT_EQ(r->Fields[0].Value, "d");
  EXPECT_EQ(r->Fields[1].Type, 1);
  EXPECT_EQ(r->Fields[1].Name, "");
  EXPECT_EQ(r->Fields[2].Type, 0);

  // [] and a list of fields that all fail both print as null.
  for (const std::string& fields : {std::string("[]"), "[{\"type\":1,\"name\":" + bad + "}]"}) {
    Result<PlainCipher> p = decrypt(R"({"fields":)" + fields + "}");
    ASSERT_TRUE(p.ok());
    EXPECT_TRUE(plainCipherJson(*p).as_object().at("fields").is_null()) << fields;
  }
}

TEST(Decrypt, LoginValuesAndURIs) {
  const std::string bad = q(enc(kOtherKey, "x"));
  // Only objects whose member named exactly "uri" holds a string that decrypts give a URI.
  const std::string uris = R"([{"uri":null},)" + e("bare string") + R"(,{"uri":)" + e("https://one") +
                           R"(},{"Uri":)" + e("wrong case") + R"(},{"uri":7},{"uri":)" + bad +
                           R"(},{"match":0},{"uri":""},3,null])";
  Result<PlainCipher> r =
      decrypt(R"({"login":{"username":)" + e("bob") + R"(,"password":)" + bad + R"(,"uris":)" + uris + "}}");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Login.Username, "bob");
  EXPECT_EQ(r->Login.Password, "");
  EXPECT_EQ(r->URIs, (std::vector<std::string>{"https://one", ""}));

  Result<PlainCipher> none = decrypt(R"({"type":2,"secureNote":{"type":0}})");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->Login.Username, "");
  EXPECT_EQ(none->Login.Password, "");
  EXPECT_TRUE(none->URIs.empty());
}

// An attachment file as the servers store it: type 2, IV, tag over IV and ciphertext, then
// the ciphertext.
std::string attachmentFile(ByteView key, std::string_view plain) {
  const std::string iv(16, 'i');
  const Bytes ct = *aesCBCEncrypt(key.substr(0, 32), iv, plain);
  return "\x02" + iv + *hmacSha256(key.substr(32), {iv, ct}) + ct;
}

TEST(Decrypt, AttachmentsUnderTheItemKey) {
  const auto ik = [](std::string_view plain) { return q(enc(kItemKey, plain)); };
  const std::string ownKey = seqKey(200);
  const std::string entries =
      "["
      R"({"id":"a1","url":"https://x/1","fileName":)" +
      ik("tls.key") + R"(,"key":)" + ik(ownKey) +
      R"(,"size":"113","sizeName":"113 Bytes","object":"attachment"},)"
      // No key of its own, or an empty one: the file is under the item key.
      R"({"id":"a2","fileName":)" +
      ik("legacy.txt") +
      R"(,"key":null,"size":"0065"},)"
      R"({"id":"a3","FileName":)" +
      ik("empty-key") +
      R"(,"Key":"","Size":"65"},)"
      // Each of these could not be fetched, and is left out.
      R"({"id":"b1","fileName":)" +
      q(enc(kOtherKey, "foreign name")) +
      R"(,"size":"65"},)"
      R"({"id":"b2","fileName":)" +
      ik("foreign key") + R"(,"key":)" + q(enc(kOtherKey, ownKey)) +
      R"(,"size":"65"},)"
      R"({"id":"b3","fileName":)" +
      ik("short key") + R"(,"key":)" + ik(std::string(32, 'k')) +
      R"(,"size":"65"},)"
      R"({"id":"b4","fileName":)" +
      ik("bad size") +
      R"(,"size":"-65"},)"
      R"({"id":"b5","fileName":)" +
      ik("no size") +
      R"(},)"
      R"({"fileName":)" +
      ik("no id") +
      R"(,"size":"65"},)"
      R"({"id":"b6","fileName":)" +
      ik("huge") +
      R"(,"size":"99999999999999999999"},)"
      // A second of the same name comes after the first.
      R"({"id":"a4","fileName":)" +
      ik("tls.key") + R"(,"size":"81"}])";
  Result<PlainCipher> r = decrypt(R"({"id":"c1","key":)" + e(kItemKey) + R"(,"name":)" + ik("certs") +
                                  R"(,"attachments":)" + entries + "}");
  ASSERT_TRUE(r.ok()) << r.error().message();
  std::vector<std::string> got;
  for (const PlainAttachment& a : r->Attachments)
    got.push_back(a.ID + " " + a.FileName + " " + std::to_string(a.Size));
  EXPECT_EQ(got, (std::vector<std::string>{"a1 tls.key 113", "a2 legacy.txt 65", "a3 empty-key 65",
                                           "a4 tls.key 81"}));
  ASSERT_EQ(r->Attachments.size(), 4u);
  EXPECT_EQ(r->Attachments[0].Key, secret(ownKey));
  EXPECT_EQ(r->Attachments[1].Key, secret(kItemKey));
  EXPECT_EQ(r->Attachments[2].Key, secret(kItemKey));
  EXPECT_EQ(findAttachment(*r, "tls.key"), &r->Attachments[0]);
  EXPECT_EQ(findAttachment(*r, "TLS.key"), nullptr);
  EXPECT_EQ(findAttachment(*r, "foreign name"), nullptr);

  // Without an item key, an attachment without its own key is under the user key.
  Result<PlainCipher> personal = decrypt(R"({"name":)" + e("p") + R"(,"attachments":[{"id":"a","fileName":)" +
                                         e("f") + R"(,"size":"65"}]})");
  ASSERT_TRUE(personal.ok());
  ASSERT_EQ(personal->Attachments.size(), 1u);
  EXPECT_EQ(personal->Attachments[0].Key, secret(kUserKey));
  // "attachments": null or [] holds none.
  for (const char* none : {"null", "[]"}) {
    Result<PlainCipher> p = decrypt(R"({"name":)" + e("p") + R"(,"attachments":)" + none + "}");
    ASSERT_TRUE(p.ok());
    EXPECT_TRUE(p->Attachments.empty());
  }
}

TEST(DecryptAttachment, OpensTheFileOfTheListedSize) {
  const std::string key = seqKey(200);
  const std::string file = attachmentFile(key, "-----BEGIN PRIVATE KEY-----\n");
  PlainAttachment a{"a1", "tls.key", file.size(), secret(key)};
  Bytes buffer = file;
  Result<ByteView> plain = openAttachmentFile(a, buffer);
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  EXPECT_EQ(*plain, "-----BEGIN PRIVATE KEY-----\n");

  const auto errorFor = [](const PlainAttachment& att, Bytes f) {
    Result<ByteView> r = openAttachmentFile(att, f);
    return r.ok() ? std::string("(ok)") : r.error().message();
  };
  a.Size = file.size() + 16;
  EXPECT_EQ(errorFor(a, file), "file is 81 bytes, the server lists 97");
  a.Size = file.size() - 1;
  EXPECT_EQ(errorFor(a, file), "file is 81 bytes, the server lists 80");
  // Cut short by a whole block, at the size the server lists: the tag fails.
  a.Size = file.size() - 16;
  EXPECT_EQ(errorFor(a, file.substr(0, file.size() - 16)), "mac mismatch");
  a.Size = file.size();
  a.Key = secret(kOtherKey);
  EXPECT_EQ(errorFor(a, file), "mac mismatch");
}

}  // namespace
}  // namespace kovra
