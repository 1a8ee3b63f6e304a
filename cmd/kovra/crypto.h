// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/kovra/bytes.h"
#include "cmd/kovra/result.h"

namespace kovra {

// An encrypted string: type 0 (AES-256-CBC, no tag: parsed, but refused by every 64-byte
// key, which has a MAC half), or types 1 and 2
// (AES-256-CBC with HMAC-SHA-256 over IV || CT). Text form "2.iv|ct|mac" in base64.
struct EncString {
  std::uint8_t Type = 0;
  Bytes IV;
  Bytes CT;
  Bytes MAC;

  std::string String() const;
};

Result<EncString> ParseEncString(std::string_view s);

// Whether a type-1 or type-2 string could decrypt to a plaintext of `length` bytes: false only
// when the length of its ciphertext, as the decoder reads it, is one that no padding of such a
// plaintext gives (the padding adds 1 to 16 bytes). Anything else, malformed text included,
// could, as far as this tells.
bool mayDecryptTo(std::string_view encText, std::size_t length);

// Verify-then-decrypt and encrypt-then-MAC with a 64-byte key (AES half, then HMAC half).
// A type-0 string, which has no tag, is refused.
Result<Bytes> symDecrypt(ByteView key64, const EncString& es);

Bytes pad(ByteView b);
Result<Bytes> unpad(ByteView b);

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

// HMAC-SHA-256 under `key` over the parts in order, 32 bytes.
Result<Bytes> hmacSha256(ByteView key, std::initializer_list<ByteView> parts);

// A 32-byte key of its own derived from `key` with HKDF (RFC 5869, SHA-256, no salt) and
// `label`: the label makes the key one for this purpose alone, unrelated to any other use of
// `key`.
Result<SecretBytes> labelledKey(ByteView key, std::string_view label);
// HMAC-SHA-256 over a text that comes piece by piece, under labelledKey(key, label).
class LabelledMac {
 public:
  static Result<LabelledMac> make(ByteView key, std::string_view label);
  LabelledMac(LabelledMac&&) noexcept;
  LabelledMac& operator=(LabelledMac&&) noexcept;
  ~LabelledMac();
  Status update(std::string_view piece);
  // The 32-byte tag of everything given so far; the object is used up.
  Result<Bytes> tag();

 private:
  struct Impl;
  explicit LabelledMac(std::unique_ptr<Impl> state);
  std::unique_ptr<Impl> state_;
};
// Whether two tags are equal, in time that does not depend on where they differ.
bool sameTag(ByteView a, ByteView b);

// PBKDF2 (RFC 8018) with HMAC-SHA-256. An iteration count of 0 gives the result of 1, since
// the first HMAC application of each block is always made.
Result<SecretBytes> pbkdf2Sha256(ByteView password, ByteView salt, std::uint32_t iterations,
                                 std::size_t length);

// Key derivation. kdfType 1 is Argon2id; every other value is PBKDF2-HMAC-SHA256. Both start
// from the e-mail address trimmed and lower-cased. PBKDF2 uses those bytes as its salt;
// Argon2id, which needs a salt of at least 8 bytes, uses their SHA-256 digest, with `memory`
// in MiB, `iterations` passes and `parallelism` lanes, which is how an account's key is
// derived wherever else it is opened. Types other than 0 (PBKDF2) and 1 (Argon2id), and
// Argon2id parameters that cannot be used as given (no passes, no lanes or more than Argon2
// allows, less than 8 KiB per lane, more than 2^32 - 1 KiB) are rejected before anything is
// computed.
Result<SecretBytes> deriveMasterKey(std::string_view password, std::string_view email, std::int64_t kdfType,
                                    std::uint32_t iterations, std::uint32_t memory,
                                    std::uint32_t parallelism);
// The server chooses the key-derivation parameters; a lying one could ask for so little work
// that the password hash it is sent is cheap to crack. Refused, naming the value: a type
// other than 0 (PBKDF2) and 1 (Argon2id); PBKDF2 outside 5,000-2,000,000 iterations; Argon2id
// outside 2-10 passes, 16-1,024 MiB, or a parallelism outside 1-16 (checked whole, so that
// 257 is not taken for its low 8 bits, one lane).
Status checkKdfParameters(std::int64_t kdfType, std::uint32_t iterations, std::uint32_t memory,
                          std::uint32_t parallelism);
// Both fail only when OpenSSL cannot compute them (an allocation failure).
Result<std::string> masterPasswordHash(ByteView masterKey, std::string_view password);
// The two halves are HKDF-Expand (RFC 5869, HMAC-SHA-256) of the master key with "enc" and with "mac".
Result<SecretBytes> stretchKey(ByteView masterKey);

}  // namespace kovra

namespace kovra {

// ---------------------------------------------------------------------------------------------
// RSA: the account's private key, which opens the organization keys sealed to the account.

// An RSA private key read once from its PKCS#8 DER form (the plaintext of the profile's
// "privateKey"). Unwrapping accepts only the sealed forms the servers use for symmetric keys:
// "4." followed by the base64 of RSA-OAEP with SHA-1 and MGF1-SHA-1, and "3." the same with
// SHA-256; the plaintext must be a 64-byte symmetric key. Anything else is an error.
class RsaPrivateKey {
 public:
  // Fails with "not an rsa pkcs#8 key" on anything but an RSA key in PKCS#8 DER.
  static Result<RsaPrivateKey> fromPkcs8(ByteView der);

  RsaPrivateKey(RsaPrivateKey&&) noexcept;
  RsaPrivateKey& operator=(RsaPrivateKey&&) noexcept;
  ~RsaPrivateKey();

  // The 64-byte key sealed in `encText`. Errors: those of the type header as ParseEncString
  // words them, "unsupported encstring type %d" for a type other than 3 or 4, "rsa encstring
  // needs one base64 piece", the base64 decoder's, "rsa decryption failed" (wrong key, wrong
  // padding or hash), "unwrapped key must be 64 bytes".
  Result<SecretBytes> unwrapKey(std::string_view encText) const;

 private:
  struct Impl;
  explicit RsaPrivateKey(std::unique_ptr<Impl> state);
  std::unique_ptr<Impl> state_;
};

}  // namespace kovra
