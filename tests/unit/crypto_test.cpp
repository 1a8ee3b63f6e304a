// SPDX-License-Identifier: MIT
#include "cmd/kovra/crypto.h"

#include <argon2.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cmd/kovra/codec.h"
#include "cmd/kovra/sha256.h"
#include "cmd/kovra/testing.h"

namespace kovra {
namespace {

// Malformed hex fails the test but returns empty bytes, so the caller goes on and may report
// further failures.
Bytes unhex(std::string_view h) {
  Result<Bytes> r = fromHex(h);
  EXPECT_TRUE(r.ok()) << h;
  return r.ok() ? *r : Bytes();
}

// Fixed test key whose 64 bytes all differ: 1, 8, 15 and so on up to 186, which is 442 modulo 256.
// Bytes 0 to 31 are the AES key and 32 to 63 the MAC key, so mixing up the halves changes every
// result.
Bytes key64() {
  Bytes k;
  for (int i = 0; i < 64; ++i) k.push_back(static_cast<char>(i * 7 + 1));
  return k;
}

// Independent reference implementations straight from OpenSSL, with OpenSSL's own PKCS#7
// padding, so the tests do not check the code against itself.
Bytes refHmac(ByteView key, ByteView msg) {
  unsigned char out[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), out, &len);
  return Bytes(reinterpret_cast<char*>(out), len);
}

// Works in both directions. With padding off the input is used as it stands and must be a multiple
// of 16 bytes; the tests use this to encrypt blocks whose last byte is not valid padding.
Bytes refCbc(ByteView key, ByteView iv, ByteView in, bool encrypt, bool padding = true) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                    reinterpret_cast<const unsigned char*>(iv.data()), encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(ctx, padding ? 1 : 0);
  // Padding can add a whole block, so 16 bytes of input may need 32 of output.
  Bytes out(in.size() + 16, '\0');
  int n = 0, m = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  EVP_CipherUpdate(ctx, o, &n, reinterpret_cast<const unsigned char*>(in.data()),
                   static_cast<int>(in.size()));
  // Final writes after the n bytes already produced. It fails when unpadded input is not block
  // aligned or when decrypted padding is invalid.
  EXPECT_EQ(EVP_CipherFinal_ex(ctx, o + n, &m), 1);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(n) + static_cast<std::size_t>(m));
  return out;
}

// A type-2 string built by hand: any IV and ciphertext with a valid tag under key64().
EncString tagged(Bytes iv, Bytes ct) {
  EncString es;
  es.Type = 2;
  es.IV = std::move(iv);
  es.CT = std::move(ct);
  // The tag is computed from the members because the parameters have been moved from by now. With
  // a matching tag, a malformed string gets past the MAC check, and the later checks on IV length,
  // alignment and padding can be reached.
  es.MAC = refHmac(key64().substr(32), es.IV + es.CT);
  return es;
}

// Gives a readable marker on success instead of asking a good result for its error, so an
// unexpected success shows up as a failed comparison.
std::string errorOf(const Result<Bytes>& r) { return r.ok() ? "(ok)" : r.error().message(); }

const std::string kIv = "0123456789abcdef";
const std::string kTypeZeroRefused = "encstring type 0 carries no mac; refused";

