// SPDX-License-Identifier: MIT
#include "cmd/kovra/options.h"

#include <gtest/gtest.h>

#include <sstream>

namespace kovra {
namespace {

using Outcome = ParsedOptions::Outcome;
using Args = std::vector<std::string>;

// The shared fixture for the tests that don't need a switch or a repeatable option. The fields of
// an entry are name, default, help text and whether the summary may show the default. Both
// defaults are empty here, so a value of "" in a result can mean either that the option was absent
// or that it was given as empty.
const OptionSet kSet{"set",
                     {
                         {"file", "", "env file with KEY=VALUE lines", true},
                         {"folder", "", "folder id", true},
                     }};

// The exact text expected after any message when kSet is parsed for help or refused. There is no
// "(default ...)" part although both entries allow one, because an empty default is not printed.
constexpr std::string_view kSetSummary =
    "Usage of set:\n"
    "  -file string\n"
    "    \tenv file with KEY=VALUE lines\n"
    "  -folder string\n"
    "    \tfolder id\n";

// Uses the default placement, where the first positional argument ends option parsing. With
// "name", "-file", "F", "--" all four stay positional, even the "--", which is consumed only when
// it comes before any positional argument.
TEST(OptionsParseTest, ValuesAndPositionalArguments) {
  struct Case {
    Args args;
    std::string file;
    std::string folder;
    Args positional;
    // The initializer lets rows where no option is given leave this out. The set is what tells
    // "-file=" from no -file at all, since both leave the value "".
    std::set<std::string> given = {};
  };
  // Only the first "=" splits name from value, so "-file=a=b" gives "a=b". A text option without
  // "=" takes the next argument unconditionally: in "-file", "-folder", "n" the value is
  // "-folder", and the folder option stays unset.
  const Case cases[] = {
      {{}, "", "", {}},
      {{"name", "k=v"}, "", "", {"name", "k=v"}},
      {{"-file", "F", "name"}, "F", "", {"name"}, {"file"}},
      {{"--file", "F", "--folder=D", "n"}, "F", "D", {"n"}, {"file", "folder"}},
      {{"-file=", "n"}, "", "", {"n"}, {"file"}},  // given, even as ""
      {{"-file=a=b", "n"}, "a=b", "", {"n"}, {"file"}},
      {{"-file", "-folder", "n"}, "-folder", "", {"n"}, {"file"}},  // the next argument is the value
      {{"-file", "--", "n"}, "--", "", {"n"}, {"file"}},
      {{"-file", "a", "-file", "b"}, "b", "", {}, {"file"}},  // later value wins
      {{"--", "-file", "F"}, "", "", {"-file", "F"}},         // "--" is consumed and ends options
      {{"-", "-file", "F"}, "", "", {"-", "-file", "F"}},     // a lone dash is positional
      {{"name", "-file", "F", "--"}, "", "", {"name", "-file", "F", "--"}},
      {{"", "-file", "F"}, "", "", {"", "-file", "F"}},
  };
  for (const Case& c : cases) {
    std::ostringstream err;
    const ParsedOptions p = parseOptions(kSet, c.args, err);
    EXPECT_EQ(p.outcome, Outcome::Parsed);
    // The lookup with at() throws on a missing key, so this also requires an entry for an option
    // that was not given, holding its default.
    EXPECT_EQ(p.values.at("file"), c.file);
    EXPECT_EQ(p.values.at("folder"), c.folder);
    EXPECT_EQ(p.positional, c.positional);
    EXPECT_EQ(p.given, c.given);
    EXPECT_EQ(err.str(), "");
  }
}

// A repeatable option keeps every value given, in order; the others keep the last only.
TEST(OptionsParseTest, RepeatableOptionKeepsEveryValue) {
  // The last field of "allow" makes it repeatable. It follows the kind in the initializer, so the
  // kind has to be spelled out as Text to reach it.
  const OptionSet set{"run",
                      {{"allow", "", "a name", true, OptionKind::Text, true}, {"file", "", "a file", true}}};
  std::ostringstream err;
  const ParsedOptions p =
      parseOptions(set, {"--allow", "A", "-file", "x", "-allow=B", "--allow", "A", "-file", "y", "n"}, err);
  EXPECT_EQ(p.outcome, Outcome::Parsed);
  // The whole map is compared, so "file", given twice but not repeatable, must not appear in it.
  // Both spellings, "--allow A" and "-allow=B", feed the same list, and the second "A" is kept as
  // a duplicate.
  EXPECT_EQ(p.repeated, (std::map<std::string, std::vector<std::string>>{{"allow", {"A", "B", "A"}}}));
  EXPECT_EQ(p.values.at("file"), "y");
  EXPECT_EQ(p.positional, Args{"n"});
  // A repeatable option that was not given still has an entry, an empty list, so it can be looked
  // up without checking for the key first.
  EXPECT_TRUE(parseOptions(set, {"n"}, err).repeated.at("allow").empty());
  EXPECT_EQ(err.str(), "");
}

// Anywhere: options may follow positional arguments until "--", after which everything is
// positional; a value is still the next argument, whatever it looks like.
TEST(OptionsParseTest, OptionsAnywhereUntilDoubleDash) {
  struct Case {
    Args args;
    std::string file;
    Args positional;
  };
  // In "a", "-file", "--", "b" the "--" is taken as the value of -file, so it does not end the
  // options and "b" is positional in the ordinary way. A lone dash or an empty argument is
  // positional here too, but options after it are still read.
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
  // The positional "a" does not shield what follows it: "-x" is read as an option and refused,
  // where the default placement stops reading options at "a".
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
  // Messages about a known or unknown option name it with one dash and without its value, so
  // "--nope=v" is reported as -nope, while a syntax error quotes the argument as typed. Names are
  // case-sensitive, hence -File is unknown. Help is recognized after other options and even with a
  // value, as in "-h=1".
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
    // The first argument labels a failure, so each row of this table needs at least one argument;
    // indexing an empty list would be undefined.
    EXPECT_EQ(p.outcome, c.outcome) << c.args[0];
    // Help and refusal write the same summary to the same stream; they differ only in the outcome
    // and in the line before it, which is empty for help.
    EXPECT_EQ(err.str(), c.message + std::string(kSetSummary)) << c.args[0];
  }
}

// A switch takes no value from the next argument; "=true" and "=false" set it explicitly.
TEST(OptionsParseTest, Switches) {
  const OptionSet set{
      "status",
      {
          {"v", "false", "say more", true, OptionKind::Switch},
          {"keyring", "false", "keep the keys in the kernel keyring", true, OptionKind::Switch},
          {"file", "", "env file", true},
      }};
  struct Case {
    Args args;
    std::string v;
    std::string keyring;
    Args positional;
  };
  // As with text options the last setting wins: "-v", "-v=false" ends as "false". The bare form
  // stands for "true", and values are kept as text, not as bool.
  const Case cases[] = {
      {{}, "false", "false", {}},
      {{"-v"}, "true", "false", {}},
      {{"--keyring", "x"}, "false", "true", {"x"}},  // the next argument stays an argument
      {{"-v", "-file", "F", "n"}, "true", "false", {"n"}},
      {{"-v=false"}, "false", "false", {}},
      {{"-v", "-v=false", "--keyring=true"}, "false", "true", {}},
  };
  for (const Case& c : cases) {
    std::ostringstream err;
    const ParsedOptions p = parseOptions(set, c.args, err);
    EXPECT_EQ(p.outcome, Outcome::Parsed);
    EXPECT_EQ(p.values.at("v"), c.v);
    EXPECT_EQ(p.values.at("keyring"), c.keyring);
    EXPECT_EQ(p.positional, c.positional);
  }
  std::ostringstream err;
  EXPECT_EQ(parseOptions(set, {"-v=yes"}, err).outcome, Outcome::Rejected);
  // The refused value is quoted in the message. In the summary a switch shows neither a type word
  // nor its "false" default, and the one-letter -v has its help on the same line after a tab,
  // while longer names put it on the next line.
  EXPECT_EQ(err.str(),
            "invalid boolean value \"yes\" for -v: parse error\n"
            "Usage of status:\n"
            "  -file string\n"
            "    \tenv file\n"
            "  -keyring\n"
            "    \tkeep the keys in the kernel keyring\n"
            "  -v\tsay more\n");
}

// A switch given a value takes Go's truth values ("1", "t", "true", "0", "f", "false", ...);
// any other value is refused, and a switch never swallows the next argument.
TEST(OptionsParseTest, SwitchValuesAreTruthValues) {
  const OptionSet set{"list", {{"offline", "false", "read the cache", true, OptionKind::Switch}}};
  const struct {
    Args args;
    Outcome outcome;
    std::string offline;
    Args positional;
  } cases[] = {
      {{}, Outcome::Parsed, "false", {}},
      {{"--offline", "x"}, Outcome::Parsed, "true", {"x"}},
      {{"-offline=1"}, Outcome::Parsed, "true", {}},
      {{"-offline=T"}, Outcome::Parsed, "true", {}},
      {{"--offline", "--offline=0"}, Outcome::Parsed, "false", {}},
      {{"--offline=False", "-x"}, Outcome::Rejected, "", {}},
      {{"--offline=yes"}, Outcome::Rejected, "", {}},
  };
  for (const auto& c : cases) {
    std::ostringstream err;
    const ParsedOptions p = parseOptions(set, c.args, err);
    // An assertion, so that the values below are not read after an unexpected outcome. The whole
    // list is printed because the first row has no argument to use as a label.
    ASSERT_EQ(p.outcome, c.outcome) << testing::PrintToString(c.args);
    // The refused rows carry an empty placeholder for the value, which is not compared.
    if (c.outcome != Outcome::Parsed) continue;
    EXPECT_EQ(p.values.at("offline"), c.offline);
    EXPECT_EQ(p.positional, c.positional);
  }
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
  // A line break in a help text repeats the indentation, so "two" and "lines" align. The password
  // entry has a default, but its false flag keeps it out of the output.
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

// A switch takes no value: the argument after it is the next option or argument, and a text
// option's value may look like the switch.
TEST(OptionsSwitchTest, BesideTextOptions) {
  OptionSet set{
      "login",
      {{"server", "s", "vault server", true}, {"force", "false", "do it", true, OptionKind::Switch}}};
  struct Case {
    std::vector<std::string> args;
    std::string force, server;
    std::vector<std::string> positional;
  };
  // The same text "-force" sets the switch in the second row and is plain data in the last, where
  // -server has already claimed it; the switch then keeps its default.
  const Case cases[] = {
      {{}, "false", "s", {}},
      {{"-force", "-server", "x"}, "true", "x", {}},
      {{"--force", "name"}, "true", "s", {"name"}},
      {{"-server", "-force"}, "false", "-force", {}},  // a value, even when it looks like the switch
  };
  for (const Case& c : cases) {
    std::ostringstream err;
    const ParsedOptions p = parseOptions(set, c.args, err);
    EXPECT_EQ(p.outcome, ParsedOptions::Outcome::Parsed);
    EXPECT_EQ(p.values.at("force"), c.force);
    EXPECT_EQ(p.values.at("server"), c.server);
    EXPECT_EQ(p.positional, c.positional);
  }
  std::ostringstream summary;
  writeOptionSummary(set, summary);
  EXPECT_EQ(summary.str(),
            "Usage of login:\n  -force\n    \tdo it\n  -server string\n    \tvault server (default \"s\")\n");
}

// The flag that hides a default affects only the summary; parsing without arguments still yields
// the default as the value.
TEST(OptionsSummaryTest, HiddenDefaultStillApplies) {
  const OptionSet login{"login", {{"password", "hunter2", "master password (prefer env)", false}}};
  std::ostringstream err;
  const ParsedOptions p = parseOptions(login, {}, err);
  EXPECT_EQ(p.values.at("password"), "hunter2");
}

// A switch repeated, or followed by "--", still leaves the arguments after it as they are, and
// a value that is not a truth value is refused.
TEST(OptionsParseTest, SwitchesBeforeArguments) {
  const OptionSet set{"rm", {{"trash", "false", "to the trash", true, OptionKind::Switch}}};
  // Each row pairs the arguments with the expected switch value and the positional arguments left
  // over. In the last row "--" is consumed, which lets "-n" through as an argument instead of
  // being refused as an unknown option.
  const std::pair<Args, std::pair<std::string, Args>> parsed[] = {
      {{"n"}, {"false", {"n"}}},
      {{"--trash", "n"}, {"true", {"n"}}},
      {{"-trash", "-trash", "n"}, {"true", {"n"}}},
      {{"--trash", "--", "-n"}, {"true", {"-n"}}},
  };
  for (const auto& [args, want] : parsed) {
    std::ostringstream err;
    const ParsedOptions p = parseOptions(set, args, err);
    EXPECT_EQ(p.outcome, Outcome::Parsed);
    EXPECT_EQ(p.values.at("trash"), want.first);
    EXPECT_EQ(p.positional, want.second);
    // This equivalence holds because no row sets the switch to false explicitly; a row with
    // "-trash=false" would need its own expectation, as an option given with an empty or default
    // value still counts as given.
    EXPECT_EQ(p.given.contains("trash"), want.first == "true");
  }
  std::ostringstream err;
  // An empty value after "=" is an error for a switch, unlike a text option, where "-file=" is
  // accepted as an empty string.
  EXPECT_EQ(parseOptions(set, {"-trash=", "n"}, err).outcome, Outcome::Rejected);
  EXPECT_EQ(
      err.str(),
      "invalid boolean value \"\" for -trash: parse error\nUsage of rm:\n  -trash\n    \tto the trash\n");
}

}  // namespace
}  // namespace kovra
