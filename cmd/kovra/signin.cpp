// SPDX-License-Identifier: MIT
// Sign-in and unlock: the prelogin request, the password grant with the new-device code and
// the second factor it may ask for, the API key's client_credentials grant, and the
// decryption of the user key from the vault profile.
//
// Sign-in asks the person at the terminal through the client's `Ask` callback (and
// `AskPassword`, for a refused password typed there), which `cmdLogin` binds to a `Terminal`
// when there is one. This file knows no terminal: without one, `Login` fails where it would
// ask, with an error that says what to set instead. A password or code the server refuses is
// asked again, up to kLoginTries in all.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cmd/kovra/api.h"
#include "cmd/kovra/encstring.h"
#include "cmd/kovra/kdf.h"
#include "cmd/kovra/process.h"
#include "cmd/kovra/sha256.h"
#include "cmd/kovra/symkey.h"
#include "cmd/kovra/text.h"
#include "cmd/kovra/totp.h"

namespace kovra {
namespace {

constexpr std::string_view kTokenPath = "/identity/connect/token";

// The prelogin answer: "kdf", "kdfIterations", "kdfMemory" and "kdfParallelism".
Result<KdfParams> decodePrelogin(const std::string& text) {
  KOVRA_TRY_ASSIGN(json::value value, parseJson(text));
  KOVRA_TRY_ASSIGN(const json::object* o, asObject(value));
  KdfParams r;
  KOVRA_TRY_ASSIGN(r.Type, readInt64(*o, "kdf"));
  KOVRA_TRY_ASSIGN(r.Iter, readUint32(*o, "kdfIterations"));
  KOVRA_TRY_ASSIGN(r.Memory, readUint32(*o, "kdfMemory"));
  KOVRA_TRY_ASSIGN(r.Parallel, readUint32(*o, "kdfParallelism"));
  return r;
}

// The kinds of the sync answer's folders: a list, if any, of folders (or nulls) whose id and
// name are strings.
Status checkFolders(const json::object& answer) {
  KOVRA_TRY_ASSIGN(const json::array* folders, readArray(answer, "folders"));
  if (!folders) return {};
  for (const json::value& f : *folders) {
    if (f.is_null()) continue;
    KOVRA_TRY_ASSIGN(const json::object* folder, asObject(f));
    KOVRA_TRY(readString(*folder, "id"));
    KOVRA_TRY(readString(*folder, "name"));
  }
  return {};
}

// The profile key of a sync answer, and the profile into `profileOut`. The other members of
// the answer are checked for their kinds only, as a full decoding of the record would, and
// otherwise left alone.
Result<std::string> decodeProfileKey(const std::string& text, json::value& profileOut) {
  KOVRA_TRY_ASSIGN(json::value value, parseJson(text));
  KOVRA_TRY_ASSIGN(const json::object* o, asObject(value));
  std::string key;
  KOVRA_TRY_ASSIGN(const json::object* profile, readObject(*o, "profile"));
  if (profile) {
    KOVRA_TRY_ASSIGN(key, readString(*profile, "key"));
    KOVRA_TRY(readString(*profile, "privateKey"));
    KOVRA_TRY(readString(*profile, "email"));
    profileOut = *profile;
  }
  KOVRA_TRY(checkFolders(*o));
  KOVRA_TRY(readArray(*o, "ciphers"));
  return key;
}

constexpr std::string_view kNewDeviceWithoutTerminal =
    "the server wants a code it has e-mailed to verify this new device, and there is no terminal to "
    "type it at; sign in with an API key (VLT_CLIENT_ID and VLT_CLIENT_SECRET), or run kovra login "
    "at a terminal once on this machine";
constexpr const char* kProviderAuthenticator = "0";
constexpr const char* kProviderEmail = "1";

// A refused grant is a 400 with a JSON error (a wrong password, a second factor or a
// new-device code wanted); any other failing status, or a 400 that is not JSON (a proxy's
// page), is reported as a failing status, not read as a token answer. A refusal signs nobody
// in, whatever tokens its body holds: only a 2xx answer fills `token`.
Status readGrantAnswer(const HttpResponse& answer, tokenResp& token) {
  const bool success = answer.status >= 200 && answer.status < 300;
  if (!success && answer.status != 400)
    return statusError("POST", kTokenPath, answer.status, answer.body).wrap("token");
  tokenResp read;
  if (Status decoded = decodeTokenResp(answer.body, read); !decoded) {
    if (!success) return statusError("POST", kTokenPath, answer.status, answer.body).wrap("token");
    return decoded;
  }
  if (success) token = std::move(read);
  return {};
}

// Whether a refused grant is the demand for a new-device code: "error" is "device_error"
// and "error_description" says so.
bool isNewDeviceDemand(const std::string& text) {
  Result<json::value> value = parseJson(text);
  const json::object* o = value ? value->if_object() : nullptr;
  if (!o) return false;
  Result<std::string> error = readString(*o, "error");
  Result<std::string> description = readString(*o, "error_description");
  return error && *error == "device_error" && description &&
         toLowerUnicode(*description).find("new device verification required") != std::string::npos;
}

// Whether the e-mail hint of a second-factor demand is an address masked as the servers mask
// it ("a***@example.com", "***@example.com"): at most two characters of the name shown, at
// least one star for the rest, "@" and a host name of ASCII letters, digits and hyphens in
// dot-separated labels. The hint is the server's text and is shown at the prompt for the
// code, so anything else is not shown at all.
bool isMaskedAddress(std::string_view s) {
  constexpr std::size_t kMaxName = 64;
  constexpr std::size_t kMaxHost = 253;
  constexpr std::size_t kMaxLabel = 63;
  const std::size_t at = s.find('@');
  if (at == std::string_view::npos || at > kMaxName) return false;
  const std::string_view name = s.substr(0, at);
  const std::size_t shown = name.find('*');
  if (shown == std::string_view::npos || shown > 2) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (i < shown ? (c <= ' ' || c >= 0x7f) : c != '*') return false;
  }
  const std::string_view host = s.substr(at + 1);
  if (host.empty() || host.size() > kMaxHost) return false;
  std::size_t label = 0;
  for (char ch : host) {
    if (ch == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok =
        (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-';
    if (!ok || ++label > kMaxLabel) return false;
  }
  return label > 0;
}

// The providers of a second-factor demand, from "TwoFactorProviders2" (an object whose
// names are the providers) or else "TwoFactorProviders" (a list), in the server's order; and
// the masked address that the e-mail provider names, when it is one (isMaskedAddress).
struct SecondFactorDemand {
  std::vector<std::string> providers;
  std::string emailHint;
  bool offers(std::string_view p) const {
    return std::find(providers.begin(), providers.end(), p) != providers.end();
  }
};

Result<SecondFactorDemand> decodeSecondFactorDemand(const std::string& text) {
  KOVRA_TRY_ASSIGN(json::value value, parseJson(text));
  KOVRA_TRY_ASSIGN(const json::object* o, asObject(value));
  SecondFactorDemand d;
  KOVRA_TRY_ASSIGN(const json::object* named, readObject(*o, "TwoFactorProviders2"));
  if (named) {
    for (const auto& entry : *named) {
      d.providers.emplace_back(entry.key());
      if (entry.key() != kProviderEmail || !entry.value().is_object()) continue;
      Result<std::string> hint = readString(entry.value().get_object(), "Email");
      if (hint && isMaskedAddress(*hint)) d.emailHint = *hint;
    }
    return d;
  }
  KOVRA_TRY_ASSIGN(const json::array* listed, readArray(*o, "TwoFactorProviders"));
  if (listed) {
    for (const json::value& p : *listed) {
      if (p.is_string())
        d.providers.emplace_back(p.get_string());
      else if (p.is_int64())
        d.providers.push_back(std::to_string(p.get_int64()));
    }
  }
  return d;
}

// What to do about each provider of a demand that cannot be answered here.
std::string secondFactorAdvice(const SecondFactorDemand& d) {
  std::string text = "the server wants a second factor: ";
  for (std::size_t i = 0; i < d.providers.size(); ++i) {
    const std::string& p = d.providers[i];
    if (i > 0) text += "; ";
    if (p == kProviderAuthenticator) {
      text +=
          "an authenticator code (set VLT_TOTP_SECRET to the authenticator's secret, or run kovra login "
          "at a terminal to type the code)";
    } else if (p == kProviderEmail) {
      text += "a code sent by e-mail (run kovra login at a terminal to type it)";
    } else {
      static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
          {"2", "Duo"}, {"3", "YubiKey"}, {"4", "U2F"}, {"6", "Duo (organization)"}, {"7", "WebAuthn"}};
      std::string name = "provider " + p;
      for (const auto& [number, known] : kNames)
        if (p == number) name = std::string(known) + " (provider " + p + ")";
      text += name + ", which kovra cannot answer";
    }
  }
  text += "; an API key (VLT_CLIENT_ID and VLT_CLIENT_SECRET) signs in without one";
  return text;
}

// What a refused grant says, for the person at the terminal: its "error_description", else
// its "message" (Vaultwarden leaves the first empty), else the answer itself as error lines
// show it (secrets redacted, cut to 300 bytes).
std::string refusalText(const std::string& body) {
  Result<json::value> value = parseJson(body);
  if (const json::object* o = value ? value->if_object() : nullptr) {
    for (std::string_view name : {"error_description", "message"}) {
      Result<std::string> text = readString(*o, name);
      if (text && !text->empty()) return truncate(*text, 300);
    }
  }
  return shownAnswer(body, 300);
}

// Asks for a code and takes out the blanks a person may type between its digits.
Result<std::string> askCode(const AskUser& ask, std::string_view notice, std::string_view question) {
  KOVRA_TRY_ASSIGN(std::string answer, ask(notice, question));
  std::string code;
  for (char ch : answer)
    if (ch != ' ' && ch != '\t') code += ch;
  if (code.empty()) return Error("no code entered");
  return code;
}

// The key-derivation parameters of an API-key answer ("Kdf", "KdfIterations", "KdfMemory",
// "KdfParallelism"), when it has them.
Result<std::optional<KdfParams>> decodeAnswerKdf(const std::string& text) {
  KOVRA_TRY_ASSIGN(json::value value, parseJson(text));
  KOVRA_TRY_ASSIGN(const json::object* o, asObject(value));
  for (std::string_view name : {"Kdf", "KdfIterations"}) {
    const json::value* v = member(*o, name);
    if (!v || v->is_null()) return std::optional<KdfParams>();
  }
  KdfParams r;
  KOVRA_TRY_ASSIGN(r.Type, readInt64(*o, "Kdf"));
  KOVRA_TRY_ASSIGN(r.Iter, readUint32(*o, "KdfIterations"));
  KOVRA_TRY_ASSIGN(r.Memory, readUint32(*o, "KdfMemory"));
  KOVRA_TRY_ASSIGN(r.Parallel, readUint32(*o, "KdfParallelism"));
  return std::optional<KdfParams>(r);
}

// Clears the password hash from the form once Login is done with it.
struct FormWiper {
  FormBody& form;
  ~FormWiper() {
    for (auto& [name, value] : form) secureWipe(value.data(), value.size());
  }
};

std::string_view kdfName(std::int64_t type) { return type == 1 ? "argon2id" : "pbkdf2"; }

// The parameters once they pass both checks: the bounds, and no weaker than the last sign-in's.
Status checkKdf(const KdfParams& kdf, const std::optional<KdfParams>& last) {
  KOVRA_TRY(checkKdfParameters(kdf.Type, kdf.Iter, kdf.Memory, kdf.Parallel));
  if (last) KOVRA_TRY(checkKdfNotWeaker(kdf, *last));
  return {};
}

}  // namespace

Status checkKdfNotWeaker(const KdfParams& now, const KdfParams& last) {
  constexpr std::string_view kHow =
      "; if the account's settings were lowered on purpose, kovra login --accept-weaker-kdf takes them";
  if (now.Type != last.Type) {
    return Error("kdf refused: " + std::string(kdfName(now.Type)) + " where the last login used " +
                 std::string(kdfName(last.Type)) + std::string(kHow));
  }
  struct Lower {
    std::string_view what;
    std::uint32_t now, last;
  };
  const bool argon = now.Type == 1;
  const Lower checked[] = {{argon ? "argon2id iterations" : "pbkdf2 iterations", now.Iter, last.Iter},
                           {"argon2id memory (mib)", argon ? now.Memory : 0, argon ? last.Memory : 0}};
  for (const Lower& l : checked) {
    if (l.now < l.last) {
      return Error("kdf refused: " + std::string(l.what) + " " + std::to_string(l.now) + " below the " +
                   std::to_string(l.last) + " of the last login" + std::string(kHow));
    }
  }
  return {};
}

Result<std::string> deviceIDFor(std::string_view hostname) {
  std::string text = "orvik-vault:";
  text.append(hostname);
  KOVRA_TRY_ASSIGN(const Bytes digest, sha256Sum(text));
  const auto* d = reinterpret_cast<const unsigned char*>(digest.data());
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", d[0],
                d[1], d[2], d[3], d[4], d[5], d[6], d[7], d[8], d[9], d[10], d[11], d[12], d[13], d[14],
                d[15]);
  return std::string(out, 36);
}

