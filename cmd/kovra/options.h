// SPDX-License-Identifier: MIT
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace kovra {

// A named set of text-valued options, parsed with one or two leading dashes.
struct OptionSpec {
  std::string name;
  std::string defaultValue;
  std::string description;
  bool showDefault = true;  // false for secrets: the summary never prints their default
  // A flag takes no value: given, it is "1"; "-name=1" and "-name=true" say the same,
  // "-name=0" and "-name=false" the opposite ("0").
  bool flag = false;
};

struct OptionSet {
  std::string name;
  std::vector<OptionSpec> options;
};

struct ParsedOptions {
  enum class Outcome { Parsed, Help, Rejected };
  Outcome outcome = Outcome::Parsed;
  std::map<std::string, std::string> values;  // every option, with its default when not given
  std::vector<std::string> positional;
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
