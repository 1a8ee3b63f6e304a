// SPDX-License-Identifier: MIT
// One-time-code values as users keep them (otpauth URIs, steam://, bare base32): whatever
// parses gives a code of the announced shape at any time, and an error says why.
#include <chrono>

#include "cmd/kovra/totp.h"
#include "tests/fuzz/fuzz.h"

using namespace kovra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string in = fuzz::text(data, size);
  Result<TotpParams> p = parseTotpValue(in);
  if (!p.ok()) {
    fuzz::require(!p.error().message().empty(), "an error without a reason");
    return 0;
  }
  fuzz::require(p->period >= 1, "period below one second");
  fuzz::require(p->digits >= 1 && p->digits <= 10, "digits out of range");
  for (const auto at : {std::chrono::system_clock::time_point{},
                        std::chrono::system_clock::time_point{std::chrono::seconds(2'000'000'000)}}) {
    Result<std::string> code = totpCode(*p, at);
    fuzz::require(code.ok(), "a parsed value gives no code");
    if (p->style == TotpParams::Style::Steam) {
      fuzz::require(code->size() == 5, "steam code is not five characters");
    } else {
      fuzz::require(code->size() == static_cast<std::size_t>(p->digits), "code length differs from digits");
      for (char c : *code) fuzz::require(c >= '0' && c <= '9', "code holds a non-digit");
    }
  }
  return 0;
}
