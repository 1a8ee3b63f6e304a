// SPDX-License-Identifier: MIT
// The account's RSA key: reading a PKCS#8 key from any bytes, and unwrapping any sealed text
// with a fixed key. The first byte chooses: even, the rest is a sealed text for the fixed
// key; odd, the rest is DER for fromPkcs8, and a key it reads must unwrap the fixture's
// sealed texts without fault.
#include "cmd/kovra/codec.h"
#include "cmd/kovra/rsa.h"
#include "tests/fuzz/fuzz.h"
#include "tests/unit/rsa_fixture.h"

using namespace kovra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const RsaPrivateKey fixed = std::move(*RsaPrivateKey::fromPkcs8(*fromHex(testing::kRsaPkcs8Hex)));
  const std::string in = fuzz::text(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    Result<SecretBytes> key = fixed.unwrapKey(in);
    if (key.ok()) fuzz::require(key->size() == 64, "unwrapped key is not 64 bytes");
    if (!key.ok()) fuzz::require(!key.error().message().empty(), "unwrap error without a reason");
    return 0;
  }
  Result<RsaPrivateKey> key = RsaPrivateKey::fromPkcs8(in);
  if (!key.ok()) {
    fuzz::require(key.error().message() == "not an rsa pkcs#8 key", "fromPkcs8 error differs");
    return 0;
  }
  for (const char* sealed : {testing::kSealedType4, testing::kSealedType3}) {
    Result<SecretBytes> unwrapped = key->unwrapKey(sealed);
    if (unwrapped.ok()) fuzz::require(unwrapped->size() == 64, "unwrapped key is not 64 bytes");
  }
  return 0;
}
