// SPDX-License-Identifier: MIT
#include "cmd/kovra/crypto.h"

// The hand-written parts of the hot path (the tag's keyed states, the chained CBC context) are
// in fastpath.cpp, each tested against the library call it stands for.

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "cmd/kovra/codec.h"
#include "cmd/kovra/fastpath.h"
#include "cmd/kovra/testing.h"
#include "cmd/kovra/text.h"

namespace kovra {

namespace {

constexpr std::size_t kBlockSize = 16;
constexpr std::size_t kAesKeySize = 32;
constexpr std::size_t kMacSize = 32;
constexpr std::size_t kSymKeySize = 64;
// EVP's update calls count in int; refuse anything that would not fit, padding included.
constexpr std::size_t kMaxCbcInput = INT_MAX - kBlockSize;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

// The algorithms are fetched once per process: a fetch by name on every call would cost more
// than the work itself for the short strings of a vault.
const EVP_CIPHER* aes256Cbc() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  return cipher;
}

EVP_MAC* hmacAlgorithm() {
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

enum class Direction { Decrypt, Encrypt };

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

Error unsupportedType(std::int64_t type) {
  return Error("unsupported encstring type " + std::to_string(type));
}

Error unsupportedFileType(unsigned type) { return Error("unsupported file type " + std::to_string(type)); }

}  // namespace

std::string EncString::String() const {
  if (Type == 0) {
    Bytes joined;
    joined.reserve(IV.size() + CT.size());
    joined.append(IV).append(CT);
    return "0." + base64Encode(joined);
  }
  std::string out = std::to_string(Type);
  out.reserve(out.size() + 4 + (IV.size() + CT.size() + MAC.size()) * 4 / 3 + 12);
  out.push_back('.');
  out.append(base64Encode(IV)).push_back('|');
  out.append(base64Encode(CT)).push_back('|');
  out.append(base64Encode(MAC));
  return out;
}

Result<EncString> ParseEncString(std::string_view s) {
  if (s.empty()) return Error("empty encstring");
  std::size_t dot = s.find('.');
  if (dot == std::string_view::npos) return Error("encstring missing type header");
  Result<std::int64_t> type = parseInt64(s.substr(0, dot));
  if (!type) return type.error().wrap("bad encstring type");
  std::string_view body = s.substr(dot + 1);

  EncString es;
  if (*type == 0) {
    KOVRA_TRY_ASSIGN(Bytes raw, base64Decode(body));
    if (raw.size() < kBlockSize) return Error("encstring type 0 too short for iv");
    es.IV = raw.substr(0, kBlockSize);
    es.CT = raw.substr(kBlockSize);
    return es;
  }
  if (*type != 1 && *type != 2) return unsupportedType(*type);

  std::size_t bar1 = body.find('|');
  std::size_t bar2 = bar1 == std::string_view::npos ? bar1 : body.find('|', bar1 + 1);
  if (bar2 == std::string_view::npos || body.find('|', bar2 + 1) != std::string_view::npos) {
    return Error("encstring needs iv|ct|mac");
  }
  es.Type = static_cast<std::uint8_t>(*type);
  KOVRA_TRY_ASSIGN(es.IV, base64Decode(body.substr(0, bar1)));
  KOVRA_TRY_ASSIGN(es.CT, base64Decode(body.substr(bar1 + 1, bar2 - bar1 - 1)));
  KOVRA_TRY_ASSIGN(es.MAC, base64Decode(body.substr(bar2 + 1)));
  return es;
}

bool mayDecryptTo(std::string_view s, std::size_t length) {
  const std::size_t dot = s.find('.');
  if (dot == std::string_view::npos || (s.substr(0, dot) != "1" && s.substr(0, dot) != "2")) return true;
  const std::size_t bar1 = s.find('|', dot + 1);
  const std::size_t bar2 = bar1 == std::string_view::npos ? bar1 : s.find('|', bar1 + 1);
  if (bar2 == std::string_view::npos) return true;
  // The decoder skips line breaks, which no server sends: a piece with one could be anything.
  std::string_view piece = s.substr(bar1 + 1, bar2 - bar1 - 1);
  if (piece.find('\r') != std::string_view::npos || piece.find('\n') != std::string_view::npos) return true;
  while (piece.ends_with('=')) piece.remove_suffix(1);
  const std::size_t digits = piece.size();
  const std::size_t ct = digits / 4 * 3 + (digits % 4 == 0 ? 0 : digits % 4 - 1);
  if (ct == 0 || ct % kBlockSize != 0) return true;
  return length < ct && length + kBlockSize >= ct;
}

namespace {

// Whether two tags are equal, in a time that does not depend on where they differ.
bool tagsEqual(const unsigned char* a, const void* b) { return CRYPTO_memcmp(a, b, kMacSize) == 0; }

}  // namespace

// The whole key stays in one wiped buffer; each context is made the first time it is needed,
// so a key that only ever decrypts never keys an encrypting context.
struct SymmetricKey::Impl {
  SecretBytes key;
  CipherCtx decrypt;
  CipherCtx encrypt;
  HmacPads mac;
  // decryptText's fast path has a context of its own that is keyed once and never given an
  // IV again (see fastpath.h).
  ChainedCbc chained;
  // The decoded IV and ciphertext of the fast path, side by side as the tag covers them. It
  // only grows, so the strings of a vault share one allocation; it holds nothing secret.
  Bytes scratch;

