// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/kovra/result.h"

namespace kovra {

// Takes the body of a successful (2xx) answer piece by piece while it arrives, so that a
// large answer is read without being kept whole.
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual void begin() = 0;  // a successful answer's headers are in; its body follows
  virtual void write(std::string_view piece) = 0;
};

struct HttpRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // no value: the request has no body
  BodySink* sink = nullptr;         // where a transport may hand a successful answer's body
};

struct HttpResponse {
  long status = 0;
  std::string body;
  bool streamed = false;  // the body went to the request's sink instead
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
