// SPDX-License-Identifier: MIT
#include "cmd/kovra/pipeline.h"

#include <gtest/gtest.h>

#include <string>

namespace kovra {
namespace {

// Keeps what it is handed.
class Collector final : public BodyReader {
 public:
  void append(std::string_view piece) override {
    text += piece;
    ++calls;
  }
  std::string text;
  std::size_t calls = 0;
};

TEST(PipelinedReader, HandsOnEveryPieceInOrderWhateverTheirSizes) {
  // Small pieces, pieces around a buffer's fill, and one larger than several buffers together,
  // so that the writer also waits for the reader.
  std::string body;
  for (std::size_t i = 0; i < 3000; ++i) body += std::to_string(i) + ",";
  body += std::string(std::size_t{3} << 20, 'x');
  for (std::size_t i = 0; i < 200; ++i)
    body += std::string(std::size_t{100} << 10, static_cast<char>('a' + i % 26));
  for (const bool threaded : {true, false}) {
    Collector inner;
    {
      PipelinedReader piped(inner, threaded);
      std::size_t at = 0;
      for (std::size_t n = 1; at < body.size(); n = n * 3 % 700001 + 1) {
        const std::size_t take = std::min(n, body.size() - at);
        piped.append(std::string_view(body).substr(at, take));
        at += take;
      }
      piped.finish();
      EXPECT_EQ(inner.text.size(), body.size()) << threaded;
      EXPECT_TRUE(inner.text == body) << threaded;
      const std::size_t calls = inner.calls;
      piped.finish();  // again: nothing more
      EXPECT_EQ(inner.calls, calls);
    }
  }
}

TEST(PipelinedReader, WhatIsLeftReachesTheReaderWhenTheObjectGoes) {
  Collector inner;
  {
    PipelinedReader piped(inner, true);
    piped.append("not a full buffer");
  }
  EXPECT_EQ(inner.text, "not a full buffer");
}

}  // namespace
}  // namespace kovra
