/*
 * Runs a table of user agent strings through UserAgent::Parse, where an accepted string must split
 * into version, OS and arch and print back byte for byte, and a refused one must give the same
 * message whichever part is malformed.
 */
#include "config/useragent.h"

#include <gtest/gtest.h>

namespace config {
namespace {

TEST(UserAgentTest, Parse) {
  struct Case {
    const char* in;
    const char* version;  // nullptr: parse error
    const char* os;
    const char* arch;
  };
  // The version may carry bytes above 0x7f, even \xff, which is not valid UTF-8, and a vertical
  // tab, but a horizontal tab or a trailing newline makes the string fail.
  const Case kCases[] = {
      {"Korvane/10.1.0 (linux; amd64)", "10.1.0", "linux", "amd64"},
      {"Korvane/11.0.0-pre.1+build7 (darwin; arm64)", "11.0.0-pre.1+build7", "darwin", "arm64"},
      {"Korvane/10.1.0-\xc3\xa9 (linux; amd64)", "10.1.0-\xc3\xa9", "linux", "amd64"},
      {"Korvane/10.1.0-\xff (linux; amd64)", "10.1.0-\xff", "linux", "amd64"},
      {"Korvane/10.1.0\v (linux; amd64)", "10.1.0\v", "linux", "amd64"},
      {"Korvane/10.1.0-a\tb (linux; amd64)", nullptr, nullptr, nullptr},
      {"Korvane/10.1.0 (linux; amd64)\n", nullptr, nullptr, nullptr},
      {"Korvane/10.1.0", nullptr, nullptr, nullptr},
      {"Korvane/10.1 (linux; amd64)", nullptr, nullptr, nullptr},
      {"korvane/10.1.0 (linux; amd64)", nullptr, nullptr, nullptr},
      {"Korvane/10.1.0 (linux; amd64) extra", nullptr, nullptr, nullptr},
      {"Korvane/10.1.0 (linux-gnu; amd64)", nullptr, nullptr, nullptr},
      {"", nullptr, nullptr, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    auto r = UserAgent::Parse(c.in);
    // The continue keeps r from being dereferenced when it holds an error.
    if (!c.version) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), "invalid user agent format");
      continue;
    }
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->KorvaneVersion(), c.version);
    EXPECT_EQ(r->OS(), c.os);
    EXPECT_EQ(r->Arch(), c.arch);
    EXPECT_FALSE(r->IsUnknown());
    EXPECT_EQ(r->String(), c.in);
  }
}

}  // namespace
}  // namespace config
