// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string>

#include "cmd/kovra/result.h"

namespace kovra {

// The stored session, written as compact JSON in this member order ("refresh_token" left out
// when empty). Key texts are lower-case hexadecimal.
struct State {
  std::int64_t Version = 0;
  std::string Server;
  std::string Email;
  std::string AccessToken;
  std::string RefreshToken;
  std::int64_t KDFType = 0;
  std::uint32_t KDFIter = 0;
  std::uint32_t KDFMemory = 0;
  std::uint32_t KDFParallel = 0;
  std::string MasterKey;
  std::string StretchedKey;
  std::string UserSymKey;
};

// $VLT_STATE_DIR when set and non-empty, else $HOME/.config/kovra.
std::string stateDir();
// stateDir() joined with "state.json", cleaned lexically.
std::string statePath();

// Reads statePath() and decodes it; a read error names the path and the system's reason.
Result<State> loadState();
// Writes a temporary file (mode 0600) beside "state.json", syncs it and renames it over the
// old one, so a failure leaves the earlier file whole. The directory is created 0700.
Status saveState(const State& s);

// Encoding and decoding without touching the file system. Decoding ignores unknown members,
// rejects wrong kinds and out-of-range numbers, and fails with "state version mismatch;
// re-login" unless "version" is 1.
std::string encodeState(const State& s);
Result<State> decodeState(std::string_view text);

}  // namespace kovra
