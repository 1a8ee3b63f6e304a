// SPDX-License-Identifier: MIT
#include <iostream>
#include <string>
#include <vector>

#include "cmd/kovra/main.h"
#include "cmd/kovra/process.h"

// Hands the arguments after the program name to `run` and exits with its status.
int main(int argc, char** argv) {
  kovra::keepOutOfCoreDumps();
  std::ios::sync_with_stdio(false);
  // With an argc of 0 there is no name to skip.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  int status = kovra::run(args, std::cout, std::cerr);
  std::cout.flush();
  return status;
}
