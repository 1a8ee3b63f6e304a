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

// Whether the tree holds a number it keeps as a double: the tree keeps its value, not its
// spelling, so "63e1" comes back as 630, and "1e400" as infinity.
bool hasDouble(const json::value& v) {
  if (v.is_double()) return true;
  if (const json::array* a = v.if_array()) {
    for (const json::value& e : *a) {
      if (hasDouble(e)) return true;
    }
  }
  if (const json::object* o = v.if_object()) {
    for (const auto& kv : *o) {
      if (hasDouble(kv.value())) return true;
    }
  }
  return false;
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
  Result<json::value> tree = parseJson(in);
  // Known, and to be mended in the JSON unit: the tree's reader reads the tree's written form,
  // so a number in fraction or exponent form comes back respelled ("63e1" as the integer 630,
  // which an integer member then accepts where the text reader refuses it; "1e400" as null),
  // and a byte that is not UTF-8 reads as U+FFFD where the text reader keeps it (an id then
  // differs). The rest must agree.
  if (tree.ok() && !hasDouble(*tree) && fuzz::validUtf8(in)) {
    Result<cipherRaw> fromTree = readCipherRaw(*tree);
    fuzz::require(fromSpan.ok() == fromTree.ok(), "record readers disagree");
    if (fromSpan.ok()) {
      fuzz::require(fromSpan->ID == fromTree->ID && fromSpan->Name == fromTree->Name &&
                        fromSpan->Type == fromTree->Type && fromSpan->Notes == fromTree->Notes &&
                        fromSpan->Key == fromTree->Key && fromSpan->DeletedDate == fromTree->DeletedDate &&
                        fromSpan->Fields.has_value() == fromTree->Fields.has_value() &&
                        fromSpan->Login.has_value() == fromTree->Login.has_value(),
                    "record readers read different records");
    } else if (fromSpan.error().message().find("cannot read number") == std::string::npos) {
      // A number in the message is spelled as the text has it by one reader and as the tree
      // holds it by the other ("-0" and "0", "1.50" and "1.5"); the rest must agree.
      fuzz::require(fromSpan.error().message() == fromTree.error().message(),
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
