/*
 * Drives the plugin's command line parser with a table of argument lists and compares the usage
 * text word for word. Each row names the outcome, the three flags and the first line written to
 * the error stream. The parser takes one or two dashes alike and a boolean value after "=", and
 * leaves the rest alone once it meets an argument that is no option. Errors and help requests both
 * end with the usage text, so ParseFlags and FlagsUsage are checked against each other.
 */
#include "plugin/flags.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace plugin {
namespace {

TEST(FlagsTest, Parse) {
  struct Case {
    std::vector<std::string_view> args;
    FlagsOutcome outcome;
    bool buildinfo, version, standalone;
    std::string first_err_line;  // empty: nothing written
  };
  // A repeated option takes its last value: "-buildinfo=T" followed by "-buildinfo=0" ends up
  // false.
  const Case kCases[] = {
      {{}, FlagsOutcome::kOk, false, false, false, ""},
      {{"-buildinfo"}, FlagsOutcome::kOk, true, false, false, ""},
      {{"--version"}, FlagsOutcome::kOk, false, true, false, ""},
      {{"-standalone", "-version"}, FlagsOutcome::kOk, false, true, true, ""},
      {{"-version=false"}, FlagsOutcome::kOk, false, false, false, ""},
      {{"-buildinfo=T", "-buildinfo=0"}, FlagsOutcome::kOk, false, false, false, ""},
      // Parsing stops at the first argument that is no option, and after "--".
      {{"serve", "-nonsense"}, FlagsOutcome::kOk, false, false, false, ""},
      {{"-version", "--", "-nonsense"}, FlagsOutcome::kOk, false, true, false, ""},
      {{"-", "-version"}, FlagsOutcome::kOk, false, false, false, ""},
      {{"-nonsense"}, FlagsOutcome::kError, false, false, false, "flag provided but not defined: -nonsense"},
      {{"-version", "-x=1"}, FlagsOutcome::kError, false, true, false, "flag provided but not defined: -x"},
      {{"-version=yes"},
       FlagsOutcome::kError,
       false,
       false,
       false,
       "invalid boolean value \"yes\" for -version: parse error"},
      {{"---version"}, FlagsOutcome::kError, false, false, false, "bad flag syntax: ---version"},
      {{"-=1"}, FlagsOutcome::kError, false, false, false, "bad flag syntax: -=1"},
      {{"-h"}, FlagsOutcome::kHelp, false, false, false, "Usage of prog:"},
      {{"--help"}, FlagsOutcome::kHelp, false, false, false, "Usage of prog:"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args.empty() ? std::string("(none)") : std::string(c.args[0]));
    std::ostringstream err;
    FlagsResult r = ParseFlags(c.args, "prog", err);
    EXPECT_EQ(r.outcome, c.outcome);
    // The flag columns count only for kOk rows; after an error or a help request they are not
    // compared.
    if (c.outcome == FlagsOutcome::kOk) {
      EXPECT_EQ(r.flags.buildinfo, c.buildinfo);
      EXPECT_EQ(r.flags.version, c.version);
      EXPECT_EQ(r.flags.standalone, c.standalone);
    }
    std::string text = err.str();
    // With nothing written, find gives npos and the empty text matches the empty column.
    EXPECT_EQ(text.substr(0, text.find('\n')), c.first_err_line);
    // Every failure and the help request print the full usage after it.
    if (c.outcome != FlagsOutcome::kOk) {
      EXPECT_TRUE(text.ends_with(FlagsUsage("prog"))) << text;
    }
  }
}

// The program name is printed as given, path included, and the options come in alphabetical order.
TEST(FlagsTest, UsageText) {
  EXPECT_EQ(FlagsUsage("/usr/bin/x"),
            "Usage of /usr/bin/x:\n"
            "  -buildinfo\n"
            "    \tprint build info and exit\n"
            "  -standalone\n"
            "    \tshould this run standalone\n"
            "  -version\n"
            "    \tprint version and exit\n");
}

}  // namespace
}  // namespace plugin