TEST(CryptoEncString, ParseErrors) {
  struct Case {
    std::string text, message;
  };
  // Base64 positions count from the start of the piece, not of the whole text: the bad character
  // in "2.AA!A|AAAA|AAAA" is at byte 2. A piece that is too short reports its end, so "AAA" gives
  // 3. The number 256 is reported as such and must not wrap round to type 0.
  const std::vector<Case> cases = {
      {"", "empty encstring"},
      {"2", "encstring missing type header"},
      {"2|AAAA|AAAA", "encstring missing type header"},
      {".AAAA", "bad encstring type: parsing \"\": invalid syntax"},
      {"x.AAAA", "bad encstring type: parsing \"x\": invalid syntax"},
      {" 2.a|b|c", "bad encstring type: parsing \" 2\": invalid syntax"},
      {"99999999999999999999.a|b|c",
       "bad encstring type: parsing \"99999999999999999999\": value out of range"},
      // The type is tested on the whole number before the body is looked at.
      {"3.a|b|c", "unsupported encstring type 3"},
      {"256.AAAAAAAAAAAAAAAAAAAAAA==", "unsupported encstring type 256"},
      {"-1.!", "unsupported encstring type -1"},
      {"2.", "encstring needs iv|ct|mac"},
      {"2.AAAA", "encstring needs iv|ct|mac"},
      {"2.AAAA|AAAA", "encstring needs iv|ct|mac"},
      {"2.AAAA|AAAA|AAAA|AAAA", "encstring needs iv|ct|mac"},
      {"1.a|b", "encstring needs iv|ct|mac"},
      {"2.AA!A|AAAA|AAAA", "illegal base64 data at input byte 2"},
      {"2.AAAA|AAA|AAAA", "illegal base64 data at input byte 3"},
      {"2.AAAA|AAAA|A", "illegal base64 data at input byte 1"},
      {"0.AAAA", "encstring type 0 too short for iv"},
      {"0.AAAAAAAAAAAAAAAAAAAA", "encstring type 0 too short for iv"},  // 15 bytes
      {"0.AAA|", "illegal base64 data at input byte 3"},
  };
  for (const auto& c : cases) {
    Result<EncString> r = ParseEncString(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

TEST(CryptoEncString, ParseAndPrint) {
  const std::string body =
      base64Encode(kIv) + "|" + base64Encode(Bytes(16, 'c')) + "|" + base64Encode(Bytes(32, 'm'));
  // The header is read as a number, so a leading zero or plus sign is accepted. Printing writes
  // the plain number, so "0002." comes back as "2.".
  for (const char* header : {"2", "02", "+2", "0002"}) {
    Result<EncString> r = ParseEncString(std::string(header) + "." + body);
    ASSERT_TRUE(r.ok()) << header << ": " << r.error().message();
    EXPECT_EQ(r->Type, 2);
    EXPECT_EQ(r->IV, kIv);
    EXPECT_EQ(r->CT, Bytes(16, 'c'));
    EXPECT_EQ(r->MAC, Bytes(32, 'm'));
    EXPECT_EQ(r->String(), "2." + body);
  }
  Result<EncString> one = ParseEncString("1." + body);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->String(), "1." + body);

  // Three empty pieces are well formed for the parser. Decryption is what refuses them, with a MAC
  // mismatch.
  Result<EncString> empty = ParseEncString("2.||");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->IV.empty() && empty->CT.empty() && empty->MAC.empty());
  EXPECT_EQ(empty->String(), "2.||");

  // Type 0: one base64 text, the IV first.
  const std::string zero = "0." + base64Encode(kIv + Bytes(32, 'z'));
  // The 48 decoded bytes split into 16 for the IV and 32 for the ciphertext, and printing joins
  // them again into a single base64 text.
  Result<EncString> z = ParseEncString(zero);
  ASSERT_TRUE(z.ok());
  EXPECT_EQ(z->Type, 0);
  EXPECT_EQ(z->IV, kIv);
  EXPECT_EQ(z->CT, Bytes(32, 'z'));
  EXPECT_TRUE(z->MAC.empty());
  EXPECT_EQ(z->String(), zero);

  // Sixteen bytes are just enough for the IV and leave an empty ciphertext, while 15 are refused
  // as too short.
  Result<EncString> ivOnly = ParseEncString("0." + base64Encode(kIv));
  ASSERT_TRUE(ivOnly.ok());
  EXPECT_TRUE(ivOnly->CT.empty());

  // A dot inside the body belongs to the body and is then not base64.
  Result<EncString> dotted = ParseEncString("2.AAAA|AA.A|AAAA");
  ASSERT_FALSE(dotted.ok());
  EXPECT_EQ(dotted.error().message(), "illegal base64 data at input byte 2");
}

TEST(CryptoSym, DecryptsIndependentlyBuiltStrings) {
  const Bytes key = key64();
  // The lengths cover no data, a partial block, one exact block and several blocks. The last text
  // is 63 bytes and so gets a single byte of padding. Its explicit length of 23 keeps the zero
  // byte, which would otherwise end the literal.
  const std::vector<std::string> plains = {
      "", "x", "exactly16bytes!!", std::string("spans several blocks\n\0\xff", 23) + std::string(40, '-')};
  for (const std::string& plain : plains) {
    // Type 2 (and 1) as another client writes it: PKCS#7 padding, HMAC over IV || CT.
    EncString es = tagged(kIv, refCbc(key.substr(0, 32), kIv, plain, true));
    Result<EncString> parsed = ParseEncString(es.String());
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(errorOf(symDecrypt(key, *parsed)), "(ok)");
    EXPECT_EQ(*symDecrypt(key, *parsed), plain);
    // The tag covers the IV and ciphertext but not the type, so the same pieces also verify as
    // type 1.
    es.Type = 1;
    EXPECT_EQ(*symDecrypt(key, es), plain);

    // Type 0 has no tag: it parses, but a key with a MAC half refuses it, however well
    // formed, since a server could flip bits of its IV unseen.
    Result<EncString> zero =
        ParseEncString("0." + base64Encode(kIv + refCbc(key.substr(0, 32), kIv, plain, true)));
    ASSERT_TRUE(zero.ok());
    EXPECT_EQ(errorOf(symDecrypt(key, *zero)), kTypeZeroRefused);
  }
}

TEST(CryptoSym, EncryptsWhatOthersCanRead) {
  const Bytes key = key64();
  const std::vector<std::string> plains = {"", "p", "exactly16bytes!!", std::string(100, '\0')};
  for (const std::string& plain : plains) {
    // The reverse direction: the code encrypts, and the OpenSSL helpers check the tag and recover
    // the plaintext.
    Result<std::string> text = symEncrypt(key, plain);
    ASSERT_TRUE(text.ok());
    Result<EncString> es = ParseEncString(*text);
    ASSERT_TRUE(es.ok());
    EXPECT_EQ(es->Type, 2);
    EXPECT_EQ(es->IV.size(), 16u);
    // Padding always adds 1 to 16 bytes, so 0 and 1 bytes give 16, a full block of 16 gives 32,
    // and 100 gives 112.
    EXPECT_EQ(es->CT.size(), 16 * (plain.size() / 16 + 1));
    EXPECT_EQ(es->MAC, refHmac(key.substr(32), es->IV + es->CT));
    EXPECT_EQ(refCbc(key.substr(0, 32), es->IV, es->CT, false), plain);
    EXPECT_EQ(*symDecrypt(key, *es), plain);
  }
  Result<std::string> empty = symEncrypt(key, "");
  Result<std::string> block = symEncrypt(key, Bytes(16, 'b'));
  ASSERT_TRUE(empty.ok() && block.ok());
  // That is 2 characters of header, 24 for the IV, 24 for one block, 44 for the tag and 2
  // separators. For a full block of plaintext the ciphertext is 32 bytes, or 44 characters, which
  // makes 116.
  EXPECT_EQ(empty->size(), 96u);
  EXPECT_EQ(block->size(), 116u);
  EXPECT_EQ(empty->substr(0, 2), "2.");
  EXPECT_NE(*symEncrypt(key, "same"), *symEncrypt(key, "same"));  // a new IV every time
}

TEST(CryptoSym, DecryptErrors) {
  const Bytes key = key64();
  const Bytes aes = key.substr(0, 32);
  Bytes wrongKey = key;
  // Byte 40 lies in the MAC half, so the AES key is unchanged and only the tag check can notice.
  wrongKey[40] ^= 1;
  EncString good = tagged(kIv, refCbc(aes, kIv, "secret", true));
  EncString shortMac = good;
  shortMac.MAC.pop_back();
  EncString flipped = good;
  flipped.CT[0] ^= 1;
  EncString unsupported = good;
  unsupported.Type = 3;
  // Valid padding ends in a byte from 1 to 16. These two blocks end in 0 and 17, just outside that
  // range on either side, and are encrypted without added padding so that this byte stays last.
  Bytes zeroPadded = refCbc(aes, kIv, Bytes(15, 'a') + '\0', true, false);
  Bytes overPadded = refCbc(aes, kIv, Bytes(15, 'a') + '\x11', true, false);

  struct Case {
    const char* name;
    Bytes key;
    EncString es;
    std::string message;
  };
  // The cases also fix the order of the checks. Three empty pieces have a wrong IV length too, yet
  // report a MAC mismatch, so the tag is tested before the IV length, the alignment and the
  // padding.
  const std::vector<Case> cases = {
      {"three empty pieces", key, *ParseEncString("2.||"), "mac mismatch"},
      {"31-byte mac", key, shortMac, "mac mismatch"},
      {"changed ciphertext", key, flipped, "mac mismatch"},
      {"wrong mac key", wrongKey, good, "mac mismatch"},
      {"type 3", key, unsupported, "unsupported encstring type 3"},
      {"type 0 without ciphertext", key, *ParseEncString("0." + base64Encode(kIv)), kTypeZeroRefused},
      {"tag verifies, iv 15 bytes", key, tagged(kIv.substr(1), Bytes(16, 'c')), "iv must be 16 bytes"},
      {"tag verifies, iv empty", key, tagged("", Bytes(16, 'c')), "iv must be 16 bytes"},
      {"tag verifies, ct 15 bytes", key, tagged(kIv, Bytes(15, 'c')), "ciphertext not block aligned"},
      {"tag verifies, ct empty", key, tagged(kIv, ""), "ciphertext not block aligned"},
      {"padding byte 0", key, tagged(kIv, zeroPadded), "bad padding"},
      {"padding byte 17", key, tagged(kIv, overPadded), "bad padding"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(symDecrypt(c.key, c.es)), c.message) << c.name;

  // The key length is tested first, whatever the type.
  for (std::uint8_t type : {0, 1, 2, 7}) {
    EncString es = good;
    es.Type = type;
    // The cast prints the type as a number; a std::uint8_t would be streamed as a character.
    EXPECT_EQ(errorOf(symDecrypt(aes, es)), "symmetric key must be 64 bytes") << int(type);
  }
  Result<std::string> enc = symEncrypt(aes, "x");
  ASSERT_FALSE(enc.ok());
  EXPECT_EQ(enc.error().message(), "symmetric key must be 64 bytes");
}

// The tag is computed from whole SHA-256 blocks with the padding made by hand, so every way a
// message can end against a block (the tail and its length fitting in one block or needing a
// second, the IV and the ciphertext straddling one) is compared with OpenSSL's HMAC: a tag
// that verifies gets past the tag check to the length checks, one changed bit does not.
TEST(CryptoSym, TagOfEveryLengthMatchesHmac) {
  Result<SymmetricKey> made = SymmetricKey::make(key64());
  ASSERT_TRUE(made.ok());
  SymmetricKey key = std::move(*made);
  for (std::size_t ivLen : {0, 1, 15, 16, 17, 47, 55, 56, 63, 64, 65, 130}) {
    for (std::size_t ctLen = 0; ctLen <= 200; ++ctLen) {
      Bytes ct;
      for (std::size_t i = 0; i < ctLen; ++i) ct.push_back(static_cast<char>(i * 31 + ivLen));
      EncString es = tagged(Bytes(ivLen, 'v'), ct);
      EXPECT_NE(errorOf(key.decrypt(es)), "mac mismatch") << ivLen << " " << ctLen;
      es.MAC[31] ^= 1;
      EXPECT_EQ(errorOf(key.decrypt(es)), "mac mismatch") << ivLen << " " << ctLen;
    }
  }
  // The fast path of the text form, whose IV and ciphertext lie side by side, over plaintexts
  // of up to twenty blocks.
  const Bytes aes = key64().substr(0, 32);
  for (std::size_t len = 0; len <= 320; ++len) {
    const std::string plain(len, static_cast<char>('a' + len % 26));
    EncString es = tagged(kIv, refCbc(aes, kIv, plain, true));
    Result<std::string> r = key.decryptText(es.String());
    ASSERT_TRUE(r.ok()) << len << ": " << r.error().message();
    EXPECT_EQ(*r, plain);
    es.MAC[0] ^= 1;
    Status checked = key.checkText(es.String());
    ASSERT_FALSE(checked.ok()) << len;
    EXPECT_EQ(checked.error().message(), "mac mismatch");
  }
}

// One key object reused across successes and failures: the contexts it keeps must be reset
// properly between strings (IV, HMAC state, padding switched off).
TEST(CryptoSym, ReusedKeyStaysCorrect) {
  Result<SymmetricKey> made = SymmetricKey::make(key64());
  ASSERT_TRUE(made.ok());
  SymmetricKey key = std::move(*made);
  const std::vector<std::string> plains = {"first", "", "second, longer than one block", "third"};
  std::vector<EncString> strings;
  for (const auto& p : plains) {
    Result<std::string> text = key.encrypt(p);
    ASSERT_TRUE(text.ok());
    strings.push_back(*ParseEncString(*text));
  }
  // Shares IV and ciphertext with the first string, so just the tag check can tell them apart.
  EncString bad = strings[0];
  bad.MAC[0] ^= 1;
  // Every success directly follows a failure on the same key object. The second round also runs
  // the first string after the last one, and symDecrypt, which takes the raw key on each call,
  // must give the same plaintext.
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < plains.size(); ++i) {
      EXPECT_EQ(errorOf(key.decrypt(bad)), "mac mismatch");
      Result<Bytes> r = key.decrypt(strings[i]);
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, plains[i]);
      EXPECT_EQ(*symDecrypt(key64(), strings[i]), plains[i]);
    }
  }
  Result<SymmetricKey> shortKey = SymmetricKey::make(Bytes(63, 'k'));
  ASSERT_FALSE(shortKey.ok());
  EXPECT_EQ(shortKey.error().message(), "symmetric key must be 64 bytes");
}

