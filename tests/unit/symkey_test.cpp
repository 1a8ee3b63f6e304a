// SPDX-License-Identifier: MIT
#include "cmd/kovra/symkey.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cmd/kovra/cbc.h"
#include "cmd/kovra/codec.h"
#include "cmd/kovra/testing.h"
#include "tests/unit/crypto_ref.h"

namespace kovra {
namespace {

TEST(SymmetricKeyTest, DecryptsIndependentlyBuiltStrings) {
  const Bytes key = key64();
  const std::vector<std::string> plains = {
      "", "x", "exactly16bytes!!", std::string("spans several blocks\n\0\xff", 23) + std::string(40, '-')};
  for (const std::string& plain : plains) {
    // Type 2 (and 1) as another client writes it: PKCS#7 padding, HMAC over IV || CT.
    EncString es = tagged(kIv, refCbc(key.substr(0, 32), kIv, plain, true));
    Result<EncString> parsed = ParseEncString(es.String());
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(errorOf(symDecrypt(key, *parsed)), "(ok)");
    EXPECT_EQ(*symDecrypt(key, *parsed), plain);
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

TEST(SymmetricKeyTest, EncryptsWhatOthersCanRead) {
  const Bytes key = key64();
  const std::vector<std::string> plains = {"", "p", "exactly16bytes!!", std::string(100, '\0')};
  for (const std::string& plain : plains) {
    Result<std::string> text = symEncrypt(key, plain);
    ASSERT_TRUE(text.ok());
    Result<EncString> es = ParseEncString(*text);
    ASSERT_TRUE(es.ok());
    EXPECT_EQ(es->Type, 2);
    EXPECT_EQ(es->IV.size(), 16u);
    EXPECT_EQ(es->CT.size(), 16 * (plain.size() / 16 + 1));
    EXPECT_EQ(es->MAC, refHmac(key.substr(32), es->IV + es->CT));
    EXPECT_EQ(refCbc(key.substr(0, 32), es->IV, es->CT, false), plain);
    EXPECT_EQ(*symDecrypt(key, *es), plain);
  }
  Result<std::string> empty = symEncrypt(key, "");
  Result<std::string> block = symEncrypt(key, Bytes(16, 'b'));
  ASSERT_TRUE(empty.ok() && block.ok());
  EXPECT_EQ(empty->size(), 96u);
  EXPECT_EQ(block->size(), 116u);
  EXPECT_EQ(empty->substr(0, 2), "2.");
  EXPECT_NE(*symEncrypt(key, "same"), *symEncrypt(key, "same"));  // a new IV every time
}

TEST(SymmetricKeyTest, DecryptErrors) {
  const Bytes key = key64();
  const Bytes aes = key.substr(0, 32);
  Bytes wrongKey = key;
  wrongKey[40] ^= 1;
  EncString good = tagged(kIv, refCbc(aes, kIv, "secret", true));
  EncString shortMac = good;
  shortMac.MAC.pop_back();
  EncString flipped = good;
  flipped.CT[0] ^= 1;
  EncString unsupported = good;
  unsupported.Type = 3;
  Bytes zeroPadded = refCbc(aes, kIv, Bytes(15, 'a') + '\0', true, false);
  Bytes overPadded = refCbc(aes, kIv, Bytes(15, 'a') + '\x11', true, false);

  struct Case {
    const char* name;
    Bytes key;
    EncString es;
    std::string message;
  };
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
TEST(SymmetricKeyTest, TagOfEveryLengthMatchesHmac) {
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
TEST(SymmetricKeyTest, ReusedKeyStaysCorrect) {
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
  EncString bad = strings[0];
  bad.MAC[0] ^= 1;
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
  piece[pos] = kAlphabet[kAlphabet.find(piece[pos]) ^ 1];
  return piece;
}

// decryptText must answer every text exactly as ParseEncString followed by decrypt: its fast
// path may only ever cut that path short, never change a result or an error.
TEST(SymmetricKeyText, AgreesWithParseAndDecrypt) {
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
TEST(SymmetricKeyText, LengthsACiphertextAllows) {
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
TEST(SymmetricKeyText, ReusedKeyStaysCorrect) {
  Result<SymmetricKey> made = SymmetricKey::make(key64());
  ASSERT_TRUE(made.ok());
  SymmetricKey key = std::move(*made);
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 100; ++n) lengths.push_back(n * 37 % 101);  // a fixed permutation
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
    EXPECT_EQ(outcome(key.decryptText(bad)), es.ok() ? outcome(key.decrypt(*es)) : es.error().message())
        << bad;
    EXPECT_EQ(outcome(key.decryptText(flipBit(*text, 3))), "mac mismatch");
  }
}

// The allocation-free decoder behind decryptText against the general one, over every short
// text from characters chosen to hit each rule: values with and without low bits set,
// padding, line breaks and a byte outside the alphabet. The only texts it may leave to the
// general decoder while that one accepts them are those holding CR or LF.
TEST(SymmetricKeyText, CanonicalBase64MatchesDecoder) {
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
  const Bytes c = ct ? *ct : refCbc(key64().substr(0, 32), kIv, plain, true);
  return Bytes(1, type) + kIv + refHmac(key64().substr(32), kIv + c) + c;
}

// The outcome of decrypting `file` in place, and whether the buffer was left as it came.
struct FileOutcome {
  std::string result;  // "= plaintext" or the error
  bool untouched;
};
FileOutcome openFile(Bytes file) {
  const Bytes before = file;
  Result<SymmetricKey> key = SymmetricKey::make(key64());
  EXPECT_TRUE(key.ok());
  Result<ByteView> r = key->decryptFileInPlace(file);
  if (r.ok()) {
    // The plaintext lies in the buffer itself, after the 49-byte header.
    EXPECT_EQ(r->data(), file.data() + 49);
    return {"= " + std::string(*r), file == before};
  }
  return {r.error().message(), file == before};
}

TEST(SymmetricKeyFile, DecryptsIndependentlyBuiltFilesInPlace) {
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

TEST(SymmetricKeyFile, RefusesWrongFilesAndLeavesThemAsTheyCame) {
  const Bytes good = refFile("the contents of tls.key");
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
    EXPECT_TRUE(got.untouched) << c.error;
  }
  // Another key: the tag does not verify.
  Bytes file = good;
  Bytes other = key64();
  other[40] ^= 1;
  Result<SymmetricKey> key = SymmetricKey::make(other);
  ASSERT_TRUE(key.ok());
  Result<ByteView> r = key->decryptFileInPlace(file);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "mac mismatch");
  EXPECT_EQ(file, good);
}

}  // namespace
}  // namespace kovra
