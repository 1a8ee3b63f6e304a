// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cmd/kovra/account.h"
#include "cmd/kovra/bytes.h"
#include "cmd/kovra/http.h"
#include "cmd/kovra/json.h"
#include "cmd/kovra/result.h"

namespace kovra {

// A form body: one value per member; members go out sorted by name.
using FormBody = std::map<std::string, std::string>;
// No body, a form, or a JSON value.
using RequestBody = std::variant<std::monostate, FormBody, json::value>;

enum class Auth { None, Bearer };
// What an answer may hold: the vault (the transport's limit), or one small record, capped at
// kMaxSmallAnswerBytes (prelogin, token and attachment-link answers).
enum class AnswerCap { Vault, Small };

// Two rounds cover a token that expires between a refresh and the repeated request, and
// still stop a server that answers 401 to every token from looping forever.
inline constexpr int kMaxRefreshRounds = 2;

// The client generation every request to the server says it is, in the
// "Bitwarden-Client-Version" header. Servers change what they do by it: from 2024.12.0 on,
// Vaultwarden's sync lists SSH-key items (type 5), and from 2025.5.0 on it no longer e-mails a
// sign-in code with the second-factor demand, since such a client asks for one itself
// (send-email-login). Raise it only together with what the next generation implies.
inline constexpr std::string_view kClientVersion = "2025.5.0";

class Client;
struct tokenResp;

// The account's revision date as the server reports it: the time of its last change, in
// milliseconds since the epoch, and the server's clock (its Date header) when it answered.
struct Revision {
  std::int64_t millis = 0;
  std::optional<std::int64_t> serverMillis;  // no value: the answer had no Date header
};

// Renews the tokens of a client whose access token was just refused, and says which tokens
// to send the request again with. Whoever keeps the session beyond this run supplies one, so
// that it can store what the refresh gave (Client::refresh does the refresh itself).
using TokenRenewal = std::function<Result<SessionTokens>(const Client&)>;

// Asks the person signing in for what the server wants (a code it e-mailed, the code of the
// authenticator app): `notice`, when not empty, says why, and `question` is the prompt. The
// answer comes without its line end.
using AskUser = std::function<Result<std::string>(std::string_view notice, std::string_view question)>;

// The server session of one run.
class Client {
 public:
  std::string Server;
  std::unique_ptr<HttpTransport> HTTP;
  std::string Email;
  SecretBytes Password;
  SecretBytes TOTPSecret;
  SessionTokens Tokens;
  // Set for a session signed in with an API key, which renews its access token by
  // repeating the client_credentials grant.
  ApiKey APIKey;
  KdfParams KDF;
  // The key-derivation parameters of the account's last sign-in on this machine: Login
  // refuses weaker ones (checkKdfNotWeaker). No value: any within checkKdfParameters' bounds.
  std::optional<KdfParams> LastKDF;
  SecretBytes MasterKey;
  SecretBytes StretchedKey;
  SecretBytes UserSymKey;
  // The account's organization keys as the state file keeps them, still sealed: a sync reads
  // organization items under them before the answer's profile (syncItems in session.h).
  SealedOrgKeys OrgKeys;
  // The organizations the last sign-in confirmed, as the state file keeps them: only into
  // those, with the same sealed keys, does a command write (checkWritable in session.h).
  std::optional<std::vector<ConfirmedOrg>> ConfirmedOrgs;
  // The session keeps the sync cache (login --cache; readVault in cache.h).
  bool SyncCache = false;
  // Empty: a refused token is renewed by `refresh` alone and the new tokens live in memory.
  TokenRenewal Renew;
  // Empty when nobody can be asked (no terminal): sign-in then fails where it would ask,
  // saying what to do instead.
  AskUser Ask;
  // Set when the master password was typed at the terminal: asks for it again (without echo)
  // after the server refused it, the notice giving the refusal. Empty: a refusal ends Login.
  AskUser AskPassword;

  // Checks the status; on a 401 to an authenticated, non-identity path it renews the tokens
  // (through Renew) and sends again, at most kMaxRefreshRounds times per call. A renewal that
  // fails is reported wrapped in the 401 ("GET /p: HTTP 401: refresh failed: ..."); a 401
  // after the last round is reported as any failing status.
  Result<std::string> api(std::string_view method, std::string_view path, const RequestBody& body, Auth auth,
                          AnswerCap cap = AnswerCap::Vault);
  // The same with the successful answer's body handed to `reader` as it arrives (whole, from
  // a transport that does not stream); the string is then empty.
  Result<std::string> api(std::string_view method, std::string_view path, const RequestBody& body, Auth auth,
                          BodyReader* reader);
  // The answer and its status, whatever the status.
  Result<HttpResponse> apiResponse(std::string_view method, std::string_view path, const RequestBody& body,
                                   Auth auth, AnswerCap cap = AnswerCap::Vault) const;
  // The refresh grant with Tokens.RefreshToken: the new tokens, keeping the current refresh
  // token when the answer holds none. Without a refresh token but with an API key, the
  // client_credentials grant again. Changes nothing in the client.
  Result<SessionTokens> refresh() const;
  // Whether a refused token can be renewed: a refresh token or an API key is at hand.
  bool canRenew() const { return !Tokens.RefreshToken.empty() || !APIKey.empty(); }

