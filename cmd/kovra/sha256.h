// SPDX-License-Identifier: MIT
#pragma once

#include "cmd/kovra/bytes.h"
#include "cmd/kovra/result.h"

namespace kovra {

// The SHA-256 digest of `bytes`, 32 bytes. Fails only when OpenSSL cannot compute it (an
// allocation failure).
Result<Bytes> sha256Sum(ByteView bytes);

}  // namespace kovra
