// SPDX-License-Identifier: MIT
#include "cmd/kovra/api.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "cmd/kovra/pipeline.h"
#include "cmd/kovra/redact.h"
#include "cmd/kovra/text.h"

namespace kovra {
namespace {

// Builds and sends the HTTP requests of a vault session and turns the answers into values or
// errors. Most vault commands go through api to answer, which builds one OutgoingRequest, sends
// it, and on a refused bearer token stores renewed tokens in the client and sends it again. Token
// grants take the shorter path through apiResponse, which sends once and leaves the status to the
// caller. Server must already be free of trailing slashes and HTTP must be set before a request; a
// missing transport gives an error. Failing answers become error text through statusError, which
// redacts and shortens the body.
constexpr std::chrono::seconds kRequestTimeout{30};
constexpr std::string_view kHex = "0123456789ABCDEF";

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Takes the byte as unsigned so that both halves index kHex within 0 to 15: 0xE9 gives 14 and 9,
// hence "%E9". A signed char above 0x7F would give a negative index.
void appendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0x0f];
}

// A space becomes "+", so a literal plus sign has to be escaped or the two would read the same: "a
// b+c" gives "a+b%2Bc". Multi-byte UTF-8 text is escaped byte by byte.
void appendFormText(std::string& out, std::string_view s) {
  for (unsigned char c : s) {
    if (isUnreserved(c))
      out += static_cast<char>(c);
    else if (c == ' ')
      out += '+';
    else
      appendEscaped(out, c);
  }
}

// One request as it goes out, built once per `api` call. Only the Authorization header is
// rewritten between refresh rounds, since the token is what a refresh changes.
class OutgoingRequest {
 public:
  OutgoingRequest(const Client& c, std::string_view method, std::string_view path, const RequestBody& body,
                  Auth auth, BodyReader* reader = nullptr, AnswerCap cap = AnswerCap::Vault) {
    request_.method = method;
    request_.reader = reader;
    // For the Vault cap, maxSize keeps the default of HttpRequest.
    if (cap == AnswerCap::Small) request_.maxSize = kMaxSmallAnswerBytes;
    request_.url.reserve(c.Server.size() + path.size());
    request_.url.append(c.Server).append(path);
    request_.headers.emplace_back("Bitwarden-Client-Version", kClientVersion);
    if (const auto* form = std::get_if<FormBody>(&body)) {
      request_.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
      request_.body = encodeForm(*form);
    } else if (const auto* value = std::get_if<json::value>(&body)) {
      request_.headers.emplace_back("Content-Type", "application/json");
      request_.body = writeJson(*value, JsonStyle::Compact);
    }
    if (auth == Auth::Bearer) {
      // The size before the insertion is the index the new header gets. Its value stays empty
      // until send fills it in, and without bearer authorization the index stays kNoAuth, so send
      // touches no header.
      authIndex_ = request_.headers.size();
      request_.headers.emplace_back("Authorization", std::string());
    }
  }
  // Bodies carry the password hash, the refresh token or the API key's secret.
  ~OutgoingRequest() {
    // The body lives as long as this object, through every refresh round, and is overwritten once
    // at the end. Copying is deleted below, so no second object can hold the same secret text.
    if (request_.body) wipeText(*request_.body);
  }
  OutgoingRequest(const OutgoingRequest&) = delete;
  OutgoingRequest& operator=(const OutgoingRequest&) = delete;

  Result<HttpResponse> send(const Client& c) {
    if (!c.HTTP) return Error(request_.method + " " + request_.url + ": no http client");
    // The token is read from the client at each send, not when the request is built. That is how a
    // repeated request picks up the tokens that answer stored after a renewal.
    if (authIndex_ != kNoAuth) request_.headers[authIndex_].second = "Bearer " + c.Tokens.AccessToken;
    KOVRA_TRY_ASSIGN(HttpResponse response, c.HTTP->send(request_));
    // A transport that does not stream hands the body over whole.
    if (request_.reader && response.status >= 200 && response.status < 300 && !response.body.empty()) {
      // Only a 2xx body reaches the reader. A failing body stays in the response, where
      // statusError needs it, and a 401 before a refresh leaves nothing in the reader that the
      // repeated answer would be appended to.
      request_.reader->append(response.body);
      response.body.clear();
    }
    return response;
  }

 private:
  static constexpr std::size_t kNoAuth = static_cast<std::size_t>(-1);
  HttpRequest request_;
  std::size_t authIndex_ = kNoAuth;
};

}  // namespace