  // GET /api/accounts/revision-date: a JSON number, which the server changes with every
  // change the account's sync answer would show. Any other answer is an error naming the request.
  Result<Revision> RevisionDate();
  Result<std::string> Sync();
  // The sync answer as it arrives; an error is the request's (the reader judges the body).
  Status Sync(BodyReader& reader);
  Status CreateCipher(const json::value& cipherJSON);
  // Creates an organization's item (its body names the organization) in those of its
  // collections: POST /api/ciphers/create with {"cipher", "collectionIds"}.
  Status CreateCipherIn(const json::value& cipherJSON, const json::array& collectionIDs);
  Status EditCipher(std::string_view id, const json::value& cipherJSON);
  // DELETE, then the purge request, whose outcome is ignored.
  Status DeleteCipher(std::string_view id);
  // Moves an item to the trash (PUT /api/ciphers/{id}/delete) and back out of it
  // (PUT /api/ciphers/{id}/restore).
  Status TrashCipher(std::string_view id);
  Status RestoreCipher(std::string_view id);

  // A fresh download link of one attachment: GET /api/ciphers/{id}/attachment/{attachmentID}
  // answers with the attachment's record, whose "url" it is. The link may point to another
  // host; it is refused unless it is an http or https URL, and an https server's link must be
  // https too (as a redirect must).
  Result<std::string> AttachmentURL(std::string_view id, std::string_view attachmentID);
  // Fetches the file a download link points to, expecting `size` bytes: sent without the
  // access token (the link carries a token of its own, which error lines do not show), with
  // the transport's redirect rules, and a larger answer refused as it arrives.
  Result<std::string> DownloadAttachment(const std::string& url, std::size_t size) const;

  // Sign-in and unlock. Login signs in with APIKey when it is set, else with the password
  // grant, and answers the server's demands for a new-device code or a second factor (from
  // TOTPSecret, or through Ask). It wipes Password once the keys are derived.
  Status Prelogin();
  Status Login();
  // Unlock opens the user key from the sync answer's profile, and gives that profile (null
  // when the answer has none).
  Result<json::value> Unlock();

 private:
  Result<std::string> checkedApi(std::string_view method, std::string_view path, const RequestBody& body,
                                 Auth auth, BodyReader* reader, AnswerCap cap);
  // api's exchange: the successful answer whole, its head included.
  Result<HttpResponse> answer(std::string_view method, std::string_view path, const RequestBody& body,
                              Auth auth, BodyReader* reader, AnswerCap cap);
  Status loginWithApiKey();
  Status passwordGrantForm(const std::string& device, FormBody& form);
  // The steps of a password sign-in, each reading its answer into `token` and leaving it, as
  // text, in `last`.
  Status passwordGrant(const std::string& device, FormBody& form, std::string& last, tokenResp& token);
  Status answerNewDevice(FormBody& form, std::string& last, tokenResp& token);
  Status answerSecondFactor(FormBody& form, std::string& last, tokenResp& token);
  Status sendEmailCode(FormBody& form);
  Status sendTypedCode(FormBody& form, std::string code, std::string_view question, std::string& last,
                       tokenResp& token) const;
};

// How often a password or code typed at the terminal is tried before sign-in gives up.
inline constexpr int kLoginTries = 3;

// The error of a failing status: "METHOD PATH: HTTP STATUS: " and the answer as shownAnswer
// shows 200 bytes of it.
Error statusError(std::string_view method, std::string_view path, long status, std::string_view body);
// `s`, or its first `n` bytes followed by "...".
std::string truncate(std::string_view s, std::size_t n);
// An answer as error lines show it: its secret members redacted (redactSecretMembers), then
// truncated to `n` bytes. An error line may end up in a CI log.
std::string shownAnswer(std::string_view body, std::size_t n);
// The form encoding: sorted members, unreserved bytes kept, space as "+", others "%XX".
std::string encodeForm(const FormBody& form);
// Escapes an item id as one path segment.
std::string escapePathSegment(std::string_view s);

// The base URL requests are made under: `server` without its final slashes, since every path
// is appended to it with a slash of its own ("https://vault.example.com/" as an address bar
// shows it gives "https://vault.example.com").
std::string serverBase(std::string_view server);
Client newClient(std::string server);  // a fresh client with the 30-second curl transport

// An answer of the token endpoint (password and refresh grants).
struct tokenResp {
  SessionTokens Tokens;    // "access_token", "refresh_token"
  std::string Key;         // "Key"
  std::string PrivateKey;  // "PrivateKey"
  std::string ErrorDesc;   // "ErrorDescription"
};
// Decodes a token answer into `into`; members the answer lacks (or holds as null) keep their
// values, so a second answer can be read over the first. A text that is not JSON yields the
// JSON reader's error.
Status decodeTokenResp(const std::string& text, tokenResp& into);

// A lying server could lower an account's key-derivation work to make the password hash it is
// sent cheap to crack. Refused, naming both values: another type than `last`'s, fewer PBKDF2
// iterations, fewer Argon2id passes or less memory.
Status checkKdfNotWeaker(const KdfParams& now, const KdfParams& last);

// The client_credentials grant of a personal API key, with the device members of the
// password grant.
Result<FormBody> clientCredentialsForm(const ApiKey& key);

// The stable device identifier sent with the password grant, derived from the host name.
Result<std::string> deviceID();
// deviceID for a given host name: SHA-256 of "orvik-vault:" + host, first 16 bytes in the
// 8-4-4-4-12 hex layout.
Result<std::string> deviceIDFor(std::string_view hostname);

}  // namespace kovra
