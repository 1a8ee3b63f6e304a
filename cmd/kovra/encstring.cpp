// SPDX-License-Identifier: MIT
#include "cmd/kovra/encstring.h"

#include <string>

#include "cmd/kovra/cbc.h"
#include "cmd/kovra/codec.h"
#include "cmd/kovra/text.h"

namespace kovra {

// Converts encrypted strings between their text form and raw IV, ciphertext and MAC bytes,
// decrypting nothing. The number before the first dot picks the layout: type 0 is one base64 run
// with the IV in front, types 1 and 2 are three runs split by bars. A separate length test works
// on the text alone, without decoding it.
Error unsupportedEncStringType(std::int64_t type) {
  return Error("unsupported encstring type " + std::to_string(type));
}

std::string EncString::String() const {
  if (Type == 0) {
    Bytes joined;
    joined.reserve(IV.size() + CT.size());
    joined.append(IV).append(CT);
    return "0." + base64Encode(joined);
  }
  std::string out = std::to_string(Type);
  // Base64 rounds each run up by less than 3 characters over 4/3 of its bytes, so 12 covers three
  // runs; 4 covers the dot and two bars.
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
    // Exactly 16 bytes pass and leave CT empty.
    if (raw.size() < kBlockSize) return Error("encstring type 0 too short for iv");
    es.IV = raw.substr(0, kBlockSize);
    es.CT = raw.substr(kBlockSize);
    return es;
  }
  if (*type != 1 && *type != 2) return unsupportedEncStringType(*type);

  std::size_t bar1 = body.find('|');
  std::size_t bar2 = bar1 == std::string_view::npos ? bar1 : body.find('|', bar1 + 1);
  // Exactly two bars pass. A missing first bar carries npos into bar2, so this one test catches it
  // too.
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
  // A remainder of 2 or 3 digits adds 1 or 2 bytes: 43 digits give 10 * 3 + 2 = 32.
  const std::size_t ct = digits / 4 * 3 + (digits % 4 == 0 ? 0 : digits % 4 - 1);
  if (ct == 0 || ct % kBlockSize != 0) return true;
  // With ct = 32 this accepts lengths 16 to 31: 32 leaves no room for padding, and 15 would need
  // 17 bytes of it.
  return length < ct && length + kBlockSize >= ct;
}

}  // namespace kovra
