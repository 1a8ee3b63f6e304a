// SPDX-License-Identifier: MIT
#include "cmd/kovra/pipeline.h"

#include <sched.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace kovra {

// Buffers go round between the two threads: this one fills one while the other reads those
// before it. A buffer is handed over once it holds kFill bytes (a piece is never split).
// Waking a thread costs more than a small buffer takes to read, so each side wakes the other
// only when it waits, and this one, finding kQueued buffers waiting, waits until half of them
// have been read.
// Each buffer starts with kHeadroom bytes of room, where the reader may put the part of the
// text before that it has still to read (a value cut by the end of the last buffer), so that
// it can take the buffer over instead of copying it (BodyReader::appendOwned).
struct PipelinedReader::Impl {
  static constexpr std::size_t kFill = std::size_t{256} << 10;
  static constexpr std::size_t kQueued = 4;
  static constexpr std::size_t kHeadroom = std::size_t{16} << 10;

  explicit Impl(BodyReader& r) : inner(r) { filling.resize(kHeadroom); }

  void start() {
    worker = std::thread([this] { run(); });
  }

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      if (full.empty() && !closed) {
        readerWaits = true;
        changed.wait(lock, [&] { return !full.empty() || closed; });
        readerWaits = false;
      }
      if (full.empty()) return;
      std::string buffer = std::move(full.front());
      full.pop_front();
      lock.unlock();
      inner.appendOwned(buffer, kHeadroom);
      lock.lock();
      spare.push_back(std::move(buffer));
      if (writerWaits && full.size() <= kQueued / 2) changed.notify_all();
    }
  }

  void append(std::string_view piece) {
    filling.append(piece);
    if (filling.size() >= kHeadroom + kFill) handOver();
  }

  void handOver() {
    std::unique_lock lock(mutex);
    if (full.size() >= kQueued) {
      writerWaits = true;
      changed.wait(lock, [&] { return full.size() <= kQueued / 2; });
      writerWaits = false;
    }
    full.push_back(std::move(filling));
    filling.clear();
    if (!spare.empty()) {
      filling = std::move(spare.back());
      spare.pop_back();
    }
    filling.resize(kHeadroom);
    if (readerWaits) changed.notify_all();
  }

  // Hands over what is left and waits until the other thread has read it all and ended.
  void finish() {
    if (!worker.joinable()) return;
    if (filling.size() > kHeadroom) handOver();
    {
      const std::lock_guard lock(mutex);
      closed = true;
    }
    changed.notify_all();
    worker.join();
  }

  BodyReader& inner;
  std::string filling;  // this thread's
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> full;    // waiting for the other thread, in order
  std::vector<std::string> spare;  // read, for this thread to fill again
  bool closed = false;             // no more buffers will come
  bool readerWaits = false;        // the other thread waits for a buffer
  bool writerWaits = false;        // this one waits for room
  std::thread worker;
};

PipelinedReader::PipelinedReader(BodyReader& inner, bool threaded) : inner_(inner) {
  if (!threaded) return;
  auto impl = std::make_unique<Impl>(inner);
  try {
    impl->start();
  } catch (const std::system_error&) {
    return;
  }
  impl_ = std::move(impl);
}

PipelinedReader::~PipelinedReader() { finish(); }

void PipelinedReader::append(std::string_view piece) {
  if (impl_) {
    impl_->append(piece);
  } else {
    inner_.append(piece);
  }
}

void PipelinedReader::finish() {
  if (impl_) impl_->finish();
}

bool PipelinedReader::severalProcessors() {
  cpu_set_t cpus;
  return sched_getaffinity(0, sizeof cpus, &cpus) != 0 || CPU_COUNT(&cpus) > 1;
}

}  // namespace kovra
