// SPDX-License-Identifier: MIT
#include "cmd/kovra/util.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/unit/xorshift.h"

namespace kovra {
namespace {

struct Case {
  std::string in;
  std::string out;  // the result, or the exact error message
};

std::string allBytes() {
  std::string s;
  for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
  return s;
}

// RFC 4648 section 10.
TEST(UtilBase64, Rfc4648Vectors) {
  const std::vector<Case> cases = {{"", ""},
                                   {"f", "Zg=="},
                                   {"fo", "Zm8="},
                                   {"foo", "Zm9v"},
                                   {"foob", "Zm9vYg=="},
                                   {"fooba", "Zm9vYmE="},
                                   {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.in), c.out) << c.in;
    Result<Bytes> back = base64Decode(c.out);
    ASSERT_TRUE(back.ok()) << c.out << ": " << back.error().message();
    EXPECT_EQ(*back, c.in);
  }
  Result<Bytes> bin = base64Decode(base64Encode(allBytes()));
  ASSERT_TRUE(bin.ok());
  EXPECT_EQ(*bin, allBytes());
}

TEST(UtilBase64, SkipsLineBreaks) {
  for (std::string text : {"Zm9v\r\nYmFy", "\nZm9vYmFy\n", "Zm\r9vY\nmFy", "Zm9vYg=\n=\r\n"}) {
    Result<Bytes> r = base64Decode(text);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->substr(0, 4), "foob");
  }
}

TEST(UtilBase64, Rejects) {
  const std::vector<Case> cases = {
      {"Zg", "illegal base64 data at input byte 2"},   // padding missing
      {"Zg=", "illegal base64 data at input byte 3"},  // half the padding
      {"Zm9", "illegal base64 data at input byte 3"},
      {"Z===", "illegal base64 data at input byte 1"},      // one character cannot hold a byte
      {"Zm9v=", "illegal base64 data at input byte 4"},     // padding after a whole group
      {"Zm8=Zm8=", "illegal base64 data at input byte 4"},  // data after padding
      {"Zg==\nx", "illegal base64 data at input byte 5"},
      {"Zm9v!", "illegal base64 data at input byte 4"},
      {"Zm 9v", "illegal base64 data at input byte 2"},
      {"Zm-_", "illegal base64 data at input byte 2"},  // the URL alphabet is not accepted
      {"Zh==", "illegal base64 data at input byte 4"},  // non-zero trailing bits
      {"Zm9=", "illegal base64 data at input byte 4"},
  };
  for (const auto& c : cases) {
    Result<Bytes> r = base64Decode(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().message(), c.out) << c.in;
  }
}

// The fast decoder takes long texts sixteen characters at a time: whatever a text holds, and
// wherever in it, it decodes the same bytes as base64Decode or declines, and it declines
// only texts that base64Decode rejects (or that hold a line break, which only base64Decode
// skips).
TEST(UtilBase64, CanonicalAgreesWithStrictDecoder) {
  XorShift next(0x2545f4914f6cdd1dull);
  const std::string special("=+/\r\n\0 -_\x80\xff@[`{:", 16);
  for (int round = 0; round < 20000; ++round) {
    Bytes plain(next() % 120, '\0');
    for (char& c : plain) c = static_cast<char>(next());
    std::string text = base64Encode(plain);
    if (round % 2 == 1 && !text.empty()) {
      const std::size_t at = next() % text.size();
      text[at] = next() % 2 ? special[next() % special.size()] : static_cast<char>(next());
    }
    char out[128];
    const std::size_t fast = base64DecodeCanonical(text, out);
    const Result<Bytes> strict = base64Decode(text);
    if (text.find_first_of("\r\n") == std::string::npos) {
      ASSERT_EQ(fast != kNotCanonical, strict.ok()) << text;
    }
    if (fast != kNotCanonical) {
      ASSERT_TRUE(strict.ok()) << text;
      EXPECT_EQ(std::string(out, fast), *strict) << text;
    }
  }
}

// RFC 4648 section 10.
TEST(UtilBase32, Rfc4648Vectors) {
  const std::vector<Case> cases = {{"", ""},
                                   {"f", "MY======"},
                                   {"fo", "MZXQ===="},
                                   {"foo", "MZXW6==="},
                                   {"foob", "MZXW6YQ="},
                                   {"fooba", "MZXW6YTB"},
                                   {"foobar", "MZXW6YTBOI======"},
                                   {"12345678901234567890", "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"}};
  for (const auto& c : cases) {
    Result<Bytes> r = base32Decode(c.out);
    ASSERT_TRUE(r.ok()) << c.out << ": " << r.error().message();
    EXPECT_EQ(*r, c.in);
  }
}

