/*
 * Checks the logger from the call to the JSON line it writes: value conversion, level filtering,
 * pairs from With and from a context, and where the lines end up. Cases mostly log through a
 * Captured, whose loggers share one in-memory sink, and read the result back with ParseLine. The
 * raw text is searched as well where parsing would hide something, such as an escape or a repeated
 * key. A test that writes several lines through one Captured clears the sink in between, because
 * Only expects exactly one. Tests near the end replace the sink with a real descriptor, the
 * redirected default output or a child process's standard error.
 */
#include "log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

namespace logging {
namespace {

using nlohmann::json;

// Parsing without exceptions turns malformed text into a discarded value, so the failure is
// reported together with the line. The check is not fatal: a caller that goes on to read members
// with get must test for a discarded value itself.
json ParseLine(const std::string& line) {
  json j = json::parse(line, nullptr, /*allow_exceptions=*/false);
  EXPECT_FALSE(j.is_discarded()) << line;
  return j;
}

// All loggers made by one instance write to the same sink, so Lines also shows what loggers
// derived from them by With or FromContext wrote.
struct Captured {
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  LoggerPtr Logger(Level level = Level::kDebug) { return NewWithSink(level, sink); }
  std::vector<std::string> Lines() { return sink->Lines(); }
  // The count check does not stop the test, so an empty sink yields a null value instead of an
  // access past the end. With several lines the first is returned after the failure is recorded.
  json Only() {
    auto lines = Lines();
    EXPECT_EQ(lines.size(), 1u);
    return lines.empty() ? json() : ParseLine(lines[0]);
  }
};

TEST(LogLineTest, MembersAndValues) {
  Captured c;
  // Seconds, nanoseconds and zone offset in seconds. 1709622489 is 07:08:09 UTC on 2024-03-05, so
  // an offset of 3600 must print as 08:08:09 with +01:00.
  base::Time t{1709622489, 123456789, 3600};
  c.Logger()->Info("query <done> & ok", "rows", 5, "name", "a<b>&c", "err", base::New("boom"), "took",
                   std::chrono::microseconds(1500), "ratio", 0.25, "big", uint64_t{18446744073709551615u}, "at", t,
                   "none", nullptr, "flag", true, "small", 1e-7, "neg", int8_t{-5});
  auto lines = c.Lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& raw = lines[0];
  // HTML-sensitive characters are escaped everywhere in the line.
  EXPECT_EQ(raw.find_first_of("<>&"), std::string::npos) << raw;
  // Looked for in the raw text, since the parser turns the escapes back into the plain characters.
  EXPECT_NE(raw.find(R"("query \u003cdone\u003e \u0026 ok")"), std::string::npos) << raw;
  json j = ParseLine(raw);
  EXPECT_EQ(j["@level"], "info");
  EXPECT_EQ(j["@message"], "query <done> & ok");
  EXPECT_FALSE(j.contains("@module"));
  std::string ts = j["@timestamp"];
  // yyyy-mm-ddThh:mm:ss.uuuuuu then Z or +hh:mm / -hh:mm.
  const std::string digits = "dddd-dd-ddTdd:dd:dd.dddddd";
  // The pattern has 26 characters, so the stamp is 27 long with Z or 32 with a numeric offset.
  // Checking this first keeps the indexing below in range.
  ASSERT_TRUE(ts.size() == digits.size() + 1 || ts.size() == digits.size() + 6) << ts;
  for (size_t i = 0; i < digits.size(); ++i) {
    // The cast matters because isdigit is undefined for negative char values.
    EXPECT_TRUE(digits[i] == 'd' ? std::isdigit(static_cast<unsigned char>(ts[i])) != 0 : ts[i] == digits[i]) << ts;
  }
  std::string zone = ts.substr(digits.size());
  EXPECT_TRUE(zone == "Z" || (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':')) << ts;
  EXPECT_EQ(j["rows"], 5);
  EXPECT_EQ(j["name"], "a<b>&c");
  EXPECT_EQ(j["err"], "boom");
  EXPECT_EQ(j["took"], "1.5ms");
  EXPECT_EQ(j["ratio"], 0.25);
  // The largest uint64 would be rounded if it passed through a double on the way.
  EXPECT_EQ(j["big"].get<uint64_t>(), 18446744073709551615u);
  EXPECT_EQ(j["at"], "2024-03-05T08:08:09.123456789+01:00");
  EXPECT_TRUE(j["none"].is_null());
  EXPECT_EQ(j["flag"], true);
  // The spelling of the exponent is only visible in the raw text; 1e-7 and 1e-07 parse to the same
  // number.
  EXPECT_NE(raw.find(R"("small":1e-7)"), std::string::npos) << raw;
  EXPECT_EQ(j["neg"], -5);
  // Eleven pairs plus level, message and timestamp; anything extra, such as a module, would raise
  // the count.
  EXPECT_EQ(j.size(), 14u);
}

// Two clock readings bracket the call, and the written stamp must fall between them. It carries
// only microseconds: a call at .1234567 s is written as .123456, which is 700 ns early, hence the
// one microsecond of slack at the lower end.
TEST(LogLineTest, TimestampIsLocalTimeOfTheCall) {
  Captured c;
  base::Time before = base::Time::Now();
  c.Logger()->Info("x");
  base::Time after = base::Time::Now();
  std::string ts = c.Only()["@timestamp"];
  base::Result<base::Time> parsed = base::ParseRFC3339(ts);
  ASSERT_TRUE(parsed.ok()) << ts;
  EXPECT_EQ(parsed->offset_sec, before.Local().offset_sec);
  // Microsecond truncation can put it just below `before`.
  EXPECT_GE(parsed->Add(std::chrono::microseconds(1)), before);
  EXPECT_LE(*parsed, after);
}

// A call is written when its level is at or above the logger's, with trace below debug. Each row
// uses its own sink, so a line count of 0 or 1 decides it.
TEST(LogLevelTest, Filtering) {
  struct Case {
    Level logger;
    Level call;
    bool written;
  };
  const Case kCases[] = {
      {Level::kDebug, Level::kDebug, true}, {Level::kDebug, Level::kError, true}, {Level::kInfo, Level::kDebug, false},
      {Level::kInfo, Level::kInfo, true},   {Level::kWarn, Level::kInfo, false},  {Level::kWarn, Level::kWarn, true},
      {Level::kError, Level::kWarn, false}, {Level::kError, Level::kError, true}, {Level::kTrace, Level::kDebug, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(LevelName(c.logger)) + " <- " + std::string(LevelName(c.call)));
    Captured cap;
    LoggerPtr l = cap.Logger(c.logger);
    EXPECT_EQ(l->Level(), c.logger);
    switch (c.call) {
      case Level::kDebug:
        l->Debug("m");
        break;
      case Level::kInfo:
        l->Info("m");
        break;
      case Level::kWarn:
        l->Warn("m");
        break;
      // Stands for error, the only other call level in the table; a row with a trace call would
      // end up here and log an error.
      default:
        l->Error("m");
        break;
    }
    auto lines = cap.Lines();
    ASSERT_EQ(lines.size(), c.written ? 1u : 0u);
    if (c.written) {
      EXPECT_EQ(ParseLine(lines[0])["@level"], LevelName(c.call));
    }
  }
  EXPECT_EQ(DefaultLogger()->Level(), Level::kDebug);
  EXPECT_FALSE(DefaultLogger()->Enabled(Level::kTrace));
  EXPECT_EQ(New()->Level(), Level::kDebug);
  EXPECT_EQ(NewWithLevel(Level::kWarn)->Level(), Level::kWarn);
}

// Counts how often it is turned into text.
struct Expensive {
  // Shared by the whole process because the formatter has no instance to count in, so a test must
  // reset it before use.
  static inline std::atomic<int> formatted{0};
};

}  // namespace
}  // namespace logging

