// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "cmd/kovra/api.h"
#include "cmd/kovra/cbc.h"
#include "cmd/kovra/encstring.h"
#include "cmd/kovra/json.h"
#include "cmd/kovra/kdf.h"
#include "cmd/kovra/process.h"
#include "cmd/kovra/testing.h"
#include "cmd/kovra/totp.h"
#include "tests/unit/api_fixture.h"

namespace kovra {
namespace {

// Splits a form body back into its members, undoing the percent escapes.
std::map<std::string, std::string> parseForm(std::string_view body) {
  std::map<std::string, std::string> out;
  auto decode = [](std::string_view s) {
    std::string d;
    for (std::size_t i = 0; i < s.size(); ++i) {
      // Tests the raw character, so an escaped plus ("%2B") comes out as a plus and not as a
      // blank. For a percent sign the two hex digits after it are read and i moves on by two; the
      // loop's own step then passes the last digit. Two hex digits must follow: std::stoi throws
      // when it finds none.
      if (s[i] == '+')
        d += ' ';
      else if (s[i] == '%')
        d += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)), i += 2;
      else
        d += s[i];
    }
    return d;
  };
  while (!body.empty()) {
    std::size_t amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    std::size_t eq = pair.find('=');
    // A name that occurs twice keeps its last value. The map is sorted by name, so two forms
    // compare equal whatever the order of their members.
    out[decode(pair.substr(0, eq))] = decode(pair.substr(eq + 1));
    // After the last pair the body must become empty by hand: npos + 1 wraps to 0, and substr(0)
    // would give the same body again without end.
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
  }
  return out;
}

// Rebuilds the expected id with OpenSSL's SHA256 directly, so that the digest, its shortening and
// the dashes are checked against something other than the code under test.
TEST(SigninDeviceId, Sha256OfPrefixedHostName) {
  const std::string text = "orvik-vault:build-host.example";
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  std::string hex;
  // Half of the 32 digest bytes go into the id: 16 bytes give 32 hex digits. The buffer holds two
  // digits and the terminating zero that snprintf writes.
  for (int i = 0; i < 16; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", d[i]);
    hex += b;
  }
  // Cuts the 32 digits into groups of 8, 4, 4, 4 and 12; with four dashes that makes the 36
  // characters checked below.
  const std::string want = hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
                           hex.substr(16, 4) + "-" + hex.substr(20);
  EXPECT_EQ(*deviceIDFor("build-host.example"), want);
  EXPECT_EQ(want.size(), 36u);
  // The id without an argument is that of this machine's own host name. It differs from machine to
  // machine, which is why the tests below put *deviceID() into the bodies they expect instead of a
  // fixed text.
  EXPECT_EQ(*deviceID(), *deviceIDFor(hostnameSafe()));
}

// Sign-in against a scripted server: PBKDF2 with the fewest iterations allowed keeps the
// derivation fast.
class SigninTest : public ApiTest {
 protected:
  // The base set-up must run first, since it leaves tokens behind: SigninUnlockTest sends its
  // "Bearer old-access". Emptying them here means that whatever c.Tokens holds after a sign-in
  // came from the scripted answers. The address has capitals so that the tests see it sent as it
  // was given.
  void SetUp() override {
    ApiTest::SetUp();
    c.Email = "User@Example.test";
    c.Password = kPassword;
    c.Tokens = {};
  }
  // A successful Login empties c.Password, so a test that signs in successfully more than once has
  // to assign this again before the next round.
  static constexpr const char* kPassword = "correct horse";
  // Answers are used up in the order they are queued, so this goes before those for the token
  // requests in a password sign-in. The 5000 iterations are the lower bound that LoginStopsEarly
  // pins down, and the null memory is read as 0. Member names are taken in either case: here
  // "Kdf", in LoginStopsEarly "kdf".
  void replyPrelogin() { reply(200, R"({"Kdf":0,"KdfIterations":5000,"kdfMemory":null})"); }
  // Starts from kPassword and not from c.Password, so it still works after a sign-in has wiped the
  // latter. It calls the same derivation functions again, so comparing with it shows which
  // password, address and parameters went in, not that the derivation itself is right.
  std::string expectedHash() {
    auto mk = deriveMasterKey(kPassword, c.Email, 0, 5000, 0, 0);
    return *masterPasswordHash(view(*mk), kPassword);
  }
  // Names no provider, unlike the demands in SecondFactorIsAnsweredByWhatIsAtHand; with a TOTP
  // secret it is still answered as provider 0. The refresh token is planted: it must neither end
  // up in c.Tokens nor be readable in an error message.
  static constexpr const char* kTwoFactor =
      R"({"error":"invalid_grant","error_description":"Two factor required.",)"
      R"("refresh_token":"from-first"})";
};

// Runs the shortest password sign-in, prelogin and then one grant, and compares the bodies as
// whole texts. That fixes the order of the form's members, which is by name, as well as their
// escaping.
TEST_F(SigninTest, LoginSendsExactFormsAndStoresKeys) {
  replyPrelogin();
  reply(200, R"({"access_token":"acc","refresh_token":"ref","Key":"2.x|y|z"})");
  ASSERT_TRUE(c.Login().ok());

  ASSERT_EQ(sent().size(), 2u);
  EXPECT_EQ(sent()[0].url, "https://vault.test/api/accounts/prelogin");
  EXPECT_EQ(sent()[0].body, R"({"email":"User@Example.test"})");
  EXPECT_EQ(header(sent()[0], "Authorization"), nullptr);
  const HttpRequest& token = sent()[1];
  EXPECT_EQ(token.url, "https://vault.test/identity/connect/token");
  // The hash can hold characters that a form has to escape. Encoding it under an empty name gives
  // "=" and the escaped value, and substr(1) drops the "=", which leaves just the value to put
  // into the expected text.
  EXPECT_EQ(token.body, "client_id=cli&deviceIdentifier=" + *deviceID() +
                            "&deviceName=kovra&deviceType=9&grant_type=password&password=" +
                            encodeForm({{"", expectedHash()}}).substr(1) +
                            "&scope=api+offline_access&username=User%40Example.test");
  EXPECT_EQ(header(token, "Authorization"), nullptr);
  // Both answers are small records: a larger one is refused as it arrives.
  EXPECT_EQ(sent()[0].maxSize, kMaxSmallAnswerBytes);
  EXPECT_EQ(token.maxSize, kMaxSmallAnswerBytes);

  EXPECT_EQ(c.Tokens, (SessionTokens{"acc", "ref"}));
  EXPECT_EQ(c.KDF, (KdfParams{0, 5000, 0, 0}));
  // Both keys have to survive the sign-in although the password does not: Unlock opens the profile
  // key with StretchedKey, as SigninUnlockTest shows.
  auto mk = deriveMasterKey(kPassword, c.Email, 0, 5000, 0, 0);
  EXPECT_EQ(c.MasterKey, *mk);
  EXPECT_TRUE(c.Password.empty());  // wiped once the keys are derived
  EXPECT_EQ(c.StretchedKey, *stretchKey(view(*mk)));
}

