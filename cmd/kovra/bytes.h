// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace kovra {

// Byte strings travel as std::string (plaintexts are byte strings too) and are read
// through std::string_view.
using Bytes = std::string;
using ByteView = std::string_view;

void secureWipe(void* p, std::size_t n);
// Wipes a text that held a secret (a password, a key in hexadecimal) and empties it.
inline void wipeText(std::string& s) {
  secureWipe(s.data(), s.size());
  s.clear();
}

// Asks the kernel to back a large buffer that has just been allocated, and is about to be
// filled, with huge pages: a 20 MiB answer then costs ten page faults instead of five thousand.
// Only advice; small buffers and kernels without the feature are left as they are.
void adviseHugePages(void* p, std::size_t n);

// Memory for secrets. A block of at least a page is page-aligned and marked MADV_DONTDUMP,
// so that it stays out of a core dump even where dumps are allowed again; smaller blocks come
// from the heap and rely on the process being kept from dumping (keepOutOfCoreDumps). Blocks
// are wiped before they are given back.
void* allocateSecret(std::size_t n);
void freeSecret(void* p, std::size_t n);
// Blocks from allocateSecret of at least this size are page-aligned and not dumped.
std::size_t secretPageSize();

// An allocator that wipes memory before giving it back, for key material.
template <typename T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) {}
  T* allocate(std::size_t n) { return static_cast<T*>(allocateSecret(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) { freeSecret(p, n * sizeof(T)); }
  template <typename U>
  bool operator==(const WipingAllocator<U>&) const {
    return true;
  }
};

// Key material: wiped when freed. Keys here are 32 or 64 bytes, longer than the small-string
// buffer, so they always live in wiped heap memory.
using SecretBytes = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

inline ByteView view(const SecretBytes& s) { return ByteView(s.data(), s.size()); }
inline SecretBytes secret(ByteView b) { return SecretBytes(b.data(), b.size()); }

}  // namespace kovra