// A plaintext as "= text", an error as its message: one string compares either.
std::string outcome(const Result<Bytes>& r) { return r.ok() ? "= " + *r : r.error().message(); }

// Flips the low bit of the base64 character at `pos`: still valid base64, one bit changed.
std::string flipBit(std::string piece, std::size_t pos) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // XOR with 1 swaps neighbours in the alphabet: "A" at index 0 becomes "B" at 1, and "3" at 55
  // becomes "2" at 54. The position must hold a character of the alphabet, not "=" padding.
  piece[pos] = kAlphabet[kAlphabet.find(piece[pos]) ^ 1];
  return piece;
}

// decryptText must answer every text exactly as ParseEncString followed by decrypt: its fast
// path may only ever cut that path short, never change a result or an error.
TEST(CryptoDecryptText, AgreesWithParseAndDecrypt) {
  const Bytes key = key64();
  const Bytes aes = key.substr(0, 32);
  const std::string plain = "twenty bytes of text";
  const EncString good = tagged(kIv, refCbc(aes, kIv, plain, true));
  const std::string iv = base64Encode(good.IV), ct = base64Encode(good.CT), mac = base64Encode(good.MAC);
  const std::string body = iv + "|" + ct + "|" + mac;
  auto text = [](std::string_view a, std::string_view b, std::string_view c) {
    return "2." + std::string(a) + "|" + std::string(b) + "|" + std::string(c);
  };
  Bytes otherKey = key;
  otherKey[0] ^= 1;
  otherKey[63] ^= 1;

  struct Case {
    const char* name;
    std::string text, want;
  };
  const std::vector<Case> cases = {
      {"type 2", "2." + body, "= " + plain},
      {"type 1", "1." + body, "= " + plain},
      {"header 02", "02." + body, "= " + plain},
      {"header +2", "+2." + body, "= " + plain},
      {"empty plaintext", tagged(kIv, refCbc(aes, kIv, "", true)).String(), "= "},
      {"several blocks", tagged(kIv, refCbc(aes, kIv, Bytes(70, 'p'), true)).String(), "= " + Bytes(70, 'p')},
      {"type 0", "0." + base64Encode(kIv + refCbc(aes, kIv, plain, true)), kTypeZeroRefused},
      {"type 0, iv flipped", "0." + base64Encode(flipBit(kIv, 3) + refCbc(aes, kIv, plain, true)),
       kTypeZeroRefused},
      {"type 0 without ciphertext", "0." + base64Encode(kIv), kTypeZeroRefused},
      {"type 0 short", "0.AAAA", "encstring type 0 too short for iv"},
      {"type 0 wrong key", "0." + base64Encode(kIv + refCbc(otherKey.substr(0, 32), kIv, "x", true)),
       kTypeZeroRefused},
      {"other key", *symEncrypt(otherKey, plain), "mac mismatch"},
      {"iv changed", text(flipBit(iv, 0), ct, mac), "mac mismatch"},
      {"ct changed", text(iv, flipBit(ct, 5), mac), "mac mismatch"},
      {"mac changed", text(iv, ct, flipBit(mac, 10)), "mac mismatch"},
      {"mac 31 bytes", text(iv, ct, base64Encode(good.MAC.substr(0, 31))), "mac mismatch"},
      {"mac 33 bytes", text(iv, ct, base64Encode(good.MAC + "x")), "mac mismatch"},
      {"three empty pieces", "2.||", "mac mismatch"},
      {"iv 15 bytes, tag verifies", tagged(kIv.substr(1), good.CT).String(), "iv must be 16 bytes"},
      {"iv 17 bytes, tag verifies", tagged(kIv + "x", good.CT).String(), "iv must be 16 bytes"},
      {"ct 15 bytes, tag verifies", tagged(kIv, Bytes(15, 'c')).String(), "ciphertext not block aligned"},
      {"ct empty, tag verifies", tagged(kIv, "").String(), "ciphertext not block aligned"},
      {"padding byte 0", tagged(kIv, refCbc(aes, kIv, Bytes(15, 'a') + '\0', true, false)).String(),
       "bad padding"},
      {"padding byte 17", tagged(kIv, refCbc(aes, kIv, Bytes(15, 'a') + '\x11', true, false)).String(),
       "bad padding"},
      {"padding byte 0, three blocks",
       tagged(kIv, refCbc(aes, kIv, Bytes(47, 'a') + '\0', true, false)).String(), "bad padding"},
      {"bar inside ct", text(iv, ct.substr(0, 8) + "|" + ct.substr(8), mac), "encstring needs iv|ct|mac"},
      {"bar inside iv", text(iv.substr(0, 4) + "|" + iv.substr(4), ct, mac), "encstring needs iv|ct|mac"},
      {"iv not base64", text("!" + iv.substr(1), ct, mac), "illegal base64 data at input byte 0"},
      {"ct not base64", text(iv, "!" + ct.substr(1), mac), "illegal base64 data at input byte 0"},
      {"mac not base64", text(iv, ct, "!" + mac.substr(1)), "illegal base64 data at input byte 0"},
      {"iv without padding", text(iv.substr(0, 22), ct, mac), "illegal base64 data at input byte 22"},
      {"mac with stray bits", text(iv, ct, flipBit(mac, 42)), "illegal base64 data at input byte 44"},
      {"iv with stray bits", text(flipBit(iv, 21), ct, mac), "illegal base64 data at input byte 24"},
      {"ct padding inside", text(iv, ct.substr(0, 4) + "====" + ct.substr(8), mac),
       "illegal base64 data at input byte 4"},
      {"crlf in iv", text(iv.substr(0, 5) + "\r\n" + iv.substr(5), ct, mac), "= " + plain},
      {"lf in ct", text(iv, ct.substr(0, 8) + "\n" + ct.substr(8), mac), "= " + plain},
      {"cr after mac", text(iv, ct, mac + "\r"), "= " + plain},
      {"lf in ct padding", text(iv, ct, mac.substr(0, 43) + "\n="), "= " + plain},
      {"two pieces", "2." + iv + "|" + ct, "encstring needs iv|ct|mac"},
      {"four pieces", "2." + body + "|", "encstring needs iv|ct|mac"},
      {"empty body", "2.", "encstring needs iv|ct|mac"},
      {"header 3", "3." + body, "unsupported encstring type 3"},
      {"header 256", "256." + body, "unsupported encstring type 256"},
      {"header -1", "-1." + body, "unsupported encstring type -1"},
      {"header 2 with cr", "2\r." + body, "bad encstring type: parsing \"2\r\": invalid syntax"},
      {"empty header", "." + body, "bad encstring type: parsing \"\": invalid syntax"},
      {"empty", "", "empty encstring"},
      {"no dot", "2" + body, "encstring missing type header"},
  };
  Result<SymmetricKey> made = SymmetricKey::make(key);
  ASSERT_TRUE(made.ok());
  SymmetricKey reused = std::move(*made);
  // Twice over, the second time backwards, so each case also follows different ones on the
  // same key object.
  for (int round = 0; round < 2; ++round) {
    for (std::size_t n = 0; n < cases.size(); ++n) {
      const Case& c = cases[round == 0 ? n : cases.size() - 1 - n];
      Result<EncString> es = ParseEncString(c.text);
      const std::string reference = es.ok() ? outcome(symDecrypt(key, *es)) : es.error().message();
      EXPECT_EQ(reference, c.want) << c.name;
      EXPECT_EQ(outcome(reused.decryptText(c.text)), reference) << c.name;
      // checkText says the same without the plaintext.
      const Status checked = reused.checkText(c.text);
      EXPECT_EQ(checked.ok() ? "decrypts" : checked.error().message(),
                reference.starts_with("= ") ? "decrypts" : reference)
          << c.name;
      // What decrypts has a length its ciphertext allows.
      if (reference.starts_with("= ")) {
        EXPECT_TRUE(mayDecryptTo(c.text, reference.size() - 2)) << c.name;
      }
    }
  }
}

