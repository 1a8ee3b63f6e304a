// SPDX-License-Identifier: MIT
#include "cmd/kovra/http.h"

#include "cmd/kovra/bytes.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#ifndef KOVRA_VERSION
#define KOVRA_VERSION "dev"
#endif

namespace kovra {
namespace {

// Reserving from a server's Content-Length is only a hint; a hostile length must not make
// us allocate far more than any vault answer needs before a byte has arrived.
constexpr curl_off_t kMaxReserve = curl_off_t{256} << 20;

std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// curl's messages begin with a capital ("Couldn't connect to server"); error lines here are
// lower case. Acronyms ("SSL ...") keep their spelling.
std::string lowerFirst(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  if (s.size() >= 2 && std::isupper(static_cast<unsigned char>(s[0])) &&
      !std::isupper(static_cast<unsigned char>(s[1])))
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// The URL as it may appear in an error line: any user:password@ part is dropped.
std::string redactUrl(std::string_view url) {
  std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  std::size_t start = scheme + 3;
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

bool hasLineBreakOrNul(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct Exchange {
  CURL* handle = nullptr;
  std::string* body = nullptr;
};

size_t writeBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  ex->body->append(data, size * count);
  return size * count;
}

size_t readHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new response begins (after an informational answer or a followed redirect): only the
    // last one's body is the answer.
    ex->body->clear();
  } else if (line == "\r\n" || line == "\n") {
    curl_off_t length = -1;
    if (curl_easy_getinfo(ex->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length > 0)
    {
      ex->body->reserve(static_cast<std::size_t>(length < kMaxReserve ? length : kMaxReserve));
      adviseHugePages(ex->body->data(), ex->body->capacity());
    }
  }
  return size * count;
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

class CurlTransport final : public HttpTransport {
 public:
  explicit CurlTransport(std::chrono::seconds timeout)
      : timeoutMs_(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()),
        caFile_(envOrEmpty("SSL_CERT_FILE")),
        caDir_(envOrEmpty("SSL_CERT_DIR")) {
    globalInit();
    handle_ = curl_easy_init();
  }
  ~CurlTransport() override {
    if (handle_) curl_easy_cleanup(handle_);
  }
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  Result<HttpResponse> send(const HttpRequest& request) override;

 private:
  Error failure(const HttpRequest& request, std::string_view detail) const {
    return Error(request.method + " " + redactUrl(request.url) + ": " + std::string(detail));
  }

  CURL* handle_ = nullptr;
  long timeoutMs_;
  std::string caFile_;
  std::string caDir_;
  char errorBuffer_[CURL_ERROR_SIZE] = {};
};

Result<HttpResponse> CurlTransport::send(const HttpRequest& request) {
  if (!handle_) return failure(request, "cannot initialise the http client");
  // An empty "Expect:" stops curl from waiting for a 100-continue before larger bodies.
  Slist headers(curl_slist_append(nullptr, "Expect:"));
  if (!headers) return failure(request, "out of memory");
  for (const auto& [name, value] : request.headers) {
    // Header values come partly from the server (the access token); a line break would let
    // them smuggle extra headers into the request.
    if (hasLineBreakOrNul(name) || hasLineBreakOrNul(value))
      return failure(request, "invalid header " + name);
    // "Name;" is curl's spelling of a header with an empty value.
    std::string line = name + (value.empty() ? ";" : ": " + value);
    if (!curl_slist_append(headers.get(), line.c_str())) return failure(request, "out of memory");
  }

  // Resetting drops every option of the previous request but keeps the connection, DNS and
  // TLS session caches, so one run talks to its server over one connection.
  curl_easy_reset(handle_);
  HttpResponse response;
  Exchange ex{handle_, &response.body};
  errorBuffer_[0] = '\0';

  CURL* h = handle_;
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer_);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs_);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Off is libcurl's default: a custom Authorization header is not sent once a redirect
  // changes host, port or scheme. Set explicitly so that no later edit turns it on unawares.
  curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "kovra/" KOVRA_VERSION);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  // A vault answer runs to megabytes: reading it in large pieces saves thousands of system
  // calls and callbacks.
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 512L * 1024L);
  if (!caFile_.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, caFile_.c_str());
  if (!caDir_.empty()) curl_easy_setopt(h, CURLOPT_CAPATH, caDir_.c_str());

  if (request.method == "GET" && !request.body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    // curl silently sends a request again when a reused connection closes before any answer,
    // even though the server may already have acted on it (a second item created, a delete
    // or an edit answered with an error). A new connection is never retried that way.
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
    } else if (request.method == "POST") {
      // A bodiless POST: curl would otherwise add a form Content-Type of its own.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
      if (!curl_slist_append(headers.get(), "Content-Type:")) return failure(request, "out of memory");
    }
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, readHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);

  CURLcode rc = curl_easy_perform(h);
  // The header list dies with this call; the handle must not keep pointing at it.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  if (rc != CURLE_OK) {
    // The detail often repeats the summary at its end ("...: Couldn't connect to server").
    const std::string summary = curl_easy_strerror(rc);
    std::string detail = lowerFirst(errorBuffer_);
    if (detail.size() > summary.size() + 2 && detail.ends_with(": " + summary))
      detail.resize(detail.size() - summary.size() - 2);
    std::string message = lowerFirst(summary);
    if (!detail.empty() && detail != message) message += " (" + detail + ")";
    return failure(request, message);
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace

std::unique_ptr<HttpTransport> newCurlTransport(std::chrono::seconds timeout) {
  return std::make_unique<CurlTransport>(timeout);
}

}  // namespace kovra
