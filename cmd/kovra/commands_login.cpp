// SPDX-License-Identifier: MIT
#include <cstdlib>
#include <string>

#include "cmd/kovra/api.h"
#include "cmd/kovra/commands.h"
#include "cmd/kovra/state.h"
#include "cmd/kovra/util.h"

namespace kovra {

// Signs in, then unlocks. The state file is written twice: right after sign-in (so a failed
// unlock still leaves a session that `status` reports as locked) and again with the user key.
Status cmdLogin(Io, const std::string& server, const std::string& email, const std::string& password) {
  // Signing in is no use when the session has nowhere to go.
  KOVRA_TRY(stateDir());
  const char* totp = std::getenv("VLT_TOTP_SECRET");

  Client c = newClient(server);
  c.Email = email;
  c.Password = password;
  c.TOTPSecret = totp ? totp : "";
  KOVRA_TRY(c.Login());

  State s;
  s.Version = 1;
  s.Server = server;
  s.Email = email;
  s.Tokens = c.Tokens;
  s.KDF = c.KDF;
  s.MasterKey = toHex(view(c.MasterKey));
  s.StretchedKey = toHex(view(c.StretchedKey));
  KOVRA_TRY(saveState(s));

  KOVRA_TRY(c.Unlock());

  // A refresh during unlock has already replaced the tokens; store the ones the client holds.
  s.Tokens = c.Tokens;
  s.UserSymKey = toHex(view(c.UserSymKey));
  return saveState(s);
}

}  // namespace kovra
