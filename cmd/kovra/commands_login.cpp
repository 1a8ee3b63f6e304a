// SPDX-License-Identifier: MIT
// The commands that begin and end a session's keys: `login`, `unlock`, `lock` and `logout`.
//
// `login` signs in (asking at the terminal, through the client's `Ask` and `AskPassword`,
// for what the options and the environment left out), then unlocks. `unlock` derives the keys
// again from the master password alone, with the stored e-mail address and key-derivation
// parameters. Both end in one step, `restoreKeys`: the user key opened from the profile and
// stored with the organization keys, through the key store the session keeps its keys in
// (keystore.h). `lock` and `logout` take the state file's lock, so that they never race a
// run renewing its tokens, which would write the keys back.
#include <cstdlib>
#include <optional>
#include <string>

#include "cmd/kovra/api.h"
#include "cmd/kovra/codec.h"
#include "cmd/kovra/commands.h"
#include "cmd/kovra/kdf.h"
#include "cmd/kovra/keystore.h"
#include "cmd/kovra/orgkeys.h"
#include "cmd/kovra/session.h"
#include "cmd/kovra/state.h"
#include "cmd/kovra/text.h"
#include "cmd/kovra/tty.h"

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

// The step `login` and `unlock` share: opens the user key from the server's profile with the
// client's stretched key (the sync may renew the tokens as any request does) and stores it in
// `s` with everything the session keeps for the keys: the tokens the client holds by then and
// the profile's organization keys, sealed, each with its opened copy, so that reads decrypt
// organization items as they arrive without the RSA work. Nothing is written when the key does
// not open.
Status restoreKeys(Client& c, State& s, const KeyStore& store) {
  KOVRA_TRY_ASSIGN(const json::value profile, c.Unlock());

  // A refresh during unlock has already replaced the tokens; store the ones the client holds.
  s.Tokens = c.Tokens;
  s.UserSymKey = secretHex(view(c.UserSymKey));
  OrgKeyRing ring = OrgKeyRing::fromProfile(view(c.UserSymKey), profile);
  ring.openEach();
  s.OrgKeys = ring.sealed();
  // Signing in (or unlocking) confirms the organizations the profile holds now: only into
  // these, with these sealed keys, do later commands write.
  recordConfirmedOrgs(s, s.OrgKeys);
  fitOrgKeys(s);
  return saveSession(s, store);
}

// The key-derivation parameters the state file holds for the same server and account (the
// address as the key derivation reads it), if it holds any that pass checkKdfParameters: a
// server may raise them at the next login, never lower them unnoticed. A file that could not be
// read holds none.
std::optional<KdfParams> lastKdfOf(const Result<State>& s, const std::string& server,
                                   const std::string& email) {
  if (!s) return std::nullopt;
  if (s->Server != server || s->KDF.Iter == 0) return std::nullopt;
  // Parameters an older kovra took that no sign-in takes now (type 7 read as PBKDF2) are no
  // measure to hold the next one to.
  const KdfParams& k = s->KDF;
  if (!checkKdfParameters(k.Type, k.Iter, k.Memory, k.Parallel)) return std::nullopt;
  if (toLowerUnicode(trimSpace(s->Email)) != toLowerUnicode(trimSpace(email))) return std::nullopt;
  return s->KDF;
}

// Whether a password the server refuses may be typed again: only one typed at the terminal.
enum class Retyping { None, Password };

// Lets sign-in ask at the terminal for the codes it is asked for, and for the password again.
void askAt(Terminal& tty, Client& c, Retyping retyping) {
  c.Ask = [&tty](std::string_view notice, std::string_view question) -> Result<std::string> {
    if (!notice.empty()) KOVRA_TRY(tty.say(notice));
    return tty.ask(question, Echo::On);
  };
  if (retyping == Retyping::Password) {
    c.AskPassword = [&tty](std::string_view notice, std::string_view question) -> Result<std::string> {
      KOVRA_TRY(tty.say(notice));
      return tty.ask(question, Echo::Off);
    };
  }
}

// The session a sign-in leaves, without its keys yet.
State signedIn(const LoginRequest& request, const Client& c) {
  State s;
  s.Version = 1;
  s.Server = request.server;
  s.Email = request.email;
  s.Tokens = c.Tokens;
  s.APIKey = c.APIKey;
  s.KDF = c.KDF;
  s.Cache = request.cache;
  return s;
}

}  // namespace