// The secret is given with a blank and hyphens between its groups, the way such secrets are often
// displayed, and has to work without being tidied up first.
TEST_F(SigninTest, SecondFactorWithTotpSecret) {
  c.TOTPSecret = "JBSW Y3DP-EHPK 3PXP";
  replyPrelogin();
  reply(400, kTwoFactor);
  reply(200, R"({"access_token":"acc2"})");
  // The code depends on the clock, which may pass into the next time step while Login runs. Login
  // reads the time somewhere between these two readings, so its code must equal that of one or the
  // other.
  const auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(c.Login().ok());
  const auto after = std::chrono::system_clock::now();

  ASSERT_EQ(sent().size(), 3u);
  auto first = parseForm(*sent()[1].body);
  auto second = parseForm(*sent()[2].body);
  // Copied out now because the member is erased further down, before the two forms are compared.
  const std::string code = second["twoFactorToken"];
  EXPECT_TRUE(code == *totpNow(c.TOTPSecret, before) || code == *totpNow(c.TOTPSecret, after)) << code;
  EXPECT_EQ(second["twoFactor"], "0");
  EXPECT_EQ(second["twoFactorProvider"], "0");
  EXPECT_EQ(second["twoFactorRemember"], "1");
  // Takes away what the second grant adds, so that the rest can be compared with the first grant
  // as a whole. A member missing from the form would have been added as an empty one by the []
  // lookups above; the checks there catch that, not this comparison.
  for (const char* name : {"twoFactor", "twoFactorProvider", "twoFactorRemember", "twoFactorToken"})
    second.erase(name);
  EXPECT_EQ(second, first);  // the same form, password hash and device id not recomputed
  EXPECT_EQ(first["password"], expectedHash());
  // Nothing of the refusal counts, not even the refresh token it held.
  EXPECT_EQ(c.Tokens, (SessionTokens{"acc2", ""}));
}

// Pins the exact error text for each way the token request can fail, together with the number of
// requests, which shows that sign-in stopped where it should.
TEST_F(SigninTest, LoginFailures) {
  // 434 characters long: 32 before the padding, 400 of padding and 2 to close. The error line
  // keeps the first 300 and adds "...".
  const std::string longAnswer = R"({"error":"invalid_grant","pad":")" + std::string(400, 'p') + "\"}";
  struct Case {
    const char* what;
    std::string totp;
    std::vector<std::pair<long, std::string>> answers;  // after the prelogin answer
    std::string want;
    // Counts the prelogin request too: 2 means a single grant was sent, 3 that it was repeated
    // with a second factor.
    std::size_t requests;
  };
  // The wording depends on the status and on whether the body parses. A 400 with a JSON body reads
  // "login failed:" and the answer; another failing status, or a 400 that is not JSON, reads
  // "token:" with the request and its status. When the repeated grant fails with an HTTP status
  // the prefix is "token(2fa):", while a 200 without an access token is again "login failed:".
  const Case cases[] = {
      {"wrong password",
       "",
       {{400, R"({"error":"invalid_grant"})"}},
       R"(login failed: {"error":"invalid_grant"})",
       2},
      {"second factor without secret",
       "",
       {{400, kTwoFactor}},
       R"(login failed: {"error":"invalid_grant","error_description":"Two factor required.",)"
       R"("refresh_token":"***"})",
       2},
      // A refusal is no sign-in, whatever its body holds, and no token reaches the error line.
      {"400 holding tokens",
       "",
       {{400, R"({"access_token":"acc","refresh_token":"ref","Key":"2.k|e|y"})"}},
       R"(login failed: {"access_token":"***","refresh_token":"***","Key":"***"})",
       2},
      {"500 holding a token",
       "",
       {{500, R"({"error":"boom","access_token":"acc"})"}},
       R"(token: POST /identity/connect/token: HTTP 500: {"error":"boom","access_token":"***"})",
       2},
      {"second factor refused",
       "JBFHX9CSUMMI2IFV",
       {{400, kTwoFactor}, {400, R"({"error":"bad code"})"}},
       R"(token(2fa): POST /identity/connect/token: HTTP 400: {"error":"bad code"})",
       3},
      {"second answer without token",
       "JBFHX9CSUMMI2IFV",
       {{400, kTwoFactor}, {200, "{}"}},
       "login failed: {}",
       3},
      {"undecodable secret",
       "0189",
       {{400, kTwoFactor}},
       "totp: " + totpNow("0189", {}).error().message(),
       2},
      {"long answer", "", {{400, longAnswer}}, "login failed: " + longAnswer.substr(0, 300) + "...", 2},
      // The status comes first: a proxy's page or a redirect that was not followed is reported
      // as the failing status it is, not as an answer that is not JSON.
      {"bad gateway",
       "",
       {{502, "<html>Bad Gateway</html>"}},
       "token: POST /identity/connect/token: HTTP 502: <html>Bad Gateway</html>",
       2},
      {"redirect", "", {{302, ""}}, "token: POST /identity/connect/token: HTTP 302: ", 2},
      {"400 that is not json",
       "",
       {{400, "<html>Bad Request</html>"}},
       "token: POST /identity/connect/token: HTTP 400: <html>Bad Request</html>",
       2},
      {"200 that is not json", "", {{200, "Bad Gateway"}}, parseJson("Bad Gateway").error().message(), 2},
  };
  for (const Case& k : cases) {
    // The rows share one transport. An answer left over from the row before would be handed to
    // this row's first request and shift the rest.
    http->requests.clear();
    http->replies.clear();
    c.TOTPSecret = k.totp;
    replyPrelogin();
    for (const auto& [status, body] : k.answers) reply(status, body);
    EXPECT_EQ(c.Login().error().message(), k.want) << k.what;
    EXPECT_EQ(sent().size(), k.requests) << k.what;
  }
}

