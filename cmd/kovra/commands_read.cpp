// SPDX-License-Identifier: MIT
#include "cmd/kovra/commands.h"

namespace kovra {

Status cmdList(Io, const std::string&) { return Error("list: not implemented yet"); }
Status cmdGet(Io, const std::string&, const std::string&) { return Error("get: not implemented yet"); }
Status cmdEnv(Io, const std::string&) { return Error("env: not implemented yet"); }
Status cmdFolders(Io) { return Error("folders: not implemented yet"); }

}  // namespace kovra
