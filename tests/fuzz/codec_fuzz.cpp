// SPDX-License-Identifier: MIT
// The codecs and the escaping of text shown on a terminal. The first byte chooses what is
// tried on the rest.
#include <cerrno>
#include <cstdlib>

#include "cmd/kovra/codec.h"
#include "cmd/kovra/text.h"
#include "tests/fuzz/fuzz.h"

using namespace kovra;

namespace {

void hex(const std::string& in) {
  Result<Bytes> b = fromHex(in);
  if (b.ok()) fuzz::require(fromHex(toHex(*b)).ok() && *fromHex(toHex(*b)) == *b, "hex round trip");
  fuzz::require(*fromHex(toHex(in)) == in, "hex of any bytes decodes back");
}

void base64(const std::string& in) {
  Result<Bytes> b = base64Decode(in);
  std::string out(in.size(), '\0');
  const std::size_t fast = base64DecodeCanonical(in, out);
  if (fast != kNotCanonical) {
    fuzz::require(b.ok(), "canonical base64 the strict decoder refuses");
    fuzz::require(out.substr(0, fast) == *b, "canonical base64 decodes differently");
  }
  if (b.ok()) {
    const std::string again = base64Encode(*b);
    fuzz::require(*base64Decode(again) == *b, "base64 round trip");
    std::string buf(b->size() + 3, '\0');
    fuzz::require(base64DecodeCanonical(again, buf) != kNotCanonical, "encoder output is not canonical");
  }
  fuzz::require(*base64Decode(base64Encode(in)) == in, "base64 of any bytes decodes back");
}

void base32(const std::string& in) { (void)base32Decode(in); }

void int64(const std::string& in) {
  Result<std::int64_t> v = parseInt64(in);
  if (!v.ok() || in.empty()) return;
  errno = 0;
  char* end = nullptr;
  const long long ref = std::strtoll(in.c_str(), &end, 10);
  fuzz::require(errno == 0 && end == in.c_str() + in.size() && ref == *v, "parseInt64 differs from strtoll");
}

void escape(const std::string& in) {
  const std::string out = escapeControls(in);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    fuzz::require(c >= 0x20 && c != 0x7f, "escaped text holds a C0 control or DEL");
    if (c == 0xc2 && i + 1 < out.size()) {
      const auto d = static_cast<unsigned char>(out[i + 1]);
      fuzz::require(d < 0x80 || d > 0x9f, "escaped text holds a C1 control");
    }
  }
  // The result is valid UTF-8 without controls, so escaping it again changes nothing.
  fuzz::require(escapeControls(out) == out, "escaping is not idempotent");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string in = fuzz::text(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      hex(in);
      break;
    case 1:
      base64(in);
      break;
    case 2:
      base32(in);
      break;
    case 3:
      int64(in);
      break;
    default:
      escape(in);
      break;
  }
  return 0;
}
