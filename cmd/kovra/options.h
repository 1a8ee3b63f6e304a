// SPDX-License-Identifier: MIT
#pragma once

#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace kovra {

// What an option takes: a text value, or nothing (a switch, whose value is "true" once given;
// "-name=false" turns it off again, and "-name=1", "-name=0" and Go's other truth values are
// read as "true" and "false").
enum class OptionKind { Text, Switch };

// A named set of options, parsed with one or two leading dashes.
struct OptionSpec {
  std::string name;
  std::string defaultValue;
  std::string description;
  bool showDefault = true;  // false for secrets: the summary never prints their default
  OptionKind kind = OptionKind::Text;
  bool repeatable = false;  // every value given is kept (ParsedOptions::repeated), not the last only
};

struct OptionSet {
  std::string name;
  std::vector<OptionSpec> options;
};

struct ParsedOptions {
  enum class Outcome { Parsed, Help, Rejected };
  Outcome outcome = Outcome::Parsed;
  std::map<std::string, std::string> values;  // every option, with its default when not given
  std::set<std::string> given;                // the options the arguments gave, even as ""
  // Each repeatable option, with its values in the order given (none when not given).
  std::map<std::string, std::vector<std::string>> repeated;
  std::vector<std::string> positional;
  bool optionsEndedByDashes = false;  // a "--" ended the options (and is not in `positional`)
};

// Where options may stand among the other arguments. Before them only: parsing ends at the first
// argument that is not an option, so what follows may begin with a dash (a value, a k=v). Or
// anywhere: options may also follow an argument, up to a "--", which ends them for good.
enum class OptionPlacement { BeforeArguments, Anywhere };

// Parses `args` (the arguments after the command word). On a help request it writes the
// summary to `err` (Outcome::Help: exit 0); on a rejection the message and the summary
// (Outcome::Rejected: exit 2).
ParsedOptions parseOptions(const OptionSet& set, const std::vector<std::string>& args, std::ostream& err,
                           OptionPlacement placement = OptionPlacement::BeforeArguments);
void writeOptionSummary(const OptionSet& set, std::ostream& err);

}  // namespace kovra
