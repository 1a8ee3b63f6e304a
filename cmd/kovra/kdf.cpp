// SPDX-License-Identifier: MIT
// Key derivation: the master key from the password, the password hash sent at sign-in and
// the stretched key that opens the user key.
#include "cmd/kovra/kdf.h"

#include <argon2.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <span>
#include <string>

#include "cmd/kovra/codec.h"
#include "cmd/kovra/mac.h"
#include "cmd/kovra/sha256.h"
#include "cmd/kovra/testing.h"
#include "cmd/kovra/text.h"

namespace kovra {

namespace {

// Turns a password into keys in stages: deriveMasterKey salts it with the normalized email and
// runs Argon2id for type 1 or PBKDF2 for other types, then masterPasswordHash and stretchKey each
// work from that 32-byte result. No derivation here calls checkKdfParameters, so a caller that
// wants its bounds enforced must call it first. Failures come back as Error values, except from
// hkdfExpand, which returns empty bytes.
constexpr std::size_t kMasterKeySize = 32;
constexpr std::size_t kHashBlock = 32;

// An empty view may hold a null pointer, so OpenSSL gets the address of a static byte along with
// the length 0.
const unsigned char* bytePtr(ByteView b) {
  static const unsigned char kNothing = 0;
  return b.empty() ? &kNothing : reinterpret_cast<const unsigned char*>(b.data());
}

Result<SecretBytes> argon2id(std::string_view password, ByteView salt, std::uint32_t iterations,
                             std::uint32_t memoryMiB, std::uint32_t parallelism) {
  // The parallelism is the number of lanes, as the server gave it: no part of it is dropped.
  const std::uint32_t lanes = parallelism;
  if (iterations == 0) return Error("argon2id: iterations must be at least 1");
  if (lanes == 0) return Error("argon2id: parallelism must be at least 1");
  if (lanes > ARGON2_MAX_LANES)
    return Error("argon2id: parallelism of " + std::to_string(parallelism) + " is too large");
  if (memoryMiB > UINT32_MAX / 1024) {
    return Error("argon2id: memory of " + std::to_string(memoryMiB) + " mib is too large");
  }
  const std::uint32_t memoryKiB = memoryMiB * 1024;
  if (memoryKiB < 8 * lanes) return Error("argon2id: memory must be at least 8 kib per lane");
  if (password.size() > UINT32_MAX) return Error("argon2id: password too long");

  // Argon2 wants at least 8 bytes of salt, which a short address would not give; the digest
  // of the address always has 32.
  Result<Bytes> digest = sha256Sum(salt);
  if (!digest.ok()) return digest.error().wrap("argon2id");
  Bytes saltDigest = std::move(*digest);

  SecretBytes out(kMasterKeySize, '\0');
  argon2_context ctx{};
  ctx.out = reinterpret_cast<std::uint8_t*>(out.data());
  ctx.outlen = kMasterKeySize;
  // Without ARGON2_FLAG_CLEAR_PASSWORD the library only reads the password.
  ctx.pwd = const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(password.data()));
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = reinterpret_cast<std::uint8_t*>(saltDigest.data());
  ctx.saltlen = static_cast<std::uint32_t>(saltDigest.size());
  ctx.t_cost = iterations;
  ctx.m_cost = memoryKiB;
  ctx.lanes = lanes;
  ctx.threads = lanes;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  if (int rc = argon2_ctx(&ctx, Argon2_id); rc != ARGON2_OK) {
    return Error(std::string("argon2id: ") + argon2_error_message(rc));
  }
  return out;
}

// HKDF-Expand into `out`, which has room for `length` bytes.
bool hkdfExpandInto(ByteView key, ByteView info, std::size_t length, char* out) {
  // The block counter is a single byte starting at 1, which limits the output to 255 blocks, or
  // 8160 bytes.
  if (length > 255 * kHashBlock) return false;
  Bytes t;
  std::size_t done = 0;
  for (unsigned counter = 1; done < length; ++counter) {
    const char c = static_cast<char>(counter);
    // Each block is the HMAC of the previous block, the info and the counter; in the first round
    // `t` is still empty.
    Result<Bytes> block = hmacSha256(key, {t, info, ByteView(&c, 1)});
    secureWipe(t.data(), t.size());
    if (!block) return false;
    t = std::move(*block);
    // The last block may be cut short: a length of 40 copies 32 bytes, then 8.
    std::size_t n = std::min(kHashBlock, length - done);
    std::memcpy(out + done, t.data(), n);
    done += n;
  }
  secureWipe(t.data(), t.size());
  return true;
}

}  // namespace

