// SPDX-License-Identifier: MIT
#include "cmd/kovra/symkey.h"

// The hand-written parts of the hot path (the tag's keyed states, the chained CBC context) are
// in fastpath.cpp, each tested against the library call it stands for.

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <span>
#include <string_view>
#include <utility>

#include "cmd/kovra/cbc.h"
#include "cmd/kovra/codec.h"
#include "cmd/kovra/fastpath.h"
#include "cmd/kovra/mac.h"
#include "cmd/kovra/testing.h"

namespace kovra {

namespace {

constexpr std::size_t kSymKeySize = 64;

// Whether two tags are equal, in a time that does not depend on where they differ.
bool tagsEqual(const unsigned char* a, const void* b) { return CRYPTO_memcmp(a, b, kMacSize) == 0; }

Error unsupportedFileType(unsigned type) { return Error("unsupported file type " + std::to_string(type)); }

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
  if (es.Type != 1 && es.Type != 2) return unsupportedEncStringType(es.Type);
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

}  // namespace kovra
