// SPDX-License-Identifier: MIT
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "cmd/kovra/bytes.h"
#include "cmd/kovra/encstring.h"
#include "cmd/kovra/result.h"

namespace kovra {

// A 64-byte symmetric key with its AES and HMAC state set up once, for the many strings of a
// vault under one key: symDecrypt and symEncrypt behave exactly as decrypt and encrypt on a
// key made for the call. One object must not be used from two threads at once.
class SymmetricKey {
 public:
  // Fails with "symmetric key must be 64 bytes" on any other length.
  static Result<SymmetricKey> make(ByteView key64);

  SymmetricKey(SymmetricKey&&) noexcept;
  SymmetricKey& operator=(SymmetricKey&&) noexcept;
  ~SymmetricKey();

  Result<Bytes> decrypt(const EncString& es);
  Result<std::string> encrypt(ByteView plaintext);
  // Parses the text form and verifies and decrypts it: the same plaintext or error as
  // ParseEncString followed by decrypt, checks in the same order. A well-formed type-1 or
  // type-2 string that verifies allocates nothing but the returned plaintext; anything else
  // takes exactly the path of those two calls.
  Result<std::string> decryptText(std::string_view encText);
  // The same into `plain`, whose storage is reused from string to string.
  Status decryptTextInto(std::string_view encText, std::string& plain);
  // Whether decryptText would succeed, with the same error when not; the plaintext is never
  // made whole.
  Status checkText(std::string_view encText);

  // An encrypted file (an attachment): the type byte 2, a 16-byte IV, a 32-byte HMAC-SHA-256
  // tag over IV and ciphertext, then the AES-256-CBC ciphertext. The tag is verified over the
  // whole file before anything is decrypted; then the ciphertext is decrypted where it lies,
  // so no second copy of the file is made, and the plaintext is the returned view into
  // `file`. Errors, in the order checked: "empty file", "unsupported file type %d", "file too
  // short" (less than the header and one block), "ciphertext not block aligned", "mac
  // mismatch", "bad padding"; on any of them `file` is left as it was.
  Result<ByteView> decryptFileInPlace(Bytes& file);
  // The key's 64 bytes, for what is protected by this key as well as by the strings under
  // it (an attachment without a key of its own is under its item's key).
  ByteView bytes() const;

 private:
  struct Impl;
  explicit SymmetricKey(std::unique_ptr<Impl> state);
  std::unique_ptr<Impl> state_;
};

// Verify-then-decrypt and encrypt-then-MAC with a 64-byte key (AES half, then HMAC half).
// A type-0 string, which has no tag, is refused.
Result<Bytes> symDecrypt(ByteView key64, const EncString& es);

}  // namespace kovra