Result<std::string> deviceID() { return deviceIDFor(hostnameSafe()); }

Status Client::Prelogin() {
  json::object body;
  body["email"] = Email;
  KOVRA_TRY_ASSIGN(std::string answer, api("POST", "/api/accounts/prelogin", json::value(std::move(body)),
                                           Auth::None, AnswerCap::Small));
  KOVRA_TRY_ASSIGN(KDF, decodePrelogin(answer));
  return {};
}

Status Client::Login() {
  if (!APIKey.empty()) return loginWithApiKey();
  if (Status s = Prelogin(); !s) return s.error().wrap("prelogin");
  KOVRA_TRY(checkKdf(KDF, LastKDF));
  KOVRA_TRY_ASSIGN(const std::string device, deviceID());

  FormBody form;
  FormWiper wiper{form};
  tokenResp token;
  std::string last;
  KOVRA_TRY(passwordGrant(device, form, last, token));
  if (token.Tokens.AccessToken.empty() && isNewDeviceDemand(last))
    KOVRA_TRY(answerNewDevice(form, last, token));
  if (token.Tokens.AccessToken.empty() && last.find("Two factor required") != std::string::npos)
    KOVRA_TRY(answerSecondFactor(form, last, token));

  if (token.Tokens.AccessToken.empty()) return Error("login failed: " + shownAnswer(last, 300));
  Tokens = std::move(token.Tokens);
  return {};
}

