// SPDX-License-Identifier: MIT
// The organization key ring built from any profile text under a fixed user key: no lookup
// faults, a lookup gives the same outcome every time, a key is 64 bytes, and an id that is
// no membership is "not a member".
#include "cmd/kovra/orgkeys.h"
#include "tests/fuzz/fuzz.h"

using namespace kovra;

namespace {

std::string outcome(const Result<ByteView>& r) {
  return r.ok() ? "ok:" + std::string(*r) : "error:" + r.error().message();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string userKey = fuzz::fixedKey();
  const std::string in = fuzz::text(data, size);
  OrgKeyRing ring = OrgKeyRing::fromProfileText(userKey, in);
  for (const char* id : {"org-1", "org-2", "", "not-listed"}) {
    const Result<ByteView> first = ring.keyBytes(id);
    const std::string once = outcome(first);
    fuzz::require(once == outcome(ring.keyBytes(id)), "a second lookup differs");
    Result<SymmetricKey*> prepared = ring.key(id);
    fuzz::require(prepared.ok() == first.ok(), "key and keyBytes disagree");
    if (first.ok()) {
      fuzz::require(first->size() == 64, "organization key is not 64 bytes");
      fuzz::require(ring.isMember(id), "a key for an id that is no membership");
    }
    if (!ring.isMember(id) && !first.ok() && first.error().message().rfind("profile: ", 0) != 0) {
      fuzz::require(first.error().message() == "organization key: not a member", "non-member error differs");
    }
  }
  return 0;
}
