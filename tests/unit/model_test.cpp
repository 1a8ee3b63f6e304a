// SPDX-License-Identifier: MIT
#include "cmd/kovra/model.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/kovra/crypto.h"
#include "cmd/kovra/json.h"
#include "cmd/kovra/jsontext.h"
#include "cmd/kovra/testing.h"
#include "cmd/kovra/util.h"
#include "tests/unit/rsa_fixture.h"
#include "tests/unit/testkeys.h"

namespace kovra {
namespace {

const std::string kUserKey = seqKey(0);
const std::string kItemKey = seqKey(64);
const std::string kOtherKey = seqKey(128);

// A JSON string literal of an encrypted text (base64, "." and "|" need no escaping).
std::string q(std::string_view s) { return "\"" + std::string(s) + "\""; }
std::string e(std::string_view plain) { return q(enc(kUserKey, plain)); }

json::value parse(std::string_view text) {
  Result<json::value> r = parseJson(std::string(text));
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? std::move(*r) : json::value();
}

std::string dec(ByteView key, const json::value& v) {
  Result<EncString> es = ParseEncString(std::string_view(v.as_string().data(), v.as_string().size()));
  EXPECT_TRUE(es.ok());
  if (!es.ok()) return {};
  Result<Bytes> plain = symDecrypt(key, *es);
  EXPECT_TRUE(plain.ok()) << plain.error().message();
  return plain.ok() ? *plain : std::string();
}

std::vector<std::string> keysOf(const json::object& o) {
  std::vector<std::string> keys;
  for (const json::key_value_pair& kv : o) keys.emplace_back(kv.key());
  return keys;
}

std::string errorOf(const Result<PlainCipher>& r) { return r.ok() ? "<ok>" : r.error().message(); }

// What a NameDecryptor of the tests writes: each name, then a NUL byte.
void eachName(const std::string& name, HeldOutput& out) {
  out += name;
  out += '\0';
}

// The names a NameDecryptor with eachName has written so far.
std::vector<std::string> namesOf(NameDecryptor& decryptor) {
  std::ostringstream text;
  text << decryptor.output();
  std::vector<std::string> names;
  const std::string all = text.str();
  for (std::size_t at = 0; at < all.size();) {
    const std::size_t end = all.find('\0', at);
    names.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  return names;
}

// What `list` makes of an item: its name, or why it is left out.
std::string listed(ByteView key, const json::value& v) {
  const std::string text = writeJson(v);
  Result<JsonDoc> doc = checkJson(text);
  if (!doc.ok()) return doc.error().message();
  std::string name = "left over from the item before";
  const Status st = Decryptor(key).decryptName(doc->root(), name);
  // The names `list` prints come from NameDecryptor, which must leave out the same items.
  VaultKeys keys(key);
  NameDecryptor decryptor(keys, eachName);
  decryptor.add(doc->root());
  EXPECT_EQ(namesOf(decryptor), st.ok() ? std::vector<std::string>{name} : std::vector<std::string>{})
      << text;
  return st.ok() ? "= " + name : st.error().message();
}

// What `get NAME` makes of an item: the item as it prints it, or why it is passed over.
// With `exceptOwner`, as a read's search for other owners' items of a name it has found.
std::string found(ByteView key, const json::value& v, std::string_view name,
                  std::optional<std::string_view> exceptOwner = std::nullopt) {
  const std::string text = writeJson(v);
  Result<JsonDoc> doc = checkJson(text);
  if (!doc.ok()) return doc.error().message();
  Result<PlainCipher> r = Decryptor(key).decryptNamed(doc->root(), name, exceptOwner);
  return r.ok() ? "= " + writeJson(plainCipherJson(*r)) : r.error().message();
}

// Every item decrypted here is also read as `list` reads it and looked up by name as `get`
// looks it up, which must all come to the same.
Result<PlainCipher> decrypt(std::string_view text, ByteView key = kUserKey) {
  const json::value v = parse(text);
  Result<PlainCipher> r = DecryptCipher(key, v);
  EXPECT_EQ(listed(key, v), r.ok() ? "= " + r->Name : r.error().message()) << text;
  if (r.ok()) {
    EXPECT_EQ(found(key, v, r->Name), "= " + writeJson(plainCipherJson(*r))) << text;
    EXPECT_EQ(found(key, v, r->Name + "?"), "name differs") << text;
    // Passed over unread when its owner (here the personal vault) is the one left out.
    EXPECT_EQ(r->OrganizationID, "") << text;
    EXPECT_EQ(found(key, v, r->Name, ""), "owner passed over") << text;
    EXPECT_EQ(found(key, v, r->Name, "org"), "= " + writeJson(plainCipherJson(*r))) << text;
  } else if (const std::string missed = found(key, v, ""); missed != "name differs") {
    EXPECT_EQ(missed, r.error().message()) << text;  // it failed before any name could differ
  }
  return r;
}

TEST(ModelDecrypt, WholeItem) {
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
TEST(ModelDecrypt, BlocksOfCardsIdentitiesAndSshKeys) {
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

TEST(ModelDecrypt, ItemFolderID) {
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

TEST(ModelDecrypt, DeletedDate) {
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
TEST(ModelDecrypt, TrashShelfReadsOnlyTrashedItems) {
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

TEST(ModelDecrypt, EmptyNameAndKeyForms) {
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

TEST(ModelDecrypt, ItemKeyProtectsEveryString) {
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

TEST(ModelDecrypt, KeyNameAndNotesFailures) {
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

TEST(ModelDecrypt, FailingFieldsAreDropped) {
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

TEST(ModelDecrypt, LoginValuesAndURIs) {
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

TEST(ModelDecrypt, MemberNamesMatchExactlyThenWithoutCase) {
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
TEST(ModelDecrypt, NearMissNamesAreOtherMembers) {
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

TEST(ModelDecrypt, WrongKindsFailTheWholeReading) {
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

// An attachment file as the servers store it: type 2, IV, tag over IV and ciphertext, then
// the ciphertext.
std::string attachmentFile(ByteView key, std::string_view plain) {
  const std::string iv(16, 'i');
  const Bytes ct = *aesCBCEncrypt(key.substr(0, 32), iv, plain);
  return "\x02" + iv + *hmacSha256(key.substr(32), {iv, ct}) + ct;
}

TEST(ModelDecrypt, AttachmentsUnderTheItemKey) {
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

TEST(ModelAttachment, OpensTheFileOfTheListedSize) {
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

TEST(ModelRaw, ReadKeepsEveryKnownMember) {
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

TEST(ModelJson, IndentedItemBytes) {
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

  c.Fields.clear();
  c.URIs = {"u1", "u2"};
  EXPECT_EQ(writeJson(plainCipherJson(c)),
            R"({"id":"id-1","name":"a\u003cb","notes":"","type":2,"fields":null,)"
            R"("login":{"username":"","password":""},"folderId":"","uris":["u1","u2"]})");

  // Attachments come last, and only when there are some.
  c.Attachments = {PlainAttachment{"a1", "tls.key", 4145, secret(kItemKey)},
                   PlainAttachment{"a2", "x\n", 65, {}}};
  EXPECT_EQ(writeJson(plainCipherJson(c)),
            R"({"id":"id-1","name":"a\u003cb","notes":"","type":2,"fields":null,)"
            R"("login":{"username":"","password":""},"folderId":"","uris":["u1","u2"],)"
            R"("attachments":[{"fileName":"tls.key","size":4145},{"fileName":"x\n","size":65}]})");
}

// Keeps the text of every item it is handed, as a command keeps what it found; or of the
// first only, as a command that stops at a match.
class ItemTexts final : public ItemSink {
 public:
  explicit ItemTexts(bool all = true) : all_(all) {}
  bool item(JsonSpan raw) override {
    texts.emplace_back(raw.text());
    return all_;
  }
  std::vector<std::string> texts;

 private:
  bool all_;
};

TEST(ModelSync, ReadsTheChosenCiphersList) {
  const struct {
    const char* body;
    std::vector<std::string> items;
  } ok[] = {
      {R"({"ciphers":[{"id":"a"},5,null],"folders":[]})", {R"({"id":"a"})", "5", "null"}},
      {R"({"Ciphers":[{}]})", {"{}"}},
      {R"({"ciphers":[]})", {}},
      {R"({"ciphers":null})", {}},
      {R"({"profile":{}})", {}},
      {"null", {}},
      {" {\"ciph\\u0065rs\" : [ 1 , 2 ] } ", {"1", "2"}},
      {R"({"profile":{"ciphers":[1]},"CIPHERS":[2]})", {"2"}},
  };
  for (const auto& c : ok) {
    ItemTexts sink;
    VaultKeys keys(kUserKey);
    Status st = readSyncItems(c.body, keys, sink);
    ASSERT_TRUE(st.ok()) << c.body << ": " << st.error().message();
    EXPECT_EQ(sink.texts, c.items) << c.body;
  }
  const struct {
    const char* body;
    const char* message;
  } bad[] = {
      {R"({"ciphers":{}})", R"(json: cannot read object into array member "ciphers")"},
      {R"({"ciphers":"x"})", R"(json: cannot read string into array member "ciphers")"},
      {R"({"ciphers":-5e1})", R"(json: cannot read number -5e1 into array member "ciphers")"},
      // Two members that could be the list, whichever comes first: the answer is malformed.
      {R"({"ciphers":[1],"ciphers":[2]})", R"(json: duplicate member "ciphers" at offset 15)"},
      {R"({"Ciphers":[1],"ciphers":null,"CIPHERS":[3]})", R"(json: duplicate member "ciphers" at offset 15)"},
      {R"({"ciphers":7,"ciph\u0065rs":[]})", R"(json: duplicate member "ciphers" at offset 13)"},
      // A syntax error anywhere is reported before a duplicate.
      {R"({"ciphers":[1],"ciphers":[2],})", "json: syntax error at offset 29"},
      {"[]", "json: cannot read array into a record"},
      {"not json", "json: syntax error at offset 1"},
      {R"({"ciphers":[)", "json: incomplete JSON at offset 12"},
      {R"({"ciphers":[}])", "json: syntax error at offset 12"},
      {R"({"ciphers":[{"id":"a"}]} x)", "json: extra data at offset 25"},
      {"", "json: incomplete JSON at offset 0"},
  };
  for (const auto& c : bad) {
    ItemTexts sink;
    VaultKeys keys(kUserKey);
    Status st = readSyncItems(c.body, keys, sink);
    ASSERT_FALSE(st.ok()) << c.body;
    EXPECT_EQ(st.error().message(), c.message) << c.body;
  }
}

// Names come out in the order items go in, across the many batches of a large vault and
// around the items left out, also when the output is taken between items; the same when the
// names are decrypted in place, as the items are added.
TEST(ModelNames, OrderAcrossBatches) {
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

// A sink that stops early is handed nothing more, but the rest of the answer is still checked.
TEST(ModelSync, StoppingStillChecks) {
  ItemTexts first(false);
  VaultKeys keys(kUserKey);
  EXPECT_EQ(readSyncItems(R"({"ciphers":[1,2,3]} })", keys, first).error().message(),
            "json: extra data at offset 20");
  EXPECT_EQ(first.texts, std::vector<std::string>{"1"});
}

// A vault shared through an organization. The account's user key is kOtherKey; the
// organization's key, sealed in the fixture to the account's RSA key, is kUserKey's bytes.
struct SharedVault {
  const std::string& userKey = kOtherKey;
  const std::string& orgKey = kUserKey;

  std::string item(std::string_view name, std::string_view org, const std::string& key) const {
    std::string t = R"({"id":")" + std::string(name) + R"(","name":)" + q(enc(key, name));
    if (!org.empty()) t += R"(,"organizationId":")" + std::string(org) + "\"";
    return t + "}";
  }
  std::string personal(std::string_view name) const { return item(name, "", userKey); }
  std::string shared(std::string_view name, std::string_view org = "team") const {
    return item(name, org, orgKey);
  }
  // With its own item key, sealed under the organization's key.
  std::string sharedOwnKey(std::string_view name) const {
    return R"({"id":")" + std::string(name) + R"(","organizationId":"team","key":)" +
           q(enc(orgKey, kItemKey)) + R"(,"name":)" + q(enc(kItemKey, name)) + "}";
  }
  std::string profile(std::string_view sealed = testing::kSealedType4) const {
    const std::string der = *fromHex(testing::kRsaPkcs8Hex);
    return R"({"privateKey":)" + q(enc(userKey, der)) + R"(,"organizations":[{"id":"team","key":")" +
           std::string(sealed) + R"("}]})";
  }
};

// Names of the items that decrypt, in the order they were handed on; "-" for one that does not.
// `when` holds a letter per item: "e" for one handed on before the profile was read, "p" after.
class DecryptedNames final : public ItemSink {
 public:
  DecryptedNames(VaultKeys& keys, std::size_t stopAfter = SIZE_MAX)
      : keys_(keys), decryptor_(keys), stopAfter_(stopAfter) {}
  bool item(JsonSpan raw) override {
    Result<PlainCipher> p = decryptor_.decrypt(raw, Decryptor::Part::Head);
    names.push_back(p.ok() ? p->Name : "-");
    when += keys_.profileRead() ? 'p' : 'e';
    return names.size() < stopAfter_;
  }
  std::vector<std::string> names;
  std::string when;

 private:
  const VaultKeys& keys_;
  Decryptor decryptor_;
  std::size_t stopAfter_;
};

// The names `list` prints of the items it is handed, through NameDecryptor.
class ListedNames final : public ItemSink {
 public:
  explicit ListedNames(VaultKeys& keys) : decryptor_(keys, eachName) {}
  bool item(JsonSpan raw) override {
    decryptor_.add(raw);
    return true;
  }
  std::vector<std::string> names() { return namesOf(decryptor_); }

 private:
  NameDecryptor decryptor_;
};

// The names of those that decrypt, as DecryptedNames has them ("-" for one that does not).
std::vector<std::string> decrypting(std::vector<std::string> names) {
  names.erase(std::remove(names.begin(), names.end(), "-"), names.end());
  return names;
}

// `key` sealed as type 4 to the fixture's RSA key, by OpenSSL rather than the fixture: a key
// that opens, but not to the fixture's organization key.
std::string sealToFixtureKey(ByteView key) {
  const std::string der = *fromHex(testing::kRsaPkcs8Hex);
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> rsa(
      d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())), &EVP_PKEY_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(rsa.get(), nullptr),
                                                                  &EVP_PKEY_CTX_free);
  std::string out(256, '\0');
  std::size_t n = out.size();
  const bool ok = rsa && ctx && EVP_PKEY_encrypt_init(ctx.get()) > 0 &&
                  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) > 0 &&
                  EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                                   reinterpret_cast<const unsigned char*>(key.data()), key.size()) > 0;
  EXPECT_TRUE(ok);
  out.resize(n);
  return "4." + base64Encode(out);
}

// Organization items decrypt under their organization's key wherever the profile stands;
// items are handed on in server order, also those that had to wait for the profile.
TEST(ModelSync, OrganizationItemsInServerOrderWhereverTheProfileStands) {
  const SharedVault v;
  const std::string items = "[" + v.personal("p1") + "," + v.shared("o1") + "," + v.personal("p2") + "," +
                            v.sharedOwnKey("o2") + "," + v.shared("x", "other") + "," + v.personal("p3") +
                            "]";
  const std::vector<std::string> all = {"p1", "o1", "p2", "o2", "-", "p3"};
  const std::string profile = v.profile();
  const struct {
    std::string body;
    std::vector<std::string> names;
  } cases[] = {
      {R"({"profile":)" + profile + R"(,"ciphers":)" + items + "}", all},
      {R"({"ciphers":)" + items + R"(,"profile":)" + profile + "}", all},
      {R"({"ciphers":)" + items + R"(,"folders":[],"Profile":)" + profile + R"(,"sends":[]})", all},
      // No profile, or one that does not read: organization items do not decrypt.
      {R"({"ciphers":)" + items + "}", {"p1", "-", "p2", "-", "-", "p3"}},
      {R"({"ciphers":)" + items + R"(,"profile":null})", {"p1", "-", "p2", "-", "-", "p3"}},
      {R"({"ciphers":)" + items + R"(,"profile":)" + v.profile(testing::kSealedOtherKey) + "}",
       {"p1", "-", "p2", "-", "-", "p3"}},
  };
  for (const auto& c : cases) {
    VaultKeys keys(v.userKey);
    DecryptedNames sink(keys);
    Status st = readSyncItems(c.body, keys, sink);
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(sink.names, c.names) << c.body;

    VaultKeys listKeys(v.userKey);
    ListedNames listed(listKeys);
    ASSERT_TRUE(readSyncItems(c.body, listKeys, listed).ok());
    EXPECT_EQ(listed.names(), decrypting(c.names)) << c.body;
  }
  // A sink that stops is handed nothing more, from the waiting items or later ones.
  VaultKeys keys(v.userKey);
  DecryptedNames first3(keys, 3);
  ASSERT_TRUE(readSyncItems(R"({"ciphers":)" + items + R"(,"profile":)" + profile + "}", keys, first3).ok());
  EXPECT_EQ(first3.names, (std::vector<std::string>{"p1", "o1", "p2"}));
  // The write path's key: the user key, else the organization's.
  EXPECT_EQ(std::string(*keys.protectingKey(std::nullopt)), v.userKey);
  EXPECT_EQ(std::string(*keys.protectingKey("")), v.userKey);
  EXPECT_EQ(std::string(*keys.protectingKey("team")), v.orgKey);
  EXPECT_EQ(keys.protectingKey("other").error().message(), "organization key: not a member");
}

// Before the profile, an organization's item decrypts at once under an early key; the profile
// then says whether each key used early was its own (when not, syncItems reads the answer
// again without them: SyncTest in session_test.cpp).
TEST(ModelSync, EarlyKeysHoldOnlyWhenTheProfileGivesTheSameKey) {
  const SharedVault v;
  const std::string items = "[" + v.personal("p1") + "," + v.shared("o1") + "," + v.personal("p2") + "," +
                            v.sharedOwnKey("o2") + "," + v.shared("x", "other") + "," + v.personal("p3") +
                            "]";
  const std::string profile = v.profile();
  const std::string privateKey(parse(profile).at("privateKey").as_string());
  const std::string samePrivateKey = enc(v.userKey, *fromHex(testing::kRsaPkcs8Hex));  // another text
  const std::string ciphersFirst = R"({"ciphers":)" + items + R"(,"profile":)" + profile + "}";
  const std::string profileFirst = R"({"profile":)" + profile + R"(,"ciphers":)" + items + "}";
  const std::string noProfile = R"({"ciphers":)" + items + "}";
  const auto team = [&](std::string sealed) { return SealedOrgKeys{privateKey, {{"team", sealed}}}; };
  const std::string other = testing::kSealedOtherKey;
  const SealedOrgKeys sealedOtherwise{samePrivateKey, {{"team", testing::kSealedType3}}};
  const SealedOrgKeys withOther{privateKey,
                                {{"team", testing::kSealedType4}, {"other", testing::kSealedType4}}};
  const struct {
    const char* what;
    SealedOrgKeys early;
    std::string body;
    bool held;
    std::string names;  // as DecryptedNames has them, joined by blanks
    std::string when;
  } cases[] = {
      {"the profile's own", team(testing::kSealedType4), ciphersFirst, true, "p1 o1 p2 o2 - p3", "eeeepp"},
      {"the same keys sealed otherwise", sealedOtherwise, ciphersFirst, true, "p1 o1 p2 o2 - p3", "eeeepp"},
      {"sealed to another RSA key", team(other), ciphersFirst, false, "p1 - p2 - - p3", "eeeepp"},
      {"another organization key", team(sealToFixtureKey(kOtherKey)), ciphersFirst, false, "p1 - p2 - - p3",
       "eeeepp"},
      // "other" is no organization of the profile: what its key opened early must not stand.
      {"an organization the profile lacks", withOther, ciphersFirst, false, "p1 o1 p2 o2 x p3", "eeeeee"},
      // Without a profile, the end of the answer stands for one that gives no key.
      {"no profile", team(testing::kSealedType4), noProfile, false, "p1 o1 p2 o2 - p3", "eeeepp"},
      {"never used", {privateKey, {{"nobody", other}}}, ciphersFirst, true, "p1 o1 p2 o2 - p3", "eppppp"},
      {"profile first", team(other), profileFirst, true, "p1 o1 p2 o2 - p3", "pppppp"},
  };
  const auto joined = [](const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names) out += (out.empty() ? "" : " ") + n;
    return out;
  };
  for (const auto& c : cases) {
    VaultKeys keys(v.userKey);
    keys.useEarlyKeys(c.early);
    DecryptedNames sink(keys);
    ASSERT_TRUE(readSyncItems(c.body, keys, sink).ok()) << c.what;
    EXPECT_EQ(keys.earlyKeysHeld(), c.held) << c.what;
    EXPECT_EQ(joined(sink.names), c.names) << c.what;
    EXPECT_EQ(sink.when, c.when) << c.what;
    VaultKeys listKeys(v.userKey);
    listKeys.useEarlyKeys(c.early);
    ListedNames listed(listKeys);
    ASSERT_TRUE(readSyncItems(c.body, listKeys, listed).ok()) << c.what;
    EXPECT_EQ(listed.names(), decrypting(sink.names)) << c.what;
  }
  // The profile's keys, as the session keeps them: none without a profile.
  VaultKeys keys(v.userKey);
  DecryptedNames sink(keys);
  EXPECT_EQ(keys.profileKeys(), SealedOrgKeys{});
  ASSERT_TRUE(readSyncItems(ciphersFirst, keys, sink).ok());
  // With a copy of the key opened.
  SealedOrgKeys kept = keys.profileKeys();
  ASSERT_EQ(kept.Orgs.size(), 1u);
  EXPECT_EQ(kept.Orgs[0].Opened.rfind("2.", 0), 0u);
  kept.Orgs[0].Opened.clear();
  EXPECT_EQ(kept, (SealedOrgKeys{privateKey, {{"team", testing::kSealedType4}}}));
}

// Two members that could be the profile make the answer malformed, as two lists do.
TEST(ModelSync, ASecondProfileIsRefused) {
  const struct {
    const char* body;
    const char* message;
  } bad[] = {
      {R"({"profile":{},"ciphers":[],"PROFILE":{}})", R"(json: duplicate member "profile" at offset 27)"},
      {R"({"profile":1,"ciphers":[],"ciphers":[],"profile":2})",
       R"(json: duplicate member "ciphers" at offset 26)"},
  };
  for (const auto& c : bad) {
    VaultKeys keys(kUserKey);
    ItemTexts sink;
    Status st = readSyncItems(c.body, keys, sink);
    ASSERT_FALSE(st.ok()) << c.body;
    EXPECT_EQ(st.error().message(), c.message) << c.body;
  }
}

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
