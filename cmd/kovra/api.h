// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "cmd/kovra/bytes.h"
#include "cmd/kovra/http.h"
#include "cmd/kovra/json.h"
#include "cmd/kovra/result.h"
#include "cmd/kovra/state.h"

namespace kovra {

// A form body: one value per member; members go out sorted by name.
using FormBody = std::map<std::string, std::string>;
// No body, a form, or a JSON value.
using RequestBody = std::variant<std::monostate, FormBody, json::value>;

enum class Auth { None, Bearer };

// The server session of one run.
class Client {
 public:
  std::string Server;
  std::unique_ptr<HttpTransport> HTTP;
  std::string Email;
  std::string Password;
  std::string TOTPSecret;
  std::string AccessToken;
  std::string RefreshToken;
  std::int64_t KDFType = 0;
  std::uint32_t KDFIter = 0;
  std::uint32_t KDFMemory = 0;
  std::uint32_t KDFParallel = 0;
  SecretBytes MasterKey;
  SecretBytes StretchedKey;
  SecretBytes UserSymKey;

  // Checks the status; on a 401 to an authenticated, non-identity path it refreshes the
  // tokens and sends again (a bounded number of rounds).
  Result<std::string> api(std::string_view method, std::string_view path, const RequestBody& body, Auth auth);
  // The answer whatever its status.
  Result<std::string> apiRaw(std::string_view method, std::string_view path, const RequestBody& body,
                             Auth auth);
  Status refresh();

  Result<std::string> Sync();
  Status CreateCipher(const json::value& cipherJSON);
  Status EditCipher(std::string_view id, const json::value& cipherJSON);
  // DELETE, then the purge request, whose outcome is ignored.
  Status DeleteCipher(std::string_view id);

  // Sign-in and unlock.
  Status Prelogin();
  Status Login();
  Status Unlock();
};

// `s`, or its first `n` bytes followed by "...".
std::string truncate(std::string_view s, std::size_t n);
// The form encoding: sorted members, unreserved bytes kept, space as "+", others "%XX".
std::string encodeForm(const FormBody& form);
// Escapes an item id as one path segment.
std::string escapePathSegment(std::string_view s);

Result<Client> newClientFromState(const State& s);
Client newClient(std::string server);  // a fresh client with the 30-second curl transport
// Writes the client's current tokens into the state file; reports nothing.
void persistTokens(const Client& c);

std::string deviceID();

}  // namespace kovra
