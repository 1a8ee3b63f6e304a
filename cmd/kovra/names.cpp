// SPDX-License-Identifier: MIT
#include "cmd/kovra/names.h"

#include <sched.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <forward_list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "cmd/kovra/decrypt.h"
#include "cmd/kovra/recordview.h"

namespace kovra {

// The items go over in batches of records: the bytes of the item's key ("" when it is no key),
// its name, and its notes when it has them, each a 4-byte length and then its bytes. A few
// batches go round between the two threads, each filled on one while the other decrypts the
// one before; they hold key material, so they are wiped memory. The other thread sets up its
// own object for each key it is given, since one must not be used from two threads at once.
struct NameDecryptor::Impl {
  using Batch = SecretBytes;
  static constexpr std::size_t kBatchBytes = std::size_t{256} << 10;
  static constexpr std::uint32_t kNoNotes = 0xffffffffu;

  Impl(VaultKeys& vault, Take t, NameThread thread) : keys(vault), take(std::move(t)) {
    for (Batch& b : batches) idle.push_back(&b);
    // On one processor a second thread would only take turns with this one.
    cpu_set_t cpus;
    if (thread == NameThread::WhereItHelps &&
        (sched_getaffinity(0, sizeof cpus, &cpus) != 0 || CPU_COUNT(&cpus) > 1)) {
      try {
        worker = std::thread([this] { run(); });
      } catch (const std::system_error&) {
      }
    }
  }
  ~Impl() {
    if (worker.joinable()) {
      {
        const std::lock_guard lock(mutex);
        closed = true;
      }
      changed.notify_all();
      worker.join();
    }
    slots.clear();
    secureWipe(plain.data(), plain.size());
  }

  void add(const ItemHead& head) {
    if (!head.status().ok()) return;
    const CipherView& c = head.view();
    std::optional<KeySlot> own;
    const Result<KeySlot*> k = itemKey(keys, c, own);
    if (!k.ok()) return;
    // The texts of a card's, identity's or SSH key's block are checked with its notes; a
    // member that is neither a string nor null fails it here.
    members.clear();
    if (c.Block && !blockTexts(*c.Block)) return;
    if (!worker.joinable()) {
      decrypt(**k, c.Name, c.Notes, members);
      return;
    }
    if (!filling) {
      std::unique_lock lock(mutex);
      if (idle.empty()) {
        adderWaits = true;
        changed.wait(lock, [&] { return !idle.empty(); });
        adderWaits = false;
      }
      filling = idle.back();
      idle.pop_back();
    }
    put(*filling, (*k)->bytes().value_or(ByteView()));
    put(*filling, c.Name);
    if (c.Notes) {
      put(*filling, *c.Notes);
    } else {
      filling->append(reinterpret_cast<const char*>(&kNoNotes), 4);
    }
    const auto count = static_cast<std::uint32_t>(members.size());
    filling->append(reinterpret_cast<const char*>(&count), 4);
    for (std::string_view m : members) put(*filling, m);
    if (filling->size() >= kBatchBytes) send();
  }

  HeldOutput output() {
    drain();
    return std::exchange(out, HeldOutput());
  }

 private:
  // Returns once every item added has been decrypted: the other thread then waits for a batch.
  void drain() {
    if (!worker.joinable()) return;
    if (filling) send();
    std::unique_lock lock(mutex);
    adderWaits = true;
    changed.wait(lock, [&] { return taken == sent; });
    adderWaits = false;
  }

  // The string members of `block` into `members`, views into the text or into `unescaped`;
  // false when one is neither a string nor null.
  bool blockTexts(JsonSpan block) {
    bool ok = true;
    unescaped.clear();
    block.forEachMember([&](std::string_view, JsonSpan v) {
      if (v.isNull()) return true;
      ok = v.isString();
      if (!ok) return false;
      std::string scratch;
      std::string_view text = v.str(scratch);
      if (text.data() == scratch.data()) text = unescaped.emplace_front(std::move(scratch));
      members.push_back(text);
      return true;
    });
    return ok;
  }

  static void put(Batch& b, std::string_view part) {
    const auto n = static_cast<std::uint32_t>(part.size());
    b.append(reinterpret_cast<const char*>(&n), 4);
    b.append(part);
  }

