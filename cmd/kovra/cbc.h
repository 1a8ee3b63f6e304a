// SPDX-License-Identifier: MIT
#pragma once
// AES-256-CBC through EVP, with the PKCS#7 padding done here (OpenSSL's is off), for
// SymmetricKey: contexts keyed once and given a new IV per string.

#include <openssl/types.h>

#include <climits>
#include <cstddef>
#include <memory>

#include "cmd/kovra/bytes.h"
#include "cmd/kovra/result.h"

namespace kovra {

inline constexpr std::size_t kBlockSize = 16;
inline constexpr std::size_t kAesKeySize = 32;
// EVP's update calls count in int; refuse anything that would not fit, padding included.
inline constexpr std::size_t kMaxCbcInput = INT_MAX - kBlockSize;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const;
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

enum class Direction { Decrypt, Encrypt };

// Keys `ctx` with `key` and `iv` on first use; later uses only install the new IV, so the key
// schedule is computed once per context.
Status cbcInit(CipherCtx& ctx, Direction dir, ByteView key, ByteView iv);
// The padding removed in place: "bad padding" unless the last byte is 1 to 16 and no longer
// than the text.
Status unpadInPlace(Bytes& b);
void padInPlace(Bytes& b);
// Decrypts and unpads, or pads and encrypts, under `ctx` (keyed with `key` on first use);
// the IV must be 16 bytes and the ciphertext whole blocks.
Result<Bytes> cbcDecrypt(CipherCtx& ctx, ByteView key, ByteView iv, ByteView ct);
Result<Bytes> cbcEncrypt(CipherCtx& ctx, ByteView key, ByteView iv, ByteView pt);

Bytes pad(ByteView b);
Result<Bytes> unpad(ByteView b);

}  // namespace kovra
