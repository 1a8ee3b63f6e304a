// SPDX-License-Identifier: MIT
// The state file: decoding any text, and encoding what decodes into a text that decodes to
// the same state (the writer may replace bytes that are not UTF-8, once).
#include "cmd/kovra/state.h"
#include "tests/fuzz/fuzz.h"

using namespace kovra;

namespace {

bool same(const State& a, const State& b) {
  return a.Version == b.Version && a.Server == b.Server && a.Email == b.Email && a.Tokens == b.Tokens &&
         a.KDF == b.KDF && a.UserSymKey == b.UserSymKey && a.KeyStore == b.KeyStore &&
         a.KeySession == b.KeySession && a.OrgKeys == b.OrgKeys && a.ConfirmedOrgs == b.ConfirmedOrgs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string in = fuzz::text(data, size);
  Result<State> s = decodeState(in);
  if (!s.ok()) {
    fuzz::require(!s.error().message().empty(), "state error without a message");
    return 0;
  }
  Result<State> again = decodeState(encodeState(*s));
  fuzz::require(again.ok(), "encoded state does not decode");
  Result<State> third = decodeState(encodeState(*again));
  fuzz::require(third.ok() && same(*again, *third), "encoded state decodes to another state");
  if (fuzz::validUtf8(in)) fuzz::require(same(*s, *again), "encoded state decodes to another state");
  return 0;
}
