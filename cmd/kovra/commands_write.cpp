// SPDX-License-Identifier: MIT
#include "cmd/kovra/commands.h"

namespace kovra {

Status cmdSet(Io, const std::string&, const std::string&, const std::vector<std::string>&, const std::string&) {
  return Error("set: not implemented yet");
}
Status cmdRm(Io, const std::string&) { return Error("rm: not implemented yet"); }
Status cmdSetField(Io, const std::string&, const std::string&, const std::string&) {
  return Error("setfield: not implemented yet");
}
Status cmdConvert(Io, const std::string&) { return Error("convert: not implemented yet"); }

}  // namespace kovra