// The answers a person at the terminal gives, and what was asked: notice and question.
struct Asked {
  // Used up from the front, one for each question. An empty list stands for input that has ended,
  // which is not the same as a list holding an empty text.
  std::vector<std::string> answers;
  std::vector<std::pair<std::string, std::string>> questions;
  // The returned function keeps a pointer to this object, so the object must stay where it is for
  // as long as a sign-in may ask. The loops below make a new one for each row and therefore set
  // c.Ask again before they call Login.
  AskUser ask() {
    return [this](std::string_view notice, std::string_view question) -> Result<std::string> {
      // Recorded before the answer is looked for, so a question that gets no answer is counted as
      // well.
      questions.emplace_back(notice, question);
      if (answers.empty()) return Error("no answer at the terminal");
      // Copied first, because erase makes the reference from front() invalid.
      std::string a = answers.front();
      answers.erase(answers.begin());
      return a;
    };
  }
};

// Comes with status 400, just like a wrong password, so it can be told from one by its body alone.
constexpr const char* kNewDevice =
    R"({"error":"device_error","error_description":"New device verification required",)"
    R"("ErrorModel":{"Message":"New device verification required","Object":"error"}})";

TEST_F(SigninTest, NewDeviceCodeIsAskedForAndTheGrantRepeatedOnce) {
  Asked person{{" 123 456 "}, {}};
  c.Ask = person.ask();
  replyPrelogin();
  reply(400, kNewDevice);
  reply(200, R"({"access_token":"acc","refresh_token":"ref"})");
  ASSERT_TRUE(c.Login().ok());
  ASSERT_EQ(sent().size(), 3u);
  // Index 0 is the prelogin request; it is not sent again for the repeated grant.
  auto first = parseForm(*sent()[1].body);
  auto second = parseForm(*sent()[2].body);
  EXPECT_EQ(second["newDeviceOtp"], "123456");  // blanks typed between the digits dropped
  // With the code removed the two grants must match, so the repeat keeps the same password hash
  // and device id.
  second.erase("newDeviceOtp");
  EXPECT_EQ(second, first);
  ASSERT_EQ(person.questions.size(), 1u);
  EXPECT_EQ(person.questions[0].first,
            "kovra: the server e-mailed a code to User@Example.test to verify this new device");
  EXPECT_EQ(person.questions[0].second, "New device code: ");
  EXPECT_EQ(c.Tokens, (SessionTokens{"acc", "ref"}));
}

TEST_F(SigninTest, NewDeviceDemandFailures) {
  const std::string refused = R"({"error":"device_error","error_description":"invalid new device otp"})";
  struct Case {
    const char* what;
    bool terminal;
    // An empty list makes Asked fail as at the end of input, while a text of blanks is an answer
    // that has nothing left once its blanks are dropped. The two lead to different errors.
    std::vector<std::string> typed;
    std::vector<std::pair<long, std::string>> answers;  // after the prelogin answer
    std::string want;
    std::size_t requests;
  };
  // The "wrong code" row has one typed answer and expects the server's refusal as the error. A
  // second question would have ended in "no answer at the terminal" instead, so the row also shows
  // that this code is asked for once. Where no code is at hand the count stays at 2: no grant goes
  // out without one.
  const Case cases[] = {
      {"no terminal",
       false,
       {},
       {{400, kNewDevice}},
       "the server wants a code it has e-mailed to verify this new device, and there is no terminal to type "
       "it "
       "at; sign in with an API key (VLT_CLIENT_ID and VLT_CLIENT_SECRET), or run kovra login at a terminal "
       "once on this machine",
       2},
      {"wrong code",
       true,
       {"000000"},
       {{400, kNewDevice}, {400, refused}},
       "token(new device): POST /identity/connect/token: HTTP 400: " + refused,
       3},
      {"nothing typed", true, {"  "}, {{400, kNewDevice}}, "no code entered", 2},
      {"end of input", true, {}, {{400, kNewDevice}}, "no answer at the terminal", 2},
  };
  for (const Case& k : cases) {
    http->requests.clear();
    http->replies.clear();
    Asked person{k.typed, {}};
    // An empty AskUser stands for a run without a terminal. It has to be set in both cases, since
    // the function of the row before refers to an object that is gone.
    c.Ask = k.terminal ? person.ask() : AskUser();
    replyPrelogin();
    for (const auto& [status, body] : k.answers) reply(status, body);
    EXPECT_EQ(c.Login().error().message(), k.want) << k.what;
    EXPECT_EQ(sent().size(), k.requests) << k.what;
  }
}

