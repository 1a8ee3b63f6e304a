// SPDX-License-Identifier: MIT
#include "cmd/kovra/redact.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kovra {
namespace {

TEST(Redact, RedactUrl) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://user:pass@vault.example/x?y=z@w", "https://***@vault.example/x?y=z@w"},
      {"https://user@vault.example", "https://***@vault.example"},
      {"https://us@er:p@ss@vault.example:8443/", "https://***@vault.example:8443/"},  // the last "@" ends it
      {"user:pass@vault.example/api", "***@vault.example/api"},                       // no scheme
      {"https://vault.example/a@b", "https://vault.example/a@b"},                     // "@" in the path only
      {"https://vault.example#frag@x", "https://vault.example#frag@x"},
      {"https://vault.example", "https://vault.example"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(redactUrl(in), out) << in;
}

TEST(Redact, RedactSecretMembers) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"access_token":"a.b.c","error":"x"})", R"({"access_token":"***","error":"x"})"},
      {R"({"error": "x", "Refresh_Token" : "r", "expires_in": 3600})",
       R"({"error": "x", "Refresh_Token" : "***", "expires_in": 3600})"},
      {R"({"Key":"2.a|b|c","PrivateKey":"2.d|e|f","publicKey":"MIIB"})",
       R"({"Key":"***","PrivateKey":"***","publicKey":"***"})"},
      {R"({"client_secret":"s","TwoFactorToken":12345,"masterPasswordHash":"h"})",
       R"({"client_secret":"***","TwoFactorToken":"***","masterPasswordHash":"***"})"},
      // Nested values go whole, brackets inside strings included; null and "" stay.
      {R"({"tokens":{"a":"x]}","b":[1,2]},"keys":["k"],"key":null,"id_token":""})",
       R"({"tokens":"***","keys":["k"],"key":null,"id_token":""})"},
      {R"({"message":"a \"token\": is not a member","Key":"k\"q"})",
       R"({"message":"a \"token\": is not a member","Key":"***"})"},
      // A nested member is found too; an answer cut anywhere is still redacted.
      {R"({"ErrorModel":{"access_token":"a"}})", R"({"ErrorModel":{"access_token":"***"}})"},
      {R"({"access_token":"abcdef)", R"({"access_token":"***")"},
      {R"({"access_token": )", R"({"access_token": )"},
      {R"({"access_to)", R"({"access_to)"},
      {"<html>access_token=abc</html>", "<html>access_token=abc</html>"},
      {R"(["token"])", R"(["token"])"},  // a value, not a name
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(redactSecretMembers(in), out) << in;
}

}  // namespace
}  // namespace kovra
