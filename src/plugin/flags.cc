/*
 * Parses the executable's boolean options and builds their usage text, both from the table
 * kOptions. ParseFlags walks the arguments from left to right and sets the matching Flags field
 * through a member pointer, until it meets an argument that ends the options, a help request or an
 * error.
 */
#include "plugin/flags.h"

#include <ostream>

#include "base/format.h"
#include "base/strconv.h"

namespace plugin {

namespace {

// Ties an option to the Flags field it sets, so a new option needs only a field and a row in
// kOptions.
struct Option {
  std::string_view name;
  std::string_view usage;
  bool Flags::*field;
};

// Sorted by name, the order of the usage text.
constexpr Option kOptions[] = {
    {"buildinfo", "print build info and exit", &Flags::buildinfo},
    {"standalone", "should this run standalone", &Flags::standalone},
    {"version", "print version and exit", &Flags::version},
};

}  // namespace

std::string FlagsUsage(std::string_view program) {
  std::string out = "Usage of ";
  out.append(program).append(":\n");
  for (const Option& o : kOptions) {
    out.append("  -").append(o.name).append("\n    \t").append(o.usage).append("\n");
  }
  return out;
}

FlagsResult ParseFlags(std::span<const std::string_view> args, std::string_view program, std::ostream& err) {
  FlagsResult result;
  // Options set by earlier arguments stay in the returned result, so callers must check the
  // outcome before using the flags.
  auto fail = [&](const std::string& message) {
    err << message << '\n' << FlagsUsage(program);
    err.flush();
    result.outcome = FlagsOutcome::kError;
    return result;
  };
  for (std::string_view arg : args) {
    if (arg.size() < 2 || arg[0] != '-') break;
    std::string_view name = arg.substr(1);
    if (name[0] == '-') {
      name.remove_prefix(1);
      if (name.empty()) break;  // "--" ends the options
    }
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + std::string(arg));
    std::string_view value;
    bool has_value = false;
    // Splits at the first equals sign: "-version=false" gives the name "version" and the value
    // "false".
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    const Option* option = nullptr;
    for (const Option& o : kOptions) {
      if (o.name == name) option = &o;
    }
    // Help is not in the table, so it is tested only after the lookup fails. Any value is already
    // cut off, so "-h=x" prints the usage too.
    if (option == nullptr) {
      if (name == "help" || name == "h") {
        err << FlagsUsage(program);
        err.flush();
        result.outcome = FlagsOutcome::kHelp;
        return result;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    bool on = true;
    if (has_value) {
      base::Result<bool> parsed = base::ParseBool(value);
      if (!parsed.ok()) {
        return fail("invalid boolean value " + base::Quote(value) + " for -" + std::string(name) + ": parse error");
      }
      on = *parsed;
    }
    // The last occurrence wins: "-version -version=false" leaves version false.
    result.flags.*(option->field) = on;
  }
  return result;
}

}  // namespace plugin