// Which second factor answers a demand: the authenticator secret when the server takes an
// authenticator code, else at a terminal the e-mailed code or the typed authenticator code;
// without either, an error that says how to satisfy each provider offered.
TEST_F(SigninTest, SecondFactorIsAnsweredByWhatIsAtHand) {
  // The demand can list its providers in two ways: as an array of ids, and as an object that maps
  // each id to its details, such as the masked address. This one has both, totpOnly just the array
  // and duo just the object, so each form has to be enough by itself.
  const std::string both =
      R"({"error":"invalid_grant","error_description":"Two factor required.",)"
      R"("TwoFactorProviders":["0","1"],"TwoFactorProviders2":{"0":null,"1":{"Email":"u***@example.test"}}})";
  const std::string emailOnly =
      R"({"error":"invalid_grant","error_description":"Two factor required.",)"
      R"("TwoFactorProviders":["1"],"TwoFactorProviders2":{"1":{"Email":"u***@example.test"}}})";
  const std::string totpOnly = R"({"error":"invalid_grant","error_description":"Two factor required.",)"
                               R"("TwoFactorProviders":["0"]})";
  const std::string duo = R"({"error":"invalid_grant","error_description":"Two factor required.",)"
                          R"("TwoFactorProviders2":{"2":{"AuthUrl":"x"},"7":null}})";
  const std::string totpAdvice =
      "an authenticator code (set VLT_TOTP_SECRET to the authenticator's secret, or run kovra login at a "
      "terminal "
      "to type the code)";
  const std::string emailAdvice = "a code sent by e-mail (run kovra login at a terminal to type it)";
  // Added once at the end, after the advice for each offered provider; those are joined by "; " in
  // the order of their ids.
  const std::string keyAdvice = "; an API key (VLT_CLIENT_ID and VLT_CLIENT_SECRET) signs in without one";
  struct Case {
    const char* what;
    std::string demand;
    std::string totp;
    bool terminal;
    std::string provider;  // of the repeated grant; empty: no repeat
    std::string want;      // the error, when there is one
  };
  // When both providers are offered, the secret decides: with it the code is computed and nobody
  // is asked, without it the e-mailed code is preferred to a typed authenticator code. When just
  // e-mail is offered the secret is of no use, so that row asks at the terminal although a secret
  // is set.
  const Case cases[] = {
      {"secret, both offered", both, "JBFHX9CSUMMI2IFV", true, "0", ""},
      {"no secret, both offered, terminal", both, "", true, "1", ""},
      {"secret, only e-mail offered, terminal", emailOnly, "JBFHX9CSUMMI2IFV", true, "1", ""},
      {"no secret, authenticator, terminal", totpOnly, "", true, "0", ""},
      {"no secret, both offered, no terminal", both, "", false, "",
       "login failed: the server wants a second factor: " + totpAdvice + "; " + emailAdvice + keyAdvice},
      {"secret, only e-mail offered, no terminal", emailOnly, "JBFHX9CSUMMI2IFV", false, "",
       "login failed: the server wants a second factor: " + emailAdvice + keyAdvice},
      {"providers kovra cannot answer", duo, "", true, "",
       "login failed: the server wants a second factor: Duo (provider 2), which kovra cannot answer; "
       "WebAuthn (provider 7), which kovra cannot answer" +
           keyAdvice},
  };
  for (const Case& k : cases) {
    http->requests.clear();
    http->replies.clear();
    Asked person{{"424242"}, {}};
    c.Ask = k.terminal ? person.ask() : AskUser();
    c.TOTPSecret = k.totp;
    c.Password = kPassword;
    replyPrelogin();
    reply(400, k.demand);
    // The e-mail path sends one request more between the two grants. Its answer has to be queued
    // in that place, or the request would use up the answer with the token.
    if (k.provider == "1") reply(200, "");  // the send-email-login request
    // Queued for the failing rows too, where it must stay unused: those are expected to end after
    // prelogin and the refused grant, which is the count of 2 below.
    reply(200, R"({"access_token":"acc2"})");
    Status r = c.Login();
    if (!k.want.empty()) {
      EXPECT_EQ(r.ok() ? std::string("ok") : r.error().message(), k.want) << k.what;
      EXPECT_EQ(sent().size(), 2u) << k.what;
      continue;
    }
    ASSERT_TRUE(r.ok()) << k.what << ": " << r.error().message();
    const auto grant = parseForm(*sent().back().body);
    EXPECT_EQ(grant.at("twoFactorProvider"), k.provider) << k.what;
    // The typed 424242 is expected wherever the person was asked. With the secret and provider 0
    // the code depends on the time, and SecondFactorWithTotpSecret checks it.
    if (k.totp.empty() || k.provider == "1") {
      EXPECT_EQ(grant.at("twoFactorToken"), "424242") << k.what;
    }
    if (k.provider == "1") {
      // Prelogin, refused grant, request for the e-mail, repeated grant.
      ASSERT_EQ(sent().size(), 4u) << k.what;
      const HttpRequest& send = sent()[2];
      EXPECT_EQ(send.url, "https://vault.test/api/two-factor/send-email-login");
      EXPECT_EQ(header(send, "Authorization"), nullptr);
      EXPECT_EQ(*header(send, "Content-Type"), "application/json");
      // There is no access token at this point, so the request carries the address and the
      // password hash in its body instead of an Authorization header.
      EXPECT_EQ(*send.body, R"({"deviceIdentifier":")" + *deviceID() + R"(","email":"User@Example.test",)" +
                                R"("masterPasswordHash":")" + expectedHash() + R"("})");
      ASSERT_EQ(person.questions.size(), 1u);
      EXPECT_EQ(person.questions[0],
                std::make_pair(std::string("kovra: the server e-mailed a sign-in code to "
                                           "u***@example.test"),
                               std::string("E-mail code: ")));
    } else {
      EXPECT_EQ(sent().size(), 3u) << k.what;
      // One question when the code had to be typed, none when it came from the secret.
      EXPECT_EQ(person.questions.size(), k.totp.empty() ? 1u : 0u) << k.what;
    }
  }
}

