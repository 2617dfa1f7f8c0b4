/*
 * Checks how the plugin's build info is written as JSON, read back, taken from the running build,
 * and printed by the info mode. MarshalInfo and ParseInfo are tested as a pair on fixed texts,
 * while the embedded-info test and the mode tests go through GetBuildInfo. That getter is a
 * replaceable global, so the fixture for the mode tests saves it before each test and puts it back
 * afterwards; a test that replaced it without the fixture would change what later tests see.
 */
#include "plugin/buildinfo.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

namespace plugin::buildinfo {
namespace {

TEST(BuildInfoTest, MarshalLeavesOutEmptyKeys) {
  struct Case {
    Info info;
    const char* json;
  };
  const Case kCases[] = {
      {{1700000000123, "korvane-islemark-datasource", "1.2.3"},
       R"({"time":1700000000123,"pluginID":"korvane-islemark-datasource","version":"1.2.3"})"},
      {{0, "id", ""}, R"({"pluginID":"id"})"},
      {{5, "", "v"}, R"({"time":5,"version":"v"})"},
      {{}, "{}"},
      // Strings are escaped as JSON, HTML-safe.
      {{0, "", "1.0<beta>\"&"}, R"({"version":"1.0\u003cbeta\u003e\"\u0026"})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.json);
    auto text = MarshalInfo(c.info);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, c.json);
    // The way back shows that a key left out reads as zero or empty, so "{}" gives a default Info.
    auto back = ParseInfo(*text);
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_EQ(*back, c.info);
  }
}

TEST(BuildInfoTest, ParseFailures) {
  struct Case {
    const char* embedded;
    const char* error_prefix;
  };
  // Empty text has its own message. "[1]" is valid JSON but no object, and the last row is an
  // object whose time has the wrong type.
  const Case kCases[] = {
      {"", "build info was not set when this was compiled"},
      {"{", "invalid build info JSON"},
      {"[1]", "invalid build info JSON"},
      {R"({"time":"soon"})", "invalid build info JSON: "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.embedded);
    auto info = ParseInfo(c.embedded);
    ASSERT_FALSE(info.ok());
    EXPECT_TRUE(info.error().Message().starts_with(c.error_prefix)) << info.error().Message();
  }
}

TEST(BuildInfoTest, EmbeddedInfoNamesThisPlugin) {
  auto info = GetBuildInfo.GetInfo();
  ASSERT_TRUE(info.ok()) << info.error().Message();
  EXPECT_EQ(info->PluginID, "korvane-islemark-datasource");
  EXPECT_FALSE(info->Version.empty());
  EXPECT_GT(info->Time, 1'600'000'000'000);  // milliseconds, not seconds
}

class RunInfoModeTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = GetBuildInfo; }
  void TearDown() override { GetBuildInfo = saved_; }
  GetterFunc saved_;
};

TEST_F(RunInfoModeTest, Output) {
  GetBuildInfo.fn = [] { return base::Result<Info>(Info{42, "p", "9.9"}); };
  struct Case {
    Flags flags;
    const char* out;
  };
  // version wins when both flags are set.
  const Case kCases[] = {
      {{.buildinfo = true}, "{\"time\":42,\"pluginID\":\"p\",\"version\":\"9.9\"}\n"},
      {{.version = true}, "9.9\n"},
      {{.buildinfo = true, .version = true}, "9.9\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.out);
    std::ostringstream out;
    EXPECT_FALSE(RunInfoMode(c.flags, out));
    EXPECT_EQ(out.str(), c.out);
  }
}

TEST_F(RunInfoModeTest, Failures) {
  std::ostringstream out;
  EXPECT_EQ(RunInfoMode(Flags{.standalone = true}, out).Message(), "build info mode not enabled");

  GetBuildInfo.fn = [] { return ParseInfo(""); };
  base::Error err = RunInfoMode(Flags{.buildinfo = true}, out);
  EXPECT_EQ(err.Message(), "get build info: build info was not set when this was compiled");
  // out is shared by both calls above, so this covers the two of them.
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace plugin::buildinfo
