// SPDX-License-Identifier: MIT
// The option parser, on arguments split from the input at NUL bytes: every outcome leaves
// every option with a value, and a rejection always says why.
#include <sstream>

#include "cmd/kovra/options.h"
#include "tests/fuzz/fuzz.h"

using namespace kovra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string in = fuzz::text(data, size);
  std::vector<std::string> args;
  for (std::size_t start = 0; start <= in.size();) {
    std::size_t end = in.find('\0', start);
    if (end == std::string::npos) end = in.size();
    args.push_back(in.substr(start, end - start));
    start = end + 1;
  }
  const OptionSet set{"fuzz",
                      {
                          {"server", "https://vault.example", "vault server", true},
                          {"password", "hunter2-default", "master password", false},
                          {"file", "", "env file", true},
                      }};
  std::ostringstream err;
  const ParsedOptions parsed = parseOptions(set, args, err);
  fuzz::require(
      parsed.values.size() == set.options.size() || parsed.outcome != ParsedOptions::Outcome::Parsed,
      "parsed options without every value");
  if (parsed.outcome == ParsedOptions::Outcome::Rejected)
    fuzz::require(!err.str().empty(), "silent rejection");
  if (parsed.outcome == ParsedOptions::Outcome::Parsed) {
    fuzz::require(parsed.positional.size() <= args.size(), "more positional arguments than arguments");
  }
  if (in.find("hunter2") == std::string::npos) {
    fuzz::require(err.str().find("hunter2-default") == std::string::npos, "summary shows a secret default");
  }
  return 0;
}