  // Each side wakes the other only when it waits: waking a thread costs more than a batch
  // takes to fill.
  void send() {
    bool wake = false;
    {
      const std::lock_guard lock(mutex);
      full.push_back(filling);
      ++sent;
      wake = decrypterWaits;
    }
    filling = nullptr;
    if (wake) changed.notify_all();
  }

  // The other thread: decrypts each batch sent, in order, until closed with none left.
  void run() {
    for (;;) {
      Batch* b = nullptr;
      {
        std::unique_lock lock(mutex);
        if (full.empty() && !closed) {
          decrypterWaits = true;
          changed.wait(lock, [&] { return !full.empty() || closed; });
          decrypterWaits = false;
        }
        if (full.empty()) return;
        b = full.front();
        full.pop_front();
      }
      decryptBatch(*b);
      b->clear();
      bool wake = false;
      {
        const std::lock_guard lock(mutex);
        idle.push_back(b);
        ++taken;
        wake = adderWaits;
      }
      if (wake) changed.notify_all();
    }
  }

  void decryptBatch(const Batch& b) {
    std::size_t at = 0;
    auto part = [&]() -> std::optional<std::string_view> {
      std::uint32_t n = 0;
      std::memcpy(&n, b.data() + at, 4);
      at += 4;
      if (n == kNoNotes) return std::nullopt;
      const std::string_view v(b.data() + at, n);
      at += n;
      return v;
    };
    while (at < b.size()) {
      const std::string_view key = *part();
      const std::string_view name = *part();
      const std::optional<std::string_view> notes = part();
      std::uint32_t count = 0;
      std::memcpy(&count, b.data() + at, 4);
      at += 4;
      batchMembers.clear();
      for (std::uint32_t i = 0; i < count; ++i) batchMembers.push_back(*part());
      decrypt(slotFor(key), name, notes, batchMembers);
    }
  }

  void decrypt(KeySlot& k, std::string_view name, std::optional<std::string_view> notes,
               const std::vector<std::string_view>& blockTexts) {
    if (!k.decryptInto(name, plain).ok()) return;
    if (notes && !k.check(*notes).ok()) return;
    for (std::string_view m : blockTexts) {
      if (!k.check(m).ok()) return;
    }
    take(plain, out);
  }

  // This thread's object for a key, the most recently used first: a vault's items are under a
  // few keys, in runs, and each item key of its own is used once.
  // A key's bytes are "" when it is no key, as they were sent.
  KeySlot& slotFor(std::string_view bytes) {
    for (auto it = slots.begin(); it != slots.end(); ++it) {
      if (it->bytes().value_or(ByteView()) != bytes) continue;
      std::rotate(slots.begin(), it, it + 1);
      return slots.front();
    }
    if (slots.size() == kSlots) slots.pop_back();
    slots.emplace(slots.begin(), bytes);
    return slots.front();
  }
  static constexpr std::size_t kSlots = 8;

  VaultKeys& keys;
  const Take take;
  std::array<Batch, 4> batches;
  std::vector<Batch*> idle;  // the caller's to fill
  std::deque<Batch*> full;   // the other thread's to decrypt, in order
  Batch* filling = nullptr;
  std::size_t sent = 0;
  std::size_t taken = 0;
  bool closed = false;
  bool adderWaits = false;      // the adding thread waits for an idle batch, or for the last
  bool decrypterWaits = false;  // the other thread waits for a batch
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<KeySlot> slots;                  // the other thread's
  std::string plain;                           // the name in hand, on the thread that decrypts
  std::vector<std::string_view> members;       // the block texts of the item in hand, the caller's
  std::forward_list<std::string> unescaped;    // those of them that had escapes
  std::vector<std::string_view> batchMembers;  // the other thread's
  HeldOutput out;                              // what `take` wrote, on the thread that decrypts
  std::thread worker;                          // last, so that it starts with everything else set up
};

NameDecryptor::NameDecryptor(VaultKeys& keys, Take take, NameThread thread)
    : state_(std::make_unique<Impl>(keys, std::move(take), thread)) {}
NameDecryptor::~NameDecryptor() = default;
void NameDecryptor::add(const ItemHead& head) { state_->add(head); }
void NameDecryptor::add(JsonSpan raw) {
  ItemHead head;
  head.read(raw);
  state_->add(head);
}
HeldOutput NameDecryptor::output() { return state_->output(); }

}  // namespace kovra
