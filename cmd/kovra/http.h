// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cmd/kovra/result.h"

namespace kovra {

struct HttpRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // no value: the request has no body
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// Sends one request and reads the whole answer. A transport failure (no connection, name
// not resolved, TLS, time limit) is an error; any HTTP status is a response.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  virtual Result<HttpResponse> send(const HttpRequest& request) = 0;
};

// libcurl, one easy handle reused for every request: an overall limit per request, redirects
// followed (at most 10, HTTP and HTTPS only, credentials kept to the first host), proxy
// variables honoured, the system's certificates plus SSL_CERT_FILE and SSL_CERT_DIR.
std::unique_ptr<HttpTransport> newCurlTransport(std::chrono::seconds timeout);

}  // namespace kovra
