// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/kovra/result.h"

namespace kovra {

// How error lines show a request's URL: whole, or with its query as "?***" for a link whose
// query is a credential of its own (an attachment's download link carries a token there).
enum class UrlShown { Whole, WithoutQuery };

// Takes a successful answer's body as it arrives, piece by piece, in place of
// HttpResponse::body. A transfer that fails after some pieces is still the transport's error.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual void append(std::string_view piece) = 0;
  // The same for a piece that stands in `buffer` after its first `headroom` bytes, for a
  // reader that can take the buffer over rather than copy the piece: it then swaps in a buffer
  // of its own (of any contents), for the caller to fill again.
  virtual void appendOwned(std::string& buffer, std::size_t headroom) {
    append(std::string_view(buffer).substr(headroom));
  }
};

struct HttpRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // no value: the request has no body
  // The exact size of the answer when it is known beforehand (an attachment's file): a larger
  // answer is refused as it arrives, and the buffer is reserved for it whole, so it is never
  // copied as it grows. No value: not known.
  std::optional<std::size_t> expectedSize = std::nullopt;
  UrlShown shown = UrlShown::Whole;
  // The most the answer may hold, after decompression, when it is less than the transport's
  // limit: an answer that is a small record by its nature (see kMaxSmallAnswerBytes).
  std::optional<std::size_t> maxSize = std::nullopt;
  // Set: the body of a 2xx answer goes here as it arrives, and HttpResponse::body stays empty
  // (the body of any other answer is kept there as usual).
  BodyReader* reader = nullptr;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  // The server's clock: its Date header, in seconds since the epoch; no value when the answer
  // has none or one that does not read as a date.
  std::optional<std::int64_t> date = std::nullopt;
};

// Sends one request and reads the whole answer. A transport failure (no connection, name
// not resolved, TLS, time limit) is an error; any HTTP status is a response.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  virtual Result<HttpResponse> send(const HttpRequest& request) = 0;
};

// The most any answer may hold, after decompression: none that a real vault sends comes near
// this, while an endless body or a gzip bomb would take all memory (answers that are not read
// as they arrive are held whole) or all time.
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{1} << 30;
// The most an answer that is one small record may hold, after decompression: a prelogin, token
// or attachment-link answer, and every answer outside 2xx (an error, a redirect). A few KiB
// is all any of them needs; a gzip answer of under a megabyte inflates to gigabytes.
inline constexpr std::size_t kMaxSmallAnswerBytes = std::size_t{1} << 20;
inline constexpr int kMaxRedirects = 10;
// The most an answer may hold: `maxAnswer`, or less when VLT_MAX_ANSWER_BYTES says so.
std::size_t answerLimit(std::size_t maxAnswer = kMaxAnswerBytes);

// Whether plain http may go to `url`: only to a loopback host (127.0.0.0/8, ::1, localhost),
// since the password hash and every token cross the network in the clear, unless
// VLT_ALLOW_HTTP=1. An error names that variable. https and other schemes pass here.
Status checkPlainHttp(const std::string& url);

// libcurl, one easy handle reused for every request: an overall limit per request, proxy
// variables honoured, the system's certificates plus SSL_CERT_FILE and SSL_CERT_DIR, answers
// larger than `maxAnswer` (VLT_MAX_ANSWER_BYTES may lower it, for tests), than the request's
// maxSize or, outside 2xx, than kMaxSmallAnswerBytes refused as they arrive. Redirects
// are followed here, not by curl, at most kMaxRedirects: never from https to http, never to
// another origin for a request with a body (it would carry the password hash or a token
// there), and without the Authorization header once the origin changes.
std::unique_ptr<HttpTransport> newCurlTransport(std::chrono::seconds timeout,
                                                std::size_t maxAnswer = kMaxAnswerBytes);

}  // namespace kovra