// The password grant. A password typed at the terminal that the server refuses is asked
// again, up to kLoginTries in all; a refusal that is a demand for more (a new-device code, a
// second factor) is left for the steps after it to answer.
Status Client::passwordGrant(const std::string& device, FormBody& form, std::string& last, tokenResp& token) {
  for (int attempt = 1;; ++attempt) {
    KOVRA_TRY(passwordGrantForm(device, form));
    auto answer = apiResponse("POST", kTokenPath, form, Auth::None, AnswerCap::Small);
    if (!answer) return answer.error().wrap("token");
    token = tokenResp{};
    KOVRA_TRY(readGrantAnswer(*answer, token));
    last = std::move(answer->body);
    if (!token.Tokens.AccessToken.empty() || !AskPassword || isNewDeviceDemand(last) ||
        last.find("Two factor required") != std::string::npos)
      return {};
    const std::string refusal = refusalText(last);
    if (attempt == kLoginTries) return Error("login failed: " + refusal);
    KOVRA_TRY_ASSIGN(Password, AskPassword("kovra: " + escapeControls(refusal), "Master password: "));
    if (Password.empty()) return Error("no password entered");
  }
}

// The cloud service asks for a code it has just e-mailed when a password sign-in comes from a
// device it does not know; the same grant with that code then goes through.
Status Client::answerNewDevice(FormBody& form, std::string& last, tokenResp& token) {
  if (!Ask) return Error(std::string(kNewDeviceWithoutTerminal));
  KOVRA_TRY_ASSIGN(
      form["newDeviceOtp"],
      askCode(Ask, "kovra: the server e-mailed a code to " + Email + " to verify this new device",
              "New device code: "));
  auto second = api("POST", kTokenPath, form, Auth::None, AnswerCap::Small);
  if (!second) return second.error().wrap("token(new device)");
  KOVRA_TRY(decodeTokenResp(*second, token));
  last = std::move(*second);
  return {};
}

