// SPDX-License-Identifier: MIT
#include "cmd/kovra/mac.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>
#include <utility>

namespace kovra {

namespace {

// Computes HMAC-SHA-256 tags and HKDF-derived keys with OpenSSL. One-shot hmacSha256 and streaming
// LabelledMac share newHmacSha256 to key a context and hmacRun to finish it; LabelledMac first
// puts its key through labelledKey, so the caller's key never keys that HMAC directly. A
// LabelledMac is used in the order make, any number of update calls, then one tag. The unique_ptr
// deleters free contexts on early error returns too.
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

// The algorithm is fetched once per process: a fetch by name on every call would cost more
// than the work itself.
EVP_MAC* hmacAlgorithm() {
  // A failed fetch is kept as well: the null stays for the life of the process and newHmacSha256
  // reports it on each call.
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

const unsigned char* bytePtr(ByteView b) {
  // OpenSSL reads a null key pointer as "keep the previous key", so an empty key still
  // needs a real address.
  static const unsigned char kNothing = 0;
  return b.empty() ? &kNothing : reinterpret_cast<const unsigned char*>(b.data());
}

Result<MacCtx> newHmacSha256(ByteView key) {
  EVP_MAC* mac = hmacAlgorithm();
  if (mac == nullptr) return Error("hmac-sha256 unavailable");
  MacCtx ctx(EVP_MAC_CTX_new(mac));
  if (!ctx) return Error("hmac-sha256: out of memory");
  // A mutable array because the OSSL_PARAM constructor takes a char*; the length 0 makes it use
  // strlen. params points into it, so both must live until EVP_MAC_init returns.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(ctx.get(), bytePtr(key), key.size(), params) != 1)
    return Error("hmac-sha256 key setup failed");
  return ctx;
}

// Runs a keyed context over the parts; `out` receives the 32-byte tag.
Status hmacRun(EVP_MAC_CTX* ctx, std::initializer_list<ByteView> parts, unsigned char* out) {
  for (ByteView p : parts) {
    if (EVP_MAC_update(ctx, bytePtr(p), p.size()) != 1) return Error("hmac-sha256 failed");
  }
  std::size_t len = 0;
  if (EVP_MAC_final(ctx, out, &len, kMacSize) != 1 || len != kMacSize) return Error("hmac-sha256 failed");
  return {};
}

}  // namespace

// Parts are joined with no separator or length between them: {"ab", "c"} and {"a", "bc"} give the
// same tag. A caller that needs the boundaries to count must encode them itself.
Result<Bytes> hmacSha256(ByteView key, std::initializer_list<ByteView> parts) {
  KOVRA_TRY_ASSIGN(MacCtx ctx, newHmacSha256(key));
  Bytes out(kMacSize, '\0');
  KOVRA_TRY(hmacRun(ctx.get(), parts, reinterpret_cast<unsigned char*>(out.data())));
  return out;
}

struct LabelledMac::Impl {
  MacCtx ctx;
};

// The move operations and destructor are defaulted here, after Impl is complete, because
// unique_ptr must be able to delete it. A moved-from object holds a null state_, which update and
// tag dereference unchecked.
LabelledMac::LabelledMac(std::unique_ptr<Impl> state) : state_(std::move(state)) {}
LabelledMac::LabelledMac(LabelledMac&&) noexcept = default;
LabelledMac& LabelledMac::operator=(LabelledMac&&) noexcept = default;
LabelledMac::~LabelledMac() = default;

Result<SecretBytes> labelledKey(ByteView key, std::string_view label) {
  struct KdfFree {
    void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
    void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
  };
  const std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return Error("hkdf unavailable");
  const std::unique_ptr<EVP_KDF_CTX, KdfFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return Error("hkdf: out of memory");
  char digest[] = "SHA256";
  // OSSL_PARAM takes non-const pointers but only reads through them here.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(bytePtr(key)),
                                        key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(label.data()), label.size()),
      OSSL_PARAM_construct_end()};
  // The buffer's size is also the output length asked of HKDF, so it must be set before the derive
  // call.
  SecretBytes derived(kMacSize, '\0');
  if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(derived.data()), derived.size(), params) !=
      1)
    return Error("hkdf failed");
  return derived;
}

Result<LabelledMac> LabelledMac::make(ByteView key, std::string_view label) {
  KOVRA_TRY_ASSIGN(const SecretBytes derived, labelledKey(key, label));
  KOVRA_TRY_ASSIGN(MacCtx mac, newHmacSha256(view(derived)));
  return LabelledMac(std::make_unique<Impl>(Impl{std::move(mac)}));
}

Status LabelledMac::update(std::string_view piece) {
  if (EVP_MAC_update(state_->ctx.get(), bytePtr(piece), piece.size()) != 1)
    return Error("hmac-sha256 failed");
  return {};
}

Result<Bytes> LabelledMac::tag() {
  Bytes out(kMacSize, '\0');
  // No parts are left to add, so hmacRun goes straight to finalizing what update has fed in.
  KOVRA_TRY(hmacRun(state_->ctx.get(), {}, reinterpret_cast<unsigned char*>(out.data())));
  return out;
}

bool sameTag(ByteView a, ByteView b) {
  // The sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both sides. Two
  // empty views count as equal.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kovra
