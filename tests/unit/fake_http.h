// SPDX-License-Identifier: MIT
// A scripted stand-in for the HTTP transport, for tests of the request layer and of what
// stands on it.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/kovra/http.h"
#include "cmd/kovra/result.h"

namespace kovra {

// Records every request and answers from a script; an unscripted request is an error, so a
// test that expects fewer requests fails loudly.
class FakeTransport : public HttpTransport {
 public:
  std::vector<HttpRequest> requests;
  std::deque<Result<HttpResponse>> replies;

  Result<HttpResponse> send(const HttpRequest& request) override {
    requests.push_back(request);
    if (replies.empty()) return Error("fake: no reply scripted");
    Result<HttpResponse> r = std::move(replies.front());
    replies.pop_front();
    return r;
  }
};

inline const std::string* header(const HttpRequest& r, std::string_view name) {
  for (const auto& [n, v] : r.headers)
    if (n == name) return &v;
  return nullptr;
}

}  // namespace kovra
