// SPDX-License-Identifier: MIT
#include <cstdlib>
#include <optional>
#include <string>

#include "cmd/kovra/api.h"
#include "cmd/kovra/commands.h"
#include "cmd/kovra/orgkeys.h"
#include "cmd/kovra/state.h"
#include "cmd/kovra/tty.h"
#include "cmd/kovra/util.h"

namespace kovra {
namespace {

// Asks at the terminal for what the options and the environment left out: the e-mail
// address, then the master password without echo.
Status askCredentials(Terminal& tty, std::string& email, std::string& password) {
  if (email.empty()) {
    KOVRA_TRY_ASSIGN(email, tty.ask("Email address: ", Echo::On));
    if (email.empty()) return Error(std::string(kLoginNeeds));
  }
  if (password.empty()) {
    KOVRA_TRY_ASSIGN(password, tty.ask("Master password: ", Echo::Off));
    if (password.empty()) return Error(std::string(kLoginNeeds));
  }
  return {};
}

}  // namespace

// Signs in, then unlocks. The state file is written twice: right after sign-in (so a failed
// unlock still leaves a session that `status` reports as locked) and again with the user key,
// each time under the state lock, as a run renewing its tokens stores them.
Status cmdLogin(Io, LoginRequest request) {
  struct Wiper {
    std::string& password;
    ~Wiper() { wipeText(password); }
  } wiper{request.password};
  std::optional<Terminal> tty = Terminal::open();
  if ((request.email.empty() || request.password.empty()) && !tty) return Error(std::string(kLoginNeeds));
  // Signing in is no use when the session has nowhere to go.
  KOVRA_TRY(stateDir());
  if (tty) KOVRA_TRY(askCredentials(*tty, request.email, request.password));
  const char* totp = std::getenv("VLT_TOTP_SECRET");

  Client c = newClient(request.server);
  c.Email = request.email;
  c.Password = request.password;
  wipeText(request.password);
  c.TOTPSecret = totp ? totp : "";
  c.APIKey = request.apiKey;
  if (tty) {
    c.Ask = [&tty](std::string_view notice, std::string_view question) -> Result<std::string> {
      if (!notice.empty()) KOVRA_TRY(tty->say(notice));
      return tty->ask(question, Echo::On);
    };
  }
  KOVRA_TRY(c.Login());
  // A cache is kept only for the account it was made for, and only when still asked for.
  const Result<State> before = loadState();
  if (!request.cache || !before.ok() || before->Server != request.server || before->Email != request.email)
    KOVRA_TRY(removeCache());

  State s;
  s.Version = 1;
  s.Server = request.server;
  s.Email = request.email;
  s.Tokens = c.Tokens;
  s.APIKey = c.APIKey;
  s.KDF = c.KDF;
  s.Cache = request.cache;
  s.MasterKey = toHex(view(c.MasterKey));
  s.StretchedKey = toHex(view(c.StretchedKey));
  KOVRA_TRY(saveStateLocked(s));

  KOVRA_TRY_ASSIGN(const json::value profile, c.Unlock());

  // A refresh during unlock has already replaced the tokens; store the ones the client holds.
  s.Tokens = c.Tokens;
  s.UserSymKey = toHex(view(c.UserSymKey));
  // The organization keys the profile gives, still sealed, so that reads decrypt organization
  // items as they arrive from the first one on, each with its opened copy, so that they do
  // so without the RSA work.
  OrgKeyRing ring = OrgKeyRing::fromProfile(view(c.UserSymKey), profile);
  ring.openEach();
  s.OrgKeys = ring.sealed();
  fitOrgKeys(s);
  return saveStateLocked(s);
}

// Under the state lock, so that a token refresh of another run cannot write the keys back.
// The organization keys go too: they are of no use without the user key; so does the sync
// cache.
Status cmdLock(Io) {
  Result<StateLock> lock = lockState();
  KOVRA_TRY_ASSIGN(State s, loadState());  // no session: its reason, whatever the lock did
  if (!lock) return lock.error();
  for (std::string* key : {&s.MasterKey, &s.StretchedKey, &s.UserSymKey}) wipeText(*key);
  s.OrgKeys = {};
  KOVRA_TRY(saveState(s));
  // Its tag's key came from the user key; without the key it could not be read anyway.
  return removeCache();
}

Status cmdLogout(Io) { return removeState(); }

}  // namespace kovra