// Signs in, then unlocks. The state file is written twice: right after sign-in (so a failed
// unlock still leaves a session that `status` reports as locked) and again with the user key,
// each time under the state lock, as a run renewing its tokens stores them, and each time
// through the key store the session keeps its keys in.
Status cmdLogin(Io, LoginRequest request) {
  struct Wiper {
    std::string& password;
    ~Wiper() { wipeText(password); }
  } wiper{request.password};
  std::optional<Terminal> tty = Terminal::open();
  if ((request.email.empty() || request.password.empty()) && !tty) return Error(std::string(kLoginNeeds));
  // Signing in is no use when the session has nowhere to go.
  KOVRA_TRY(checkStatePlace());
  const bool passwordTyped = request.password.empty();
  const Result<State> current = loadState();
  KOVRA_TRY_ASSIGN(const KeyStore store, chooseKeyStore(request.keyring, current.ok() ? &*current : nullptr));
  if (tty) KOVRA_TRY(askCredentials(*tty, request.email, request.password));
  const char* totp = std::getenv("VLT_TOTP_SECRET");

  // Stored as it is used, so that every later run sends to the same paths.
  request.server = serverBase(request.server);
  Client c = newClient(request.server);
  c.Email = request.email;
  c.Password = request.password;
  wipeText(request.password);
  c.TOTPSecret = totp ? totp : "";
  c.APIKey = request.apiKey;
  if (request.kdfFloor == KdfFloor::LastLogin) c.LastKDF = lastKdfOf(current, request.server, request.email);
  if (tty) askAt(*tty, c, passwordTyped ? Retyping::Password : Retyping::None);
  KOVRA_TRY(c.Login());
  // A cache is kept only for the account it was made for, and only when still asked for.
  if (!request.cache || !current.ok() || current->Server != request.server || current->Email != request.email)
    KOVRA_TRY(removeCache());

  State s = signedIn(request, c);
  KOVRA_TRY(saveSession(s, store));
  return restoreKeys(c, s, store);
}

// The keys again from the master password alone: derived with the stored e-mail address and
// key-derivation parameters, the user key opened from the profile the stored tokens fetch, so
// no sign-in, second factor or new-device code is involved. Only a key that opens is stored,
// where the session keeps its keys unless the keyring is asked for.
Status cmdUnlock(Io, std::string password, KeyringAsked keyring) {
  struct Wiper {
    std::string& password;
    ~Wiper() { wipeText(password); }
  } wiper{password};
  KOVRA_TRY_ASSIGN(State s, loadState());
  KOVRA_TRY_ASSIGN(const KeyStore store, chooseKeyStore(keyring, &s));
  // A session whose keys are in the keyring has its API key's secret there too: a key that is
  // still there gives it back, and once it is gone the secret must come from the environment.
  loadKeys(s, Renewal::No);
  if (const char* secret = std::getenv("VLT_CLIENT_SECRET");
      !s.APIKey.empty() && s.APIKey.ClientSecret.empty() && secret != nullptr)
    s.APIKey.ClientSecret = secret;
  if (password.empty()) {
    std::optional<Terminal> tty = Terminal::open();
    if (!tty) return Error(std::string(kUnlockNeeds));
    KOVRA_TRY_ASSIGN(password, tty->ask("Master password: ", Echo::Off));
    if (password.empty()) return Error(std::string(kUnlockNeeds));
  }
  KOVRA_TRY_ASSIGN(Client c, newClientFromState(s));
  const KdfParams& kdf = s.KDF;
  KOVRA_TRY(checkKdfParameters(kdf.Type, kdf.Iter, kdf.Memory, kdf.Parallel));
  KOVRA_TRY_ASSIGN(c.MasterKey,
                   deriveMasterKey(password, s.Email, kdf.Type, kdf.Iter, kdf.Memory, kdf.Parallel));
  wipeText(password);
  KOVRA_TRY_ASSIGN(c.StretchedKey, stretchKey(view(c.MasterKey)));
  Status restored = restoreKeys(c, s, store);
  // The profile's key is sealed under the stretched key with a tag: one that does not open
  // means another password (or key settings changed since sign-in, which login picks up).
  if (!restored && c.UserSymKey.empty() && restored.error().message().starts_with("decrypt user key"))
    return Error("wrong master password (" + restored.error().message() + "; kovra login if it was changed)");
  return restored;
}

// Under the state lock, so that a token refresh of another run cannot write the keys back.
// The organization keys go too: they are of no use without the user key; so does the sync
// cache.
Status cmdLock(Io) {
  Result<StateLock> lock = lockState();
  KOVRA_TRY_ASSIGN(State s, loadState());  // no session: its reason, whatever the lock did
  if (!lock) return lock.error();
  // A key the kernel would not remove is of no use to this file any more: its session goes.
  Status dropped = dropKeys(s);
  for (SecretBytes* key : {&s.UserSymKey, &s.KeySession}) wipeText(*key);
  s.OrgKeys = {};
  KOVRA_TRY(saveState(s));
  // The cache's tag key came from the user key; without the key it could not be read anyway.
  Status removed = removeCache();
  KOVRA_TRY(dropped);
  return removed;
}

Status cmdLogout(Io) { return removeState(dropKeys); }

}  // namespace kovra