Result<SecretBytes> pbkdf2Sha256(ByteView password, ByteView salt, std::uint32_t iterations,
                                 std::size_t length) {
  // OpenSSL takes the count and the lengths as int, so larger values must be refused before the
  // casts.
  if (iterations > INT_MAX)
    return Error("pbkdf2: iteration count " + std::to_string(iterations) + " is too large");
  if (password.size() > INT_MAX || salt.size() > INT_MAX || length > INT_MAX) {
    return Error("pbkdf2: input too long");
  }
  // OpenSSL refuses a count of 0; every block's first HMAC application is made either way,
  // so 0 means the same as 1.
  const int count = iterations == 0 ? 1 : static_cast<int>(iterations);
  SecretBytes out(length, '\0');
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(bytePtr(password)), static_cast<int>(password.size()),
                        bytePtr(salt), static_cast<int>(salt.size()), count, EVP_sha256(),
                        static_cast<int>(length), reinterpret_cast<unsigned char*>(out.data())) != 1) {
    return Error("pbkdf2 failed");
  }
  return out;
}

Result<SecretBytes> deriveMasterKey(std::string_view password, std::string_view email, std::int64_t kdfType,
                                    std::uint32_t iterations, std::uint32_t memory,
                                    std::uint32_t parallelism) {
  const std::string salt = toLowerUnicode(trimSpace(email));
  if (kdfType == 1) return argon2id(password, salt, iterations, memory, parallelism);
  if (kdfType != 0) return Error("kdf: unknown type " + std::to_string(kdfType));
  return pbkdf2Sha256(password, salt, iterations, kMasterKeySize);
}

Status checkKdfParameters(std::int64_t kdfType, std::uint32_t iterations, std::uint32_t memory,
                          std::uint32_t parallelism) {
  struct Bound {
    std::string_view what;
    std::uint32_t value, low, high;
  };
  // Only 0 and 1 are types; reading any other number as PBKDF2 would take a value the server
  // may mean otherwise.
  if (kdfType != 0 && kdfType != 1) return Error("kdf refused: unknown type " + std::to_string(kdfType));
  const bool argon = kdfType == 1;
  const Bound pbkdf2[] = {{"pbkdf2 iterations", iterations, 5'000, 2'000'000}};
  const Bound argon2[] = {{"argon2id iterations", iterations, 2, 10},
                          {"argon2id memory (mib)", memory, 16, 1'024},
                          {"argon2id parallelism", parallelism, 1, 16}};
  for (const Bound& b : argon ? std::span<const Bound>(argon2) : std::span<const Bound>(pbkdf2)) {
    if (b.value < b.low || b.value > b.high) {
      return Error("kdf refused: " + std::string(b.what) + " " + std::to_string(b.value) + " outside " +
                   std::to_string(b.low) + "-" + std::to_string(b.high));
    }
  }
  return {};
}

Result<std::string> masterPasswordHash(ByteView masterKey, std::string_view password) {
  // The roles are swapped here: the master key is the PBKDF2 password and the password is the
  // salt, with one iteration.
  KOVRA_TRY_ASSIGN(const SecretBytes hash, pbkdf2Sha256(masterKey, password, 1, kMasterKeySize));
  return base64Encode(view(hash));
}

Result<SecretBytes> stretchKey(ByteView masterKey) {
  // Bytes 0-31 are expanded with "enc" and bytes 32-63 with "mac"; swapping the halves would yield
  // a different key.
  SecretBytes out(2 * kHashBlock, '\0');
  if (!hkdfExpandInto(masterKey, "enc", kHashBlock, out.data()) ||
      !hkdfExpandInto(masterKey, "mac", kHashBlock, out.data() + kHashBlock)) {
    return Error("stretch key: hkdf failed");
  }
  return out;
}

// An empty result means failure only when `length` is not 0, since a request for 0 bytes also
// returns empty.
Bytes hkdfExpand(ByteView key, ByteView info, std::size_t length) {
  Bytes out(length, '\0');
  if (!hkdfExpandInto(key, info, length, out.data())) return Bytes();
  return out;
}

}  // namespace kovra