// A password or code typed at the terminal that the server refuses is asked again, up to three
// tries in all: the keys and hash are derived afresh from each password, the e-mailed code is
// not asked for again, and each refusal reads as the server words it.
TEST_F(SigninTest, RefusalsTypedAtTheTerminalAreAskedAgain) {
  // With AskPassword set, the description alone is shown after "kovra: ", and after "login failed:
  // " once the tries are used up. The row without a description falls back to the whole answer.
  const std::string wrongPassword =
      R"({"error":"invalid_grant","error_description":"Username or password is incorrect. Try again"})";
  // Vaultwarden's own errors leave "error_description" empty and say it in "message".
  const std::string wrongCode = R"({"message":"Invalid TOTP code","error":"","error_description":""})";
  const std::string totpOnly = R"({"error":"invalid_grant","error_description":"Two factor required.",)"
                               R"("TwoFactorProviders":["0"]})";
  const std::string emailOnly = R"({"error":"invalid_grant","error_description":"Two factor required.",)"
                                R"("TwoFactorProviders":["1"]})";
  const std::string accepted = R"({"access_token":"acc"})";
  struct Case {
    const char* what;
    std::vector<std::string> passwords;  // typed after a refusal
    std::vector<std::string> codes;
    std::vector<std::pair<long, std::string>> answers;  // after the prelogin answer
    std::string want;                                   // the error; empty: signed in
    std::vector<std::string> notices;                   // shown before each question asked again
  };
  // The first password counts as a try, so two more may be typed: kPassword, "b" and "c" give
  // three refusals and then the error, without a third question. Codes are all typed, so three of
  // them are asked for. The first authenticator question has an empty notice because nothing has
  // been refused yet; the e-mail one names the signed-in address because its demand holds no hint.
  const Case cases[] = {
      {"password right the second time",
       {"typo fixed"},
       {},
       {{400, wrongPassword}, {200, accepted}},
       "",
       {"kovra: Username or password is incorrect. Try again"}},
      {"password wrong three times",
       {"b", "c"},
       {},
       {{400, wrongPassword}, {400, wrongPassword}, {400, wrongPassword}},
       "login failed: Username or password is incorrect. Try again",
       {"kovra: Username or password is incorrect. Try again",
        "kovra: Username or password is incorrect. Try again"}},
      {"refusal without a description",
       {"b"},
       {},
       {{400, R"({"error":"x"})"}, {200, accepted}},
       "",
       {R"(kovra: {"error":"x"})"}},
      {"nothing typed",
       {""},
       {},
       {{400, wrongPassword}},
       "no password entered",
       {"kovra: Username or password is incorrect. Try again"}},
      {"authenticator code wrong twice",
       {},
       {"1", "2", "3"},
       {{400, totpOnly}, {400, wrongCode}, {400, wrongCode}, {200, accepted}},
       "",
       {"", "kovra: Invalid TOTP code", "kovra: Invalid TOTP code"}},
      {"e-mail code wrong three times",
       {},
       {"1", "2", "3"},
       {{400, emailOnly}, {200, ""}, {400, wrongCode}, {400, wrongCode}, {400, wrongCode}},
       "login failed: Invalid TOTP code",
       {"kovra: the server e-mailed a sign-in code to User@Example.test", "kovra: Invalid TOTP code",
        "kovra: Invalid TOTP code"}},
      {"a code refused with another status ends at once",
       {},
       {"1"},
       {{400, totpOnly}, {500, "down"}},
       "token(2fa): POST /identity/connect/token: HTTP 500: down",
       {""}},
  };
  for (const Case& k : cases) {
    http->requests.clear();
    http->replies.clear();
    // Passwords and codes come from separate objects, so a question put through the wrong function
    // finds no answer or fails the check of its wording.
    Asked password{k.passwords, {}};
    Asked codes{k.codes, {}};
    c.Ask = codes.ask();
    c.AskPassword = password.ask();
    c.Password = kPassword;
    replyPrelogin();
    for (const auto& [status, body] : k.answers) reply(status, body);
    Status r = c.Login();
    EXPECT_EQ(r.ok() ? std::string() : r.error().message(), k.want) << k.what;
    // One for prelogin and one for each queued answer. The e-mail row has five answers and so six
    // requests: the demand, the sending of the mail and three refused codes follow prelogin. It
    // also shows that the mail is requested once.
    EXPECT_EQ(sent().size(), 1 + k.answers.size()) << k.what;
    // Joins the notices of both kinds. No row asks for a password and a code, so putting passwords
    // first does not change the order in which they were shown.
    std::vector<std::string> notices;
    for (const auto& q : password.questions) {
      notices.push_back(q.first);
      EXPECT_EQ(q.second, "Master password: ") << k.what;
    }
    for (const auto& q : codes.questions) notices.push_back(q.first);
    EXPECT_EQ(notices, k.notices) << k.what;
  }
  // Each password gets its own hash: the second grant carries the retyped one's.
  http->requests.clear();
  http->replies.clear();
  Asked password{{kPassword}, {}};
  c.AskPassword = password.ask();
  c.Password = "typo";
  replyPrelogin();
  reply(400, wrongPassword);
  reply(200, accepted);
  ASSERT_TRUE(c.Login().ok());
  // Indexes 1 and 2 are the two grants. Prelogin was answered once, so the parameters it gave
  // serve for the second password as well.
  EXPECT_EQ(parseForm(*sent()[2].body).at("password"), expectedHash());
  EXPECT_NE(parseForm(*sent()[1].body).at("password"), expectedHash());
  EXPECT_EQ(c.MasterKey, *deriveMasterKey(kPassword, c.Email, 0, 5000, 0, 0));
}

// Without AskPassword (no terminal, or a password from the environment) a refusal ends the
// sign-in at once with the whole answer.
TEST_F(SigninTest, RefusedPasswordNotTypedIsNotAskedAgain) {
  const std::string wrong =
      R"({"error":"invalid_grant","error_description":"Username or password is incorrect"})";
  // Ask is set but AskPassword is not: a way to ask for codes must not be used to ask for the
  // password. The answer stands ready, so the empty list of questions at the end shows that nobody
  // was asked.
  Asked person{{"never"}, {}};
  c.Ask = person.ask();
  replyPrelogin();
  reply(400, wrong);
  EXPECT_EQ(c.Login().error().message(), "login failed: " + wrong);
  EXPECT_EQ(sent().size(), 2u);
  EXPECT_TRUE(person.questions.empty());
}