TEST(UtilBase32, Rejects) {
  const std::vector<Case> cases = {
      {"MY", "illegal base32 data at input byte 0"},        // padding missing
      {"M=======", "illegal base32 data at input byte 1"},  // final groups of 1, 3, 6
      {"MZX=====", "illegal base32 data at input byte 3"},
      {"MZXW6Y==", "illegal base32 data at input byte 6"},
      {"========", "illegal base32 data at input byte 0"},
      {"MY======MZXQ====", "illegal base32 data at input byte 2"},  // padding before the end
      {"MZ=Q====", "illegal base32 data at input byte 3"},
      {"my======", "illegal base32 data at input byte 0"},  // lower case
      {"MZXW6YT0", "illegal base32 data at input byte 7"},
      {"MZXW1YTB", "illegal base32 data at input byte 4"},
      {"MZXW8YTB", "illegal base32 data at input byte 4"},
      {"MZXW9YTB", "illegal base32 data at input byte 4"},
      {"MZXW6YT\n", "illegal base32 data at input byte 7"},
  };
  for (const auto& c : cases) {
    Result<Bytes> r = base32Decode(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().message(), c.out) << c.in;
  }
}

TEST(UtilHex, RoundTripAndCase) {
  std::string hex = toHex(allBytes());
  EXPECT_EQ(hex.substr(0, 8), "00010203");
  EXPECT_EQ(hex.substr(hex.size() - 8), "fcfdfeff");
  Result<Bytes> back = fromHex(hex);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, allBytes());

  Result<Bytes> upper = fromHex("DEADbeef");
  ASSERT_TRUE(upper.ok());
  EXPECT_EQ(*upper, "\xde\xad\xbe\xef");
  Result<Bytes> empty = fromHex("");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
}

TEST(UtilHex, Rejects) {
  const std::vector<Case> cases = {{"abc", "odd length hex string"},
                                   {"0", "odd length hex string"},
                                   {"zz", "invalid hex digit at input byte 0"},
                                   {"0g", "invalid hex digit at input byte 1"},
                                   {"00 1", "invalid hex digit at input byte 2"},
                                   {"0x00", "invalid hex digit at input byte 1"}};
  for (const auto& c : cases) {
    Result<Bytes> r = fromHex(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().message(), c.out) << c.in;
  }
}

