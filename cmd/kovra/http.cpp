// SPDX-License-Identifier: MIT
// The libcurl transport behind HttpTransport (http.h).
//
// One curl handle serves every request of a transport, reset between them, so the connection
// and the TLS session are kept. The transport follows redirects itself and checks each target
// first: no https to http, no other scheme, no body to another origin and no Authorization
// header either. Plain http is refused off the machine unless VLT_ALLOW_HTTP allows it. Answers
// are capped (VLT_MAX_ANSWER_BYTES, a request's own cap) before they are stored, and a 2xx
// body goes to the request's BodyReader piece by piece as it arrives. Header values that hold
// a line break are refused, since some come from the server.
#include "cmd/kovra/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/kovra/bytes.h"
#include "cmd/kovra/redact.h"
#include "cmd/kovra/text.h"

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

// curl's messages begin with a capital ("Couldn't connect to server") and may end in a line
// feed; error lines here are one line in lower case.
std::string curlMessage(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return lowerFirst(std::move(s));
}

bool hasLineBreakOrNul(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// A URL taken apart by curl's own parser, so that what is checked here is what curl connects
// to: the scheme and host in lower case, the port filled in from the scheme.
struct UrlParts {
  std::string scheme;
  std::string host;
  std::string port;
  bool sameOrigin(const UrlParts& o) const { return scheme == o.scheme && host == o.host && port == o.port; }
};

std::string lowerAscii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::optional<UrlParts> parseUrl(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(),
                         CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  UrlParts parts;
  const std::pair<CURLUPart, std::string*> wanted[] = {
      {CURLUPART_SCHEME, &parts.scheme}, {CURLUPART_HOST, &parts.host}, {CURLUPART_PORT, &parts.port}};
  for (const auto& [part, into] : wanted) {
    char* text = nullptr;
    if (curl_url_get(u.get(), part, &text, CURLU_DEFAULT_PORT) != CURLUE_OK) return std::nullopt;
    *into = lowerAscii(text);
    curl_free(text);
  }
  return parts;
}

bool isLoopbackHost(std::string host) {
  if (host == "localhost") return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// A URL as error lines show it: its user name and password hidden, and its query too when the
// request says the query is a credential.
std::string shownUrl(const HttpRequest& request, std::string_view url) {
  return request.shown == UrlShown::WithoutQuery ? redactUrlAndQuery(url) : redactUrl(url);
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct Exchange {
  CURL* handle = nullptr;
  std::string* body = nullptr;
  std::optional<std::int64_t>* date = nullptr;
  BodyReader* reader = nullptr;         // the request's, for a 2xx answer
  std::size_t limit = 0;                // of the answer being read
  std::size_t requestLimit = 0;         // of an answer in 2xx
  std::optional<std::size_t> expected;  // the answer's size, when known beforehand
  bool tooLarge = false;
  bool streaming = false;  // the answer's body goes to `reader`
  std::size_t received = 0;
};

size_t writeBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  if (n > ex->limit - ex->received) {
    ex->tooLarge = true;
    return 0;  // curl stops the transfer
  }
  ex->received += n;
  if (ex->streaming) {
    ex->reader->append(std::string_view(data, n));
  } else {
    ex->body->append(data, n);
  }
  return n;
}

size_t readHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  const bool headEnds = line == "\r\n" || line == "\n";
  long status = 0;
  if (headEnds) {
    curl_easy_getinfo(ex->handle, CURLINFO_RESPONSE_CODE, &status);
    // An error page or a redirect is shown in an error line at most, from its first bytes.
    if (status < 200 || status >= 300) ex->limit = std::min(ex->requestLimit, kMaxSmallAnswerBytes);
  }
  if (line.starts_with("HTTP/")) {
    // A new response begins (after an informational answer): only the last one's body is
    // the answer.
    ex->body->clear();
    ex->date->reset();
    ex->received = 0;
    ex->streaming = false;
    ex->limit = ex->requestLimit;
  } else if (line.size() > 5 && equalFoldAscii(line.substr(0, 5), "date:")) {
    // curl_getdate wants a NUL-terminated text and stops at the line end.
    const std::string value(line.substr(5));
    if (const time_t when = curl_getdate(value.c_str(), nullptr); when != -1) *ex->date = when;
  } else if (headEnds && ex->reader && status >= 200 && status < 300) {
    ex->streaming = true;
  } else if (headEnds && ex->expected) {
    // An answer whose size is known is reserved whole, whatever its head announces (a gzip
    // answer announces the compressed size), since growing it would copy it.
    ex->body->reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*ex->expected, kMaxReserve)));
    adviseHugePages(ex->body->data(), ex->body->capacity());
  } else if (headEnds) {
    curl_off_t length = -1;
    if (curl_easy_getinfo(ex->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length > 0) {
      // An announced length over the limit is refused before a byte of it is read.
      if (static_cast<std::uint64_t>(length) > ex->limit) {
        ex->tooLarge = true;
        return 0;
      }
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

}  // namespace

std::size_t answerLimit(std::size_t maxAnswer) {
  const std::string text = envOrEmpty("VLT_MAX_ANSWER_BYTES");
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 18)
    return maxAnswer;
  return std::min<std::size_t>(maxAnswer, std::stoull(text));
}

namespace {

// One hop of a request: where it goes and what it carries there.
struct Hop {
  std::string method;
  std::string url;
  bool withBody = true;
  bool withAuth = true;
};

class CurlTransport final : public HttpTransport {
 public:
  CurlTransport(std::chrono::seconds timeout, std::size_t maxAnswer)
      : timeoutMs_(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()),
        maxAnswer_(answerLimit(maxAnswer)),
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
    return Error(request.method + " " + shownUrl(request, request.url) + ": " + std::string(detail));
  }
  // Sends one hop; a redirect's target, when the answer is one, goes to `location`.
  Result<HttpResponse> perform(const HttpRequest& request, const Hop& hop, std::string& location);
  // The request's headers as curl takes them, less those the hop does not carry.
  Result<Slist> headerList(const HttpRequest& request, const Hop& hop) const;
  // Sets the hop's method and its body (none when null) on the handle; false when out of
  // memory.
  bool setMethod(const Hop& hop, const std::string* body, curl_slist& headers);
  // A failed transfer in one line.
  std::string curlFailure(CURLcode rc) const;

  CURL* handle_ = nullptr;
  long timeoutMs_;
  std::size_t maxAnswer_;
  std::string caFile_;
  std::string caDir_;
  char errorBuffer_[CURL_ERROR_SIZE] = {};
};

Result<HttpResponse> CurlTransport::send(const HttpRequest& request) {
  if (!handle_) return failure(request, "cannot initialise the http client");
  std::optional<UrlParts> origin = parseUrl(request.url);
  if (!origin) return failure(request, "malformed url");
  if (Status s = checkPlainHttp(request.url); !s) return failure(request, s.error().message());

  Hop hop{request.method, request.url, request.body.has_value(), true};
  for (int redirects = 0;; ++redirects) {
    std::string location;
    KOVRA_TRY_ASSIGN(HttpResponse response, perform(request, hop, location));
    if (!isRedirect(response.status) || location.empty()) return response;
    if (redirects == kMaxRedirects)
      return failure(request, "more than " + std::to_string(kMaxRedirects) + " redirects");

    const std::string shown = shownUrl(request, location);
    std::optional<UrlParts> next = parseUrl(location);
    if (!next || (next->scheme != "http" && next->scheme != "https"))
      return failure(request, "redirect to an unsupported url refused: " + shown);
    if (origin->scheme == "https" && next->scheme == "http")
      return failure(request, "redirect from https to http refused: " + shown);
    if (Status s = checkPlainHttp(location); !s) return failure(request, s.error().message());
    if (!next->sameOrigin(*origin)) {
      // The body of a request here is a password hash, a refresh token or an item; none of
      // them is for another server.
      if (request.body)
        return failure(request, "redirect of a request with a body to another origin refused: " + shown);
      hop.withAuth = false;
    }
    // As browsers and curl do: 303 turns any request into a GET, 301 and 302 turn a POST
    // into one; 307 and 308 repeat the request as it was.
    if ((response.status == 303 && hop.method != "GET") ||
        ((response.status == 301 || response.status == 302) && hop.method == "POST")) {
      hop.method = "GET";
      hop.withBody = false;
    }
    hop.url = std::move(location);
    *origin = std::move(*next);
  }
}

Result<Slist> CurlTransport::headerList(const HttpRequest& request, const Hop& hop) const {
  // An empty "Expect:" stops curl from waiting for a 100-continue before larger bodies.
  Slist headers(curl_slist_append(nullptr, "Expect:"));
  if (!headers) return failure(request, "out of memory");
  for (const auto& [name, value] : request.headers) {
    if (!hop.withAuth && equalFoldAscii(name, "Authorization")) continue;
    if (!hop.withBody && equalFoldAscii(name, "Content-Type")) continue;
    // Header values come partly from the server (the access token); a line break would let
    // them smuggle extra headers into the request.
    if (hasLineBreakOrNul(name) || hasLineBreakOrNul(value))
      return failure(request, "invalid header " + name);
    // "Name;" is curl's spelling of a header with an empty value.
    std::string line = name;
    line += value.empty() ? ";" : ": ";
    line += value;
    if (!curl_slist_append(headers.get(), line.c_str())) return failure(request, "out of memory");
  }
  return headers;
}

bool CurlTransport::setMethod(const Hop& hop, const std::string* body, curl_slist& headers) {
  CURL* h = handle_;
  if (hop.method == "GET" && !body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    return true;
  }
  // curl silently sends a request again when a reused connection closes before any answer,
  // even though the server may already have acted on it (a second item created, a delete or
  // an edit answered with an error). A new connection is never retried that way.
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  if (hop.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  if (body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
  } else if (hop.method == "POST") {
    // A bodiless POST: curl would otherwise add a form Content-Type of its own.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    if (!curl_slist_append(&headers, "Content-Type:")) return false;
  }
  return true;
}

std::string CurlTransport::curlFailure(CURLcode rc) const {
  // The detail often repeats the summary at its end ("...: Couldn't connect to server").
  const std::string summary = curl_easy_strerror(rc);
  std::string detail = curlMessage(errorBuffer_);
  if (detail.size() > summary.size() + 2 && detail.ends_with(": " + summary))
    detail.resize(detail.size() - summary.size() - 2);
  std::string message = curlMessage(summary);
  if (!detail.empty() && detail != message) message += " (" + detail + ")";
  return message;
}

Result<HttpResponse> CurlTransport::perform(const HttpRequest& request, const Hop& hop,
                                            std::string& location) {
  KOVRA_TRY_ASSIGN(Slist headers, headerList(request, hop));
  const std::string* body = hop.withBody && request.body ? &*request.body : nullptr;

  // Resetting drops every option of the previous request but keeps the connection, DNS and
  // TLS session caches, so one run talks to its server over one connection.
  curl_easy_reset(handle_);
  HttpResponse response;
  std::size_t limit = request.expectedSize ? std::min(*request.expectedSize, maxAnswer_) : maxAnswer_;
  if (request.maxSize) limit = std::min(limit, *request.maxSize);
  Exchange ex{handle_, &response.body, &response.date, request.reader, limit, limit, request.expectedSize};
  errorBuffer_[0] = '\0';

  CURL* h = handle_;
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer_);
  curl_easy_setopt(h, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs_);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed by send, which checks each target first.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "kovra/" KOVRA_VERSION);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  // A vault answer runs to megabytes: reading it in large pieces saves thousands of system
  // calls and callbacks.
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 512L * 1024L);
  if (!caFile_.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, caFile_.c_str());
  if (!caDir_.empty()) curl_easy_setopt(h, CURLOPT_CAPATH, caDir_.c_str());

  if (!setMethod(hop, body, *headers)) return failure(request, "out of memory");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, readHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);

  CURLcode rc = curl_easy_perform(h);
  // The header list dies with this call; the handle must not keep pointing at it.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  if (ex.tooLarge) {
    secureWipe(response.body.data(), response.body.size());
    return failure(request, "answer larger than " + std::to_string(ex.limit) + " bytes refused");
  }
  if (rc != CURLE_OK) return failure(request, curlFailure(rc));
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  char* target = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target) location = target;
  return response;
}

}  // namespace

Status checkPlainHttp(const std::string& url) {
  std::optional<UrlParts> parts = parseUrl(url);
  if (!parts || parts->scheme != "http" || isLoopbackHost(parts->host)) return {};
  if (envOrEmpty("VLT_ALLOW_HTTP") == "1") return {};
  return Error("plain http to " + parts->host +
               " refused: the password hash and tokens would cross the network unencrypted "
               "(use https, or set VLT_ALLOW_HTTP=1 for a trusted private network)");
}

std::unique_ptr<HttpTransport> newCurlTransport(std::chrono::seconds timeout, std::size_t maxAnswer) {
  return std::make_unique<CurlTransport>(timeout, maxAnswer);
}

}  // namespace kovra
