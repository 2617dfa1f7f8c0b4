// The command line of the executable: three boolean options, parsed with the
// rules of Go's flag package (one or two leading dashes, "-name=value" with
// a boolean value, parsing stops at the first non-option argument or "--",
// "-h"/"-help" prints the usage).
#pragma once

#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

namespace plugin {

struct Flags {
  bool buildinfo = false;   // "print build info and exit"
  bool version = false;     // "print version and exit"
  bool standalone = false;  // "should this run standalone"
};

enum class FlagsOutcome {
  kOk,     // flags parsed
  kHelp,   // -h or -help: usage printed, exit with status 0
  kError,  // error and usage printed, exit with status 2
};

struct FlagsResult {
  FlagsOutcome outcome = FlagsOutcome::kOk;
  Flags flags;
};

// Parses `args` (the arguments after the program name). Errors and the usage
// ("Usage of <program>:" and one entry per option) go to `err`.
FlagsResult ParseFlags(std::span<const std::string_view> args, std::string_view program, std::ostream& err);

// The usage text, as printed for -h.
std::string FlagsUsage(std::string_view program);

}  // namespace plugin