// A ciphertext of k blocks holds 16 (k - 1) to 16 k - 1 bytes of plaintext, and only those.
TEST(CryptoDecryptText, LengthsACiphertextAllows) {
  const Bytes key = key64();
  for (std::size_t length = 0; length <= 48; ++length) {
    const Result<std::string> text = symEncrypt(key, Bytes(length, 'p'));
    ASSERT_TRUE(text.ok());
    for (std::size_t n = 0; n <= 70; ++n)
      EXPECT_EQ(mayDecryptTo(*text, n), n / 16 == length / 16) << length << " " << n;
  }
}

// One key for a whole vault: strings of every length in shuffled order, each followed by a
// failure, so the reused buffers and contexts must be reset properly between strings.
TEST(CryptoDecryptText, ReusedKeyStaysCorrect) {
  Result<SymmetricKey> made = SymmetricKey::make(key64());
  ASSERT_TRUE(made.ok());
  SymmetricKey key = std::move(*made);
  std::vector<std::size_t> lengths;
  // 101 is prime, so multiplying by 37 visits each length from 0 to 100 once, in the order 0, 37,
  // 74, 10 and so on. Long and short texts thus alternate, and leftovers of a longer one would
  // show in a shorter one.
  for (std::size_t n = 0; n <= 100; ++n) lengths.push_back(n * 37 % 101);  // a fixed permutation
  // The failures come from different stages: a tag mismatch on empty pieces, invalid base64 in the
  // third piece, and a well-formed string made under another key.
  const std::string failures[] = {"2.||", "2.AAAA|AAAA|!AAA", *symEncrypt(Bytes(64, 'o'), "x")};
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    std::string plain(lengths[i], static_cast<char>('a' + i % 26));
    Result<std::string> text = key.encrypt(plain);
    ASSERT_TRUE(text.ok());
    EXPECT_TRUE(key.checkText(*text).ok()) << lengths[i];
    Result<Bytes> back = key.decryptText(*text);
    ASSERT_TRUE(back.ok()) << lengths[i] << ": " << back.error().message();
    EXPECT_EQ(*back, plain);
    const std::string& bad = failures[i % 3];
    Result<EncString> es = ParseEncString(bad);
    // The expected outcome comes from parsing and decrypting with the same key object, so the
    // reused state is exercised by both routes.
    EXPECT_EQ(outcome(key.decryptText(bad)), es.ok() ? outcome(key.decrypt(*es)) : es.error().message())
        << bad;
    // Characters 0 and 1 are the header "2.", so position 3 is the second character of the IV. The
    // text still decodes, and the tag is what rejects it.
    EXPECT_EQ(outcome(key.decryptText(flipBit(*text, 3))), "mac mismatch");
  }
}

