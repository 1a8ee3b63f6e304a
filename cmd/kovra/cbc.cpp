// SPDX-License-Identifier: MIT
#include "cmd/kovra/cbc.h"

#include <openssl/evp.h>

#include <utility>

namespace kovra {

void CipherCtxFree::operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }

namespace {

// The algorithm is fetched once per process: a fetch by name on every call would cost more
// than the work itself for the short strings of a vault.
const EVP_CIPHER* aes256Cbc() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  return cipher;
}

Status checkAesKey(ByteView key) {
  if (key.size() != kAesKeySize) return Error("aes key must be 32 bytes");
  return {};
}

Status checkIv(ByteView iv) {
  if (iv.size() != kBlockSize) return Error("iv must be 16 bytes");
  return {};
}

Status checkCiphertext(ByteView ct) {
  if (ct.empty() || ct.size() % kBlockSize != 0) return Error("ciphertext not block aligned");
  if (ct.size() > kMaxCbcInput) return Error("ciphertext too long");
  return {};
}

// Block-aligned CBC over `data` in place.
Status cbcRun(EVP_CIPHER_CTX* ctx, Bytes& data) {
  auto* p = reinterpret_cast<unsigned char*>(data.data());
  int outLen = 0;
  if (EVP_CipherUpdate(ctx, p, &outLen, p, static_cast<int>(data.size())) != 1 ||
      static_cast<std::size_t>(outLen) != data.size()) {
    return Error("aes-256-cbc failed");
  }
  return {};
}

}  // namespace

// Keys `ctx` with `key` and `iv` on first use; later uses only install the new IV, so the key
// schedule is computed once per context.
Status cbcInit(CipherCtx& ctx, Direction dir, ByteView key, ByteView iv) {
  const auto* ivp = reinterpret_cast<const unsigned char*>(iv.data());
  int enc = dir == Direction::Encrypt ? 1 : 0;
  if (ctx) {
    if (EVP_CipherInit_ex2(ctx.get(), nullptr, nullptr, ivp, enc, nullptr) != 1)
      return Error("aes iv setup failed");
    return {};
  }
  const EVP_CIPHER* cipher = aes256Cbc();
  if (cipher == nullptr) return Error("aes-256-cbc unavailable");
  CipherCtx fresh(EVP_CIPHER_CTX_new());
  if (!fresh) return Error("aes: out of memory");
  // Padding is ours (pad and unpad), so OpenSSL's is switched off.
  if (EVP_CipherInit_ex2(fresh.get(), cipher, reinterpret_cast<const unsigned char*>(key.data()), ivp, enc,
                         nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(fresh.get(), 0) != 1) {
    return Error("aes key setup failed");
  }
  ctx = std::move(fresh);
  return {};
}

Status unpadInPlace(Bytes& b) {
  if (b.empty()) return Error("bad padding");
  auto n = static_cast<unsigned char>(b.back());
  if (n == 0 || n > kBlockSize || n > b.size()) return Error("bad padding");
  b.resize(b.size() - n);
  return {};
}

void padInPlace(Bytes& b) {
  std::size_t n = kBlockSize - b.size() % kBlockSize;
  b.append(n, static_cast<char>(n));
}

Result<Bytes> cbcDecrypt(CipherCtx& ctx, ByteView key, ByteView iv, ByteView ct) {
  KOVRA_TRY(checkIv(iv));
  KOVRA_TRY(checkCiphertext(ct));
  KOVRA_TRY(cbcInit(ctx, Direction::Decrypt, key, iv));
  Bytes out(ct);
  KOVRA_TRY(cbcRun(ctx.get(), out));
  KOVRA_TRY(unpadInPlace(out));
  return out;
}

Result<Bytes> cbcEncrypt(CipherCtx& ctx, ByteView key, ByteView iv, ByteView pt) {
  KOVRA_TRY(checkIv(iv));
  if (pt.size() > kMaxCbcInput) return Error("plaintext too long");
  KOVRA_TRY(cbcInit(ctx, Direction::Encrypt, key, iv));
  Bytes out;
  out.reserve(pt.size() + kBlockSize);
  out.assign(pt);
  padInPlace(out);
  KOVRA_TRY(cbcRun(ctx.get(), out));
  return out;
}

Result<Bytes> aesCBCDecrypt(ByteView key, ByteView iv, ByteView ct) {
  KOVRA_TRY(checkAesKey(key));
  CipherCtx ctx;
  return cbcDecrypt(ctx, key, iv, ct);
}

Result<Bytes> aesCBCEncrypt(ByteView key, ByteView iv, ByteView pt) {
  KOVRA_TRY(checkAesKey(key));
  CipherCtx ctx;
  return cbcEncrypt(ctx, key, iv, pt);
}

Bytes pad(ByteView b) {
  Bytes out;
  out.reserve(b.size() + kBlockSize);
  out.assign(b);
  padInPlace(out);
  return out;
}

Result<Bytes> unpad(ByteView b) {
  Bytes out(b);
  KOVRA_TRY(unpadInPlace(out));
  return out;
}

}  // namespace kovra
