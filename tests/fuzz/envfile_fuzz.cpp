// SPDX-License-Identifier: MIT
// The env file of `set --file`: every field it yields has a key and fits on one line.
#include "cmd/kovra/fields.h"
#include "tests/fuzz/fuzz.h"

using namespace kovra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string in = fuzz::text(data, size);
  for (const PlainField& f : parseEnvFields(in)) {
    fuzz::require(!f.Name.empty(), "field without a key");
    fuzz::require(f.Name.front() != '#', "comment read as a field");
    fuzz::require(f.Name.find('=') == std::string::npos, "key holds '='");
    fuzz::require(f.Name.find('\n') == std::string::npos && f.Value.find('\n') == std::string::npos,
                  "field spans lines");
    fuzz::require(f.Type == 1, "field not hidden");
    fuzz::require(in.find(f.Name) != std::string::npos && in.find(f.Value) != std::string::npos,
                  "field not taken from the text");
  }
  return 0;
}
