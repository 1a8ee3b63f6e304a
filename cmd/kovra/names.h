// SPDX-License-Identifier: MIT
#pragma once
// The name thread: the names `list` prints, decrypted on a second thread.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/kovra/jsontext.h"
#include "cmd/kovra/records.h"
#include "cmd/kovra/vaultkeys.h"

namespace kovra {

// Output that must wait until the whole answer is read, kept in blocks: a block is never
// copied as the output grows, so each of its pages is written, and faulted in, once.
class HeldOutput {
 public:
  HeldOutput& operator+=(std::string_view s) {
    if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < s.size())
      blocks_.emplace_back().reserve(std::max(kBlock, s.size()));
    blocks_.back() += s;
    return *this;
  }
  HeldOutput& operator+=(char c) { return *this += std::string_view(&c, 1); }
  friend std::ostream& operator<<(std::ostream& out, const HeldOutput& held) {
    for (const std::string& b : held.blocks_) out << b;
    return out;
  }

 private:
  static constexpr std::size_t kBlock = std::size_t{256} << 10;
  std::vector<std::string> blocks_;
};

// Where NameDecryptor decrypts: on a second thread where that helps (more than one processor,
// and a thread can be started), or in place, on the caller's thread, as add() is called.
enum class NameThread { WhereItHelps, InPlace };

// Decryptor::decryptName for every item of an answer, the names decrypted on a thread of
// their own while the answer is still being read. add() reads the item's head and chooses its
// key at once, on the caller's thread; its name and notes go to the other thread, where each
// name that decrypts, of an item whose notes verify, is given to `take` with the output the
// decryptor holds, in the order of add(). The output is handed over only once every item
// added has been decrypted (output()), so the caller never sees the other thread.
class NameDecryptor {
 public:
  // Writes what a name gives to `out`. It runs on the thread that decrypts: it must use only
  // what it holds itself.
  using Take = std::function<void(const std::string& name, HeldOutput& out)>;
  NameDecryptor(VaultKeys& keys, Take take, NameThread thread = NameThread::WhereItHelps);
  ~NameDecryptor();
  NameDecryptor(const NameDecryptor&) = delete;
  NameDecryptor& operator=(const NameDecryptor&) = delete;

  void add(const ItemHead& head);
  void add(JsonSpan raw);
  // What `take` wrote for the items added so far, once each of them has been decrypted; the
  // decryptor's output then starts empty again.
  HeldOutput output();

 private:
  struct Impl;
  std::unique_ptr<Impl> state_;
};

}  // namespace kovra