  ByteView aesKey() const { return view(key).substr(0, kAesKeySize); }
  ByteView macKey() const { return view(key).substr(kAesKeySize); }

  Status tag(ByteView iv, ByteView ct, unsigned char* out) {
    if (!mac.ready()) KOVRA_TRY(mac.init(macKey()));
    mac.tag(iv, ct, out);
    return {};
  }

  // The ciphertext of a common string whose tag verifies, and its IV, both in `scratch`; see
  // below.
  struct Verified {
    const unsigned char* iv = nullptr;
    ByteView ct;
  };
  bool verifyCommon(std::string_view text, Verified& v);
  bool decryptCommon(std::string_view text, std::string& plain);
  bool checkCommon(std::string_view text);
  // Decrypts n whole blocks of ciphertext whose predecessor is `prev` (the IV for the first).
  bool decryptBlocks(const unsigned char* in, std::size_t n, const unsigned char* prev, unsigned char* out);
};

// The common string of a vault: header "2." (or "1."), three pieces in canonical base64, a
// 16-byte IV, a 32-byte tag that verifies and valid padding. It is decoded into `scratch` and
// a stack buffer and decrypted straight into `plain`. Returns false at the first thing that
// is not so, which sends the caller down the general path; what that path reports is then
// the answer, so no error is worded twice.
bool SymmetricKey::Impl::verifyCommon(std::string_view text, Verified& v) {
  if (text.size() < 2 || (text[0] != '1' && text[0] != '2') || text[1] != '.') return false;
  const std::string_view body = text.substr(2);
  // A canonical 16-byte IV is 24 characters and a 32-byte tag 44, so the bars are usually
  // where these put them. A bar anywhere else lands inside a piece, whose decoding then
  // fails, so a split that decodes is the one the general path makes.
  constexpr std::size_t kIvText = 24;
  constexpr std::size_t kTagText = 44;
  std::string_view ivText, ctText, tagText;
  if (body.size() > kIvText + kTagText + 2 && body[kIvText] == '|' &&
      body[body.size() - kTagText - 1] == '|') {
    ivText = body.substr(0, kIvText);
    ctText = body.substr(kIvText + 1, body.size() - kIvText - kTagText - 2);
    tagText = body.substr(body.size() - kTagText);
  } else {
    const std::size_t bar1 = body.find('|');
    if (bar1 == std::string_view::npos) return false;
    const std::size_t bar2 = body.find('|', bar1 + 1);
    if (bar2 == std::string_view::npos || body.find('|', bar2 + 1) != std::string_view::npos) return false;
    ivText = body.substr(0, bar1);
    ctText = body.substr(bar1 + 1, bar2 - bar1 - 1);
    tagText = body.substr(bar2 + 1);
  }

  const std::size_t room = kBlockSize + ctText.size() / 4 * 3;
  if (scratch.size() < room) scratch.resize(room);
  char* const ivAt = scratch.data();
  char* const ctAt = ivAt + kBlockSize;
  char tagGiven[kMacSize];
  if (base64DecodeCanonical(ivText, std::span<char>(ivAt, kBlockSize)) != kBlockSize) return false;
  if (base64DecodeCanonical(tagText, tagGiven) != kMacSize) return false;
  const std::size_t ctLen = base64DecodeCanonical(ctText, std::span<char>(ctAt, room - kBlockSize));
  if (ctLen == kNotCanonical || ctLen == 0 || ctLen % kBlockSize != 0 || ctLen > kMaxCbcInput) return false;
  v.iv = reinterpret_cast<const unsigned char*>(ivAt);
  v.ct = ByteView(ctAt, ctLen);

  unsigned char expected[kMacSize];
  return tag(ByteView(ivAt, kBlockSize + ctLen), {}, expected).ok() && tagsEqual(expected, tagGiven);
}

bool SymmetricKey::Impl::decryptBlocks(const unsigned char* in, std::size_t n, const unsigned char* prev,
                                       unsigned char* out) {
  return chained.decrypt(aesKey(), in, n, prev, out);
}

bool SymmetricKey::Impl::decryptCommon(std::string_view text, std::string& plain) {
  Verified v;
  if (!verifyCommon(text, v)) return false;
  plain.resize(v.ct.size());
  if (!decryptBlocks(reinterpret_cast<const unsigned char*>(v.ct.data()), v.ct.size(), v.iv,
                     reinterpret_cast<unsigned char*>(plain.data())))
    return false;
  return unpadInPlace(plain).ok();
}

// Whether the string decrypts needs only its last block: the padding is read from the
// plaintext's last byte, and CBC gives that block from the two ciphertext blocks it spans.
bool SymmetricKey::Impl::checkCommon(std::string_view text) {
  Verified v;
  if (!verifyCommon(text, v)) return false;
  const auto* ct = reinterpret_cast<const unsigned char*>(v.ct.data());
  const std::size_t n = v.ct.size();
  const unsigned char* prev = n > kBlockSize ? ct + n - 2 * kBlockSize : v.iv;
  unsigned char last[kBlockSize];
  if (!decryptBlocks(ct + n - kBlockSize, kBlockSize, prev, last)) return false;
  const unsigned pad = last[kBlockSize - 1];
  secureWipe(last, sizeof last);
  return pad != 0 && pad <= kBlockSize;
}

SymmetricKey::SymmetricKey(std::unique_ptr<Impl> state) : state_(std::move(state)) {}
SymmetricKey::SymmetricKey(SymmetricKey&&) noexcept = default;
SymmetricKey& SymmetricKey::operator=(SymmetricKey&&) noexcept = default;
SymmetricKey::~SymmetricKey() = default;

Result<SymmetricKey> SymmetricKey::make(ByteView key64) {
  if (key64.size() != kSymKeySize) return Error("symmetric key must be 64 bytes");
  auto state = std::make_unique<Impl>();
  state->key = secret(key64);
  return SymmetricKey(std::move(state));
}

Result<Bytes> SymmetricKey::decrypt(const EncString& es) {
  Impl& s = *state_;
  // Every key here has a MAC half, and a string without a tag under such a key can only be
  // a forgery: whoever holds the text can flip bits of its IV and so of the plaintext.
  if (es.Type == 0) return Error("encstring type 0 carries no mac; refused");
  if (es.Type != 1 && es.Type != 2) return unsupportedType(es.Type);
  // A tag of the wrong length can never match; only a 32-byte one is compared, and that in
  // constant time.
  if (es.MAC.size() != kMacSize) return Error("mac mismatch");
  unsigned char expected[kMacSize];
  KOVRA_TRY(s.tag(es.IV, es.CT, expected));
  if (!tagsEqual(expected, es.MAC.data())) return Error("mac mismatch");
  return cbcDecrypt(s.decrypt, s.aesKey(), es.IV, es.CT);
}

Result<std::string> SymmetricKey::decryptText(std::string_view encText) {
  std::string plain;
  KOVRA_TRY(decryptTextInto(encText, plain));
  return plain;
}

Status SymmetricKey::decryptTextInto(std::string_view encText, std::string& plain) {
  if (state_->decryptCommon(encText, plain)) return {};
  KOVRA_TRY_ASSIGN(const EncString es, ParseEncString(encText));
  KOVRA_TRY_ASSIGN(plain, decrypt(es));
  return {};
}

Status SymmetricKey::checkText(std::string_view encText) {
  if (state_->checkCommon(encText)) return {};
  KOVRA_TRY_ASSIGN(const EncString es, ParseEncString(encText));
  KOVRA_TRY_ASSIGN(Bytes plain, decrypt(es));
  secureWipe(plain.data(), plain.size());
  return {};
}

Result<ByteView> SymmetricKey::decryptFileInPlace(Bytes& file) {
  constexpr std::size_t kHeader = 1 + kBlockSize + kMacSize;
  constexpr unsigned char kFileType = 2;
  Impl& s = *state_;
  if (file.empty()) return Error("empty file");
  if (static_cast<unsigned char>(file[0]) != kFileType)
    return unsupportedFileType(static_cast<unsigned char>(file[0]));
  if (file.size() < kHeader + kBlockSize) return Error("file too short");
  if ((file.size() - kHeader) % kBlockSize != 0) return Error("ciphertext not block aligned");
  const ByteView iv = ByteView(file).substr(1, kBlockSize);
  const ByteView tag = ByteView(file).substr(1 + kBlockSize, kMacSize);
  const std::size_t n = file.size() - kHeader;
  auto* ct = reinterpret_cast<unsigned char*>(file.data() + kHeader);

  unsigned char expected[kMacSize];
  KOVRA_TRY(s.tag(iv, ByteView(file).substr(kHeader), expected));
  if (!tagsEqual(expected, tag.data())) return Error("mac mismatch");

  // The padding is read from the last block first, so that a file whose padding is wrong is
  // never decrypted where it lies: its caller gets it back as it came.
  const ByteView lastPrev =
      n > kBlockSize ? ByteView(file).substr(kHeader + n - 2 * kBlockSize, kBlockSize) : iv;
  unsigned char last[kBlockSize];
  KOVRA_TRY(cbcInit(s.decrypt, Direction::Decrypt, s.aesKey(), lastPrev));
  int outLen = 0;
  if (EVP_CipherUpdate(s.decrypt.get(), last, &outLen, ct + n - kBlockSize, static_cast<int>(kBlockSize)) !=
          1 ||
      outLen != static_cast<int>(kBlockSize))
    return Error("aes-256-cbc failed");
  const unsigned pad = last[kBlockSize - 1];
  secureWipe(last, sizeof last);
  if (pad == 0 || pad > kBlockSize) return Error("bad padding");

  // EVP counts in int, so a large file goes through in pieces; the chain runs on from piece
  // to piece inside the context.
  KOVRA_TRY(cbcInit(s.decrypt, Direction::Decrypt, s.aesKey(), iv));
  constexpr std::size_t kPiece = std::size_t{1} << 30;
  for (std::size_t done = 0; done < n;) {
    const std::size_t piece = std::min(kPiece, n - done);
    if (EVP_CipherUpdate(s.decrypt.get(), ct + done, &outLen, ct + done, static_cast<int>(piece)) != 1 ||
        static_cast<std::size_t>(outLen) != piece) {
      // Half a file decrypted is neither the file nor its plaintext.
      secureWipe(file.data(), file.size());
      file.clear();
      return Error("aes-256-cbc failed");
    }
    done += piece;
  }
  return ByteView(file).substr(kHeader, n - pad);
}

ByteView SymmetricKey::bytes() const { return view(state_->key); }

Result<std::string> SymmetricKey::encrypt(ByteView plaintext) {
  Impl& s = *state_;
  EncString es;
  es.Type = 2;
  es.IV.resize(kBlockSize);
  if (RAND_bytes(reinterpret_cast<unsigned char*>(es.IV.data()), static_cast<int>(kBlockSize)) != 1) {
    return Error("random source failed");
  }
  KOVRA_TRY_ASSIGN(es.CT, cbcEncrypt(s.encrypt, s.aesKey(), es.IV, plaintext));
  es.MAC.resize(kMacSize);
  KOVRA_TRY(s.tag(es.IV, es.CT, reinterpret_cast<unsigned char*>(es.MAC.data())));
  return es.String();
}

Result<Bytes> symDecrypt(ByteView key64, const EncString& es) {
  KOVRA_TRY_ASSIGN(SymmetricKey key, SymmetricKey::make(key64));
  return key.decrypt(es);
}

Result<std::string> symEncrypt(ByteView key64, ByteView plaintext) {
  KOVRA_TRY_ASSIGN(SymmetricKey key, SymmetricKey::make(key64));
  return key.encrypt(plaintext);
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

Result<Bytes> hmacSha256(ByteView key, std::initializer_list<ByteView> parts) {
  KOVRA_TRY_ASSIGN(MacCtx ctx, newHmacSha256(key));
  Bytes out(kMacSize, '\0');
  KOVRA_TRY(hmacRun(ctx.get(), parts, reinterpret_cast<unsigned char*>(out.data())));
  return out;
}

struct LabelledMac::Impl {
  MacCtx ctx;
};

LabelledMac::LabelledMac(std::unique_ptr<Impl> state) : state_(std::move(state)) {}
LabelledMac::LabelledMac(LabelledMac&&) noexcept = default;
LabelledMac& LabelledMac::operator=(LabelledMac&&) noexcept = default;
LabelledMac::~LabelledMac() = default;

Result<LabelledMac> LabelledMac::make(ByteView key, std::string_view label) {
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
  SecretBytes derived(kMacSize, '\0');
  if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(derived.data()), derived.size(), params) !=
      1)
    return Error("hkdf failed");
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
  KOVRA_TRY(hmacRun(state_->ctx.get(), {}, reinterpret_cast<unsigned char*>(out.data())));
  return out;
}

bool sameTag(ByteView a, ByteView b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kovra