// The e-mail hint of a demand is named in the notice only when it is an address masked as the
// servers mask it; otherwise the address signed in with stands in its place.
TEST_F(SigninTest, EmailHintIsShownOnlyWhenMasked) {
  // The accepted rows show none, one or two characters and then stars before the "@". The others
  // each break one rule: too much shown, something after the stars, an empty or badly formed host,
  // a character outside ASCII, or a length just over the limit, where "u" and 64 stars make 65
  // characters. The hint comes from the server and is printed at the terminal, which is why the
  // row with an escape sequence matters.
  const std::pair<std::string, std::string> cases[] = {
      {"u***@example.test", "u***@example.test"},
      {"***@a-b.example.test", "***@a-b.example.test"},
      {"ab*@x", "ab*@x"},
      {"abc*@example.test", "User@Example.test"},           // three characters shown
      {"user@example.test", "User@Example.test"},           // not masked
      {"u***@example.test\u001b[2J", "User@Example.test"},  // a control after the host
      {"u *@example.test", "User@Example.test"},
      {"u**x@example.test", "User@Example.test"},
      {"u***@", "User@Example.test"},
      {"u***@.example", "User@Example.test"},
      {"u***@example.", "User@Example.test"},
      {"u***@ex_ample.test", "User@Example.test"},
      {"u***@b\u00e4r.test", "User@Example.test"},
      {"\u00e4***@example.test", "User@Example.test"},
      {"u***@" + std::string(64, 'a') + ".test", "User@Example.test"},      // a label over 63
      {"u" + std::string(64, '*') + "@example.test", "User@Example.test"},  // a name over 64
  };
  for (const auto& [hint, shown] : cases) {
    http->requests.clear();
    http->replies.clear();
    Asked person{{"424242"}, {}};
    c.Ask = person.ask();
    c.TOTPSecret.clear();
    c.Password = kPassword;
    replyPrelogin();
    std::string demand = R"({"error":"invalid_grant","error_description":"Two factor required.",)"
                         R"("TwoFactorProviders2":{"1":{"Email":)";
    // Written through the JSON helper because one hint holds a control character, which JSON does
    // not allow unescaped inside a string.
    appendJsonString(demand, hint);
    demand += "}}}";
    reply(400, demand);
    // Answers the request that sends the mail; the token answer after it belongs to the repeated
    // grant.
    reply(200, "");
    reply(200, R"({"access_token":"acc2"})");
    ASSERT_TRUE(c.Login().ok()) << hint;
    ASSERT_EQ(person.questions.size(), 1u) << hint;
    EXPECT_EQ(person.questions[0].first, "kovra: the server e-mailed a sign-in code to " + shown) << hint;
  }
}

// The client_credentials grant: the key-derivation parameters from its answer when it has
// them (no prelogin), else from prelogin; no refresh token.
TEST_F(SigninTest, ApiKeyLogin) {
  c.APIKey = {"user.0b5e", "s3cr3t key"};
  reply(200, R"({"access_token":"acc","expires_in":3600,"token_type":"Bearer","Key":"2.x|y|z",)"
             R"("Kdf":0,"KdfIterations":5000,"KdfMemory":null,"KdfParallelism":null})");
  ASSERT_TRUE(c.Login().ok());
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0].url, "https://vault.test/identity/connect/token");
  // Unlike the password grant, this form takes client_id from the key, has neither username nor
  // password, and asks for the scope "api" without offline_access. The blank in the secret is sent
  // as "+".
  EXPECT_EQ(*sent()[0].body, "client_id=user.0b5e&client_secret=s3cr3t+key&deviceIdentifier=" + *deviceID() +
                                 "&deviceName=kovra&deviceType=9&grant_type=client_credentials&scope=api");
  EXPECT_EQ(c.Tokens, (SessionTokens{"acc", ""}));
  EXPECT_EQ(c.KDF, (KdfParams{0, 5000, 0, 0}));
  // The API key gives an access token but not the vault's keys. Those still come from the master
  // password, which is therefore needed here too and wiped in the same way.
  auto mk = deriveMasterKey(kPassword, c.Email, 0, 5000, 0, 0);
  EXPECT_EQ(c.MasterKey, *mk);
  EXPECT_EQ(c.StretchedKey, *stretchKey(view(*mk)));
  EXPECT_TRUE(c.Password.empty());

  http->requests.clear();
  c.Password = kPassword;
  // This answer has no parameters, so prelogin follows the grant. The two answers are queued the
  // other way round from a password sign-in.
  reply(200, R"({"access_token":"acc"})");
  replyPrelogin();
  ASSERT_TRUE(c.Login().ok());
  ASSERT_EQ(sent().size(), 2u);
  EXPECT_EQ(sent()[1].url, "https://vault.test/api/accounts/prelogin");
  EXPECT_EQ(c.MasterKey, *mk);

  // The second row shows that parameters from the grant's own answer are held to the same bounds
  // as those from prelogin, and that a refusal does not lead to asking prelogin for others.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"error":"invalid_client"})", R"(login failed: {"error":"invalid_client"})"},
      {R"({"access_token":"acc","Kdf":0,"KdfIterations":1})",
       "kdf refused: pbkdf2 iterations 1 outside 5000-2000000"},
  };
  for (const auto& [answer, want] : refused) {
    http->requests.clear();
    // Chooses the status from the answer: one that holds "access" gets 400 - 200 = 200, the other
    // stays at 400.
    reply(400 + (answer.find("access") != std::string::npos ? -200 : 0), answer);
    EXPECT_EQ(c.Login().error().message(), want);
    EXPECT_EQ(sent().size(), 1u);
  }
}

