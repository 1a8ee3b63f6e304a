// SPDX-License-Identifier: MIT
// The option parser every command's options go through.
//
// An option is written with one dash or two, its value after "=" or as the next argument
// (even one that begins with a dash); a switch never takes the next argument, and a value
// written onto it is a truth value. "--" ends the options. The summary printed for "-h" and
// after a rejected option shows each default (which main.cpp may take from the environment),
// a URL's redacted and a secret's never. With OptionPlacement::BeforeArguments the first
// positional argument ends the options, so a command line after it passes through untouched.
#include "cmd/kovra/options.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "cmd/kovra/bytes.h"
#include "cmd/kovra/redact.h"

namespace kovra {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void appendHex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHexDigits[(v >> shift) & 0xF];
}

// Printable means a letter, mark, number, punctuation or symbol, or the ASCII blank; every
// other character (other spaces included) is shown as an escape.
bool isPrintable(utf8proc_int32_t r) {
  if (r == ' ') return true;
  const utf8proc_category_t c = utf8proc_category(r);
  return c >= UTF8PROC_CATEGORY_LU && c <= UTF8PROC_CATEGORY_SO;
}

// The default in double quotes, with '"', '\\' and non-printable characters as backslash
// escapes, so that a default holding a control character cannot garble the terminal.
std::string quote(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    utf8proc_int32_t r = 0;
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i);
    const utf8proc_ssize_t n = utf8proc_iterate(p, static_cast<utf8proc_ssize_t>(s.size() - i), &r);
    if (n <= 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    const std::string_view bytes = s.substr(i, static_cast<std::size_t>(n));
    i += static_cast<std::size_t>(n);
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (isPrintable(r)) {
      out += bytes;
    } else if (r == '\a') {
      out += "\\a";
    } else if (r == '\b') {
      out += "\\b";
    } else if (r == '\f') {
      out += "\\f";
    } else if (r == '\n') {
      out += "\\n";
    } else if (r == '\r') {
      out += "\\r";
    } else if (r == '\t') {
      out += "\\t";
    } else if (r == '\v') {
      out += "\\v";
    } else if (r < ' ' || r == 0x7F) {
      out += "\\x";
      appendHex(out, static_cast<std::uint32_t>(r), 2);
    } else if (r < 0x10000) {
      out += "\\u";
      appendHex(out, static_cast<std::uint32_t>(r), 4);
    } else {
      out += "\\U";
      appendHex(out, static_cast<std::uint32_t>(r), 8);
    }
  }
  out += '"';
  return out;
}

std::string summaryText(const OptionSet& set) {
  std::vector<const OptionSpec*> sorted;
  sorted.reserve(set.options.size());
  for (const OptionSpec& o : set.options) sorted.push_back(&o);
  std::sort(sorted.begin(), sorted.end(),
            [](const OptionSpec* a, const OptionSpec* b) { return a->name < b->name; });

  std::string out = "Usage of " + set.name + ":\n";
  for (const OptionSpec* o : sorted) {
    // A short switch keeps its description on its own line, as Go's flag package prints it.
    const std::string head = "  -" + o->name + (o->kind == OptionKind::Switch ? "" : " string");
    out += head + (head.size() <= 4 ? "\t" : "\n    \t");
    // A description of several lines keeps its continuation lines under the first.
    for (char c : o->description) {
      out += c;
      if (c == '\n') out += "    \t";
    }
    if (o->showDefault && !o->defaultValue.empty() && o->kind == OptionKind::Text) {
      // A URL default (the server from VLT_SERVER) may carry a user name and password.
      const bool url = o->defaultValue.find("://") != std::string::npos;
      out += " (default " + quote(url ? redactUrl(o->defaultValue) : o->defaultValue) + ")";
    }
    out += '\n';
  }
  return out;
}

const OptionSpec* findOption(const OptionSet& set, std::string_view name) {
  for (const OptionSpec& o : set.options) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

// Writes the message line and the summary in one piece, so nothing can come between them.
void reject(const OptionSet& set, std::ostream& err, std::string message, ParsedOptions& result) {
  message += '\n';
  message += summaryText(set);
  err.write(message.data(), static_cast<std::streamsize>(message.size()));
  result.outcome = ParsedOptions::Outcome::Rejected;
}

// A truth value as Go's flag package reads one; none for any other text.
std::optional<bool> truthValue(std::string_view given) {
  for (std::string_view on : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (given == on) return true;
  }
  for (std::string_view off : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (given == off) return false;
  }
  return std::nullopt;
}

// A switch, given as -`name`, with the value written onto it if any. A switch never takes the
// next argument: "-keyring x" leaves x an argument. False when the value is refused.
bool takeSwitch(const OptionSet& set, const OptionSpec& option, std::string_view name,
                std::optional<std::string_view> value, std::ostream& err, ParsedOptions& result) {
  const std::string_view given = value.value_or("true");
  const std::optional<bool> on = truthValue(given);
  if (!on) {
    reject(set, err,
           "invalid boolean value \"" + std::string(given) + "\" for -" + std::string(name) + ": parse error",
           result);
    return false;
  }
  result.values[option.name] = *on ? "true" : "false";
  result.given.insert(option.name);
  return true;
}

// An option's value, which a later one replaces (a repeatable option keeps them all).
void takeValue(const OptionSpec& option, std::string_view value, ParsedOptions& result) {
  std::string& slot = result.values[option.name];
  if (!option.showDefault) wipeText(slot);  // a secret's default, about to be dropped
  slot = std::string(value);
  result.given.insert(option.name);
  if (option.repeatable) result.repeated[option.name].push_back(slot);
}

}  // namespace

void writeOptionSummary(const OptionSet& set, std::ostream& err) {
  const std::string text = summaryText(set);
  err.write(text.data(), static_cast<std::streamsize>(text.size()));
}

ParsedOptions parseOptions(const OptionSet& set, const std::vector<std::string>& args, std::ostream& err,
                           OptionPlacement placement) {
  ParsedOptions result;
  for (const OptionSpec& o : set.options) {
    result.values[o.name] = o.defaultValue;
    if (o.repeatable) result.repeated[o.name];
  }

  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') {  // a positional argument, a lone "-" included
      if (placement == OptionPlacement::BeforeArguments) break;
      result.positional.push_back(arg);
      ++i;
      continue;
    }
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {  // "--" ends the options and is consumed
        ++i;
        result.optionsEndedByDashes = true;
        break;
      }
      dashes = 2;
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      reject(set, err, "bad flag syntax: " + arg, result);
      return result;
    }
    ++i;

    std::optional<std::string_view> value;
    if (const std::size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    const OptionSpec* option = findOption(set, name);
    if (option == nullptr) {
      if (name == "h" || name == "help") {
        writeOptionSummary(set, err);
        result.outcome = ParsedOptions::Outcome::Help;
        return result;
      }
      reject(set, err, "flag provided but not defined: -" + std::string(name), result);
      return result;
    }
    if (option->kind == OptionKind::Switch) {
      if (!takeSwitch(set, *option, name, value, err, result)) return result;
      continue;
    }
    if (!value) {
      if (i == args.size()) {
        reject(set, err, "flag needs an argument: -" + std::string(name), result);
        return result;
      }
      value = args[i++];  // the next argument, even when it begins with a dash
    }
    takeValue(*option, *value, result);
  }
  result.positional.insert(result.positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i),
                           args.end());
  return result;
}

}  // namespace kovra