// The allocation-free decoder behind decryptText against the general one, over every short
// text from characters chosen to hit each rule: values with and without low bits set,
// padding, line breaks and a byte outside the alphabet. The only texts it may leave to the
// general decoder while that one accepts them are those holding CR or LF.
TEST(CryptoDecryptText, CanonicalBase64MatchesDecoder) {
  const std::string chars = "ABEQg/=\n!";
  std::vector<std::string> texts = {""};
  for (std::size_t len = 1, begin = 0; len <= 5; ++len) {
    std::size_t end = texts.size();
    for (std::size_t i = begin; i < end; ++i)
      for (char c : chars) texts.push_back(texts[i] + c);
    begin = end;
  }
  char out[8];
  for (const std::string& t : texts) {
    for (const std::string& text : {t, "QUJD" + t}) {
      Result<Bytes> general = base64Decode(text);
      const std::size_t fast = base64DecodeCanonical(text, out);
      if (fast != kNotCanonical) {
        ASSERT_TRUE(general.ok()) << text;
        EXPECT_EQ(ByteView(out, fast), *general) << text;
      } else if (general.ok()) {
        EXPECT_NE(text.find_first_of("\r\n"), std::string::npos) << text;
      }
    }
  }
  EXPECT_EQ(base64DecodeCanonical("QUJD", std::span<char>(out, 2)), kNotCanonical);  // no room
  EXPECT_EQ(base64DecodeCanonical("QUJD", std::span<char>(out, 3)), 3u);
}