TEST_F(SigninTest, LoginStopsEarly) {
  reply(500, "boom");
  EXPECT_EQ(c.Login().error().message(), "prelogin: POST /api/accounts/prelogin: HTTP 500: boom");

  reply(200, R"({"kdf":"0"})");
  // rfind with position 0 gives 0 exactly when the text starts with "prelogin: ". The rest is the
  // wording of the JSON reader, which this test leaves open; here a string stands where a number
  // belongs.
  EXPECT_EQ(c.Login().error().message().rfind("prelogin: ", 0), 0u);

  // Parameters a lying server could use to harvest a cheap hash: nothing but the prelogin
  // request goes out.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"kdf":0,"kdfIterations":1})", "kdf refused: pbkdf2 iterations 1 outside 5000-2000000"},
      {R"({"kdf":0,"kdfIterations":4999})", "kdf refused: pbkdf2 iterations 4999 outside 5000-2000000"},
      {R"({"kdf":0,"kdfIterations":2000001})", "kdf refused: pbkdf2 iterations 2000001 outside 5000-2000000"},
      // A type that is not known is not taken for PBKDF2; values out of range are refused as
      // read, before any narrowing.
      {R"({"kdf":7,"kdfIterations":600000})", "kdf refused: unknown type 7"},
      {R"({"kdf":-1,"kdfIterations":600000})", "kdf refused: unknown type -1"},
      {R"({"kdf":2,"kdfIterations":600000})", "kdf refused: unknown type 2"},
      {R"({"kdf":1,"kdfIterations":1,"kdfMemory":64,"kdfParallelism":4})",
       "kdf refused: argon2id iterations 1 outside 2-10"},
      {R"({"kdf":1,"kdfIterations":11,"kdfMemory":64,"kdfParallelism":4})",
       "kdf refused: argon2id iterations 11 outside 2-10"},
      {R"({"kdf":1,"kdfIterations":3,"kdfMemory":15,"kdfParallelism":4})",
       "kdf refused: argon2id memory (mib) 15 outside 16-1024"},
      {R"({"kdf":1,"kdfIterations":3,"kdfMemory":1025,"kdfParallelism":4})",
       "kdf refused: argon2id memory (mib) 1025 outside 16-1024"},
      {R"({"kdf":1,"kdfIterations":3,"kdfMemory":64,"kdfParallelism":17})",
       "kdf refused: argon2id parallelism 17 outside 1-16"},
      {R"({"kdf":1,"kdfIterations":3,"kdfMemory":64,"kdfParallelism":256})",
       "kdf refused: argon2id parallelism 256 outside 1-16"},
      {R"({"kdf":1,"kdfIterations":3,"kdfMemory":64,"kdfParallelism":257})",
       "kdf refused: argon2id parallelism 257 outside 1-16"},
      {R"({"kdf":1,"kdfIterations":3,"kdfMemory":64})", "kdf refused: argon2id parallelism 0 outside 1-16"},
  };
  // The row with parallelism 257 shows why the check comes before any narrowing: cut to eight bits
  // it would be 1, which lies inside 1-16. A missing parallelism is read as 0 and refused by the
  // same bound.
  for (const auto& [answer, want] : refused) {
    http->requests.clear();
    reply(200, answer);
    auto r = c.Login();
    ASSERT_FALSE(r.ok()) << answer;
    EXPECT_EQ(r.error().message(), want);
    EXPECT_EQ(sent().size(), 1u) << answer;
  }
  // Values no member can hold are refused as they are read, never narrowed to one that fits.
  for (const char* answer : {R"({"kdf":1,"kdfIterations":3,"kdfMemory":64,"kdfParallelism":4294967297})",
                             R"({"kdf":0,"kdfIterations":4294972296})", R"({"kdf":0,"kdfIterations":-1})",
                             R"({"kdf":0,"kdfIterations":600000.5})", R"({"kdf":1e400,"kdfIterations":3})",
                             R"({"kdf":18446744073709551617,"kdfIterations":600000})"}) {
    // Several of these would look harmless if cut to 32 or 64 bits: 4294967297 is 2^32 + 1 and
    // would become 1, 4294972296 is 2^32 + 5000 and would become 5000, and 18446744073709551617 is
    // 2^64 + 1. They fail while the answer is read, so the error starts with "prelogin: " and not
    // with "kdf refused: ".
    http->requests.clear();
    reply(200, answer);
    auto r = c.Login();
    ASSERT_FALSE(r.ok()) << answer;
    EXPECT_EQ(r.error().message().rfind("prelogin: ", 0), 0u) << r.error().message();
    EXPECT_EQ(sent().size(), 1u) << answer;
  }
  // The edges themselves pass (checked without deriving: 2,000,000 iterations take a while).
  for (auto [type, iter, mem, par] :
       {std::tuple{0, 5000u, 0u, 0u}, {0, 2'000'000u, 0u, 0u}, {1, 2u, 16u, 1u}, {1, 10u, 1024u, 16u}}) {
    // With the refusals of 4999 and 2000001 above, this shows that the bounds belong to the
    // allowed range.
    EXPECT_TRUE(checkKdfParameters(type, iter, mem, par).ok())
        << type << " " << iter << " " << mem << " " << par;
  }

  http->requests.clear();
  replyPrelogin();
  // Queues a failure of the transport in place of an answer. There is no status to report then, so
  // the message is the transport's own text, full address included, after "token: ".
  fail("POST https://vault.test/identity/connect/token: couldn't connect to server");
  EXPECT_EQ(c.Login().error().message(),
            "token: POST https://vault.test/identity/connect/token: couldn't connect to server");
}