TEST(UtilParseInt64, Accepts) {
  const std::vector<std::pair<std::string, std::int64_t>> cases = {{"0", 0},
                                                                   {"02", 2},
                                                                   {"+2", 2},
                                                                   {"-1", -1},
                                                                   {"-0", 0},
                                                                   {"000000000000000000000000256", 256},
                                                                   {"9223372036854775807", INT64_MAX},
                                                                   {"-9223372036854775808", INT64_MIN}};
  for (const auto& [text, want] : cases) {
    Result<std::int64_t> r = parseInt64(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().message();
    EXPECT_EQ(*r, want) << text;
  }
}

TEST(UtilParseInt64, Rejects) {
  const std::vector<Case> cases = {
      {"", "parsing \"\": invalid syntax"},
      {"+", "parsing \"+\": invalid syntax"},
      {"-", "parsing \"-\": invalid syntax"},
      {" 2", "parsing \" 2\": invalid syntax"},
      {"2 ", "parsing \"2 \": invalid syntax"},
      {"+-2", "parsing \"+-2\": invalid syntax"},
      {"a", "parsing \"a\": invalid syntax"},
      {"0x10", "parsing \"0x10\": invalid syntax"},
      {"9223372036854775808", "parsing \"9223372036854775808\": value out of range"},
      {"-9223372036854775809", "parsing \"-9223372036854775809\": value out of range"},
      {"99999999999999999999999", "parsing \"99999999999999999999999\": value out of range"},
      {"99999999999999999999x", "parsing \"99999999999999999999x\": invalid syntax"},
  };
  for (const auto& c : cases) {
    Result<std::int64_t> r = parseInt64(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().message(), c.out) << c.in;
  }
}

TEST(UtilSha256, KnownAnswers) {
  EXPECT_EQ(toHex(*sha256Sum("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(toHex(*sha256Sum("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(UtilLowerFirst, FirstLetterUnlessAnAcronym) {
  const std::pair<std::string, std::string> cases[] = {
      {"No such file or directory", "no such file or directory"},
      {"Couldn't connect to server", "couldn't connect to server"},
      {"SSL peer certificate", "SSL peer certificate"},
      {"Input/output error", "input/output error"},
      {"A", "a"},
      {"already lower", "already lower"},
      {"", ""},
      {"\xc3\x89t\xc3\xa9", "\xc3\x89t\xc3\xa9"},  // only ASCII letters change
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(lowerFirst(in), want) << in;
}

// Each case runs in a child with a UTS namespace of its own, so the host name can be set
// without touching the machine's; the child's exit status is the count of mismatches.
TEST(UtilHostname, LongestAndEmptyNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"build-host.example", "build-host.example"},
      {std::string(HOST_NAME_MAX, 'h'), std::string(HOST_NAME_MAX, 'h')},  // the longest the kernel allows
      {"", "unknown"},
  };
  for (const auto& [name, want] : cases) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (::unshare(CLONE_NEWUTS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWUTS) != 0) ::_exit(100);
      if (::sethostname(name.data(), name.size()) != 0) ::_exit(101);
      ::_exit(hostnameSafe() == want ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) >= 100) GTEST_SKIP() << "cannot set a host name in a namespace of its own here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "host name of " << name.size() << " bytes";
  }
}

TEST(UtilUnicode, CaseMapping) {
  struct CaseMap {
    std::string in, lower, upper;
  };
  const std::vector<CaseMap> cases = {
      {"User@Example.COM", "user@example.com", "USER@EXAMPLE.COM"},
      {"ÄÖÜ äöü", "äöü äöü", "ÄÖÜ ÄÖÜ"},
      {"ΣΑΣ", "σασ", "ΣΑΣ"},  // simple mappings: no final-sigma rule
      {"İ", "i", "İ"},        // U+0130 lowers to a plain "i", shorter in UTF-8
      {"ſ", "ſ", "S"},        // U+017F uppers to "S"
      {"A\xff"
       "B",
       "a\xff"
       "b",
       "A\xff"
       "B"},  // invalid bytes are kept
      {"\xc3"
       "A",
       "\xc3"
       "a",
       "\xc3"
       "A"},                                                // a truncated sequence too
      {"\xed\xa0\x80Z", "\xed\xa0\x80z", "\xed\xa0\x80Z"},  // an encoded surrogate too
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toLowerUnicode(c.in), c.lower) << c.in;
    EXPECT_EQ(toUpperUnicode(c.in), c.upper) << c.in;
  }
}

TEST(UtilUnicode, TrimSpace) {
  const std::vector<Case> cases = {
      {" \t\n\v\f\rx y\r\n ", "x y"},
      {"\xc2\x85x\xc2\xa0", "x"},                                  // U+0085, U+00A0
      {"\xe1\x9a\x80\xe2\x80\x80x\xe2\x80\x8a", "x"},              // U+1680, U+2000, U+200A
      {"\xe2\x80\xa8x\xe2\x80\xa9", "x"},                          // U+2028, U+2029 (Zl, Zp)
      {"\xe2\x80\xafx\xe2\x81\x9f\xe3\x80\x80", "x"},              // U+202F, U+205F, U+3000
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},  // U+200B is not a space
      {"\xe1\xa0\x8ex", "\xe1\xa0\x8ex"},                          // nor is U+180E
      {" \xff ", "\xff"},                                          // invalid bytes stop the trim
      {" \x80 x", "\x80 x"},
      {"x \xa0", "x \xa0"},  // a lone continuation byte is not U+00A0
      {" \xc2", "\xc2"},
      {" \t\xe3\x80\x80 ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.out) << c.in;
}

TEST(Util, RedactUrl) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://user:pass@vault.example/x?y=z@w", "https://***@vault.example/x?y=z@w"},
      {"https://user@vault.example", "https://***@vault.example"},
      {"https://us@er:p@ss@vault.example:8443/", "https://***@vault.example:8443/"},  // the last "@" ends it
      {"user:pass@vault.example/api", "***@vault.example/api"},                       // no scheme
      {"https://vault.example/a@b", "https://vault.example/a@b"},                     // "@" in the path only
      {"https://vault.example#frag@x", "https://vault.example#frag@x"},
      {"https://vault.example", "https://vault.example"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(redactUrl(in), out) << in;
}

TEST(Util, RedactSecretMembers) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"access_token":"a.b.c","error":"x"})", R"({"access_token":"***","error":"x"})"},
      {R"({"error": "x", "Refresh_Token" : "r", "expires_in": 3600})",
       R"({"error": "x", "Refresh_Token" : "***", "expires_in": 3600})"},
      {R"({"Key":"2.a|b|c","PrivateKey":"2.d|e|f","publicKey":"MIIB"})",
       R"({"Key":"***","PrivateKey":"***","publicKey":"***"})"},
      {R"({"client_secret":"s","TwoFactorToken":12345,"masterPasswordHash":"h"})",
       R"({"client_secret":"***","TwoFactorToken":"***","masterPasswordHash":"***"})"},
      // Nested values go whole, brackets inside strings included; null and "" stay.
      {R"({"tokens":{"a":"x]}","b":[1,2]},"keys":["k"],"key":null,"id_token":""})",
       R"({"tokens":"***","keys":["k"],"key":null,"id_token":""})"},
      {R"({"message":"a \"token\": is not a member","Key":"k\"q"})",
       R"({"message":"a \"token\": is not a member","Key":"***"})"},
      // A nested member is found too; an answer cut anywhere is still redacted.
      {R"({"ErrorModel":{"access_token":"a"}})", R"({"ErrorModel":{"access_token":"***"}})"},
      {R"({"access_token":"abcdef)", R"({"access_token":"***")"},
      {R"({"access_token": )", R"({"access_token": )"},
      {R"({"access_to)", R"({"access_to)"},
      {"<html>access_token=abc</html>", "<html>access_token=abc</html>"},
      {R"(["token"])", R"(["token"])"},  // a value, not a name
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(redactSecretMembers(in), out) << in;
}

// Run in a child, since the settings are for the whole process and cannot be undone.
TEST(Util, KeepOutOfCoreDumps) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit before{};
    if (getrlimit(RLIMIT_CORE, &before) != 0) _exit(2);
    keepOutOfCoreDumps();
    rlimit core{};
    // The hard limit stays, and restoreCoreLimit puts the soft one back for `run`'s child.
    bool ok = getrlimit(RLIMIT_CORE, &core) == 0 && core.rlim_cur == 0 && core.rlim_max == before.rlim_max &&
              prctl(PR_GET_DUMPABLE) == 0;
    restoreCoreLimit();
    ok = ok && getrlimit(RLIMIT_CORE, &core) == 0 && core.rlim_cur == before.rlim_cur &&
         core.rlim_max == before.rlim_max;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Util, LargeSecretBuffersArePageAligned) {
  const std::size_t page = secretPageSize();
  for (std::size_t n : {page, page + 1, 3 * page}) {
    SecretBytes big(n, 'k');
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(big.data()) % page, 0u) << n;
  }
  SecretBytes small(64, 'k');  // keys: from the heap
  EXPECT_EQ(view(small), std::string(64, 'k'));
}