// NIST SP 800-38A F.2.5, CBC-AES256: four whole blocks, then our padding block.
// An attachment file built with OpenSSL directly: type byte, IV, tag over IV and ciphertext,
// ciphertext (OpenSSL's own PKCS#7 padding unless `ct` is given).
Bytes refFile(ByteView plain, std::optional<Bytes> ct = std::nullopt, char type = 2) {
  // A caller that passes its own ciphertext still gets a matching tag, so padding errors can be
  // tested behind a valid MAC. The plaintext is ignored then.
  const Bytes c = ct ? *ct : refCbc(key64().substr(0, 32), kIv, plain, true);
  // The header is 1 type byte, 16 of IV and 32 of tag, 49 in all. The tag does not cover the type
  // byte.
  return Bytes(1, type) + kIv + refHmac(key64().substr(32), kIv + c) + c;
}

// The outcome of decrypting `file` in place, and whether the buffer was left as it came.
struct FileOutcome {
  std::string result;  // "= plaintext" or the error
  bool untouched;
};
FileOutcome openFile(Bytes file) {
  // The parameter is already a private copy that decryption may overwrite; this second copy is
  // what it is compared with afterwards.
  const Bytes before = file;
  Result<SymmetricKey> key = SymmetricKey::make(key64());
  EXPECT_TRUE(key.ok());
  Result<ByteView> r = key->decryptFileInPlace(file);
  if (r.ok()) {
    // The plaintext lies in the buffer itself, after the 49-byte header.
    EXPECT_EQ(r->data(), file.data() + 49);
    // The result is a view into the local buffer, so the plaintext has to be copied out before the
    // function returns.
    return {"= " + std::string(*r), file == before};
  }
  return {r.error().message(), file == before};
}

TEST(CryptoFile, DecryptsIndependentlyBuiltFilesInPlace) {
  // The lengths sit around the block boundary: 15 bytes take one byte of padding and 16 take a
  // whole block. The last has 100003 bytes, which is 6250 full blocks and 3 bytes over.
  for (const std::string& plain : {std::string(), std::string("x"), std::string(15, 'a'),
                                   std::string(16, 'b'), std::string(100000, 'c') + "end"}) {
    const FileOutcome got = openFile(refFile(plain));
    EXPECT_EQ(got.result, "= " + plain) << plain.size();
  }
  // Any bytes at all: every value once, and a run across many blocks.
  std::string bytes;
  for (int i = 0; i < 256 * 3; ++i) bytes.push_back(static_cast<char>(i));
  EXPECT_EQ(openFile(refFile(bytes)).result, "= " + bytes);
}

TEST(CryptoFile, RefusesWrongFilesAndLeavesThemAsTheyCame) {
  // The text is 23 bytes, so the ciphertext is 32 and the file 81 bytes long.
  const Bytes good = refFile("the contents of tls.key");
  // The offsets used below follow the layout: 0 is the type, where 2 becomes 3, 1 the first byte
  // of the IV, 17 the first of the tag, and the last byte belongs to the ciphertext.
  const auto flipped = [&](std::size_t at) {
    Bytes f = good;
    f[at] ^= 1;
    return f;
  };
  // A ciphertext of valid tag whose last byte decrypts to 0 or 17: bad padding.
  const auto badPadding = [](char last) {
    Bytes block(16, 'p');
    block.back() = last;
    return refFile("", refCbc(key64().substr(0, 32), kIv, block, true, false));
  };
  // The smallest file passing the length test has 65 bytes, the header and one block. Dropping or
  // adding one byte breaks the alignment, which is reported before the tag is tested; adding 16
  // keeps it aligned, so the tag fails instead. The character '2' is type 50, not type 2.
  const struct {
    Bytes file;
    std::string error;
  } cases[] = {
      {Bytes(), "empty file"},
      {Bytes(1, '\2'), "file too short"},
      {good.substr(0, 49), "file too short"},
      {good.substr(0, 64), "file too short"},
      {good.substr(0, 65), "mac mismatch"},  // a whole block, but not the ciphertext tagged
      {good.substr(0, good.size() - 1), "ciphertext not block aligned"},
      {good + "x", "ciphertext not block aligned"},
      {good + Bytes(16, 'x'), "mac mismatch"},
      {refFile("x", std::nullopt, 1), "unsupported file type 1"},
      {refFile("x", std::nullopt, 0), "unsupported file type 0"},
      {refFile("x", std::nullopt, '2'), "unsupported file type 50"},
      {flipped(0), "unsupported file type 3"},
      {flipped(1), "mac mismatch"},                // the IV
      {flipped(17), "mac mismatch"},               // the tag
      {flipped(good.size() - 1), "mac mismatch"},  // the ciphertext
      {badPadding('\0'), "bad padding"},
      {badPadding('\x11'), "bad padding"},
  };
  for (const auto& c : cases) {
    const FileOutcome got = openFile(c.file);
    EXPECT_EQ(got.result, c.error) << c.file.size();
    // This holds for bad padding too, although that is known only from decrypted data: a refused
    // file must come back exactly as it was passed in.
    EXPECT_TRUE(got.untouched) << c.error;
  }
  // Another key: the tag does not verify.
  Bytes file = good;
  Bytes other = key64();
  // Byte 40 is in the MAC half, so the file is refused by its tag and not by its padding.
  other[40] ^= 1;
  Result<SymmetricKey> key = SymmetricKey::make(other);
  ASSERT_TRUE(key.ok());
  Result<ByteView> r = key->decryptFileInPlace(file);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "mac mismatch");
  EXPECT_EQ(file, good);
}

TEST(CryptoAes, Sp80038aVector) {
  const Bytes key = unhex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const Bytes iv = unhex("000102030405060708090a0b0c0d0e0f");
  const Bytes pt = unhex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  const Bytes ct = unhex(
      "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
      "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b");
  Result<Bytes> enc = aesCBCEncrypt(key, iv, pt);
  ASSERT_TRUE(enc.ok());
  // The 64 bytes of input fill four blocks, and padding adds a fifth. A CBC block depends only on
  // what precedes it, so the first 64 bytes can be compared with the vector, which has no padding.
  ASSERT_EQ(enc->size(), 80u);
  EXPECT_EQ(toHex(enc->substr(0, 64)), toHex(ct));
  Result<Bytes> dec = aesCBCDecrypt(key, iv, *enc);
  ASSERT_TRUE(dec.ok());
  EXPECT_EQ(*dec, pt);
}

