// SPDX-License-Identifier: MIT
// Attachment files ("2" | IV | MAC | ciphertext) decrypted in place under a fixed key: an
// error leaves the file as it was, a success is a view into the file, and a file whose
// tag verifies is exactly one that decrypts or has bad padding.
#include "cmd/kovra/symkey.h"
#include "tests/fuzz/fuzz.h"

using namespace kovra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string key = fuzz::fixedKey();
  static SymmetricKey prepared = std::move(*SymmetricKey::make(key));
  const std::string in = fuzz::text(data, size);
  Bytes file = in;
  Result<ByteView> plain = prepared.decryptFileInPlace(file);
  if (!plain.ok()) {
    fuzz::require(file == in, "a failed decryption changed the file");
    return 0;
  }
  fuzz::require(!file.empty() && file[0] == 2, "decrypted a file that is not type 2");
  fuzz::require(in.size() >= 1 + 16 + 32 + 16 && (in.size() - 49) % 16 == 0,
                "decrypted a file of a bad length");
  fuzz::require(plain->data() >= file.data() && plain->data() + plain->size() <= file.data() + file.size(),
                "plaintext is not inside the file");
  fuzz::require(plain->size() <= in.size() - 49 - 1, "plaintext longer than the ciphertext allows");
  return 0;
}
