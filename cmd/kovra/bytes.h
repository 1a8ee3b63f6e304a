// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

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

// Secrets: key material, and every text that holds a secret (a password, a key in
// hexadecimal, a sealed key). Heap memory is wiped when it is freed (WipingAllocator), and the
// buffer inside the object, where a short text lives (and where what a text held before it
// grew stays), is wiped when the object goes; a moved-from one is wiped when it goes too.
class SecretBytes : public std::basic_string<char, std::char_traits<char>, WipingAllocator<char>> {
 public:
  using Base = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;
  using Base::Base;
  SecretBytes() = default;
  // What the string's own operations give (substr, +) converts back.
  SecretBytes(const Base& b) : Base(b) {}                 // NOLINT(google-explicit-constructor)
  SecretBytes(Base&& b) noexcept : Base(std::move(b)) {}  // NOLINT(google-explicit-constructor)
  // Any text converts, as a literal does: a record is built from texts in braces.
  template <typename Text>
  requires(std::is_convertible_v<const Text&, std::string_view> &&
           !std::is_convertible_v<const Text&, const char*>) SecretBytes(const Text& text)
      : Base(std::string_view(text)) {}  // NOLINT(google-explicit-constructor)
  SecretBytes(const SecretBytes&) = default;
  SecretBytes(SecretBytes&&) noexcept = default;
  SecretBytes& operator=(const SecretBytes&) = default;
  SecretBytes& operator=(SecretBytes&&) noexcept = default;
  using Base::operator=;
  ~SecretBytes() {
    // The heap buffer, if any, goes to `empty` and is wiped when freed; this object is left
    // with its inner buffer, which is wiped here.
    Base empty;
    swap(empty);
    secureWipe(data(), capacity());
  }

  template <typename Text>
  requires std::is_convertible_v<const Text&, std::string_view>
  friend bool operator==(const SecretBytes& a, const Text& b) {
    return std::string_view(a) == std::string_view(b);
  }
};

inline ByteView view(const SecretBytes& s) { return ByteView(s.data(), s.size()); }
inline SecretBytes secret(ByteView b) { return SecretBytes(b.data(), b.size()); }
// Wipes a secret now and empties it, for one that stays in use (a locked session's key).
inline void wipeText(SecretBytes& s) {
  secureWipe(s.data(), s.size());
  s.clear();
}

}  // namespace kovra
