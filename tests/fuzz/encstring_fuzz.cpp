// SPDX-License-Identifier: MIT
// Encrypted strings: the prepared key's fast paths against parsing and decrypting step by
// step, and the text form against its parse.
#include "cmd/kovra/encstring.h"
#include "cmd/kovra/symkey.h"
#include "tests/fuzz/fuzz.h"

using namespace kovra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string in = fuzz::text(data, size);
  static const std::string key = fuzz::fixedKey();
  static SymmetricKey prepared = std::move(*SymmetricKey::make(key));

  // The plain path: parse, then verify and decrypt.
  Result<EncString> es = ParseEncString(in);
  Result<Bytes> plain = es.ok() ? symDecrypt(key, *es) : Result<Bytes>(es.error());

  Result<std::string> fast = prepared.decryptText(in);
  fuzz::require(fast.ok() == plain.ok(), "decryptText and symDecrypt disagree");
  if (fast.ok()) {
    fuzz::require(*fast == *plain, "decryptText plaintext differs");
  } else {
    fuzz::require(fast.error().message() == plain.error().message(), "decryptText error differs");
  }

  std::string into = "left over";
  Status st = prepared.decryptTextInto(in, into);
  fuzz::require(st.ok() == plain.ok(), "decryptTextInto disagrees");
  if (st.ok()) fuzz::require(into == *plain, "decryptTextInto plaintext differs");
  if (!st.ok())
    fuzz::require(st.error().message() == plain.error().message(), "decryptTextInto error differs");

  Status checked = prepared.checkText(in);
  fuzz::require(checked.ok() == plain.ok(), "checkText disagrees");
  if (!checked.ok())
    fuzz::require(checked.error().message() == plain.error().message(), "checkText error differs");

  if (es.ok()) {
    // The printed form parses back to the same record.
    Result<EncString> again = ParseEncString(es->String());
    fuzz::require(again.ok(), "printed encstring does not parse");
    fuzz::require(
        again->Type == es->Type && again->IV == es->IV && again->CT == es->CT && again->MAC == es->MAC,
        "printed encstring parses to another record");
  }
  if (plain.ok()) {
    // What decrypts comes back from an encryption under the same key.
    Result<std::string> enc = prepared.encrypt(*plain);
    fuzz::require(enc.ok(), "encrypt failed");
    Result<std::string> back = prepared.decryptText(*enc);
    fuzz::require(back.ok() && *back == *plain, "encrypt does not round-trip");
  }
  return 0;
}
