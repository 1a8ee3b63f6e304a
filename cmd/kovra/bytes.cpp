// SPDX-License-Identifier: MIT
#include "cmd/kovra/bytes.h"

#include <sys/mman.h>

#include <cstdint>

#include <openssl/crypto.h>

namespace kovra {

void secureWipe(void* p, std::size_t n) { OPENSSL_cleanse(p, n); }

void adviseHugePages(void* p, std::size_t n) {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + n) & ~(kHuge - 1);
  if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace kovra
