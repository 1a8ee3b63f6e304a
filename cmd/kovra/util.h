// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "cmd/kovra/bytes.h"
#include "cmd/kovra/result.h"

namespace kovra {

// Lower-case hexadecimal, two digits per byte, high half first.
std::string toHex(ByteView bytes);
// toHex of a key, written straight into a secret's buffer.
SecretBytes secretHex(ByteView bytes);
// Accepts both letter cases; fails on odd length or a non-hex character. "" gives "".
Result<Bytes> fromHex(std::string_view text);

// Standard base64 (RFC 4648 section 4) with "=" padding.
std::string base64Encode(ByteView bytes);
// Strict: padding required, non-zero trailing bits rejected; CR and LF are skipped.
Result<Bytes> base64Decode(std::string_view text);
// The allocation-free fast path of base64Decode for hot loops: decodes only the canonical
// form (whole groups of four, "=" only to pad the last group, unused bits zero, no CR or LF)
// into `out` and returns the number of bytes written. Any other text, valid or not, and any
// result longer than `out` give kNotCanonical; the caller then asks base64Decode, which
// decodes the same bytes from every text accepted here and has the error message otherwise.
// A plain number rather than an optional, which GCC returns through memory in a way that
// stalls the caller on every short piece.
inline constexpr std::size_t kNotCanonical = static_cast<std::size_t>(-1);
std::size_t base64DecodeCanonical(std::string_view text, std::span<char> out);
// Strict RFC 4648 base32, standard alphabet, padding required.
Result<Bytes> base32Decode(std::string_view text);

// Reads an optional "+" or "-" followed by decimal digits and nothing else, in the 64-bit range.
Result<std::int64_t> parseInt64(std::string_view text);

// Fails only when OpenSSL cannot compute it (an allocation failure).
Result<Bytes> sha256Sum(ByteView bytes);

// A message from a library or the system as an error line here starts: its first letter in
// lower case ("Couldn't connect" gives "couldn't connect"), unless the next one is a capital
// too, as in an acronym ("SSL ...").
std::string lowerFirst(std::string message);
// "OP PATH: reason", the system's reason for `err` in lower case
// ("open /x/state.json: no such file or directory").
Error systemError(std::string_view op, std::string_view path, int err);
// Appends the whole file to `out`; the read buffer is wiped, since files here hold secrets.
Status readWholeFile(const std::string& path, std::string& out);
// A URL as it may be printed: any "user:password@" before the host becomes "***@". A text
// without "://" is read as a URL without a scheme, as curl reads a server given so.
std::string redactUrl(std::string_view url);
// redactUrl, and the query and fragment shown as "?***": for a link whose query is a
// credential of its own (a download link's token).
std::string redactUrlAndQuery(std::string_view url);
// A server's answer as an error line may show it: the value of every member whose name looks
// like a secret's (holding "token", "secret" or "password", or ending in "key", in any letter
// case: "access_token", "client_secret", "Key", "PrivateKey") shown as "***", unless it is
// null or "". Read as JSON text as far as it goes, so a cut or broken answer is redacted too;
// everything else is kept byte for byte.
std::string redactSecretMembers(std::string_view text);
// Called first thing at start: a crash must not leave the keys and the password in a core
// file, nor may another process of the same user read them through ptrace or /proc/PID/mem.
// Sets the soft core size limit to 0 (the hard limit is kept) and the process non-dumpable;
// both are best effort.
void keepOutOfCoreDumps();
// Puts back the core size limit kovra was started with, for a program about to replace it
// (`run`): the caller's limit is the child's, and exec makes the new program dumpable again.
void restoreCoreLimit();
// The same for a file already open as `fd`, read from where it stands; errors name `path`.
Status readOpenFile(int fd, const std::string& path, std::string& out);
// Writes all of `data` to `fd`, going on after short writes and interruptions; errors name `path`.
Status writeAll(int fd, std::string_view data, std::string_view path);
// The host name the operating system reports, or "unknown".
std::string hostnameSafe();

// Unicode helpers over UTF-8: each character mapped to its simple lower or upper case, and
// leading and trailing white space (Unicode's White_Space set) removed. Bytes that are not
// valid UTF-8 are kept as they are.
std::string toLowerUnicode(std::string_view s);
std::string toUpperUnicode(std::string_view s);
std::string_view trimSpace(std::string_view s);
// The text with every control character made visible, for showing text that came from
// elsewhere (an item name, a server's error page) on a terminal: C0 controls and DEL as
// "\t", "\n", "\r" or "\xHH", C1 controls (U+0080 to U+009F) as "\u0080" to "\u009f",
// and each byte that is not valid UTF-8 as "\xHH". Everything else, backslashes included,
// is kept as it is.
std::string escapeControls(std::string_view s);
// Equal when ASCII letters are compared without regard to case; other bytes must be equal.
// Inline: records match member names with it, once per key.
inline bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace kovra
