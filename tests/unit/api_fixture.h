// SPDX-License-Identifier: MIT
// What the tests of the request layer and of sign-in share: a client on a fake transport.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cmd/kovra/api.h"
#include "tests/unit/fake_http.h"

namespace kovra {

// A client wired to a fake transport. The request layer knows nothing of the state file, so
// nothing here needs a state directory.
class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = std::make_unique<FakeTransport>();
    http = t.get();
    c.HTTP = std::move(t);
    c.Server = "https://vault.test";
    c.Tokens = {"old-access", "old-refresh"};
  }

  void reply(long status, std::string body = "") {
    http->replies.push_back(HttpResponse{status, std::move(body)});
  }
  void fail(std::string message) { http->replies.push_back(Error(std::move(message))); }
  const std::vector<HttpRequest>& sent() const { return http->requests; }

  Client c;
  FakeTransport* http = nullptr;
};

}  // namespace kovra