// Derives the keys from Password, which it then wipes, and fills `form` with the password
// grant; members a second factor or a new-device code added are dropped.
Status Client::passwordGrantForm(const std::string& device, FormBody& form) {
  KOVRA_TRY_ASSIGN(MasterKey, deriveMasterKey(Password, Email, KDF.Type, KDF.Iter, KDF.Memory, KDF.Parallel));
  KOVRA_TRY_ASSIGN(StretchedKey, stretchKey(view(MasterKey)));
  KOVRA_TRY_ASSIGN(std::string hash, masterPasswordHash(view(MasterKey), Password));
  for (auto& [name, value] : form) secureWipe(value.data(), value.size());
  form = FormBody{{"client_id", "cli"},
                  {"deviceIdentifier", device},
                  {"deviceName", "kovra"},
                  {"deviceType", "9"},
                  {"grant_type", "password"},
                  {"password", hash},
                  {"scope", "api offline_access"},
                  {"username", Email}};
  secureWipe(hash.data(), hash.size());
  wipeText(Password);  // the hash and the keys are all that is needed from here on
  return {};
}

// Answers a second-factor demand: with a code from TOTPSecret when the server takes an
// authenticator code, else at the terminal with a code the server e-mails on request, or with
// the authenticator code typed in. `last` becomes the answer that was read last.
Status Client::answerSecondFactor(FormBody& form, std::string& last, tokenResp& token) {
  KOVRA_TRY_ASSIGN(const SecondFactorDemand demand, decodeSecondFactorDemand(last));
  const bool listed = !demand.providers.empty();
  const bool authenticator = !listed || demand.offers(kProviderAuthenticator);
  const bool email = demand.offers(kProviderEmail);

  std::string provider = kProviderAuthenticator;
  std::string code;
  std::string_view question;  // the prompt of a code typed at the terminal, which may be retyped
  if (!TOTPSecret.empty() && authenticator) {
    auto computed = totpNow(TOTPSecret, std::chrono::system_clock::now());
    if (!computed) return computed.error().wrap("totp");
    code = std::move(*computed);
  } else if (Ask && email) {
    KOVRA_TRY(sendEmailCode(form));
    const std::string& to = demand.emailHint.empty() ? Email : demand.emailHint;
    question = "E-mail code: ";
    KOVRA_TRY_ASSIGN(code, askCode(Ask, "kovra: the server e-mailed a sign-in code to " + to, question));
    provider = kProviderEmail;
  } else if (Ask && listed && authenticator) {
    question = "Authenticator code: ";
    KOVRA_TRY_ASSIGN(code, askCode(Ask, "", question));
  } else if (listed) {
    return Error("login failed: " + secondFactorAdvice(demand));
  } else {
    return {};  // nothing to answer with: the demand itself is the error
  }

  form["twoFactor"] = "0";
  form["twoFactorProvider"] = provider;
  form["twoFactorRemember"] = "1";
  if (!question.empty()) return sendTypedCode(form, std::move(code), question, last, token);
  form["twoFactorToken"] = code;
  auto second = api("POST", kTokenPath, form, Auth::None, AnswerCap::Small);
  if (!second) return second.error().wrap("token(2fa)");
  KOVRA_TRY(decodeTokenResp(*second, token));
  last = std::move(*second);
  return {};
}