// The reservation allows for 200 shown bytes plus the three dots of a cut answer, and 32 bytes for
// the fixed text and the status number. It is only an estimate; the string grows if needed.
Error statusError(std::string_view method, std::string_view path, long status, std::string_view body) {
  std::string message;
  message.reserve(method.size() + path.size() + 32 + std::min<std::size_t>(body.size(), 203));
  message.append(method).append(" ").append(path).append(": HTTP ");
  message.append(std::to_string(status)).append(": ").append(shownAnswer(body, 200));
  return Error(std::move(message));
}

// Redaction sees the whole answer before it is cut. In the other order it would get text broken
// off in the middle of a member, where a secret is harder to recognise.
std::string shownAnswer(std::string_view body, std::size_t n) {
  return truncate(redactSecretMembers(body), n);
}

// The limit counts bytes of the input, not of the result: with n = 200, a text of 200 bytes comes
// back unchanged and one of 201 bytes comes back as 203.
std::string truncate(std::string_view s, std::size_t n) {
  if (s.size() <= n) return std::string(s);
  std::string out(s.substr(0, n));
  out += "...";
  return out;
}

std::string encodeForm(const FormBody& form) {
  std::string out;
  for (const auto& [name, value] : form) {  // std::map iterates in byte order of the names
    // The separator depends on the output being non-empty, which holds after the first member
    // because its "=" is written even for an empty name. {"a": "1", "b": "x&y"} gives
    // "a=1&b=x%26y".
    if (!out.empty()) out += '&';
    appendFormText(out, name);
    out += '=';
    appendFormText(out, value);
  }
  return out;
}

