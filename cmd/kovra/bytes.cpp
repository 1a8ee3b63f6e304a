// SPDX-License-Identifier: MIT
#include "cmd/kovra/bytes.h"

#include <openssl/crypto.h>

namespace kovra {

void secureWipe(void* p, std::size_t n) { OPENSSL_cleanse(p, n); }

}  // namespace kovra
