// SPDX-License-Identifier: MIT
// What `run --mask` passes on and what references parse to. The input is values, then the
// stream, then where it is cut: "VALUE\0VALUE\0...\0\0STREAM\0CUTS". The Concealer fed the
// stream in those pieces gives what a plain scan of the whole stream gives (the longest value
// at each place, left to right). The stream is also read as a reference: one that parses parses again, to the
// same item and field, when every byte of both is written as an escape.
#include <string>
#include <string_view>
#include <vector>

#include "cmd/kovra/mask.h"
#include "cmd/kovra/reference.h"
#include "tests/fuzz/fuzz.h"

using namespace kovra;

namespace {

std::string plainConceal(const std::vector<std::string_view>& values, std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t best = 0;
    for (std::string_view v : values) {
      if (v.size() >= kMinConcealed && v.size() > best && s.substr(i).starts_with(v)) best = v.size();
    }
    if (best == 0) {
      out += s[i++];
    } else {
      out += kConcealed;
      i += best;
    }
  }
  return out;
}

std::string escapeAll(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[u >> 4];
    out += kHex[u & 15];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string in = fuzz::text(data, size);
  std::string_view rest(in);
  std::vector<std::string_view> values;
  for (std::size_t nul; (nul = rest.find('\0')) != std::string_view::npos && nul != 0 && values.size() < 8;) {
    values.push_back(rest.substr(0, nul));
    rest.remove_prefix(nul + 1);
  }
  if (!rest.empty() && rest.front() == '\0') rest.remove_prefix(1);
  const std::size_t end = rest.find('\0');
  const std::string_view stream = rest.substr(0, end);
  const std::string_view cuts = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);

  Concealer concealer(values);
  std::string out;
  std::size_t at = 0;
  for (char c : cuts) {
    const std::size_t cut = std::min(stream.size(), at + static_cast<unsigned char>(c));
    concealer.feed(stream.substr(at, cut - at), out);
    at = cut;
  }
  concealer.feed(stream.substr(at), out);
  concealer.finish(out);
  fuzz::require(out == plainConceal(values, stream), "pieces conceal otherwise than the whole stream");

  const Result<Reference> ref = parseReference(stream);
  if (ref.ok()) {
    const Result<Reference> again =
        parseReference("kovra://" + escapeAll(ref->item) + "/" + escapeAll(ref->field));
    fuzz::require(again.ok() && again->item == ref->item && again->field == ref->field,
                  "a decoded reference does not parse back");
  } else {
    fuzz::require(ref.error().message().starts_with("bad reference: "), "a refusal that says no reason");
  }
  return 0;
}
