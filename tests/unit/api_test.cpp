// SPDX-License-Identifier: MIT
#include "cmd/kovra/api.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/kovra/json.h"
#include "tests/unit/api_fixture.h"

namespace kovra {
namespace {

// Drives the request client against a transport that answers from a queue and records what it was
// asked, so that methods, URLs, headers, bodies and error texts can be compared exactly. Answers
// are queued in the order the client will ask for them, then the client is called, then the
// recorded requests are read by index. One client call can use up several queued answers, as a
// refused token leads to a refresh and a repeat, so the queue must cover these steps too. The
// encoding tests at the top need no client and compare plain functions with literal results.
TEST(ApiEncode, FormSortedAndEscapedByteForByte) {
  FormBody form{{"username", "Jo.Doe+x@example.test"},
                {"scope", "api offline_access"},
                {"b", "a-_.~/=&\xc3\xa9"},
                {"a b", ""}};
  // The keys must come out as "a b", b, scope, username. A space becomes + and a literal + becomes
  // %2B, so the two stay apart for the reader. The two bytes of the accented letter are escaped
  // one by one as %C3%A9, while - . _ ~ pass unchanged. An empty value keeps its equals sign.
  EXPECT_EQ(encodeForm(form),
            "a+b=&b=a-_.~%2F%3D%26%C3%A9&scope=api+offline_access&username=Jo.Doe%2Bx%40example.test");
  EXPECT_EQ(encodeForm({}), "");
}

TEST(ApiEncode, EscapePathSegment) {
  // Characters that may stand in a path segment pass, while / ? # and % are escaped because they
  // would end the segment, begin a query or fragment, or read as an escape. A segment that is
  // exactly . or .. would be a step in the path, so its dots are escaped; in ../sync the escaped
  // slash already keeps the whole from being one, and the dots stay.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"3f2c9a1e-7b4d-4e2a-9c1f-0a1b2c3d4e5f", "3f2c9a1e-7b4d-4e2a-9c1f-0a1b2c3d4e5f"},
      {"!$&'()*+,;=:@-._~", "!$&'()*+,;=:@-._~"},
      {"../sync", "..%2Fsync"},
      {"a?b#c%d", "a%3Fb%23c%25d"},
      {"a b\"<>\\^`{|}", "a%20b%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"\xc3\xa9\x01", "%C3%A9%01"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(escapePathSegment(in), want) << in;
}

TEST(ApiEncode, ServerBaseWithoutFinalSlashes) {
  // The whole run of final slashes goes, so /vw// becomes /vw, while slashes inside the path stay.
  // An empty server stays empty.
  const std::pair<const char*, const char*> cases[] = {
      {"https://vault.example.com/", "https://vault.example.com"},
      {"https://vault.example.com", "https://vault.example.com"},
      {"https://host.example/vw//", "https://host.example/vw"},
      {"https://host.example/a/b", "https://host.example/a/b"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(serverBase(in), out) << in;
}

TEST_F(ApiTest, HeadersAndBodiesPerRequestKind) {
  c.Server = "https://vault.test/prefix/";  // a final "/" stays: the paths get a double slash
  // One empty 200 answer for each of the four calls below; the client takes them in this order.
  reply(200);
  reply(200);
  reply(200);
  reply(200);
  ASSERT_TRUE(c.api("GET", "/api/sync?excludeDomains=true", {}, Auth::Bearer).ok());
  ASSERT_TRUE(c.api("POST", "/identity/connect/token", FormBody{{"k", "v w"}}, Auth::None).ok());
  json::object o;
  // The key z goes in before a, and the body expected below keeps that order, so the JSON is not
  // sorted the way a form is.
  o["z"] = "<&>";
  o["a"] = 1;
  ASSERT_TRUE(c.api("PUT", "/api/ciphers/x", json::value(o), Auth::Bearer).ok());
  ASSERT_TRUE(c.api("DELETE", "/api/ciphers/x", {}, Auth::Bearer).ok());

  ASSERT_EQ(sent().size(), 4u);
  const HttpRequest& get = sent()[0];
  EXPECT_EQ(get.method, "GET");
  EXPECT_EQ(get.url, "https://vault.test/prefix//api/sync?excludeDomains=true");
  // An absent body is told apart from an empty one: the {} argument means that nothing is sent,
  // and so no Content-Type either.
  EXPECT_FALSE(get.body);
  EXPECT_EQ(get.headers, (decltype(get.headers){{"Bitwarden-Client-Version", "2025.5.0"},
                                                {"Authorization", "Bearer old-access"}}));

  const HttpRequest& post = sent()[1];
  EXPECT_EQ(post.body, "k=v+w");
  // With Auth::None no Authorization header goes out, although the client holds an access token.
  // The comparison covers the full set of headers, so an extra one would fail it too.
  EXPECT_EQ(post.headers, (decltype(post.headers){{"Bitwarden-Client-Version", "2025.5.0"},
                                                  {"Content-Type", "application/x-www-form-urlencoded"}}));

  const HttpRequest& put = sent()[2];
  EXPECT_EQ(put.body, R"({"z":"\u003c\u0026\u003e","a":1})");
  EXPECT_EQ(put.headers, (decltype(put.headers){{"Bitwarden-Client-Version", "2025.5.0"},
                                                {"Content-Type", "application/json"},
                                                {"Authorization", "Bearer old-access"}}));

  const HttpRequest& del = sent()[3];
  EXPECT_EQ(del.method, "DELETE");
  EXPECT_FALSE(del.body);
  EXPECT_EQ(header(del, "Content-Type"), nullptr);
}

TEST_F(ApiTest, StatusRules) {
  reply(200);
  reply(204);
  // 304 lies outside the 2xx range and must be an error, unlike the 200 and 204 before it.
  reply(304);
  // The two bodies stand on either side of the limit for error lines: 200 bytes are shown whole,
  // 201 bytes are shown as the first 200 and three dots.
  reply(500, std::string(200, 'a'));
  reply(500, std::string(201, 'b'));
  fail("GET https://vault.test/x: couldn't connect to server");

  auto ok200 = c.api("GET", "/x", {}, Auth::None);
  ASSERT_TRUE(ok200.ok());
  EXPECT_EQ(*ok200, "");
  auto ok204 = c.api("GET", "/x", {}, Auth::None);
  ASSERT_TRUE(ok204.ok());
  EXPECT_EQ(*ok204, "");
  // The error names the path with its query but without the server. An empty body leaves the line
  // ending in a colon and a blank.
  EXPECT_EQ(c.api("GET", "/x?q=1", {}, Auth::None).error().message(), "GET /x?q=1: HTTP 304: ");
  EXPECT_EQ(c.api("PUT", "/y", {}, Auth::None).error().message(),
            "PUT /y: HTTP 500: " + std::string(200, 'a'));
  EXPECT_EQ(c.api("PUT", "/y", {}, Auth::None).error().message(),
            "PUT /y: HTTP 500: " + std::string(200, 'b') + "...");
  // A failure of the transport has no status, and its message is passed on as it is, with nothing
  // put before it.
  EXPECT_EQ(c.api("GET", "/x", {}, Auth::None).error().message(),
            "GET https://vault.test/x: couldn't connect to server");
}

TEST_F(ApiTest, ApiResponseIgnoresStatus) {
  reply(401, "denied");
  // apiResponse hands the 401 back as a normal result. The client holds a refresh token and sent a
  // bearer token, yet the single recorded request shows that neither a grant nor a repeat follows,
  // unlike with api.
  auto r = c.apiResponse("GET", "/api/sync", {}, Auth::Bearer);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->body, "denied");
  EXPECT_EQ(sent().size(), 1u);
}

// A refresh needs three things: a bearer token was sent, a refresh token is held, and the path is
// not one of the identity service. Each row takes one of them away, and the 401 must then be
// reported after a single request.
TEST_F(ApiTest, Unrefreshable401FailsAtOnce) {
  struct Case {
    const char* what;
    Auth auth;
    std::string refresh;
    std::string path;
  };
  const Case cases[] = {{"no token sent", Auth::None, "old-refresh", "/api/sync"},
                        {"no refresh token", Auth::Bearer, "", "/api/sync"},
                        {"identity path", Auth::Bearer, "old-refresh", "/identity/connect/token"}};
  for (const Case& k : cases) {
    // The recorded requests pile up over the rows, so they are cleared here for the count of one
    // below to hold.
    http->requests.clear();
    c.Tokens.RefreshToken = k.refresh;
    reply(401, "nope");
    EXPECT_EQ(c.api("GET", k.path, {}, k.auth).error().message(), "GET " + k.path + ": HTTP 401: nope")
        << k.what;
    EXPECT_EQ(sent().size(), 1u) << k.what;
  }
}

TEST_F(ApiTest, RefreshThenRepeatReportsTheRepeat) {
  // The answers serve the sync, the refresh grant and the repeated sync, in that order. The error
  // reported is the 403 of the repeat, not the 401 that set off the refresh.
  reply(401, "expired");
  reply(200, R"({"access_token":"new-access","refresh_token":"new-refresh"})");
  reply(403, "forbidden now");
  EXPECT_EQ(c.Sync().error().message(), "GET /api/sync?excludeDomains=true: HTTP 403: forbidden now");

  ASSERT_EQ(sent().size(), 3u);
  const HttpRequest& grant = sent()[1];
  EXPECT_EQ(grant.method, "POST");
  EXPECT_EQ(grant.url, "https://vault.test/identity/connect/token");
  // The old refresh token travels in the form body, with the keys sorted as encodeForm leaves
  // them. The grant carries no bearer token.
  EXPECT_EQ(grant.body,
            "client_id=cli&grant_type=refresh_token&refresh_token=old-refresh&scope=api+offline_access");
  EXPECT_EQ(header(grant, "Authorization"), nullptr);
  EXPECT_EQ(*header(sent()[2], "Authorization"), "Bearer new-access");
  // The new pair stays in the client although the repeat failed, since the grant itself succeeded.
  EXPECT_EQ(c.Tokens, (SessionTokens{"new-access", "new-refresh"}));
}

TEST_F(ApiTest, FailedRefreshSaysWhyAndKeepsTokens) {
  // The first Sync uses up the 401 and the 400, the second the next 401 and the transport failure.
  // That makes four requests and no repeat, as there is no new token to repeat with.
  reply(401, "expired");
  reply(400, R"({"error":"invalid_grant"})");
  reply(401, "expired again");
  fail("POST https://vault.test/identity/connect/token: timeout was reached");
  // Two wordings are kept apart: "refresh failed:" is followed by what the server answered,
  // "refresh:" by the reason no usable answer came. Both follow the HTTP 401 of the request that
  // needed the refresh.
  EXPECT_EQ(c.Sync().error().message(),
            R"(GET /api/sync?excludeDomains=true: HTTP 401: refresh failed: {"error":"invalid_grant"})");
  EXPECT_EQ(c.Sync().error().message(),
            "GET /api/sync?excludeDomains=true: HTTP 401: refresh: POST "
            "https://vault.test/identity/connect/token: timeout was reached");
  EXPECT_EQ(sent().size(), 4u);
  EXPECT_EQ(c.Tokens, (SessionTokens{"old-access", "old-refresh"}));
}

TEST_F(ApiTest, RefreshRoundsAreBounded) {
  // A round costs two answers, a refused request and a grant. The grants bring no new refresh
  // token, so the old one has to be kept from round to round, or the second round could not be
  // made.
  for (int i = 0; i < kMaxRefreshRounds; ++i) {
    reply(401, "again");
    reply(200, R"({"access_token":"t)" + std::to_string(i) + R"("})");
  }
  reply(401, "still");
  EXPECT_EQ(c.Sync().error().message(), "GET /api/sync?excludeDomains=true: HTTP 401: still");
  // The one request beyond the rounds is the last repeat, whose 401 is reported. With a limit of
  // 2, for example, there would be 2 * 2 + 1 = 5 requests.
  EXPECT_EQ(sent().size(), static_cast<std::size_t>(2 * kMaxRefreshRounds + 1));
  EXPECT_TRUE(http->replies.empty());
}

TEST_F(ApiTest, RefreshErrors) {
  c.Tokens.RefreshToken = "";
  // Without a refresh token the call fails before anything is sent, so no answer is queued for it.
  EXPECT_EQ(c.refresh().error().message(), "no refresh token in state; re-login required");
  EXPECT_TRUE(sent().empty());

  c.Tokens.RefreshToken = "old-refresh";
  fail("POST https://vault.test/identity/connect/token: couldn't resolve host name");
  EXPECT_EQ(c.refresh().error().message(),
            "refresh: POST https://vault.test/identity/connect/token: couldn't resolve host name");
  // Answers that are not a token answer are reported by their status.
  const std::pair<long, std::string> statuses[] = {
      {502, "<html>bad gateway</html>"}, {401, ""}, {400, "<html>bad request</html>"}, {302, ""}};
  for (const auto& [status, body] : statuses) {
    reply(status, body);
    EXPECT_EQ(c.refresh().error().message(),
              "refresh: POST /identity/connect/token: HTTP " + std::to_string(status) + ": " + body);
  }
  reply(200, "<html>ok</html>");
  // A 200 whose body is not JSON gives the parser's own error. The expected text is taken from
  // parseJson, so that a new wording there does not break this test.
  EXPECT_EQ(c.refresh().error().message(), "refresh: " + parseJson("<html>ok</html>").error().message());
  // Status 200 and valid JSON are not enough: an answer without an access token is a failed
  // refresh.
  reply(200, "{}");
  EXPECT_EQ(c.refresh().error().message(), "refresh failed: {}");
  reply(400, R"({"error":"invalid_grant","pad":")" + std::string(300, 'x') + "\"}");
  std::string answer = R"({"error":"invalid_grant","pad":")" + std::string(300, 'x') + "\"}";
  // The answer is cut after 200 characters as in other error lines. It is built a second time so
  // that the cut can be computed.
  EXPECT_EQ(c.refresh().error().message(), "refresh failed: " + answer.substr(0, 200) + "...");
  // A 400 that carries tokens is still a failure: they are not taken over, and their values show
  // as *** in the error line.
  reply(400, R"({"access_token":"new-access","refresh_token":"new-refresh"})");
  EXPECT_EQ(c.refresh().error().message(), R"(refresh failed: {"access_token":"***","refresh_token":"***"})");
  EXPECT_EQ(c.Tokens, (SessionTokens{"old-access", "old-refresh"}));
}

TEST_F(ApiTest, RefreshReturnsTokensAndChangesNothing) {
  reply(200, R"({"access_token":"new-access"})");
  reply(200, R"({"access_token":"newer","refresh_token":"r2"})");
  // refresh gives the new pair back and leaves c.Tokens alone, so the second call below starts
  // from the old tokens again.
  auto kept = c.refresh();
  ASSERT_TRUE(kept.ok()) << kept.error().message();
  EXPECT_EQ(*kept, (SessionTokens{"new-access", "old-refresh"}));  // no new refresh token: the old one stays
  auto rotated = c.refresh();
  ASSERT_TRUE(rotated.ok()) << rotated.error().message();
  EXPECT_EQ(*rotated, (SessionTokens{"newer", "r2"}));
  EXPECT_EQ(c.Tokens, (SessionTokens{"old-access", "old-refresh"}));
  // The answer to a grant is limited in size, unlike a sync, which sets no limit of its own.
  EXPECT_EQ(sent()[0].maxSize, kMaxSmallAnswerBytes);
}

// The renewal the caller supplies sees the refused tokens, decides what the repeat sends, and
// its failure is what the command reports.
TEST_F(ApiTest, RenewalDecidesTheTokensOfTheRepeat) {
  std::vector<SessionTokens> refused;
  Result<SessionTokens> next = SessionTokens{"from-store", "store-refresh"};
  // The lambda captures next by reference, so the assignment further down changes what a later
  // renewal returns without setting Renew again.
  c.Renew = [&](const Client& client) -> Result<SessionTokens> {
    refused.push_back(client.Tokens);
    return next;
  };
  reply(401);
  reply(200, "{}");
  ASSERT_TRUE(c.Sync().ok());
  ASSERT_EQ(sent().size(), 2u);  // no refresh grant: the renewal gave the tokens
  EXPECT_EQ(*header(sent()[1], "Authorization"), "Bearer from-store");
  EXPECT_EQ(c.Tokens, (SessionTokens{"from-store", "store-refresh"}));
  EXPECT_EQ(refused, (std::vector<SessionTokens>{{"old-access", "old-refresh"}}));

  next = Error("refresh failed: {}");
  reply(401);
  // The text of the failed renewal follows the 401, just as that of a built-in refresh would. No
  // answer is queued for a repeat, and the tokens of the earlier renewal stay.
  EXPECT_EQ(c.Sync().error().message(), "GET /api/sync?excludeDomains=true: HTTP 401: refresh failed: {}");
  EXPECT_EQ(c.Tokens, (SessionTokens{"from-store", "store-refresh"}));
}

TEST_F(ApiTest, ItemEndpoints) {
  json::value item = json::object{{"type", 2}};
  reply(200, "{\"ciphers\":[]}");
  reply(200);
  reply(200);
  auto sync = c.Sync();
  ASSERT_TRUE(sync.ok());
  EXPECT_EQ(*sync, "{\"ciphers\":[]}");
  ASSERT_TRUE(c.CreateCipher(item).ok());
  // The slashes in the id are escaped, so it stays one segment under /api/ciphers/ and cannot lead
  // the request to another path.
  ASSERT_TRUE(c.EditCipher("../../accounts/x", item).ok());
  ASSERT_EQ(sent().size(), 3u);
  EXPECT_EQ(sent()[0].method + " " + sent()[0].url, "GET https://vault.test/api/sync?excludeDomains=true");
  EXPECT_EQ(sent()[1].method + " " + sent()[1].url, "POST https://vault.test/api/ciphers");
  EXPECT_EQ(sent()[1].body, "{\"type\":2}");
  EXPECT_EQ(sent()[2].method + " " + sent()[2].url,
            "PUT https://vault.test/api/ciphers/..%2F..%2Faccounts%2Fx");
  EXPECT_EQ(*header(sent()[2], "Authorization"), "Bearer old-access");
  for (const HttpRequest& r : sent()) EXPECT_EQ(r.maxSize, std::nullopt) << r.url;  // the transport's limit
}

// Deleting takes two requests, a DELETE and then a PUT to purge. Only the DELETE decides the
// result: if it fails, no purge is sent; if it succeeds, a failed purge goes unreported.
TEST_F(ApiTest, DeleteCipherPurgesAfterSuccessOnly) {
  reply(404, "gone");
  EXPECT_EQ(c.DeleteCipher("id-1").error().message(), "DELETE /api/ciphers/id-1: HTTP 404: gone");
  EXPECT_EQ(sent().size(), 1u);

  reply(200);
  // The purge fails here with a status and below with a transport error, and both times the call
  // still succeeds.
  reply(500, "purge broke");
  EXPECT_TRUE(c.DeleteCipher("id 2").ok());
  reply(200);
  fail("PUT https://vault.test/api/ciphers/id-3/purge: couldn't connect to server");
  EXPECT_TRUE(c.DeleteCipher("id-3").ok());

  // One request for the refused delete and two for each of the other ids: 1 + 2 + 2 = 5.
  ASSERT_EQ(sent().size(), 5u);
  EXPECT_EQ(sent()[1].method + " " + sent()[1].url, "DELETE https://vault.test/api/ciphers/id%202");
  const HttpRequest& purge = sent()[2];
  EXPECT_EQ(purge.method + " " + purge.url, "PUT https://vault.test/api/ciphers/id%202/purge");
  // The purge sends an empty JSON object rather than no body, which is why it has a Content-Type.
  EXPECT_EQ(purge.body, "{}");
  EXPECT_EQ(*header(purge, "Content-Type"), "application/json");
}

TEST_F(ApiTest, AttachmentLinkAndDownload) {
  reply(200, R"({"id":"a 1","url":"https://files.test/f?token=secret-token","fileName":"2.x","size":"65"})");
  // Both ids are escaped as path segments, so c/1 becomes c%2F1 and the blank in a 1 becomes %20.
  // The link comes back unchanged and may name a host other than the server.
  Result<std::string> url = c.AttachmentURL("c/1", "a 1");
  ASSERT_TRUE(url.ok()) << url.error().message();
  EXPECT_EQ(*url, "https://files.test/f?token=secret-token");
  EXPECT_EQ(sent()[0].method + " " + sent()[0].url,
            "GET https://vault.test/api/ciphers/c%2F1/attachment/a%201");
  EXPECT_EQ(*header(sent()[0], "Authorization"), "Bearer old-access");
  EXPECT_EQ(sent()[0].maxSize, kMaxSmallAnswerBytes);  // a record, never a vault

  // The download carries no access token, expects the listed size and keeps the link's token
  // out of error lines.
  reply(200, "file bytes");
  // The 10 is the length of "file bytes" and must reach the transport as the expected size.
  Result<std::string> file = c.DownloadAttachment(*url, 10);
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(*file, "file bytes");
  const HttpRequest& download = sent()[1];
  EXPECT_EQ(download.method + " " + download.url, "GET https://files.test/f?token=secret-token");
  EXPECT_TRUE(download.headers.empty());
  EXPECT_EQ(download.expectedSize, std::optional<std::size_t>(10));
  EXPECT_EQ(download.shown, UrlShown::WithoutQuery);
  reply(403, "expired");
  // The link's query holds its token, so the error line shows ?*** in its place while the request
  // itself went out with the full URL.
  EXPECT_EQ(c.DownloadAttachment(*url, 10).error().message(),
            "GET https://files.test/f?***: HTTP 403: expired");

  // The rows hold links that must not be followed from an https server. A relative path and a null
  // both count as no http or https url, while a number or an array already fails as the record is
  // read, with the JSON error.
  const struct {
    std::string server;
    std::string answer;
    std::string error;
  } refused[] = {
      {"https://vault.test", R"({"url":"http://files.test/f"})", "download link from https to http refused"},
      {"https://vault.test", R"({"url":"file:///etc/passwd"})", "download link is not an http or https url"},
      {"https://vault.test", R"({"url":"/attachments/c/a"})", "download link is not an http or https url"},
      {"https://vault.test", R"({"url":null})", "download link is not an http or https url"},
      {"https://vault.test", R"({"url":5})", "json: cannot read number 5 into string member \"url\""},
      {"https://vault.test", R"([])", "json: cannot read array into a record"},
  };
  for (const auto& r : refused) {
    c.Server = r.server;
    reply(200, r.answer);
    Result<std::string> got = c.AttachmentURL("c", "a");
    ASSERT_FALSE(got.ok()) << r.answer;
    EXPECT_EQ(got.error().message(), r.error) << r.answer;
  }
  // An http server may hand out http links; the transport's own rules then apply.
  c.Server = "http://127.0.0.1:8080";
  reply(200, R"({"url":"HTTP://127.0.0.1:8080/attachments/c/a?token=t"})");
  EXPECT_TRUE(c.AttachmentURL("c", "a").ok());
  reply(404, R"({"message":"Attachment doesn't exist"})");
  EXPECT_EQ(c.AttachmentURL("c", "a").error().message(),
            R"(GET /api/ciphers/c/attachment/a: HTTP 404: {"message":"Attachment doesn't exist"})");
}

}  // namespace
}  // namespace kovra
