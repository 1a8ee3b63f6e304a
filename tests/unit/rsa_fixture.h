// SPDX-License-Identifier: MIT
// Fixed RSA key material for the unit tests, made once with an independent implementation
// (Python's cryptography package): an RSA-2048 private key in PKCS#8 DER, and the 64-byte key
// 00 01 02 ... 3f sealed to it in the forms the servers send and in forms they must not.
#pragma once

namespace kovra::testing {

// Supplies one private key as hex text, to be decoded with fromHex, and sealed strings that go to
// the code under test as they are: a type number, a dot and one base64 piece. Two of them open to
// the same 64 bytes; the rest must fail, either in RSA decryption or in the length check after it.
// A new private key means sealing the strings again. Tests also rely on its layout: 4 + 3 + 15 + 4
// = 26 bytes of PKCS#8 wrapper come before the inner RSA key, and the whole is 1218 bytes long.
inline constexpr const char* kRsaPkcs8Hex =
    "308204be020100300d06092a864886f70d0101010500048204a8308204a40201000282010100aa1e14bab9122a55e197"
    "0e82df6c9849f58dfbfebfa4784acf60a6c011fbe98c9b6540795014128c5309d27674a831f59809e43a2251a36b835e"
    "6ef44fa33968cb2b284a5179b64100bcc19dd90d8abae1fb7f914cfd9d048de4235ed838dc828247d0b2413292051f79"
    "98df7c81f52c3ad6d4d2fe8d21eba36d7b99a4c2ef2c9095bbb7709b24a27ff6ce9604f78e7ebe91dce32cabb79bca04"
    "c3ded4b6699f1a29eb653275dc45d2951850ca7f83c5d0f536f3437984b9da23b3260a2a180fc7d3e806cc72eca65bd8"
    "8315eb13245491a2e5d8e9d6ca46ecf62ae558639f7782dca3320aabfb2424f64401843e7b4f48c730f8a9ab32afa927"
    "85edb7e32ba30203010001028201004062df3ca6d459c2a47ddc47ab517a382fe0bbda38e58283ea066e466ee816069a"
    "4011cd7882085d2506a82a1e50148c9c2d4e3cb4858aa12419074c9fa1ab165f2327fe2ce530965cb594606e68e23386"
    "597e785b97f7a8641dcf4753f5fd7bc5dc71802e0dfa574708ea53d7d7861865f2ae9d672bba85699703fb6c713d3d54"
    "e1c8c1a32a03a7b69842f8d2c67f40a281319992512ea232ee65f72d1aa5ae3303455bacc6c7be328108d1cf39ba9803"
    "760b08bc272a2da23dc90be6f62406ff94e85a6b4365f42948cb8433551fee081947192a27f36b0c310822de7ebb6df4"
    "1f7dd2c56c57fbbef69759d10b5700e1162c6590cf612fdc036878764936f902818100ee708ce9ccec9d5e1011ef9028"
    "16d3ef60838d41ec5b295c8dbbbcebe88246ee83628927c1501e20880b83a08df1b678cc2c1dc91d7675378fe9a958b9"
    "7962f2d567c984ed2faabe9675ab390af38423af780d96abe36d9d19bafa83d1b3b0a30f262c1be2ea15f63421a0af60"
    "87e30e56bef363aee1d7b49c70fc695b2d3e1902818100b6a5693975ec5f37297dd8122ee4a9208291327b41a36533e9"
    "ba9a3982abcbc7dc34e0a213ebc2c5030b2221534252c55a38433fe711266c497ab320741d9b46143a91f38db336d89a"
    "3071b015cda7ee0bd827391c570dd81a1f9292bd333e7bb2d30f2b770b88d18a3d42cacf701a937ff6470c79cf292ba3"
    "324ef56c40771b02818100a0645b95e6808037470e199d5a2a48f46c72f1b197c196e8287b52514abd5fe38fc3d7c943"
    "53968081a3652eba6d0f36e0f9082c42426e052b2c9dfb0e00e69bbd0c2cd5db0b468b20011565b0c5306d24dad82133"
    "8d302e0ea1e56488ca9c1683d944b0998aa7ad4f52139a0590431f6120dfee7d34747a8d05bff54b1cfaf90281800501"
    "5b74dbaa72a18c5d8a82550ea723e0f021b60702774f88e4383dc33afa06ac1e36d9ba3a07c86660f3ba7e119f3b1151"
    "e165eaeb2966664d1a83952b0a8a4d1b9dcc52e1ca6afd2ebeaed8aa1e2403e7148c181eba9e6578e0076d6fee126dc0"
    "22f649f8e2f2fb1adaadbc299250e07cdb4d9838f923dd010ff0e1da926902818100865bbfbe468e6110778554aee101"
    "643bdd6ac65f1fdf082f9dfcd7db93c4c9389028ad833702e3fdeae53b6e1478401a0896bb3f0ccc1ba9b5a111cd5657"
    "27bfa50da44d919873323bdea4255ed9deb80885318bfa4a8edc14947e7315df9e7f00110f4240ce886bb79780660c57"
    "4a1b55735827aa2f85dbba2bed2b54e4c350";

// RSA-OAEP, SHA-1 and MGF1-SHA-1.
inline constexpr const char* kSealedType4 =
    "4.okMrLQIG2fzaFIwYv8M4cuQASEoivTf3vatTgo+vQ70ju0zhpvot64nV8dfWVXvZKhgyUVbl64UtpI6L7vUjuVuT3Pm5iz"
    "+7NS8Wcu03Y7R7jmocjG6Qf9bfzT8x/wPd10C+GCwp3vcXCG5F+VwxNQ8dwqeNS+TlUYxVwa1HYiU2QQDfR0ix4tHKcJLwmC"
    "1mS0mYMxxt2mxJnzZoLEMmv9+XmsU+I1WNuvdzJGXSJ6LLgo1uSX8D79gSe9c3RvYc6etdqUfzuUmaJxit9l/iopsgp0KfTW"
    "8SEV1FvefqavFKxg5ikqzffjUCl4r9dLTmXqM2LmzL5NdLrS8Eoabdbw==";

// RSA-OAEP, SHA-256 and MGF1-SHA-256.
inline constexpr const char* kSealedType3 =
    "3.mJpRipL7ubYT5DqU2fsStG40wAyFC1IP5z+8bCk6kSFakigAJuTvxDE+6uJYkJIbxLurTfxFIZOxhLAnaPUWKnpnufmoSw"
    "tekmmdESGBE/ClCg7zj/c618AVEmtAT/b31dbvk5rG9t5yMXTIoAiQlPv0dhnDK/umVPg5KULmyxTYiaN3DQHzqqDtxChfTD"
    "8DRm+KhfLc+JYCWzakYn5xfIZegy9pXqext8pqmzXweCoMjKEAuke+7Eg4RiXdfxNtNT58NKZ3OiEvFA7yjnrS8gApSa+w2q"
    "ON9F3XKolzaTtL2DsOjgmEYryllyZV7OsaYwy4EkIRpY6TLgSom1xJIw==";

// Type 4 holding only the first 32 bytes of the key.
inline constexpr const char* kSealedShortKey =
    "4.o6FhhwEWwGERU/tvpMjrvJMCDEhSS4Ybe7g7nm8uEqU4rxIY9tDUUhQpivIDVoPQshWJ7r2TWScoBqgDXoeoFhPQoAJ2Xx"
    "zGi78kCOtfcV/Y2NiMnTyAljHIkQE2LWH+GGtrC7E3kcNsdipY7j9sXsTeQvLyYurVr3wFsOnr04bqBpjkPd4dP/gAdfDY1A"
    "T9egnHAvsX5VcJi9tQdpIfpWVb8y0tG+Iewpcqp/KlbB9GQHSVApXQVxOZnMB0a5i3Wn2aRVNqbbCbGA/gTEupia2rw3ZXD1"
    "Xuj6+vqZViweWs8nG5/3s4umJEKP3yl6Z+CrMDGsjUd0hyFqZGn+NwCg==";

// PKCS#1 v1.5 padding under a type-4 header.
inline constexpr const char* kSealedPkcs1 =
    "4.N2/UH2JDZ5H2TGAhLHwBEaiXVADeEmqKNwPUfTNVKKXmLbpcNVncaZHLtZrTZfYbw3cId7vZLqJ8OrCxs5qlQH5IErgfGK"
    "LkMVy7I9yTjqX2M2MWEC1G8CvWJgbbi7nN8F9SVk/4T6gHTmZ65CCnYqz6lp8vDC6ByPX3wx2PjstzsmDsKzRGN+XEUmMETy"
    "VFFgkQIi13AaKqzOsIsw5iMnu0H0/7qeGaSZTnaBX6dlySCCEiaM1u8C/ylcgzxxOALUEoOKFlSqNBVlSHbkNrHAS/QQGQSI"
    "frg/Cw1XKQEgJkg0LsytZC3qxIRIwVIM4ngIqg637tYlp0tVmII3eETg==";

// Type 4 sealed to another RSA key.
inline constexpr const char* kSealedOtherKey =
    "4.OU9rCCOlW1vJ3jqbEHFnEwO256STbEt53cqZGjoMiOFGqm9D7fjcKkoG4qmelmlnn8prM/l5u1i4w3pbKd/5CgspqBlKvX"
    "8xSBO3Rh6lJHDBlnhmmMbcFrhoSlp7BHZ0drfn2ECFYrUsF9LNGgjaV4HELbDQUplbWOVKCaHPs0LgAQLZBYDX39qy7a6yyD"
    "tu03eeQLveNPVGbxsi51Yy9cPs7vR6FOJlcGYCk2UVNifVycd3wCVtTYfk0ukbc48z+YHJxzN/GH+d/MXVYqzz1ur+CN3nKb"
    "L348RU8bWIZSjkDaUm1Es+20Diueovv9NpqIGygrXtol7ZIjO+zJAYfQ==";

}  // namespace kovra::testing