// Asks the server to e-mail a sign-in code, naming the password grant's device and hash.
Status Client::sendEmailCode(FormBody& form) {
  json::object body;  // members in sorted order, as every JSON body goes out
  body["deviceIdentifier"] = form["deviceIdentifier"];
  body["email"] = Email;
  body["masterPasswordHash"] = form["password"];
  json::value request(std::move(body));
  auto sent = api("POST", "/api/two-factor/send-email-login", request, Auth::None, AnswerCap::Small);
  json::string& hash = request.as_object()["masterPasswordHash"].as_string();
  secureWipe(hash.data(), hash.size());
  if (!sent) return sent.error().wrap("send e-mail code");
  return {};
}

// Sends a code typed at the terminal after `question`. A code the server refuses is asked
// again (an e-mailed one is not sent anew: it stays valid), up to kLoginTries in all.
Status Client::sendTypedCode(FormBody& form, std::string code, std::string_view question, std::string& last,
                             tokenResp& token) const {
  for (int attempt = 1;; ++attempt) {
    form["twoFactorToken"] = code;
    auto answer = apiResponse("POST", kTokenPath, form, Auth::None, AnswerCap::Small);
    if (!answer) return answer.error().wrap("token(2fa)");
    if (answer->status < 300) {
      KOVRA_TRY(decodeTokenResp(answer->body, token));
      last = std::move(answer->body);
      return {};
    }
    tokenResp refused;
    if (answer->status != 400 || !decodeTokenResp(answer->body, refused))
      return statusError("POST", kTokenPath, answer->status, answer->body).wrap("token(2fa)");
    const std::string refusal = refusalText(answer->body);
    if (attempt == kLoginTries) return Error("login failed: " + refusal);
    KOVRA_TRY_ASSIGN(code, askCode(Ask, "kovra: " + escapeControls(refusal), question));
  }
}