TEST(CryptoAes, Errors) {
  // Empty ciphertext is refused because padded data has at least one block. Only 32-byte keys are
  // accepted: a full 64-byte key is refused, not cut, and so is a 16-byte key that AES itself
  // would allow.
  const Bytes key(32, 'k');
  EXPECT_EQ(errorOf(aesCBCDecrypt(key, kIv, "")), "ciphertext not block aligned");
  EXPECT_EQ(errorOf(aesCBCDecrypt(key, kIv, Bytes(17, 'c'))), "ciphertext not block aligned");
  EXPECT_EQ(errorOf(aesCBCDecrypt(Bytes(31, 'k'), kIv, Bytes(16, 'c'))), "aes key must be 32 bytes");
  EXPECT_EQ(errorOf(aesCBCDecrypt(Bytes(64, 'k'), kIv, Bytes(16, 'c'))), "aes key must be 32 bytes");
  EXPECT_EQ(errorOf(aesCBCEncrypt(Bytes(16, 'k'), kIv, "p")), "aes key must be 32 bytes");
  EXPECT_EQ(errorOf(aesCBCEncrypt(key, "short", "p")), "iv must be 16 bytes");
}

TEST(CryptoPadding, PadAndUnpad) {
  // Padding fills up to the next block boundary and is never empty: 15 bytes get one byte, 17 get
  // fifteen, and 0 or 16 get a whole block of value 16.
  EXPECT_EQ(pad(""), Bytes(16, '\x10'));
  EXPECT_EQ(pad(Bytes(15, 'a')), Bytes(15, 'a') + '\x01');
  EXPECT_EQ(pad(Bytes(16, 'a')), Bytes(16, 'a') + Bytes(16, '\x10'));
  EXPECT_EQ(pad(Bytes(17, 'a')), Bytes(17, 'a') + Bytes(15, '\x0f'));

  // Only the last byte is examined.
  EXPECT_EQ(*unpad("abcdXY\x03"), "abcd");
  EXPECT_EQ(*unpad(Bytes(16, '\x10')), "");
  EXPECT_EQ(*unpad("a\x01"), "a");
  // In turn: no last byte at all, a count of 0, a count of 17, a count of 5 in a text of only two
  // bytes, and a count of 255. The explicit length keeps the zero byte in the second one.
  for (const Bytes& bad :
       {Bytes(), Bytes("abc\0", 4), Bytes(15, 'a') + '\x11', Bytes("\x05\x05", 2), Bytes(1, '\xff')}) {
    EXPECT_EQ(errorOf(unpad(bad)), "bad padding") << toHex(bad);
  }
}

