// SPDX-License-Identifier: MIT
#include "cmd/kovra/bytes.h"

#include <openssl/crypto.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <new>

namespace kovra {

// Wipes memory, hands out blocks for secrets and advises the kernel on large buffers.
// `allocateSecret` and `freeSecret` both choose between heap and page-aligned memory from the size
// alone, so a block must be freed with the size it was requested with.
void secureWipe(void* p, std::size_t n) { OPENSSL_cleanse(p, n); }

std::size_t secretPageSize() {
  static const std::size_t page = [] {
    const long n = sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<std::size_t>(n) : std::size_t{4096};
  }();
  return page;
}

void* allocateSecret(std::size_t n) {
  const std::size_t page = secretPageSize();
  if (n < page) return ::operator new(n);
  // Whole pages, because the advice applies per page: with 4096-byte pages, 5000 becomes 8192.
  const std::size_t rounded = (n + page - 1) / page * page;
  void* p = ::operator new (rounded, std::align_val_t{page});
  (void)madvise(p, rounded, MADV_DONTDUMP);
  return p;
}

void freeSecret(void* p, std::size_t n) {
  if (p == nullptr) return;
  // Wiped while the pages are still kept out of dumps.
  secureWipe(p, n);
  const std::size_t page = secretPageSize();
  if (n < page) {
    ::operator delete(p);
    return;
  }
  const std::size_t rounded = (n + page - 1) / page * page;
  // Back to the heap, which may hand the pages to anything: let them be dumped again.
  (void)madvise(p, rounded, MADV_DODUMP);
  ::operator delete (p, std::align_val_t{page});
}

void adviseHugePages(void* p, std::size_t n) {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  // Start rounds up and end rounds down to 2 MiB, so only huge pages lying wholly inside the
  // buffer are advised.
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + n) & ~(kHuge - 1);
  if (last > first) (void)madvise(static_cast<char*>(p) + (first - begin), last - first, MADV_HUGEPAGE);
}

}  // namespace kovra