// The client_credentials grant needs no password, no second factor and no new-device code;
// the password is still needed, to derive the keys that unlock the vault. The answer
// carries the key-derivation parameters, so prelogin is asked only when it lacks them.
Status Client::loginWithApiKey() {
  KOVRA_TRY_ASSIGN(const FormBody form, clientCredentialsForm(APIKey));
  auto answer = apiResponse("POST", kTokenPath, form, Auth::None, AnswerCap::Small);
  if (!answer) return answer.error().wrap("token");
  tokenResp token;
  KOVRA_TRY(readGrantAnswer(*answer, token));
  if (token.Tokens.AccessToken.empty()) return Error("login failed: " + shownAnswer(answer->body, 300));
  KOVRA_TRY_ASSIGN(const std::optional<KdfParams> kdf, decodeAnswerKdf(answer->body));
  if (kdf) {
    KDF = *kdf;
  } else if (Status s = Prelogin(); !s) {
    return s.error().wrap("prelogin");
  }
  KOVRA_TRY(checkKdf(KDF, LastKDF));
  KOVRA_TRY_ASSIGN(MasterKey, deriveMasterKey(Password, Email, KDF.Type, KDF.Iter, KDF.Memory, KDF.Parallel));
  KOVRA_TRY_ASSIGN(StretchedKey, stretchKey(view(MasterKey)));
  wipeText(Password);
  Tokens = std::move(token.Tokens);
  return {};
}

Result<json::value> Client::Unlock() {
  KOVRA_TRY_ASSIGN(std::string answer, Sync());
  json::value profile;
  KOVRA_TRY_ASSIGN(std::string key, decodeProfileKey(answer, profile));
  if (key.empty()) return Error("sync: empty profile key");
  KOVRA_TRY_ASSIGN(EncString es, ParseEncString(key));
  auto plain = symDecrypt(view(StretchedKey), es);
  if (!plain) {
    UserSymKey.clear();
    return plain.error().wrap("decrypt user key");
  }
  UserSymKey = secret(*plain);
  secureWipe(plain->data(), plain->size());
  return profile;
}

}  // namespace kovra
