// SPDX-License-Identifier: MIT
#include "cmd/kovra/fields.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kovra {
namespace {

// The name and value of a parsed field; the type is left out because pairs() checks it on the way.
struct Pair {
  std::string name;
  std::string value;
};

// The type check is non-fatal, so a field of another type is reported by name and the pairs are
// still compared afterwards.
std::vector<Pair> pairs(const std::vector<PlainField>& fields) {
  std::vector<Pair> out;
  for (const PlainField& f : fields) {
    EXPECT_EQ(f.Type, 1) << f.Name;
    out.push_back({f.Name, f.Value});
  }
  return out;
}

// EXPECT_EQ on two vectors of Pair compares their elements through this operator.
bool operator==(const Pair& a, const Pair& b) { return a.name == b.name && a.value == b.value; }

// GoogleTest finds this by argument-dependent lookup and prints a failed comparison as
// {name=value} instead of raw bytes.
void PrintTo(const Pair& p, std::ostream* os) { *os << "{" << p.name << "=" << p.value << "}"; }

// Every line rule of the env file, one line each, in one file: the fields come out in file
// order, every one hidden.
TEST(FieldsParseEnv, LineRules) {
  // White space is trimmed from the ends of the line, not around the equals sign, so "KEY = v"
  // gives "KEY " and " v". U+00A0 and U+2003 count as white space. The first equals sign splits,
  // hence K holds "a=b". The last line has no line feed and must still be read.
  const std::string text =
      "A='x'\n"
      "B=\"y\"\n"
      "C=it's\n"
      "D='mixed\"\n"
      "E= 'x'\n"
      "KEY = v\n"
      "export F=1\n"
      "   # indented comment\n"
      "#G=commented\n"
      "H=a # not a comment\n"
      "no equals sign\n"
      "=starts with equals\n"
      "\n"
      "   \t\n"
      "I=\n"
      "J='\"'\"\n"
      "K=a=b\n"
      "\xc2\xa0L=nbsp\xe2\x80\x83\n"
      "M=\"'quoted inside'\"\n"
      "N='in'side'";
  // Runs of either quote character come off both ends of a value, matched or not: D loses ' and ",
  // and J, made of quotes alone, becomes empty but is kept. In E the space after the equals sign
  // shields the opening quote, so only the closing one goes.
  const std::vector<Pair> want = {
      {"A", "x"},
      {"B", "y"},
      {"C", "it's"},
      {"D", "mixed"},
      {"E", " 'x"},
      {"KEY ", " v"},
      {"export F", "1"},
      {"H", "a # not a comment"},
      {"I", ""},
      {"J", ""},
      {"K", "a=b"},
      {"L", "nbsp"},
      {"M", "quoted inside"},
      {"N", "in'side"},
  };
  EXPECT_EQ(pairs(parseEnvFields(text)), want);

  // Carriage returns before the line feeds are trimmed with the other white space.
  std::string crlf;
  // The carriage return has to go before the quotes do: in A='x' it follows the closing quote,
  // which would otherwise no longer be at the end of the value.
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  EXPECT_EQ(pairs(parseEnvFields(crlf)), want);
}

TEST(FieldsParseEnv, DuplicatesKeptInOrderAndEmptyFiles) {
  EXPECT_EQ(pairs(parseEnvFields("A=1\nB=2\nA=3\n")),
            (std::vector<Pair>{{"A", "1"}, {"B", "2"}, {"A", "3"}}));
  // Blank lines, comments, an empty name and a line without an equals sign give no field at all,
  // rather than an empty one.
  for (const char* text : {"", "\n", "# only a comment\r\n", "=x\nnothing"})
    EXPECT_TRUE(parseEnvFields(text).empty()) << text;
}

// One input and its expected split. An empty username or password means that none was chosen; rest
// holds the fields left over, with the types they have after the call.
struct ClassifyCase {
  const char* what;
  std::vector<PlainField> in;
  std::string username;
  std::string password;
  std::vector<std::string> uris;
  std::vector<PlainField> rest;
};

// Compares the type too, since classifyCreds may change it on leftover fields. The size check
// keeps the index inside both vectors.
bool sameFields(const std::vector<PlainField>& a, const std::vector<PlainField>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].Type != b[i].Type || a[i].Name != b[i].Name || a[i].Value != b[i].Value) return false;
  return true;
}

std::string describe(const std::vector<PlainField>& fs) {
  std::string s;
  for (const PlainField& f : fs) s += "{" + std::to_string(f.Type) + " " + f.Name + "=" + f.Value + "} ";
  return s;
}

