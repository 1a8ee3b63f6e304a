// SPDX-License-Identifier: MIT
// RSA-OAEP unwrapping of the symmetric keys sealed to the account's key pair.
#include "cmd/kovra/rsa.h"

#include <openssl/decoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/kovra/codec.h"
#include "cmd/kovra/text.h"

namespace kovra {

namespace {

// Turns PKCS#8 DER bytes into an OpenSSL RSA key once, then uses that key to open sealed symmetric
// keys. fromPkcs8 is the only public way to build the object: it checks the DER, decodes it and
// stores the result in Impl. unwrapKey splits the text at its first dot, lets the type number pick
// the digest, and decrypts the base64 body. It sets up a new decryption context on each call and
// leaves the stored key's owner unchanged, so one object can open many sealed keys.
constexpr std::size_t kSealedKeySize = 64;
constexpr std::int64_t kTypeOaepSha256 = 3;
constexpr std::int64_t kTypeOaepSha1 = 4;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

}  // namespace

struct RsaPrivateKey::Impl {
  Pkey key;
};

RsaPrivateKey::RsaPrivateKey(std::unique_ptr<Impl> state) : state_(std::move(state)) {}
// The moves and the destructor are defaulted here, where Impl is complete, because unique_ptr
// needs that to delete it. A moved-from object holds no state, so unwrapKey must not be called on
// it.
RsaPrivateKey::RsaPrivateKey(RsaPrivateKey&&) noexcept = default;
RsaPrivateKey& RsaPrivateKey::operator=(RsaPrivateKey&&) noexcept = default;
RsaPrivateKey::~RsaPrivateKey() = default;

Result<RsaPrivateKey> RsaPrivateKey::fromPkcs8(ByteView der) {
  const Error bad("not an rsa pkcs#8 key");
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_PKCS8_PRIV_KEY_INFO reads exactly the PKCS#8 structure (not the older RSA-only
  // form), and the whole input must be that one structure.
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())), &PKCS8_PRIV_KEY_INFO_free);
  // The parser moves p past the bytes it consumed, so a p short of the end means trailing data.
  if (!info || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) return bad;
  // A decoder for RSA keys alone: EVP_PKCS82PKEY sets up one for every key type, which costs
  // more than the RSA operations that follow.
  EVP_PKEY* decoded = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, decltype(&OSSL_DECODER_CTX_free)> decoder(
      OSSL_DECODER_CTX_new_for_pkey(&decoded, "DER", "PrivateKeyInfo", "RSA", EVP_PKEY_KEYPAIR, nullptr,
                                    nullptr),
      &OSSL_DECODER_CTX_free);
  // Decoding starts again from the first byte, as p now points at the end; left counts the bytes
  // not consumed and must reach 0.
  const auto* in = reinterpret_cast<const unsigned char*>(der.data());
  std::size_t left = der.size();
  if (!decoder || OSSL_DECODER_from_data(decoder.get(), &in, &left) != 1) return bad;
  Pkey key(decoded);
  if (!key || left != 0 || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return bad;
  auto state = std::make_unique<Impl>();
  state->key = std::move(key);
  return RsaPrivateKey(std::move(state));
}

Result<SecretBytes> RsaPrivateKey::unwrapKey(std::string_view encText) const {
  if (encText.empty()) return Error("empty encstring");
  std::size_t dot = encText.find('.');
  if (dot == std::string_view::npos) return Error("encstring missing type header");
  Result<std::int64_t> type = parseInt64(encText.substr(0, dot));
  if (!type) return type.error().wrap("bad encstring type");
  if (*type != kTypeOaepSha1 && *type != kTypeOaepSha256) {
    return Error("unsupported encstring type " + std::to_string(*type));
  }
  std::string_view body = encText.substr(dot + 1);
  if (body.find('|') != std::string_view::npos) return Error("rsa encstring needs one base64 piece");
  KOVRA_TRY_ASSIGN(Bytes ct, base64Decode(body));

  const Error failed("rsa decryption failed");
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, state_->key.get(), nullptr));
  const char* md = *type == kTypeOaepSha1 ? "SHA1" : "SHA256";
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_rsa_oaep_md_name(ctx.get(), md, nullptr) <= 0 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md_name(ctx.get(), md, nullptr) <= 0) {
    return failed;
  }
  const auto* in = reinterpret_cast<const unsigned char*>(ct.data());
  std::size_t outLen = 0;
  // With no output buffer this call only reports the room needed, the modulus size: 256 bytes for
  // a 2048-bit key. The second call sets outLen to the real length, say 64, and the resize cuts
  // the rest.
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &outLen, in, ct.size()) <= 0) return failed;
  SecretBytes out(outLen, '\0');
  if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &outLen, in, ct.size()) <=
      0) {
    return failed;
  }
  out.resize(outLen);
  // OAEP carries messages of varying length, so a successful decryption alone does not prove the
  // key's size.
  if (out.size() != kSealedKeySize) return Error("unwrapped key must be 64 bytes");
  return out;
}

}  // namespace kovra