std::string escapePathSegment(std::string_view s) {
  // A segment of only dots would be read as "this" or "parent" directory by whoever
  // normalises the path, so such a segment is escaped entirely.
  bool onlyDots = !s.empty() && s.find_first_not_of('.') == std::string_view::npos && s.size() <= 2;
  // The dot rule covers "." and ".." only: ".." becomes "%2E%2E", while "..." passes unchanged.
  // Otherwise the characters that a path segment may hold literally are kept, including "+", which
  // the form encoding escapes. A slash is not among them, so "a/b" becomes "a%2Fb" and cannot add
  // a segment.
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool keep =
        !onlyDots && (isUnreserved(c) ||
                      std::string_view("!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos);
    if (keep)
      out += static_cast<char>(c);
    else
      appendEscaped(out, c);
  }
  return out;
}

// Sends exactly once and never renews tokens. refresh relies on this: going through answer instead
// could start a renewal from within a renewal.
Result<HttpResponse> Client::apiResponse(std::string_view method, std::string_view path,
                                         const RequestBody& body, Auth auth, AnswerCap cap) const {
  OutgoingRequest request(*this, method, path, body, auth, nullptr, cap);
  return request.send(*this);
}

Result<std::string> Client::api(std::string_view method, std::string_view path, const RequestBody& body,
                                Auth auth, AnswerCap cap) {
  return checkedApi(method, path, body, auth, nullptr, cap);
}

// A streamed answer always has the Vault cap.
Result<std::string> Client::api(std::string_view method, std::string_view path, const RequestBody& body,
                                Auth auth, BodyReader* reader) {
  return checkedApi(method, path, body, auth, reader, AnswerCap::Vault);
}

Result<std::string> Client::checkedApi(std::string_view method, std::string_view path,
                                       const RequestBody& body, Auth auth, BodyReader* reader,
                                       AnswerCap cap) {
  KOVRA_TRY_ASSIGN(HttpResponse response, answer(method, path, body, auth, reader, cap));
  return std::move(response.body);
}

// With kMaxRefreshRounds at 2 a request goes out at most three times: rounds 0 and 1 may each
// renew after a 401, and a 401 in round 2 falls through to statusError. Any status from 300 up
// counts as failing, so a redirect the transport hands back is an error too.
Result<HttpResponse> Client::answer(std::string_view method, std::string_view path, const RequestBody& body,
                                    Auth auth, BodyReader* reader, AnswerCap cap) {
  OutgoingRequest request(*this, method, path, body, auth, reader, cap);
  // Identity paths are left out because renewal itself posts to one; a 401 there is reported as it
  // stands.
  const bool refreshable = auth == Auth::Bearer && !path.starts_with("/identity/");
  for (int round = 0;; ++round) {
    KOVRA_TRY_ASSIGN(HttpResponse response, request.send(*this));
    if (response.status < 300) return response;
    if (response.status == 401 && refreshable && round < kMaxRefreshRounds && canRenew()) {
      Result<SessionTokens> renewed = Renew ? Renew(*this) : refresh();
      // The 401 alone would not say whether the session can still be renewed.
      if (!renewed) return renewed.error().wrap(std::string(method) + " " + std::string(path) + ": HTTP 401");
      // Renewal receives the client as const and only returns tokens, so they must be stored here
      // before the next round. The whole pair is replaced, refresh token included.
      Tokens = std::move(renewed).value();
      continue;
    }
    return statusError(method, path, response.status, response.body);
  }
}

// Members are stored one at a time, so an error on a later one, such as a value of the wrong type,
// leaves the earlier ones already written to `into`.
Status decodeTokenResp(const std::string& text, tokenResp& into) {
  KOVRA_TRY_ASSIGN(json::value value, parseJson(text));
  KOVRA_TRY_ASSIGN(const json::object* object, asObject(value));
  struct Slot {
    std::string_view name;
    std::string* target;
  };
  const Slot slots[] = {{"access_token", &into.Tokens.AccessToken},
                        {"refresh_token", &into.Tokens.RefreshToken},
                        {"Key", &into.Key},
                        {"PrivateKey", &into.PrivateKey},
                        {"ErrorDescription", &into.ErrorDesc}};
  for (const Slot& slot : slots) {
    KOVRA_TRY_ASSIGN(std::optional<std::string> read, readOptString(*object, slot.name));
    if (read) *slot.target = std::move(*read);
  }
  return {};
}

Result<SessionTokens> Client::refresh() const {
  // A refresh token takes precedence; the API key is used only when there is none.
  const bool withKey = Tokens.RefreshToken.empty() && !APIKey.empty();
  if (Tokens.RefreshToken.empty() && !withKey) return Error("no refresh token in state; re-login required");
  const std::string_view name = withKey ? "api key" : "refresh";
  FormBody form{{"grant_type", "refresh_token"},
                {"refresh_token", Tokens.RefreshToken},
                {"client_id", "cli"},
                {"scope", "api offline_access"}};
  if (withKey) {
    // Replaces the whole form, so no member of the refresh grant goes out with the API key.
    KOVRA_TRY_ASSIGN(form, clientCredentialsForm(APIKey));
  }
  constexpr std::string_view kPath = "/identity/connect/token";
  auto answer = apiResponse("POST", kPath, form, Auth::None, AnswerCap::Small);
  if (!answer) return answer.error().wrap(name);
  // As with the password grant, a refused grant is a 400 with a JSON error; any other failing
  // status, or a failing answer that is not JSON (a proxy's page), is reported as a status.
  // A failing answer never renews anything, whatever tokens its body holds.
  const std::string& text = answer->body;
  const bool failing = answer->status < 200 || answer->status >= 300;
  if (failing && answer->status != 400) return statusError("POST", kPath, answer->status, text).wrap(name);
  tokenResp token;
  // A 400 that does not decode is reported by its status, while a 2xx that does not decode gives
  // the decoding error. A 400 that does decode fails at the next check, even if it holds an access
  // token.
  if (Status decoded = decodeTokenResp(text, token); !decoded) {
    if (failing) return statusError("POST", kPath, answer->status, text).wrap(name);
    return decoded.error().wrap(name);
  }
  if (failing || token.Tokens.AccessToken.empty())
    return Error(std::string(name) + " failed: " + shownAnswer(text, 200));
  // The caller replaces both tokens at once, so an answer without a refresh token would otherwise
  // erase the current one and make the next renewal impossible.
  if (token.Tokens.RefreshToken.empty()) token.Tokens.RefreshToken = Tokens.RefreshToken;
  return std::move(token.Tokens);
}

// The device identifier is obtained first, so a failure there returns before the secret is copied
// into a form. The order of the members here does not matter, since the map sorts them.
Result<FormBody> clientCredentialsForm(const ApiKey& key) {
  KOVRA_TRY_ASSIGN(const std::string device, deviceID());
  return FormBody{{"client_id", key.ClientID},
                  {"client_secret", std::string(view(key.ClientSecret))},
                  {"deviceIdentifier", device},
                  {"deviceName", "kovra"},
                  {"deviceType", "9"},
                  {"grant_type", "client_credentials"},
                  {"scope", "api"}};
}

Result<std::string> Client::Sync() { return api("GET", "/api/sync?excludeDomains=true", {}, Auth::Bearer); }

Status Client::Sync(BodyReader& reader) {
  // The answer is read on a second thread as it arrives (whatever happens, it is done with
  // `reader` before this returns).
  PipelinedReader piped(reader);
  const Result<std::string> answered = api("GET", "/api/sync?excludeDomains=true", {}, Auth::Bearer, &piped);
  // Comes before the error check so that a failed request also ends the second thread's work on
  // the reader.
  piped.finish();
  KOVRA_TRY(answered);
  return {};
}

Result<Revision> Client::RevisionDate() {
  constexpr std::string_view kPath = "/api/accounts/revision-date";
  // Uses answer instead of api because the Date header is needed as well as the body.
  KOVRA_TRY_ASSIGN(const HttpResponse response,
                   answer("GET", kPath, {}, Auth::Bearer, nullptr, AnswerCap::Small));
  const auto failed = [&](std::string_view why) {
    return Error("GET " + std::string(kPath) + ": " + std::string(why));
  };
  const Result<json::value> doc = parseJson(response.body);
  if (!doc.ok() || !doc->is_number()) return failed("answer is not a json number");
  // A number such as 1.5 or -1 passes the check above and is refused here.
  if (!doc->is_int64() || doc->as_int64() < 0) return failed("answer is not a whole number of milliseconds");
  Revision r{doc->as_int64(), std::nullopt};
  // The header's time is in seconds and the revision in milliseconds: 1700000000 becomes
  // 1700000000000.
  if (response.date) r.serverMillis = *response.date * 1000;
  return r;
}

Status Client::CreateCipher(const json::value& cipherJSON) {
  KOVRA_TRY(api("POST", "/api/ciphers", cipherJSON, Auth::Bearer));
  return {};
}

Status Client::CreateCipherIn(const json::value& cipherJSON, const json::array& collectionIDs) {
  json::object body;  // a map: members in sorted order
  body.emplace("cipher", cipherJSON);
  body.emplace("collectionIds", collectionIDs);
  KOVRA_TRY(api("POST", "/api/ciphers/create", body, Auth::Bearer));
  return {};
}

Status Client::EditCipher(std::string_view id, const json::value& cipherJSON) {
  KOVRA_TRY(api("PUT", "/api/ciphers/" + escapePathSegment(id), cipherJSON, Auth::Bearer));
  return {};
}

Status Client::DeleteCipher(std::string_view id) {
  // Built once because both the deletion and the purge start from it.
  const std::string path = "/api/ciphers/" + escapePathSegment(id);
  KOVRA_TRY(api("DELETE", path, {}, Auth::Bearer));
  // The purge only tidies the server's trash; the item is already gone for this client.
  (void)api("PUT", path + "/purge", json::value(json::object()), Auth::Bearer);
  return {};
}

Status Client::TrashCipher(std::string_view id) {
  KOVRA_TRY(api("PUT", "/api/ciphers/" + escapePathSegment(id) + "/delete", {}, Auth::Bearer));
  return {};
}

Status Client::RestoreCipher(std::string_view id) {
  KOVRA_TRY(api("PUT", "/api/ciphers/" + escapePathSegment(id) + "/restore", {}, Auth::Bearer));
  return {};
}

Result<std::string> Client::AttachmentURL(std::string_view id, std::string_view attachmentID) {
  const std::string path =
      "/api/ciphers/" + escapePathSegment(id) + "/attachment/" + escapePathSegment(attachmentID);
  KOVRA_TRY_ASSIGN(const std::string answer, api("GET", path, {}, Auth::Bearer, AnswerCap::Small));
  KOVRA_TRY_ASSIGN(const json::value doc, parseJson(answer));
  KOVRA_TRY_ASSIGN(const json::object* record, asObject(doc));
  KOVRA_TRY_ASSIGN(std::string url, readString(*record, "url"));
  const auto schemeIs = [](std::string_view u, std::string_view scheme) {
    return u.size() > scheme.size() && equalFoldAscii(u.substr(0, scheme.size()), scheme);
  };
  if (!schemeIs(url, "https://") && !schemeIs(url, "http://"))
    return Error("download link is not an http or https url");
  // Applies only when the server itself is reached over https; a server on http may hand out links
  // of either scheme.
  if (schemeIs(Server, "https://") && !schemeIs(url, "https://"))
    return Error("download link from https to http refused");
  return url;
}

Result<std::string> Client::DownloadAttachment(const std::string& url, std::size_t size) const {
  if (!HTTP) return Error("GET download link: no http client");
  // Goes straight to the transport without OutgoingRequest, so neither the version header nor the
  // bearer token reaches the link's host, and a 401 from there triggers no renewal.
  const HttpRequest request{"GET", url, {}, std::nullopt, size, UrlShown::WithoutQuery};
  KOVRA_TRY_ASSIGN(HttpResponse response, HTTP->send(request));
  if (response.status >= 300)
    return statusError("GET", redactUrlAndQuery(url), response.status, response.body);
  return std::move(response.body);
}

std::string serverBase(std::string_view server) {
  while (!server.empty() && server.back() == '/') server.remove_suffix(1);
  return std::string(server);
}

Client newClient(std::string server) {
  Client c;
  // The address is stored as given; callers that may hold a trailing slash pass it through
  // serverBase first.
  c.Server = std::move(server);
  c.HTTP = newCurlTransport(kRequestTimeout);
  return c;
}

}  // namespace kovra