// RFC 7914 section 11.
TEST(CryptoPbkdf2, Rfc7914Vectors) {
  // Sixty-four bytes take two blocks of SHA-256 output, so the block counter is tested as well as
  // the first block.
  Result<SecretBytes> a = pbkdf2Sha256("passwd", "salt", 1, 64);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(toHex(view(*a)),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
            "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
  Result<SecretBytes> b = pbkdf2Sha256("Password", "NaCl", 80000, 64);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(toHex(view(*b)),
            "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
            "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d");

  // The master key is the first 32 bytes, with the address trimmed and lower-cased.
  Result<SecretBytes> mk = deriveMasterKey("passwd", " SALT\n", 0, 1, 0, 0);
  // PBKDF2 blocks do not depend on each other, so the 32-byte result equals the first 64 hex
  // digits of the longer one above.
  ASSERT_TRUE(mk.ok());
  EXPECT_EQ(toHex(view(*mk)), toHex(view(*a)).substr(0, 64));
}

// HKDF-SHA-256 of the key (no salt) under the label, then HMAC-SHA-256 under that, as Python's
// hmac module computes them; the pieces may come in any cut.
TEST(CryptoLabelledMac, KnownAnswerWhateverThePieces) {
  std::string key;
  for (int i = 0; i < 64; ++i) key += static_cast<char>(i);
  for (const std::vector<std::string_view>& pieces :
       std::vector<std::vector<std::string_view>>{{"head\nbody"}, {"he", "", "ad\nb", "ody"}}) {
    Result<LabelledMac> mac = LabelledMac::make(key, "kovra sync cache");
    ASSERT_TRUE(mac.ok()) << mac.error().message();
    for (std::string_view p : pieces) ASSERT_TRUE(mac->update(p).ok());
    Result<Bytes> tag = mac->tag();
    ASSERT_TRUE(tag.ok());
    EXPECT_EQ(toHex(*tag), "913dc8ff3991140c3036ef56a8ed6451678adc026112ee0970032a467a80558d");
  }
  Result<LabelledMac> other = LabelledMac::make(key, "another label");
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(other->update("head\nbody").ok());
  EXPECT_NE(toHex(*other->tag()), "913dc8ff3991140c3036ef56a8ed6451678adc026112ee0970032a467a80558d");
  EXPECT_TRUE(sameTag("abc", "abc"));
  EXPECT_FALSE(sameTag("abc", "abd"));
  EXPECT_FALSE(sameTag("abc", "ab"));
}

TEST(CryptoKdf, Pbkdf2Selection) {
  auto derive = [](std::string_view email, std::int64_t type, std::uint32_t iter) {
    Result<SecretBytes> r = deriveMasterKey("pw", email, type, iter, 64, 1);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? toHex(view(*r)) : std::string();
  };
  const std::string want = derive("user@example.com", 0, 600);
  EXPECT_EQ(want.size(), 64u);
  EXPECT_NE(derive("user@example.com", 1, 1), want);
  // No other number is taken for PBKDF2.
  for (std::int64_t type : {2, 7, -1}) {
    Result<SecretBytes> r = deriveMasterKey("pw", "user@example.com", type, 600, 64, 1);
    ASSERT_FALSE(r.ok()) << type;
    EXPECT_EQ(r.error().message(), "kdf: unknown type " + std::to_string(type));
  }
  EXPECT_EQ(derive(" User@Example.COM\n", 0, 600), want);
  EXPECT_EQ(derive("\xc2\xa0USER@EXAMPLE.COM\xe3\x80\x80\t", 0, 600), want);
  EXPECT_EQ(derive("ÄRGER@x.de", 0, 600), derive("ärger@x.de", 0, 600));
  EXPECT_EQ(derive("a@b", 0, 0), derive("a@b", 0, 1));
  EXPECT_NE(derive("a@b", 0, 2), derive("a@b", 0, 1));
  EXPECT_EQ(derive("", 0, 1).size(), 64u);  // empty salt and empty password are accepted
}

// Known answers from the argon2 command-line tool, given the SHA-256 of "user@example.com" as
// salt: echo -n password | argon2 <digest> -id -t 2 -m 16 -p N -l 32 -r
TEST(CryptoArgon2, KnownAnswers) {
  struct Case {
    std::uint32_t parallelism;
    std::string hex;
  };
  const std::vector<Case> cases = {
      {1, "aecb4fa03fe986fc3c3ce1c1637070590c7cc5c7b9e8ff2a0d5cd7d899156706"},
      {4, "b90ad5d3fd0a205e8a514abaa8b9729bd7a896c520aa0fd15c8561e19fcfc9c5"},
  };
  for (const auto& c : cases) {
    Result<SecretBytes> mk = deriveMasterKey("password", " User@Example.COM\n", 1, 2, 64, c.parallelism);
    ASSERT_TRUE(mk.ok()) << mk.error().message();
    EXPECT_EQ(toHex(view(*mk)), c.hex) << c.parallelism;
  }
}

TEST(CryptoArgon2, MatchesLibrary) {
  // Empty password, two lanes, the smallest memory in MiB.
  Bytes salt = *sha256Sum("a@b");
  unsigned char want[32];
  // The library takes memory in KiB, hence 1024 for the 1 MiB passed below. The salt is the digest
  // of the lower-cased address, so "A@B" must lead to the same key.
  ASSERT_EQ(argon2id_hash_raw(1, 1024, 2, "", 0, salt.data(), salt.size(), want, sizeof want), ARGON2_OK);
  Result<SecretBytes> mk = deriveMasterKey("", "A@B", 1, 1, 1, 2);
  ASSERT_TRUE(mk.ok()) << mk.error().message();
  EXPECT_EQ(toHex(view(*mk)), toHex(ByteView(reinterpret_cast<char*>(want), sizeof want)));
}

TEST(CryptoArgon2, Rejects) {
  struct Case {
    std::uint32_t iterations, memory, parallelism;
    std::string message;
  };
  const std::vector<Case> cases = {
      {0, 64, 1, "argon2id: iterations must be at least 1"},
      {3, 64, 0, "argon2id: parallelism must be at least 1"},
      {3, 64, 0x1000000, "argon2id: parallelism of 16777216 is too large"},  // not its low bits
      {3, 64, UINT32_MAX, "argon2id: parallelism of 4294967295 is too large"},
      {3, 0, 1, "argon2id: memory must be at least 8 kib per lane"},
      {3, 1, 255, "argon2id: memory must be at least 8 kib per lane"},  // 1024 KiB < 2040
      {3, 4194304, 1, "argon2id: memory of 4194304 mib is too large"},
      {3, UINT32_MAX, 1, "argon2id: memory of 4294967295 mib is too large"},
  };
  for (const auto& c : cases) {
    Result<SecretBytes> r = deriveMasterKey("pw", "a@b", 1, c.iterations, c.memory, c.parallelism);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(CryptoKdf, MasterPasswordHash) {
  const Bytes mk = unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  for (std::string password : {"correct horse", ""}) {
    // PBKDF2 with one iteration and one block is HMAC(key, salt || 00000001).
    std::string hash = *masterPasswordHash(mk, password);
    // The master key is the PBKDF2 password here and the typed password is the salt. The four
    // bytes are the number of the first block, given with a length because of their zeros.
    EXPECT_EQ(hash, base64Encode(refHmac(mk, password + Bytes("\0\0\0\1", 4)))) << password;
    // The 32-byte hash encodes to 44 characters, the last of them padding.
    EXPECT_EQ(hash.size(), 44u);
    EXPECT_EQ(hash.back(), '=');
  }
}

TEST(CryptoKdf, StretchKey) {
  const Bytes mk = unhex("a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf");
  SecretBytes sk = *stretchKey(mk);
  // The first half is the encryption key and the second the MAC key. Each is one HKDF block, so it
  // equals an HMAC over its label followed by the block number 1.
  ASSERT_EQ(sk.size(), 64u);
  EXPECT_EQ(toHex(view(sk).substr(0, 32)), toHex(refHmac(mk, "enc\x01")));
  EXPECT_EQ(toHex(view(sk).substr(32)), toHex(refHmac(mk, "mac\x01")));
}

// RFC 5869 test cases 1 and 2 (the expand step from their PRK).
TEST(CryptoKdf, HkdfExpandRfc5869) {
  // 42 bytes take two blocks of 32, the second cut to 10, so this also tests chaining and cutting.
  EXPECT_EQ(toHex(hkdfExpand(unhex("077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5"),
                             unhex("f0f1f2f3f4f5f6f7f8f9"), 42)),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  Bytes info;
  // Fills in the 80 consecutive byte values from b0 to ff. The 82 bytes of output then need three
  // blocks, the last cut to 18.
  for (int i = 0xb0; i <= 0xff; ++i) info.push_back(static_cast<char>(i));
  EXPECT_EQ(
      toHex(hkdfExpand(unhex("06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244"), info, 82)),
      "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
      "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71"
      "cc30c58179ec3e87c14c01d5c1f3434f1d87");
  EXPECT_EQ(hkdfExpand("k", "i", 0), "");
  // The block number is a single byte, so 255 blocks or 8160 bytes are the most that can be
  // produced. One byte more returns an empty result, not a shortened one, so callers must check
  // the size.
  EXPECT_EQ(hkdfExpand("k", "i", std::size_t{255} * 32).size(), 255u * 32);
  EXPECT_EQ(hkdfExpand("k", "i", 255 * 32 + 1), "");
}

}  // namespace
}  // namespace kovra
