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

// Asks the kernel to back a large buffer that has just been allocated, and is about to be
// filled, with huge pages: a 20 MiB answer then costs ten page faults instead of five thousand.
// Only advice; small buffers and kernels without the feature are left as they are.
void adviseHugePages(void* p, std::size_t n);

// An allocator that wipes memory before giving it back, for key material.
template <typename T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) {
    secureWipe(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <typename U>
  bool operator==(const WipingAllocator<U>&) const { return true; }
};

// Key material: wiped when freed. Keys here are 32 or 64 bytes, longer than the small-string
// buffer, so they always live in wiped heap memory.
using SecretBytes = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

inline ByteView view(const SecretBytes& s) { return ByteView(s.data(), s.size()); }
inline SecretBytes secret(ByteView b) { return SecretBytes(b.data(), b.size()); }

}  // namespace kovra
