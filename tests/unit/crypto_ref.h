// SPDX-License-Identifier: MIT
#pragma once
// What the tests of the cryptography share: fixed keys and texts, and reference computations
// straight from OpenSSL's own calls.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <string_view>
#include <utility>

#include "cmd/kovra/codec.h"
#include "cmd/kovra/encstring.h"

namespace kovra {

inline Bytes unhex(std::string_view h) {
  Result<Bytes> r = fromHex(h);
  EXPECT_TRUE(r.ok()) << h;
  return r.ok() ? *r : Bytes();
}

inline Bytes key64() {
  Bytes k;
  for (int i = 0; i < 64; ++i) k.push_back(static_cast<char>(i * 7 + 1));
  return k;
}

// Independent reference implementations straight from OpenSSL, with OpenSSL's own PKCS#7
// padding, so the tests do not check the code against itself.
inline Bytes refHmac(ByteView key, ByteView msg) {
  unsigned char out[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), out, &len);
  return Bytes(reinterpret_cast<char*>(out), len);
}

inline Bytes refCbc(ByteView key, ByteView iv, ByteView in, bool encrypt, bool padding = true) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                    reinterpret_cast<const unsigned char*>(iv.data()), encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(ctx, padding ? 1 : 0);
  Bytes out(in.size() + 16, '\0');
  int n = 0, m = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  EVP_CipherUpdate(ctx, o, &n, reinterpret_cast<const unsigned char*>(in.data()),
                   static_cast<int>(in.size()));
  EXPECT_EQ(EVP_CipherFinal_ex(ctx, o + n, &m), 1);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(n) + static_cast<std::size_t>(m));
  return out;
}

// A type-2 string built by hand: any IV and ciphertext with a valid tag under key64().
inline EncString tagged(Bytes iv, Bytes ct) {
  EncString es;
  es.Type = 2;
  es.IV = std::move(iv);
  es.CT = std::move(ct);
  es.MAC = refHmac(key64().substr(32), es.IV + es.CT);
  return es;
}

inline std::string errorOf(const Result<Bytes>& r) { return r.ok() ? "(ok)" : r.error().message(); }

inline const std::string kIv = "0123456789abcdef";
inline const std::string kTypeZeroRefused = "encstring type 0 carries no mac; refused";

}  // namespace kovra