// A short secret (a password, a TOTP secret) lives inside the string object, where the
// allocator never sees it: the object's own bytes must be wiped when it goes, a moved-from
// one's too.
TEST(Util, ShortSecretsAreWipedWithTheirObject) {
  const std::string_view password = "hunter2";
  const auto holds = [&](const unsigned char* storage) {
    return std::string_view(reinterpret_cast<const char*>(storage), sizeof(SecretBytes)).find(password) !=
           std::string_view::npos;
  };
  alignas(SecretBytes) unsigned char first[sizeof(SecretBytes)];
  alignas(SecretBytes) unsigned char second[sizeof(SecretBytes)];
  auto* a = new (first) SecretBytes(password);
  ASSERT_TRUE(holds(first));  // else the test shows nothing
  auto* b = new (second) SecretBytes(std::move(*a));
  EXPECT_EQ(*b, password);
  a->~SecretBytes();
  b->~SecretBytes();
  EXPECT_FALSE(holds(first));
  EXPECT_FALSE(holds(second));
}

// C0, DEL and C1 controls and bytes that are not UTF-8 become visible; everything else,
// multi-byte characters and backslashes included, is kept.
TEST(UtilEscapeControls, Table) {
  const std::vector<Case> cases = {
      {"", ""},
      {"plain name \\ ok", "plain name \\ ok"},
      {"a\tb\nc\rd", "a\\tb\\nc\\rd"},
      {std::string("\0\x01\x1b[2J\x7f", 7), "\\x00\\x01\\x1b[2J\\x7f"},
      {"\xc2\x80\xc2\x9b"
       "31m\xc2\x9f\xc2\xa0",
       "\\u0080\\u009b31m\\u009f\xc2\xa0"},
      {"\xc3\xa4rger \xe2\x82\xac \xf0\x9f\x94\x91", "\xc3\xa4rger \xe2\x82\xac \xf0\x9f\x94\x91"},
      {"\x9b"
       "2J \xff \xc2",
       "\\x9b2J \\xff \\xc2"},
      {"\xe2\x82", "\\xe2\\x82"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // a surrogate is not UTF-8
  };
  for (const Case& c : cases) EXPECT_EQ(escapeControls(c.in), c.out) << c.in;
  const std::string all = escapeControls(allBytes());
  for (char ch : all) EXPECT_TRUE(static_cast<unsigned char>(ch) >= 0x20 && ch != 0x7f);
}

}  // namespace
}  // namespace kovra
