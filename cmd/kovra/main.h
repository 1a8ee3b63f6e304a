// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <limits>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/kovra/cache.h"
#include "cmd/kovra/commands.h"
#include "cmd/kovra/options.h"
#include "cmd/kovra/result.h"

namespace kovra {

// The entry point: runs one command and returns the exit status (0 success, 1 usage error
// or failure, 2 option rejection).
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// Whether an option summary prints the option's default; never for a secret.
enum class DefaultShown { Yes, No };

// Whether an option may be given more than once, each value kept (ParsedOptions::repeated).
enum class Repeatable { No, Yes };

// One option of a command. Its default is the environment variable `env` when that is set
// and non-empty (read when the command runs), otherwise `fallback`.
struct CommandOption {
  std::string_view name;
  const char* env;  // nullptr for a fixed default
  std::string_view fallback;
  std::string_view description;
  DefaultShown shown;
  OptionKind kind = OptionKind::Text;  // a switch's value is "true" or "false" (its fallback)
  Repeatable repeatable = Repeatable::No;
};

// The other words that run a command: none, one or two ("--version", "-V").
class Aliases {
 public:
  constexpr Aliases(const char* word)  // NOLINT(google-explicit-constructor): "" and "w" in the table
      : words_{word, {}}, size_(words_[0].empty() ? 0 : 1) {}
  constexpr Aliases(std::string_view first, std::string_view second) : words_{first, second}, size_(2) {}
  constexpr const std::string_view* begin() const { return words_; }
  constexpr const std::string_view* end() const { return words_ + size_; }
  constexpr bool empty() const { return size_ == 0; }

 private:
  std::string_view words_[2];
  std::size_t size_;
};

constexpr std::size_t kAnyNumber = std::numeric_limits<std::size_t>::max();

// One row per command: usage, argument checks and dispatch all read this table, so a new
// command is one row and one handler. The members are in the order a row reads, which costs a
// few bytes of padding in a table of a few dozen rows.
struct Command {  // NOLINT(clang-analyzer-optin.performance.Padding)
  std::string_view word;
  Aliases alias;                 // other words that run the same command, or empty
  std::string_view synopsis;     // the usage line, and the error line when arguments are wrong
  std::string_view description;  // the rest of the usage line
  std::size_t minArguments;      // positional arguments, options not counted
  std::size_t maxArguments;      // kAnyNumber when there is no limit
  std::span<const CommandOption> options;
  OptionPlacement placement;
  // Runs the command with its parsed options and positional arguments, which the entry point
  // has already checked against the row.
  Status (*handle)(const ParsedOptions& parsed, Io io);
  // What it does with the vault (cache.h): a read may take the sync cache and has the option
  // --offline (VLT_OFFLINE); a write always syncs; None for a command that reads no items.
  VaultUse use;
};

// Every command, in the order of the usage text.
std::span<const Command> commands();
// The option set of a command, with the defaults the environment gives them now.
OptionSet optionSet(const Command& c);

// The usage text: a title line, then one line per command: two blanks, the synopsis padded to
// 29 characters and the description (so descriptions start in column 32).
std::string usageText();
void usage(std::ostream& err);
// The value of environment variable `k` when set and non-empty, otherwise `def`.
std::string envOr(const char* k, std::string_view def);
// Writes "kovra: " and the message, its control characters escaped (escapeControls); returns
// the exit status 1 for the caller to return.
int fatal(std::ostream& err, std::string_view message);
inline int fatal(std::ostream& err, const Error& e) { return fatal(err, e.message()); }

}  // namespace kovra