// A specialization of a fmt template can't be declared inside namespace logging, which is why both
// namespaces are closed above and reopened below. It must also come before the first call that
// logs an Expensive.
template <>
struct fmt::formatter<logging::Expensive> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const logging::Expensive&, Ctx& ctx) const {
    logging::Expensive::formatted++;
    // Handing over to the string formatter makes the logged value an ordinary string.
    return fmt::formatter<std::string_view>::format("expensive", ctx);
  }
};

namespace logging {
namespace {

// The argument must not be turned into text when the level filters the call out. The second call
// shows that the counter works, and that a written line formats its value exactly once.
TEST(LogLevelTest, FilteredCallsConvertNothing) {
  Captured c;
  LoggerPtr l = c.Logger(Level::kInfo);
  Expensive::formatted = 0;
  l->Debug("dropped", "v", Expensive{});
  EXPECT_EQ(Expensive::formatted, 0);
  l->Info("kept", "v", Expensive{});
  EXPECT_EQ(Expensive::formatted, 1);
  EXPECT_EQ(c.Only()["v"], "expensive");
}

TEST(LogWithTest, PairsOddListsAndOverrides) {
  Captured c;
  LoggerPtr base_logger = c.Logger();
  // The list is odd, so the last value has no partner and must appear under EXTRA_VALUE_AT_END. It
  // is passed on to the logger derived next.
  LoggerPtr with = base_logger->With("a", 1, "dangling");
  LoggerPtr more = with->With("b", "x");
  more->Info("m", "a", 2);
  json j = c.Only();
  EXPECT_EQ(j["a"], 2);  // the call's pair replaces the logger's
  EXPECT_EQ(j["b"], "x");
  EXPECT_EQ(j["EXTRA_VALUE_AT_END"], "dangling");
  // The parsed object holds a key once even if the line repeats it, so the duplicate is searched
  // for in the text: first and last occurrence must coincide.
  auto raw = c.Lines()[0];
  EXPECT_EQ(raw.find("\"a\""), raw.rfind("\"a\"")) << "duplicate key in " << raw;

  // With never changes the logger it is called on.
  c.sink->Clear();
  base_logger->Info("plain");
  // Only level, message and timestamp are left, so neither the pairs given to With nor the earlier
  // call's pair stuck to this logger.
  EXPECT_EQ(c.Only().size(), 3u);

  struct Case {
    const char* name;
    std::function<void(const LoggerPtr&)> log;
    const char* key;
    json want;
  };
  // A lone trailing value normally goes under EXTRA_VALUE_AT_END, but a trailing Stacktrace gets
  // the key "stacktrace". A key that is not a string is converted, so 7 becomes "7".
  const Case kCases[] = {
      {"odd call list", [](const LoggerPtr& l) { l->Info("m", "k", 1, 42); }, "EXTRA_VALUE_AT_END", 42},
      {"stack trace at the end", [](const LoggerPtr& l) { l->Error("m", Stacktrace{"main()\n\tf.cc:1"}); },
       "stacktrace", "main()\n\tf.cc:1"},
      {"non-string key", [](const LoggerPtr& l) { l->Info("m", 7, "seven"); }, "7", "seven"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    c.sink->Clear();
    k.log(base_logger);
    json line = c.Only();
    EXPECT_EQ(line[k.key], k.want);
  }
}

// The line's own members are never replaced by pairs, whether they come
// with the call, from With or from the host's metadata; such pairs are left
// out.
TEST(LogWithTest, ReservedMembersAreNeverReplaced) {
  Captured c;
  // The host sends each pair as one metadata value split at ":::", so reserved names can arrive
  // from outside the process as well.
  Values host = ContextualAttributesFromIncomingContext(
      std::vector<std::pair<std::string, std::string>>{{"loggerParamsCtxMetadata", "@level:::boom"},
                                                       {"loggerParamsCtxMetadata", "@message:::forged"},
                                                       {"loggerParamsCtxMetadata", "user:::alice"}});
  base::Context ctx = WithContextualAttributes(base::Context::Background(), host);
  LoggerPtr named = NewWithSink(Level::kDebug, c.sink, "engine");
  struct Case {
    const char* name;
    std::function<void()> log;
  };
  const Case kCases[] = {
      {"host metadata", [&] { c.Logger()->FromContext(ctx)->Info("real message"); }},
      {"call pairs",
       [&] {
         c.Logger()->Info("real message", "@level", "boom", "@message", "forged", "@timestamp", "never", "@caller",
                          "x.cc:1", "@warn", "fake", "@module", "other", "user", "alice");
       }},
      {"With pairs", [&] { c.Logger()->With("@level", "boom", "@message", 1, "user", "alice")->Info("real message"); }},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    c.sink->Clear();
    k.log();
    auto lines = c.Lines();
    ASSERT_EQ(lines.size(), 1u);
    json j = ParseLine(lines[0]);
    EXPECT_EQ(j["@level"], "info");
    EXPECT_EQ(j["@message"], "real message");
    EXPECT_NE(j["@timestamp"], "never");
    // This logger has no name and the line no caller or warning, yet pairs with those keys are
    // still left out: the names are reserved even when the line does not use them.
    EXPECT_FALSE(j.contains("@caller"));
    EXPECT_FALSE(j.contains("@warn"));
    EXPECT_FALSE(j.contains("@module"));
    // The pair next to the refused ones survives, so filtering works pair by pair and does not
    // drop the whole list.
    EXPECT_EQ(j["user"], "alice");
    // Each member once.
    EXPECT_EQ(lines[0].find("\"@level\""), lines[0].rfind("\"@level\"")) << lines[0];
    EXPECT_EQ(lines[0].find("\"@message\""), lines[0].rfind("\"@message\"")) << lines[0];
  }
  c.sink->Clear();
  named->Info("m", "@module", "other");
  EXPECT_EQ(c.Only()["@module"], "engine");
}

// An error with its own JSON form; without a value it stands for a marshaler that fails. The
// message differs from the JSON, so a test can tell which of the two was written.
class JSONError final : public base::ErrorNode, public JSONMarshaler {
 public:
  explicit JSONError(std::optional<std::string> text) : json_(std::move(text)) {}
  std::string Message() const override { return "json error"; }
  std::optional<std::string> MarshalJSON() const override { return json_; }

 private:
  std::optional<std::string> json_;
};

// The same idea for text: MarshalText must win over Message, and the two return different strings
// to show it.
class TextError final : public base::ErrorNode, public TextMarshaler {
 public:
  std::string Message() const override { return "message"; }
  std::optional<std::string> MarshalText() const override { return "text <form>"; }
};

TEST(LogValueTest, ErrorsAndRawJSON) {
  Captured c;
  c.Logger()->Info("m", "j", base::Error(std::make_shared<JSONError>(R"({ "code": 7,
      "why": "a<b" })")),
                   "t", base::Error(std::make_shared<TextError>()), "nil", base::Error(), "raw",
                   RawJSON{"[1, 2,\n 3]"});
  // One record is one line, so line breaks inside embedded JSON must be removed; both the error's
  // JSON and the raw value contain one.
  auto raw = c.Lines().at(0);
  EXPECT_EQ(raw.find('\n'), std::string::npos);
  EXPECT_NE(raw.find(R"("j":{"code":7,"why":"a\u003cb"})"), std::string::npos) << raw;
  json j = ParseLine(raw);
  EXPECT_EQ(j["t"], "text <form>");
  EXPECT_TRUE(j["nil"].is_null());
  EXPECT_EQ(j["raw"], json::array({1, 2, 3}));
}

// One value that JSON can't hold costs the line all its pairs, good ones included, but never the
// line itself. Level, message and timestamp remain, and a warning member takes the place of the
// pairs.
TEST(LogValueTest, UnserializableValuesDegradeTheLine) {
  struct Case {
    const char* name;
    std::function<void(const LoggerPtr&)> log;
  };
  const Case kCases[] = {
      {"NaN", [](const LoggerPtr& l) { l->Warn("m & co", "ok", 1, "bad", std::nan("")); }},
      {"infinity", [](const LoggerPtr& l) { l->Warn("m & co", "bad", -INFINITY); }},
      {"invalid raw JSON", [](const LoggerPtr& l) { l->Warn("m & co", "bad", RawJSON{"{nope"}); }},
      {"failing marshaler",
       [](const LoggerPtr& l) { l->Warn("m & co", "bad", base::Error(std::make_shared<JSONError>(std::nullopt))); }},
      {"bad value held by With", [](const LoggerPtr& l) { l->With("bad", std::nan(""))->Warn("m & co", "ok", 1); }},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    Captured c;
    k.log(c.Logger());
    json j = c.Only();
    // Those three members and the warning make four, so the valid "ok" pair in two of the rows
    // must be gone.
    EXPECT_EQ(j.size(), 4u) << j.dump();
    EXPECT_EQ(j["@level"], "warn");
    EXPECT_EQ(j["@message"], "m & co");
    EXPECT_TRUE(j.contains("@timestamp"));
    EXPECT_EQ(j["@warn"], "logging contained values that don't serialize to json");
  }
}

TEST(ContextualAttributesTest, StoredInTheContext) {
  base::Context root = base::Context::Background();
  EXPECT_TRUE(ContextualAttributesFromContext(root).empty());
  base::Context one = WithContextualAttributes(root, {"pluginId", "p1", "endpoint", "query"});
  base::Context two = WithContextualAttributes(one, {"dsUid", "u1"});
  // Values is a flat list of keys and values, so two pairs count as 4. Still finding 4 here after
  // the second context was derived shows that adding attributes leaves the parent context alone.
  EXPECT_EQ(ContextualAttributesFromContext(one).size(), 4u);
  ASSERT_EQ(ContextualAttributesFromContext(two).size(), 6u);
  // The new pair follows the inherited ones: indexes 0 to 3 hold the first two pairs and 4 is the
  // next key.
  EXPECT_EQ(ContextualAttributesFromContext(two)[4].str(), "dsUid");

  Captured c;
  LoggerPtr l = c.Logger()->With("component", "engine");
  l->FromContext(two)->Info("m", "k", "v");
  json j = c.Only();
  EXPECT_EQ(j["component"], "engine");
  EXPECT_EQ(j["pluginId"], "p1");
  EXPECT_EQ(j["endpoint"], "query");
  EXPECT_EQ(j["dsUid"], "u1");
  EXPECT_EQ(j["k"], "v");
  // The logger FromContext was called on is unchanged.
  c.sink->Clear();
  l->Info("m");
  EXPECT_FALSE(c.Only().contains("pluginId"));
}

// A value counts only if splitting at ":::" gives exactly two non-empty parts; otherwise it is
// skipped without an error. "a::::b" splits at the first three colons into "a" and ":b", while
// "a:::b:::c" gives three parts and is dropped.
TEST(ContextualAttributesTest, FromHostMetadata) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> md;
    std::vector<std::string> want;  // flat key/value list
  };
  const Case kCases[] = {
      {"pairs in order",
       {{"loggerparamsctxmetadata", "user:::alice"}, {"loggerparamsctxmetadata", "org:::1"}},
       {"user", "alice", "org", "1"}},
      {"key case is ignored", {{"LoggerParamsCtxMetadata", "a:::b"}}, {"a", "b"}},
      {"empty value", {{"loggerparamsctxmetadata", "key:::"}}, {}},
      {"empty key", {{"loggerparamsctxmetadata", ":::value"}}, {}},
      {"three parts", {{"loggerparamsctxmetadata", "a:::b:::c"}}, {}},
      {"no separator", {{"loggerparamsctxmetadata", "a::b"}}, {}},
      {"four colons split once", {{"loggerparamsctxmetadata", "a::::b"}}, {"a", ":b"}},
      {"other keys", {{"tenantid", "x:::y"}, {"loggerparamsctxmetadata", "k:::v"}}, {"k", "v"}},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    Values got = ContextualAttributesFromIncomingContext(k.md);
    std::vector<std::string> flat;
    for (const Value& v : got) flat.push_back(v.str());
    EXPECT_EQ(flat, k.want);
    // The same function also takes a multimap. That container orders entries by key, so only the
    // number of results is compared.
    std::multimap<std::string, std::string> mm(k.md.begin(), k.md.end());
    EXPECT_EQ(ContextualAttributesFromIncomingContext(mm).size(), k.want.size());
  }
}

// Lines written concurrently through one descriptor never interleave.
TEST(LogSinkTest, ConcurrentLinesStayWhole) {
  // A writable array, because mkstemp puts the chosen name over the X characters.
  char path[] = "/tmp/kv_log_test_XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  // The file has no name any more but lives on while the descriptor is open, so nothing is left
  // behind if the test stops early.
  LoggerPtr l = NewWithSink(Level::kDebug, NewFdSink(fd));
  constexpr int kThreads = 8, kLines = 300;
  const std::string payload(3000, 'x');  // long lines make interleaving visible
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, since the loop changes its variable while the
    // threads are running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) l->Info("line", "thread", t, "i", i, "payload", payload);
    });
  }
  for (auto& th : threads) th.join();
  std::string all;
  // The writes went through this same descriptor and left its offset at the end, so it must be
  // rewound before reading.
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) all.append(buf, n);
  ::close(fd);
  std::set<std::pair<int, int>> seen;
  size_t start = 0;
  for (size_t end; (end = all.find('\n', start)) != std::string::npos; start = end + 1) {
    json j = ParseLine(all.substr(start, end - start));
    // Fatal, as reading members from a discarded value would throw.
    ASSERT_FALSE(j.is_discarded());
    seen.insert({j["thread"].get<int>(), j["i"].get<int>()});
  }
  // After the last newline nothing may remain, so the file does not end in a partial line.
  EXPECT_EQ(start, all.size());
  // Each thread and index pair is unique, so 8 * 300 = 2400 distinct pairs mean that no line was
  // lost.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

