// SPDX-License-Identifier: MIT
// Sign-in and unlock: the prelogin request, the password grant with its optional second
// factor, and the decryption of the user key from the vault profile.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "cmd/kovra/api.h"
#include "cmd/kovra/crypto.h"
#include "cmd/kovra/totp.h"
#include "cmd/kovra/util.h"

namespace kovra {
namespace {

constexpr std::string_view kTokenPath = "/identity/connect/token";

// The prelogin answer: "kdf", "kdfIterations", "kdfMemory" and "kdfParallelism".
Result<KdfParams> decodePrelogin(std::string_view text) {
  KOVRA_TRY_ASSIGN(json::value value, parseJson(text));
  KOVRA_TRY_ASSIGN(const json::object* o, asObject(value));
  KdfParams r;
  KOVRA_TRY_ASSIGN(r.Type, readInt64(*o, "kdf"));
  KOVRA_TRY_ASSIGN(r.Iter, readUint32(*o, "kdfIterations"));
  KOVRA_TRY_ASSIGN(r.Memory, readUint32(*o, "kdfMemory"));
  KOVRA_TRY_ASSIGN(r.Parallel, readUint32(*o, "kdfParallelism"));
  return r;
}

// The profile key of a sync answer. The other members of the answer are checked for their
// kinds only, as a full decoding of the record would, and otherwise left alone.
Result<std::string> decodeProfileKey(std::string_view text) {
  KOVRA_TRY_ASSIGN(json::value value, parseJson(text));
  KOVRA_TRY_ASSIGN(const json::object* o, asObject(value));
  std::string key;
  KOVRA_TRY_ASSIGN(const json::object* profile, readObject(*o, "profile"));
  if (profile) {
    KOVRA_TRY_ASSIGN(key, readString(*profile, "key"));
    KOVRA_TRY(readString(*profile, "privateKey"));
    KOVRA_TRY(readString(*profile, "email"));
  }
  KOVRA_TRY_ASSIGN(const json::array* folders, readArray(*o, "folders"));
  if (folders) {
    for (const json::value& f : *folders) {
      if (f.is_null()) continue;
      KOVRA_TRY_ASSIGN(const json::object* folder, asObject(f));
      KOVRA_TRY(readString(*folder, "id"));
      KOVRA_TRY(readString(*folder, "name"));
    }
  }
  KOVRA_TRY(readArray(*o, "ciphers"));
  return key;
}

// Clears the password hash from the form once Login is done with it.
struct FormWiper {
  FormBody& form;
  ~FormWiper() {
    for (auto& [name, value] : form) secureWipe(value.data(), value.size());
  }
};

}  // namespace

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
  KOVRA_TRY_ASSIGN(std::string answer,
                   api("POST", "/api/accounts/prelogin", json::value(std::move(body)), Auth::None));
  KOVRA_TRY_ASSIGN(KDF, decodePrelogin(answer));
  return {};
}

Status Client::Login() {
  if (Status s = Prelogin(); !s) return s.error().wrap("prelogin");
  KOVRA_TRY(checkKdfParameters(KDF.Type, KDF.Iter, KDF.Memory, KDF.Parallel));
  KOVRA_TRY_ASSIGN(MasterKey, deriveMasterKey(Password, Email, KDF.Type, KDF.Iter, KDF.Memory, KDF.Parallel));
  KOVRA_TRY_ASSIGN(StretchedKey, stretchKey(view(MasterKey)));
  KOVRA_TRY_ASSIGN(const std::string device, deviceID());
  KOVRA_TRY_ASSIGN(std::string hash, masterPasswordHash(view(MasterKey), Password));

  FormBody form{{"client_id", "cli"},
                {"deviceIdentifier", device},
                {"deviceName", "kovra"},
                {"deviceType", "9"},
                {"grant_type", "password"},
                {"password", hash},
                {"scope", "api offline_access"},
                {"username", Email}};
  FormWiper wiper{form};
  secureWipe(hash.data(), hash.size());

  auto answer = apiResponse("POST", kTokenPath, form, Auth::None);
  if (!answer) return answer.error().wrap("token");
  // The endpoint answers a refused grant (a wrong password, a second factor wanted) with a
  // 400 and a JSON error; any other failing status, or a 400 that is not JSON (a proxy's
  // page), is reported as a failing status, not read as a token answer.
  const std::string* first = &answer->body;
  tokenResp token;
  if (answer->status >= 300 && answer->status != 400)
    return statusError("POST", kTokenPath, answer->status, *first).wrap("token");
  if (Status decoded = decodeTokenResp(*first, token); !decoded) {
    if (answer->status >= 300) return statusError("POST", kTokenPath, answer->status, *first).wrap("token");
    return decoded;
  }
  const std::string* last = first;

  std::optional<Result<std::string>> second;
  if (token.Tokens.AccessToken.empty() && first->find("Two factor required") != std::string::npos &&
      !TOTPSecret.empty()) {
    auto code = totpNow(TOTPSecret, std::chrono::system_clock::now());
    if (!code) return code.error().wrap("totp");
    form["twoFactor"] = "0";
    form["twoFactorProvider"] = "0";
    form["twoFactorToken"] = *code;
    form["twoFactorRemember"] = "1";
    second = api("POST", kTokenPath, form, Auth::None);
    if (!*second) return second->error().wrap("token(2fa)");
    KOVRA_TRY(decodeTokenResp(**second, token));
    last = &**second;
  }

  if (token.Tokens.AccessToken.empty()) return Error("login failed: " + truncate(*last, 300));
  Tokens = std::move(token.Tokens);
  return {};
}

Status Client::Unlock() {
  KOVRA_TRY_ASSIGN(std::string answer, Sync());
  KOVRA_TRY_ASSIGN(std::string key, decodeProfileKey(answer));
  if (key.empty()) return Error("sync: empty profile key");
  KOVRA_TRY_ASSIGN(EncString es, ParseEncString(key));
  auto plain = symDecrypt(view(StretchedKey), es);
  if (!plain) {
    UserSymKey.clear();
    return plain.error().wrap("decrypt user key");
  }
  UserSymKey = secret(*plain);
  secureWipe(plain->data(), plain->size());
  return {};
}

}  // namespace kovra
