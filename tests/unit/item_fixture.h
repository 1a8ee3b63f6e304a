// SPDX-License-Identifier: MIT
#pragma once
// Items for the tests of the model's files: keys, encrypted texts, and each item read the
// three ways the commands read one (decrypted whole, listed by name, looked up by name), which
// must all come to the same.

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/kovra/commands.h"
#include "cmd/kovra/decrypt.h"
#include "cmd/kovra/encstring.h"
#include "cmd/kovra/json.h"
#include "cmd/kovra/jsontext.h"
#include "cmd/kovra/names.h"
#include "cmd/kovra/records.h"
#include "cmd/kovra/symkey.h"
#include "cmd/kovra/testing.h"
#include "cmd/kovra/vaultkeys.h"
#include "tests/unit/testkeys.h"

namespace kovra {

inline const std::string kUserKey = seqKey(0);
inline const std::string kItemKey = seqKey(64);
inline const std::string kOtherKey = seqKey(128);

// A JSON string literal of an encrypted text (base64, "." and "|" need no escaping).
inline std::string q(std::string_view s) { return "\"" + std::string(s) + "\""; }
inline std::string e(std::string_view plain) { return q(enc(kUserKey, plain)); }

inline json::value parse(std::string_view text) {
  Result<json::value> r = parseJson(std::string(text));
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? std::move(*r) : json::value();
}

inline std::string dec(ByteView key, const json::value& v) {
  Result<EncString> es = ParseEncString(std::string_view(v.as_string().data(), v.as_string().size()));
  EXPECT_TRUE(es.ok());
  if (!es.ok()) return {};
  Result<Bytes> plain = symDecrypt(key, *es);
  EXPECT_TRUE(plain.ok()) << plain.error().message();
  return plain.ok() ? *plain : std::string();
}

inline std::vector<std::string> keysOf(const json::object& o) {
  std::vector<std::string> keys;
  for (const json::key_value_pair& kv : o) keys.emplace_back(kv.key());
  return keys;
}

inline std::string errorOf(const Result<PlainCipher>& r) { return r.ok() ? "<ok>" : r.error().message(); }

// What a NameDecryptor of the tests writes: each name, then a NUL byte.
inline void eachName(const std::string& name, HeldOutput& out) {
  out += name;
  out += '\0';
}

// The names a NameDecryptor with eachName has written so far.
inline std::vector<std::string> namesOf(NameDecryptor& decryptor) {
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
inline std::string listed(ByteView key, const json::value& v) {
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
inline std::string found(ByteView key, const json::value& v, std::string_view name,
                         std::optional<std::string_view> exceptOwner = std::nullopt) {
  const std::string text = writeJson(v);
  Result<JsonDoc> doc = checkJson(text);
  if (!doc.ok()) return doc.error().message();
  Result<PlainCipher> r = Decryptor(key).decryptNamed(doc->root(), name, exceptOwner);
  return r.ok() ? "= " + writeJson(plainCipherJson(*r)) : r.error().message();
}

// Every item decrypted here is also read as `list` reads it and looked up by name as `get`
// looks it up, which must all come to the same.
inline Result<PlainCipher> decrypt(std::string_view text, ByteView key = kUserKey) {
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

}  // namespace kovra