TEST(LogSinkTest, DefaultOutputCanBeRedirected) {
  auto sink = std::make_shared<MemorySink>();
  auto previous = SetDefaultOutputForTesting(sink);
  DefaultLogger()->Debug("to the test", "k", 1);
  New()->Info("also");
  // The earlier output is put back before the checks, so a failing assertion can't leave later
  // tests writing into this sink.
  SetDefaultOutputForTesting(previous);
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(ParseLine(lines[0])["@message"], "to the test");
  EXPECT_EQ(ParseLine(lines[0])["@level"], "debug");
}

TEST(LogSinkTest, NamedLoggerWritesModule) {
  auto sink = std::make_shared<MemorySink>();
  NewWithSink(Level::kInfo, sink, "engine")->Info("m");
  EXPECT_EQ(ParseLine(sink->Lines().at(0))["@module"], "engine");
}

// The default logger keeps writing to the standard error the process had when
// it was captured, after descriptor 2 is replaced (as the handshake does).
TEST(LogStderrDeathTest, WritesToTheCapturedStderr) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child re-runs this test from the start; it finds the file through
  // its parent's pid.
  auto path_for = [](pid_t pid) { return "/tmp/kv_log_stderr_" + std::to_string(pid); };
  // Used by the parent alone. The child would compute a different name from its own pid, so it
  // derives the path from getppid instead.
  const std::string path = path_for(::getpid());
  // The order in the child matters: descriptor 2 is pointed at the file, captured, and only then
  // replaced by the pipe. The line must reach the file while a non-blocking read finds the pipe
  // empty. The captured descriptor must also be a separate one that closes on exec. Codes 2, 3 and
  // 5 stand for a failed open, pipe or flush, and 4 for a failed final check.
  EXPECT_EXIT(
      {
        int file = ::open(path_for(::getppid()).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (file < 0) std::_Exit(2);
        ::dup2(file, 2);
        int original = CaptureOriginalStderr();
        int pipe_fds[2];
        if (::pipe(pipe_fds) != 0) std::_Exit(3);
        ::dup2(pipe_fds[1], 2);  // what the handshake does
        DefaultLogger()->Info("after the swap");
        if (!FlushOriginalStderr(std::chrono::seconds(10))) std::_Exit(5);
        char c;
        ::fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
        bool pipe_empty = ::read(pipe_fds[0], &c, 1) < 0;
        bool cloexec = (::fcntl(original, F_GETFD) & FD_CLOEXEC) != 0;
        std::_Exit(pipe_empty && cloexec && original != 2 ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
  // Back in the parent, after the child has exited and flushed, the file holds what it logged.
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  ::unlink(path.c_str());
  EXPECT_EQ(ParseLine(line).value("@message", ""), "after the swap");
}

}  // namespace
}  // namespace logging
