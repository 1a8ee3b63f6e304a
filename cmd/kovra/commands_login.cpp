// SPDX-License-Identifier: MIT
#include "cmd/kovra/commands.h"

namespace kovra {

Status cmdLogin(Io, const std::string&, const std::string&, const std::string&) {
  return Error("login: not implemented yet");
}

}  // namespace kovra
