// SPDX-License-Identifier: MIT
#include "cmd/kovra/options.h"

#include <gtest/gtest.h>

#include <sstream>

namespace kovra {
namespace {

using Outcome = ParsedOptions::Outcome;
using Args = std::vector<std::string>;

const OptionSet kSet{"set",
                     {
                         {"file", "", "env file with KEY=VALUE lines", true},
                         {"folder", "", "folder id", true},
                     }};

constexpr std::string_view kSetSummary =
    "Usage of set:\n"
    "  -file string\n"
    "    \tenv file with KEY=VALUE lines\n"
    "  -folder string\n"
    "    \tfolder id\n";

TEST(OptionsParseTest, ValuesAndPositionalArguments) {
  struct Case {
    Args args;
    std::string file;
    std::string folder;
    Args positional;
  };
  const Case cases[] = {
      {{}, "", "", {}},
      {{"name", "k=v"}, "", "", {"name", "k=v"}},
      {{"-file", "F", "name"}, "F", "", {"name"}},
      {{"--file", "F", "--folder=D", "n"}, "F", "D", {"n"}},
      {{"-file=", "n"}, "", "", {"n"}},
      {{"-file=a=b", "n"}, "a=b", "", {"n"}},
      {{"-file", "-folder", "n"}, "-folder", "", {"n"}},  // the next argument is the value
      {{"-file", "--", "n"}, "--", "", {"n"}},
      {{"-file", "a", "-file", "b"}, "b", "", {}},         // later value wins
      {{"--", "-file", "F"}, "", "", {"-file", "F"}},      // "--" is consumed and ends options
      {{"-", "-file", "F"}, "", "", {"-", "-file", "F"}},  // a lone dash is positional
      {{"name", "-file", "F", "--"}, "", "", {"name", "-file", "F", "--"}},
      {{"", "-file", "F"}, "", "", {"", "-file", "F"}},
  };
  for (const Case& c : cases) {
    std::ostringstream err;
    const ParsedOptions p = parseOptions(kSet, c.args, err);
    EXPECT_EQ(p.outcome, Outcome::Parsed);
    EXPECT_EQ(p.values.at("file"), c.file);
    EXPECT_EQ(p.values.at("folder"), c.folder);
    EXPECT_EQ(p.positional, c.positional);
    EXPECT_EQ(err.str(), "");
  }
}

// Anywhere: options may follow positional arguments until "--", after which everything is
// positional; a value is still the next argument, whatever it looks like.
TEST(OptionsParseTest, OptionsAnywhereUntilDoubleDash) {
  struct Case {
    Args args;
    std::string file;
    Args positional;
  };
  const Case cases[] = {
      {{"a", "-file", "F", "b"}, "F", {"a", "b"}},
      {{"a", "b", "--file=F"}, "F", {"a", "b"}},
      {{"-file", "F", "a", "-file", "G"}, "G", {"a"}},
      {{"a", "--", "-file", "F"}, "", {"a", "-file", "F"}},
      {{"a", "-file", "--", "b"}, "--", {"a", "b"}},
      {{"-", "a", "-file", "-"}, "-", {"-", "a"}},
      {{"", "-file", "F"}, "F", {""}},
  };
  for (const Case& c : cases) {
    std::ostringstream err;
    const ParsedOptions p = parseOptions(kSet, c.args, err, OptionPlacement::Anywhere);
    EXPECT_EQ(p.outcome, Outcome::Parsed);
    EXPECT_EQ(p.values.at("file"), c.file);
    EXPECT_EQ(p.positional, c.positional);
    EXPECT_EQ(err.str(), "");
  }
  std::ostringstream err;
  const ParsedOptions p = parseOptions(kSet, {"a", "-x"}, err, OptionPlacement::Anywhere);
  EXPECT_EQ(p.outcome, Outcome::Rejected);
  EXPECT_EQ(err.str(), "flag provided but not defined: -x\n" + std::string(kSetSummary));
}

TEST(OptionsParseTest, HelpAndRejections) {
  struct Case {
    Args args;
    Outcome outcome;
    std::string message;  // the line before the summary, if any
  };
  const Case cases[] = {
      {{"-h"}, Outcome::Help, ""},
      {{"--help", "x"}, Outcome::Help, ""},
      {{"-file", "F", "-h=1"}, Outcome::Help, ""},
      {{"-x"}, Outcome::Rejected, "flag provided but not defined: -x\n"},
      {{"--nope=v", "n"}, Outcome::Rejected, "flag provided but not defined: -nope\n"},
      {{"-File", "F"}, Outcome::Rejected, "flag provided but not defined: -File\n"},
      {{"-file"}, Outcome::Rejected, "flag needs an argument: -file\n"},
      {{"-folder", "x", "--file"}, Outcome::Rejected, "flag needs an argument: -file\n"},
      {{"---x"}, Outcome::Rejected, "bad flag syntax: ---x\n"},
      {{"-=x"}, Outcome::Rejected, "bad flag syntax: -=x\n"},
      {{"--=x", "n"}, Outcome::Rejected, "bad flag syntax: --=x\n"},
  };
  for (const Case& c : cases) {
    std::ostringstream err;
    const ParsedOptions p = parseOptions(kSet, c.args, err);
    EXPECT_EQ(p.outcome, c.outcome) << c.args[0];
    EXPECT_EQ(err.str(), c.message + std::string(kSetSummary)) << c.args[0];
  }
}

// A flag takes no value: given alone it is "1", "=1"/"=true" and "=0"/"=false" set it, any other
// value is refused; it never swallows the next argument.
TEST(OptionsParseTest, FlagsTakeNoValue) {
  const OptionSet set{"list", {{"offline", "", "read the cache", true, true}}};
  const struct {
    Args args;
    Outcome outcome;
    std::string offline;
    Args positional;
  } cases[] = {
      {{}, Outcome::Parsed, "", {}},
      {{"--offline", "x"}, Outcome::Parsed, "1", {"x"}},
      {{"-offline=true"}, Outcome::Parsed, "1", {}},
      {{"--offline", "--offline=0"}, Outcome::Parsed, "0", {}},
      {{"--offline=false", "-x"}, Outcome::Rejected, "", {}},
      {{"--offline=yes"}, Outcome::Rejected, "", {}},
  };
  for (const auto& c : cases) {
    std::ostringstream err;
    const ParsedOptions p = parseOptions(set, c.args, err);
    ASSERT_EQ(p.outcome, c.outcome) << testing::PrintToString(c.args);
    if (c.outcome != Outcome::Parsed) continue;
    EXPECT_EQ(p.values.at("offline"), c.offline);
    EXPECT_EQ(p.positional, c.positional);
  }
  std::ostringstream err;
  (void)parseOptions(set, {"--offline=yes"}, err);
  EXPECT_EQ(err.str(),
            "invalid boolean value \"yes\" for -offline\nUsage of list:\n  -offline\n    \tread the cache\n");
}

TEST(OptionsSummaryTest, SortedWithQuotedDefaults) {
  const OptionSet login{"login",
                        {
                            {"server", "https://v.example/\"q\"\\", "vault server", true},
                            {"password", "hunter2", "master password (prefer env)", false},
                            {"email", "\xc3\xa9\t\x01\x7f\xc2\xa0\xff\xe2\x80\xa8", "account email", true},
                            {"empty", "", "two\nlines", true},
                        }};
  std::ostringstream err;
  writeOptionSummary(login, err);
  EXPECT_EQ(err.str(),
            "Usage of login:\n"
            "  -email string\n"
            "    \taccount email (default \"\xc3\xa9\\t\\x01\\x7f\\u00a0\\xff\\u2028\")\n"
            "  -empty string\n"
            "    \ttwo\n"
            "    \tlines\n"
            "  -password string\n"
            "    \tmaster password (prefer env)\n"
            "  -server string\n"
            "    \tvault server (default \"https://v.example/\\\"q\\\"\\\\\")\n");
}

TEST(OptionsSummaryTest, HiddenDefaultStillApplies) {
  const OptionSet login{"login", {{"password", "hunter2", "master password (prefer env)", false}}};
  std::ostringstream err;
  const ParsedOptions p = parseOptions(login, {}, err);
  EXPECT_EQ(p.values.at("password"), "hunter2");
}

}  // namespace
}  // namespace kovra
