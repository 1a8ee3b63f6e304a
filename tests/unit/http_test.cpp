// SPDX-License-Identifier: MIT
#include "cmd/kovra/http.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace kovra {
namespace {

// Plain http leaves the machine only when asked to. Nothing here opens a socket.
TEST(Http, PlainHttpOnlyToLoopback) {
  ::unsetenv("VLT_ALLOW_HTTP");
  // The loop covers https to a remote host and the spellings of loopback: any 127.x.x.x address,
  // localhost in either case, the bracketed IPv6 form, and 127.1, which is short for 127.0.0.1.
  const char* allowed[] = {"https://vault.example", "http://127.0.0.1:8080/x", "http://127.255.0.9",
                           "http://localhost",      "http://LOCALHOST:1/",     "http://[::1]:8080",
                           "http://127.1/"};
  for (const char* url : allowed) EXPECT_TRUE(checkPlainHttp(url).ok()) << url;

  const char* refused[] = {"http://vault.example",
                           "http://10.0.0.1",
                           "http://128.0.0.1",
                           "http://127.0.0.1.evil.example",
                           "http://localhost.evil.example",
                           "http://[::2]",
                           "http://[::ffff:8.8.8.8]",
                           "vault.example:8080"};
  for (const char* url : refused) {
    Status s = checkPlainHttp(url);
    ASSERT_FALSE(s.ok()) << url;
    EXPECT_NE(s.error().message().find("VLT_ALLOW_HTTP=1"), std::string::npos) << s.error().message();
  }
  // A password in the URL must not be echoed in the error text.
  EXPECT_EQ(checkPlainHttp("http://user:pw@vault.example/").error().message().find("pw"), std::string::npos);

  ::setenv("VLT_ALLOW_HTTP", "yes", 1);  // only "1" allows
  EXPECT_FALSE(checkPlainHttp("http://vault.example").ok());
  ::setenv("VLT_ALLOW_HTTP", "1", 1);
  EXPECT_TRUE(checkPlainHttp("http://vault.example").ok());
  ::unsetenv("VLT_ALLOW_HTTP");
}

}  // namespace
}  // namespace kovra