// A later sign-in may raise the work of the key derivation, never lower it: nothing but the
// prelogin request goes out when it would.
TEST_F(SigninTest, WeakerKdfThanTheLastLoginIsRefused) {
  const std::string how =
      "; if the account's settings were lowered on purpose, kovra login --accept-weaker-kdf takes them";
  struct Case {
    KdfParams last;
    const char* answer;
    std::string want;  // empty: accepted
  };
  // The refused answers lie within the fixed bounds, so it is the comparison with the last sign-in
  // that stops them. Iterations and memory are compared one by one: 10 passes instead of 3 do not
  // make up for 63 MiB instead of 64. A change of type is refused in both directions, since the
  // work of the two cannot be compared by these numbers.
  const Case cases[] = {
      {{0, 600000, 0, 0},
       R"({"kdf":0,"kdfIterations":5000})",
       "kdf refused: pbkdf2 iterations 5000 below the 600000 of the last login" + how},
      {{0, 600000, 0, 0},
       R"({"kdf":0,"kdfIterations":599999})",
       "kdf refused: pbkdf2 iterations 599999 below the 600000 of the last login" + how},
      {{1, 3, 64, 4},
       R"({"kdf":1,"kdfIterations":2,"kdfMemory":64,"kdfParallelism":4})",
       "kdf refused: argon2id iterations 2 below the 3 of the last login" + how},
      {{1, 3, 64, 4},
       R"({"kdf":1,"kdfIterations":10,"kdfMemory":63,"kdfParallelism":4})",
       "kdf refused: argon2id memory (mib) 63 below the 64 of the last login" + how},
      {{1, 3, 64, 4},
       R"({"kdf":0,"kdfIterations":2000000})",
       "kdf refused: pbkdf2 where the last login used argon2id" + how},
      {{0, 5000, 0, 0},
       R"({"kdf":1,"kdfIterations":3,"kdfMemory":64,"kdfParallelism":4})",
       "kdf refused: argon2id where the last login used pbkdf2" + how},
      // The same or more work passes; PBKDF2 ignores the Argon2id members, and parallelism is
      // no measure of the work.
      {{0, 5000, 0, 0}, R"({"kdf":0,"kdfIterations":5000})", ""},
      {{0, 5000, 64, 4}, R"({"kdf":0,"kdfIterations":6000,"kdfMemory":1})", ""},
      {{1, 2, 16, 4}, R"({"kdf":1,"kdfIterations":2,"kdfMemory":16,"kdfParallelism":1})", ""},
  };
  for (const Case& k : cases) {
    http->requests.clear();
    http->replies.clear();
    c.Password = kPassword;
    c.LastKDF = k.last;
    reply(200, k.answer);
    // Queued for the refused rows too. The count of 1 below shows that the grant which would have
    // used it was not sent.
    reply(200, R"({"access_token":"acc"})");
    Status r = c.Login();
    if (k.want.empty()) {
      EXPECT_TRUE(r.ok()) << k.answer << ": " << r.error().message();
      EXPECT_EQ(sent().size(), 2u) << k.answer;
    } else {
      ASSERT_FALSE(r.ok()) << k.answer;
      EXPECT_EQ(r.error().message(), k.want);
      EXPECT_EQ(sent().size(), 1u) << k.answer;
    }
  }
  // Without a last sign-in (or with --accept-weaker-kdf) the bounds alone count.
  http->requests.clear();
  http->replies.clear();
  c.Password = kPassword;
  // The last row left Argon2id here, against which the PBKDF2 answer below would be refused. With
  // no value there is nothing to compare with, and 5000 iterations pass because they meet the
  // lower bound.
  c.LastKDF.reset();
  reply(200, R"({"kdf":0,"kdfIterations":5000})");
  reply(200, R"({"access_token":"acc"})");
  EXPECT_TRUE(c.Login().ok());
}

// An answer that holds an access token is a finished sign-in, whatever its other members say. The
// secret is set on purpose: if the text were taken for a demand, a code could be computed and a
// third request would go out.
TEST_F(SigninTest, AccessTokenWinsOverSecondFactorText) {
  c.TOTPSecret = "JBFHX9CSUMMI2IFV";
  replyPrelogin();
  reply(200, R"({"access_token":"acc","note":"Two factor required"})");
  ASSERT_TRUE(c.Login().ok());
  EXPECT_EQ(sent().size(), 2u);
  EXPECT_EQ(c.Tokens.RefreshToken, "");
}

// Starts where a sign-in ends: the stretched key is set directly, so Unlock is tested without a
// key derivation, and the access token is the one the base fixture leaves.
class SigninUnlockTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    c.StretchedKey = secret(std::string(32, '\x11') + std::string(32, '\x22'));
  }
  // 64 bytes, the length that a session needs to count as unlocked.
  const std::string userKey = std::string(32, '\x33') + std::string(32, '\x44');
};

TEST_F(SigninUnlockTest, DecryptsProfileKey) {
  // Seals the user key under the stretched key, as the server would store it, so that Unlock has
  // to give back exactly these bytes.
  auto enc = symEncrypt(view(c.StretchedKey), userKey);
  ASSERT_TRUE(enc.ok());
  // The members are written "Profile" and "Key" here and in lower case in the test below; Unlock
  // has to find both.
  reply(200, R"({"Profile":{"Key":")" + *enc + R"(","email":"a@b.test"},"folders":[],"ciphers":[]})");
  ASSERT_TRUE(c.Unlock().ok());
  EXPECT_EQ(c.UserSymKey, secret(userKey));
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0].method + " " + sent()[0].url, "GET https://vault.test/api/sync?excludeDomains=true");
  EXPECT_EQ(*header(sent()[0], "Authorization"), "Bearer old-access");
}

TEST_F(SigninUnlockTest, Failures) {
  const std::string otherKey(64, '\x55');
  // A well-formed text sealed under a different key: it gets through parsing and fails at the MAC
  // check, unlike "nope", which does not parse.
  auto wrong = symEncrypt(otherKey, userKey);
  ASSERT_TRUE(wrong.ok());
  const std::pair<std::string, std::string> cases[] = {
      {R"({"ciphers":[]})", "sync: empty profile key"},
      {R"({"profile":{"key":""}})", "sync: empty profile key"},
      {R"({"profile":{"key":"nope"}})", ParseEncString("nope").error().message()},
      {R"({"profile":{"key":")" + *wrong + R"("}})", "decrypt user key: mac mismatch"},
  };
  for (const auto& [answer, want] : cases) {
    reply(200, answer);
    EXPECT_EQ(c.Unlock().error().message(), want) << answer;
    // A failed unlock leaves the key empty, so that nothing after it can take the vault for an
    // unlocked one.
    EXPECT_TRUE(c.UserSymKey.empty());
  }
  // When the request itself fails, its error is passed on as it is, without the "sync: " that
  // marks an answer lacking the profile key.
  reply(500, "down");
  EXPECT_EQ(c.Unlock().error().message(), "GET /api/sync?excludeDomains=true: HTTP 500: down");
}

}  // namespace
}  // namespace kovra
