// SPDX-License-Identifier: MIT
// One item as the server could send it: reading the record from the checked text against
// reading it from the tree, and every way of decrypting it against each other.
#include "cmd/kovra/commands.h"
#include "cmd/kovra/decrypt.h"
#include "cmd/kovra/json.h"
#include "cmd/kovra/jsontext.h"
#include "cmd/kovra/records.h"
#include "cmd/kovra/testing.h"
#include "tests/fuzz/fuzz.h"

using namespace kovra;

namespace {

// An error message with the number it shows cut out: one reader reads the number as the text
// spells it and the other as the tree holds it ("-0" and "0", "63e1" and "630.0").
std::string withoutNumber(std::string message) {
  constexpr std::string_view kNumber = "cannot read number ";
  const std::size_t at = message.find(kNumber);
  if (at == std::string::npos) return message;
  const std::size_t from = at + kNumber.size();
  const std::size_t to = message.find(" into ", from);
  if (to != std::string::npos) message.erase(from, to - from);
  return message;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string in = fuzz::text(data, size);
  static const std::string key = fuzz::fixedKey();
  static Decryptor decryptor(key);

  Result<JsonDoc> doc = checkJson(in);
  if (!doc.ok()) return 0;
  const JsonSpan span = doc->root();

  Result<cipherRaw> fromSpan = readCipherRaw(span);
  // The tree parser accepts exactly what the checker accepts.
  Result<json::value> tree = parseJson(in);
  fuzz::require(tree.ok(), "tree parser refuses checked text");
  {
    Result<cipherRaw> fromTree = readCipherRaw(*tree);
    fuzz::require(fromSpan.ok() == fromTree.ok(), "record readers disagree");
    if (fromSpan.ok()) {
      fuzz::require(fromSpan->ID == fromTree->ID && fromSpan->Name == fromTree->Name &&
                        fromSpan->Type == fromTree->Type && fromSpan->Notes == fromTree->Notes &&
                        fromSpan->Key == fromTree->Key && fromSpan->DeletedDate == fromTree->DeletedDate &&
                        fromSpan->Fields.has_value() == fromTree->Fields.has_value() &&
                        fromSpan->Login.has_value() == fromTree->Login.has_value(),
                    "record readers read different records");
    } else {
      fuzz::require(withoutNumber(fromSpan.error().message()) == withoutNumber(fromTree.error().message()),
                    "record readers fail differently");
    }
  }

  Result<PlainCipher> full = decryptor.decrypt(span);
  Result<PlainCipher> head = decryptor.decrypt(span, Decryptor::Part::Head);
  fuzz::require(full.ok() == head.ok(), "head and full decryption disagree");
  std::string name = "left over";
  Status named = decryptor.decryptName(span, name);
  fuzz::require(named.ok() == full.ok(), "decryptName and decrypt disagree");
  Result<PlainCipher> single = DecryptCipher(key, std::string_view(in));
  fuzz::require(single.ok() == full.ok(), "DecryptCipher and Decryptor disagree");
  if (!full.ok()) return 0;

  fuzz::require(name == full->Name && head->Name == full->Name && single->Name == full->Name,
                "decrypted names differ");
  fuzz::require(head->ID == full->ID && head->Notes == full->Notes, "head differs from full");
  Result<PlainCipher> found = decryptor.decryptNamed(span, full->Name);
  fuzz::require(found.ok() && found->Name == full->Name && found->Fields.size() == full->Fields.size(),
                "decryptNamed misses the item by its own name");
  // What `get` prints is always valid JSON.
  fuzz::require(parseJson(writeJson(plainCipherJson(*full), JsonStyle::Indented)).ok(),
                "get output not JSON");
  return 0;
}