TEST(FieldsClassifyCreds, Table) {
  // The rows pin the precedence: user name, then password, then URIs. USER_PASSWORD therefore
  // becomes the user name, and API_TOKEN_URL is a URI only once TOKEN has filled the password.
  // Leftovers are retyped by name, whatever type came in: NOTE goes from 1 to 0, SSH_KEY from 0 to
  // 1. Fields with empty values are missing from rest as well.
  const std::vector<ClassifyCase> cases = {
      {"db triple",
       {{1, "DB_USER", "alice"}, {1, "DB_PASSWORD", "pw"}, {1, "DB_URL", "postgres://db/app"}},
       "alice",
       "pw",
       {"postgres://db/app"},
       {}},
      {"names compared upper-cased", {{0, "db_user", "bob"}, {0, "api_token", "t"}}, "bob", "t", {}, {}},
      {"user name chosen first", {{1, "USER_PASSWORD", "u"}, {1, "PASS", "p"}}, "u", "p", {}, {}},
      {"KEY inside MONKEY", {{1, "MONKEY", "banana"}}, "", "banana", {}, {}},
      {"second password and user name stay",
       {{1, "LOGIN", "me"}, {1, "SECRET", "s1"}, {1, "REFRESH_TOKEN", "r"}, {1, "EMAIL", "me@x"}},
       "me",
       "s1",
       {},
       {{1, "REFRESH_TOKEN", "r"}, {0, "EMAIL", "me@x"}}},
      {"API_TOKEN_URL first is the password", {{1, "API_TOKEN_URL", "https://a"}}, "", "https://a", {}, {}},
      {"API_TOKEN_URL after a password is a URI",
       {{1, "TOKEN", "t"}, {1, "API_TOKEN_URL", "https://a"}},
       "",
       "t",
       {"https://a"},
       {}},
      {"URI suffixes and ENDPOINT",
       {{0, "GRAFANA_DASH", "g"},
        {0, "DASHBOARD", "d"},
        {0, "SERVICE_ENDPOINTS", "e"},
        {0, "BASE_URI", "b"},
        {0, "URL_PREFIX", "p"}},
       "",
       "",
       {"g", "e", "b"},
       {{0, "DASHBOARD", "d"}, {0, "URL_PREFIX", "p"}}},
      {"remaining fields retyped",
       {{1, "PASSWORD", "p"}, {1, "NOTE", "n"}, {0, "SSH_KEY", "k"}, {0, "db_hash", "h"}},
       "",
       "p",
       {},
       {{0, "NOTE", "n"}, {1, "SSH_KEY", "k"}, {1, "db_hash", "h"}}},
      {"empty values never taken",
       {{1, "USERNAME", ""}, {1, "USER", "u"}, {1, "PASSWORD", ""}, {1, "DB_URL", ""}, {1, "OTHER", ""}},
       "u",
       "",
       {},
       {}},
      {"no fields", {}, "", "", {}, {}},
      {"AUTH_ID and HASH", {{0, "auth_id", "id1"}, {0, "hash", "h1"}}, "id1", "h1", {}, {}},
  };
  for (const ClassifyCase& c : cases) {
    // Copied ahead of the call, so that a change to the input shows in the last check.
    const std::vector<PlainField> before = c.in;
    const Creds got = classifyCreds(c.in);
    EXPECT_EQ(got.username, c.username) << c.what;
    EXPECT_EQ(got.password, c.password) << c.what;
    EXPECT_EQ(got.uris, c.uris) << c.what;
    EXPECT_TRUE(sameFields(got.rest, c.rest)) << c.what << ": got " << describe(got.rest);
    EXPECT_TRUE(sameFields(c.in, before)) << c.what << ": input changed";
  }
}

// Which field is taken depends on field order alone, not on the order of the candidates:
// PASSWORD comes first in the candidate list, yet the earlier TOKEN field wins.
TEST(FieldsClassifyCreds, FieldOrderDecides) {
  const Creds c = classifyCreds({{1, "TOKEN", "first"}, {1, "PASSWORD", "second"}});
  EXPECT_EQ(c.password, "first");
  // Fatal, because the next lines index rest[0].
  ASSERT_EQ(c.rest.size(), 1u);
  EXPECT_EQ(c.rest[0].Name, "PASSWORD");
  EXPECT_EQ(c.rest[0].Type, 1);
}

}  // namespace
}  // namespace kovra
