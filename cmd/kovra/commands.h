// SPDX-License-Identifier: MIT
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "cmd/kovra/result.h"

namespace kovra {

// Where a command writes: results to `out`, notices to `err`.
struct Io {
  std::ostream& out;
  std::ostream& err;
};

Status cmdLogin(Io io, const std::string& server, const std::string& email, const std::string& password);
Status cmdList(Io io, const std::string& pattern);
Status cmdGet(Io io, const std::string& name, const std::string& field);
Status cmdEnv(Io io, const std::string& name);
Status cmdFolders(Io io);
Status cmdSet(Io io, const std::string& name, const std::string& file, const std::vector<std::string>& kv,
              const std::string& folderID);
Status cmdRm(Io io, const std::string& name);
Status cmdSetField(Io io, const std::string& name, const std::string& key, const std::string& value);
Status cmdConvert(Io io, const std::string& name);

}  // namespace kovra
