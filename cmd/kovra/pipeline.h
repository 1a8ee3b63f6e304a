// SPDX-License-Identifier: MIT
#pragma once

#include <memory>
#include <string_view>

#include "cmd/kovra/http.h"

namespace kovra {

// Hands the pieces of a body to `inner` on a thread of its own, so that reading one piece
// overlaps receiving the next: the transfer and the reading of a large answer then take about
// as long as the slower of the two, not their sum. append() copies the piece into a buffer of
// a few hundred KiB and returns at once unless several full buffers are still waiting (memory
// stays bounded whatever the answer's size). `inner` has had every piece, in order, and is
// no longer touched by the other thread once finish() has returned, or the object is gone.
//
// With `threaded` false (one processor, where a second thread would only take turns with this
// one), or where no thread can be started, append() hands each piece on in place.
class PipelinedReader final : public BodyReader {
 public:
  explicit PipelinedReader(BodyReader& inner, bool threaded = severalProcessors());
  ~PipelinedReader() override;
  PipelinedReader(const PipelinedReader&) = delete;
  PipelinedReader& operator=(const PipelinedReader&) = delete;

  void append(std::string_view piece) override;
  void finish();

  // Whether this process may run on more than one processor.
  static bool severalProcessors();

 private:
  struct Impl;
  BodyReader& inner_;
  std::unique_ptr<Impl> impl_;  // null: in place
};

}  // namespace kovra
