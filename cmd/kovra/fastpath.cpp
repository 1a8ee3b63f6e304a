// SPDX-License-Identifier: MIT
// OpenSSL 3 marks the low-level SHA256_* calls deprecated, but they are the only way to copy a
// keyed state without an allocation, and to hand SHA-256 whole blocks with no buffering
// (SHA256_Update of a multiple of 64 bytes, SHA256_Transform), so the padding is ours too.
// The mark must be off before the first OpenSSL header, the one fastpath.h includes.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "cmd/kovra/fastpath.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace kovra {

namespace {

constexpr std::size_t kBlockSize = 16;
constexpr std::size_t kAesKeySize = 32;

void storeBigEndian64(std::uint64_t v, unsigned char* p) {
  v = __builtin_bswap64(v);
  std::memcpy(p, &v, sizeof v);
}

void digestOf(const SHA256_CTX& c, unsigned char* out) {
  for (std::size_t i = 0; i < 8; ++i) {
    const std::uint32_t word = __builtin_bswap32(c.h[i]);
    std::memcpy(out + 4 * i, &word, sizeof word);
  }
}

// What follows the 32-byte inner digest in the outer block: the padding, and the length of
// the key block and the digest in bits (768).
constexpr std::array<unsigned char, SHA256_CBLOCK - SHA256_DIGEST_LENGTH> kOuterTail = [] {
  std::array<unsigned char, SHA256_CBLOCK - SHA256_DIGEST_LENGTH> t{};
  t.front() = 0x80;
  t[t.size() - 2] = (SHA256_CBLOCK + SHA256_DIGEST_LENGTH) * 8 >> 8;
  return t;
}();

// Hands SHA-256 whole blocks only, straight from the message where it can, and pads the tail
// itself: SHA256_Update then never buffers, and SHA256_Final, which pads with several calls of
// its own and wipes a buffer that held nothing secret, is not needed. The state starts after
// the one key block, which the length in the padding counts.
class BlockFeed {
 public:
  explicit BlockFeed(SHA256_CTX& c) : c_(c) {}

  void add(ByteView part) {
    if (part.empty()) return;
    const auto* p = reinterpret_cast<const unsigned char*>(part.data());
    std::size_t n = part.size();
    total_ += n;
    if (have_ != 0) {
      const std::size_t take = std::min(n, SHA256_CBLOCK - have_);
      std::memcpy(buf_ + have_, p, take);
      have_ += take;
      p += take;
      n -= take;
      if (have_ < SHA256_CBLOCK) return;
      SHA256_Transform(&c_, buf_);
      have_ = 0;
    }
    const std::size_t whole = n - n % SHA256_CBLOCK;
    if (whole != 0) SHA256_Update(&c_, p, whole);
    std::memcpy(buf_, p + whole, n - whole);
    have_ = n - whole;
  }

  // The digest of the key block and everything added, into the first 32 bytes of `out`.
  void finish(unsigned char* out) {
    constexpr std::size_t kLengthAt = SHA256_CBLOCK - 8;
    buf_[have_++] = 0x80;
    if (have_ > kLengthAt) {
      std::memset(buf_ + have_, 0, SHA256_CBLOCK - have_);
      SHA256_Transform(&c_, buf_);
      have_ = 0;
    }
    std::memset(buf_ + have_, 0, kLengthAt - have_);
    storeBigEndian64((SHA256_CBLOCK + total_) * 8, buf_ + kLengthAt);
    SHA256_Transform(&c_, buf_);
    digestOf(c_, out);
  }

 private:
  SHA256_CTX& c_;
  unsigned char buf_[SHA256_CBLOCK];
  std::size_t have_ = 0;
  std::uint64_t total_ = 0;
};

}  // namespace

HmacPads::~HmacPads() {
  secureWipe(&inner_, sizeof inner_);
  secureWipe(&outer_, sizeof outer_);
}

Status HmacPads::init(ByteView key) {
  if (key.size() > SHA256_CBLOCK) return Error("hmac-sha256 key setup failed");
  unsigned char ipad[SHA256_CBLOCK] = {};
  unsigned char opad[SHA256_CBLOCK] = {};
  std::memcpy(ipad, key.data(), key.size());
  std::memcpy(opad, key.data(), key.size());
  for (std::size_t i = 0; i < SHA256_CBLOCK; ++i) {
    ipad[i] ^= 0x36;
    opad[i] ^= 0x5c;
  }
  const bool ok = SHA256_Init(&inner_) == 1 && SHA256_Update(&inner_, ipad, sizeof ipad) == 1 &&
                  SHA256_Init(&outer_) == 1 && SHA256_Update(&outer_, opad, sizeof opad) == 1;
  secureWipe(ipad, sizeof ipad);
  secureWipe(opad, sizeof opad);
  if (!ok) return Error("hmac-sha256 key setup failed");
  ready_ = true;
  return {};
}

// The working copies need no wiping: when the hash is final they hold the inner digest and
// the tag, never a keyed state.
void HmacPads::tag(ByteView a, ByteView b, unsigned char* out) const {
  SHA256_CTX work = inner_;
  BlockFeed inner(work);
  inner.add(a);
  inner.add(b);
  // The outer message is the inner digest alone: one block, padding and length included.
  unsigned char block[SHA256_CBLOCK];
  inner.finish(block);
  std::memcpy(block + SHA256_DIGEST_LENGTH, kOuterTail.data(), kOuterTail.size());
  work = outer_;
  SHA256_Transform(&work, block);
  digestOf(work, out);
}

// The context frees (and OpenSSL wipes) its key schedule.
ChainedCbc::~ChainedCbc() = default;

bool ChainedCbc::decrypt(ByteView key, const unsigned char* in, std::size_t n, const unsigned char* prev,
                         unsigned char* out) {
  if (n == 0 || n % kBlockSize != 0 || n > INT32_MAX || key.size() != kAesKeySize) return false;
  if (!ctx_) {
    // Keyed from a chain of zeros; padding is the caller's.
    std::memset(chain_, 0, sizeof chain_);
    ctx_.reset(EVP_CIPHER_CTX_new());
    if (!ctx_ ||
        EVP_DecryptInit_ex2(ctx_.get(), EVP_aes_256_cbc(), reinterpret_cast<const unsigned char*>(key.data()),
                            chain_, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx_.get(), 0) != 1) {
      ctx_.reset();
      return false;
    }
  }
  // Taken first, so that `out` may be `in`.
  unsigned char last[kBlockSize];
  std::memcpy(last, in + n - kBlockSize, kBlockSize);
  int outLen = 0;
  if (EVP_DecryptUpdate(ctx_.get(), out, &outLen, in, static_cast<int>(n)) != 1 ||
      static_cast<std::size_t>(outLen) != n) {
    // Where the chain stands is unknown now; the next call starts a new context.
    ctx_.reset();
    return false;
  }
  // The context decrypted the first block as if `chain_` came before it; correct it to `prev`.
  // A word at a time: byte by byte, the compiler must allow for `out` overlapping the others.
  for (std::size_t i = 0; i < kBlockSize; i += sizeof(std::uint64_t)) {
    std::uint64_t o = 0, c = 0, p = 0;
    std::memcpy(&o, out + i, sizeof o);
    std::memcpy(&c, chain_ + i, sizeof c);
    std::memcpy(&p, prev + i, sizeof p);
    o ^= c ^ p;
    std::memcpy(out + i, &o, sizeof o);
  }
  std::memcpy(chain_, last, kBlockSize);
  return true;
}

}  // namespace kovra
