/*
 * Drives a data source instance through its health check and resource calls, and checks the
 * content sniffing used for HTTP bodies. Build makes an instance over a scripted TestDriver; its
 * first callback adjusts the driver, its second the SQLDatasource. Resource tests send a
 * ResourceRequest through CallResource and gather the responses with Recorded, whose sender
 * appends them to a vector. Custom routes and hooks have to be set before the instance is created
 * or called, so the tests do that inside the callbacks or ahead of NewDatasource.
 */
#include <gtest/gtest.h>

#include "sqlengine/datasource.h"
#include "sqlengine/http.h"
#include "sqlengine/sqlengine_internal.h"
#include "test_driver.h"

namespace sqlengine {
namespace {

using testing::Build;
using testing::LogCapture;
using testing::TestDriver;

backend::CheckHealthResult Result(backend::HealthStatus s, std::string msg) {
  return backend::CheckHealthResult{s, std::move(msg), ""};
}

TEST(CheckHealthTest, OutcomesWithHooks) {
  struct Case {
    std::string name;
    bool ping_fails;
    // An empty optional leaves the hook uninstalled, which the table keeps apart from a hook that
    // is installed and answers OK.
    std::optional<backend::HealthStatus> pre, post;
    backend::HealthStatus want;
    std::string want_message;
    // False just for the pre hook that answers an error: the check must end there without touching
    // the database.
    bool pinged;
  };
  using HS = backend::HealthStatus;
  // An OK from a hook does not decide the message. In "post OK" the hook answers OK with the text
  // "post says no", yet the expected message is the default one; a hook's text counts when its
  // status is an error.
  const Case kCases[] = {
      {"reachable", false, {}, {}, HS::OK, "Data source is working", true},
      {"unreachable", true, {}, {}, HS::Error, "connection refused", true},
      {"pre OK continues", false, HS::OK, {}, HS::OK, "Data source is working", true},
      {"pre ERROR stops", false, HS::Error, {}, HS::Error, "pre says no", false},
      {"post ERROR", false, {}, HS::Error, HS::Error, "post says no", true},
      {"post OK", false, {}, HS::OK, HS::OK, "Data source is working", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The hooks keep a reference to c, which holds because the instance dies in the same
    // iteration.
    auto b = Build(
        [&](TestDriver& d) {
          if (c.ping_fails) d.ping_error = base::New("connection refused");
        },
        [&](SQLDatasource& ds) {
          if (c.pre)
            ds.PreCheckHealth = [&](const base::Context&, const backend::CheckHealthRequest&) {
              return Result(*c.pre, "pre says no");
            };
          if (c.post)
            ds.PostCheckHealth = [&](const base::Context&, const backend::CheckHealthRequest&) {
              return Result(*c.post, "post says no");
            };
        });
    auto res = b.ds->CheckHealth(base::Context::Background(), backend::CheckHealthRequest{});
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(res.value().Status, c.want);
    EXPECT_EQ(res.value().Message, c.want_message);
    // The driver's list of opened handles is guarded by its mutex. One ping is expected even when
    // the ping fails, so a failed check is not repeated.
    std::lock_guard lock(b.driver->mu);
    EXPECT_EQ(b.driver->dbs.at(0)->pings(), c.pinged ? 1 : 0);
  }
}

TEST(CheckHealthTest, DefaultHandleOpenedLateAndDriverErrorReported) {
  // Building succeeds although connecting fails; the failure shows up only once the health check
  // needs the handle. It then comes back as a normal result with status Error, not as a failed
  // Result.
  auto b = Build([](TestDriver& d) { d.fail_connect = true; });
  auto res = b.ds->CheckHealth(base::Context::Background(), backend::CheckHealthRequest{});
  EXPECT_EQ(res.value().Status, backend::HealthStatus::Error);
  EXPECT_EQ(res.value().Message, "dial tcp 127.0.0.1:1: connect: connection refused");
  // The same instance must recover when the database comes back, so an earlier failed open may not
  // be remembered.
  b.driver->fail_connect = false;
  res = b.ds->CheckHealth(base::Context::Background(), backend::CheckHealthRequest{});
  EXPECT_EQ(res.value().Status, backend::HealthStatus::OK);
}

// ---- resources ----

struct Recorded {
  std::vector<backend::CallResourceResponse> sent;
  // The lambda holds this, so a Recorded must stay where it was made: the sender of a copy would
  // still append to the original's vector.
  backend::CallResourceResponseSenderFunc sender{[this](backend::CallResourceResponse r) {
    sent.push_back(std::move(r));
    return base::Error();
  }};
};

backend::CallResourceRequest ResourceRequest(std::string path, std::string url, std::string body = "") {
  backend::CallResourceRequest req;
  req.Path = std::move(path);
  req.URL = std::move(url);
  // The method follows from the body: requests with options are POST, the rest GET.
  req.Method = body.empty() ? "GET" : "POST";
  req.Body = std::move(body);
  return req;
}

// Stands in for a provider of completion values. Schemas fails on purpose to show how provider
// errors are answered, while Tables and Columns keep the options they got, so a test can see what
// the request body turned into.
class FakeCompletable : public Completable {
 public:
  base::Result<std::vector<std::string>> Schemas(const base::Context&, const Options&) override {
    return base::New("schemas unavailable");
  }
  base::Result<std::vector<std::string>> Tables(const base::Context&, const Options& o) override {
    last = o;
    return std::vector<std::string>{"a", "b"};
  }
  base::Result<std::vector<std::string>> Columns(const base::Context&, const Options& o) override {
    last = o;
    // Echoing the option proves that the body was parsed: {"table":"t1"} must come back as ["t1"],
    // and a request without the option as ["none"].
    return std::vector<std::string>{o.count("table") ? o.at("table") : "none"};
  }
  Options last;
};

TEST(ResourceTest, CompletionRoutes) {
  auto completable = std::make_shared<FakeCompletable>();
  auto with = Build(nullptr, [&](SQLDatasource& ds) { ds.Completable = completable; });
  auto without = Build();
  struct Case {
    std::string name;
    SQLDatasource* ds;
    backend::CallResourceRequest req;
    int status;
    std::string body;
    // Without a value the header must be absent, not merely unchecked.
    std::optional<std::string> content_type;
  };
  // Paths work with or without a leading slash, as "/columns" and "tables" show. JSON bodies end
  // in a newline, part of the exact comparison. Errors from options or provider are answered with
  // status 400 and the bare error text, without a content type.
  const Case kCases[] = {
      {"no completable", without.ds.get(), ResourceRequest("tables", "tables"), 400, "not implemented", std::nullopt},
      {"tables", with.ds.get(), ResourceRequest("tables", "tables"), 200, "[\"a\",\"b\"]\n", "application/json"},
      {"columns with options", with.ds.get(), ResourceRequest("/columns", "columns", R"({"table":"t1"})"), 200,
       "[\"t1\"]\n", "application/json"},
      {"options not texts", with.ds.get(), ResourceRequest("columns", "columns", R"({"table":1})"), 400,
       "json: cannot unmarshal number into Go value of type string", std::nullopt},
      {"provider failure", with.ds.get(), ResourceRequest("schemas", "schemas"), 400, "schemas unavailable",
       std::nullopt},
      {"unknown path", with.ds.get(), ResourceRequest("nope", "nope"), 404, "404 page not found\n",
       "text/plain; charset=utf-8"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Recorded rec;
    ASSERT_FALSE(c.ds->CallResource(base::Context::Background(), c.req, rec.sender));
    // Even an error is answered by exactly one response, while the call itself reports no error.
    ASSERT_EQ(rec.sent.size(), 1u);
    EXPECT_EQ(rec.sent[0].Status, c.status);
    EXPECT_EQ(rec.sent[0].Body, c.body);
    auto it = rec.sent[0].Headers.find("Content-Type");
    if (c.content_type) {
      ASSERT_NE(it, rec.sent[0].Headers.end());
      EXPECT_EQ(it->second, std::vector<std::string>{*c.content_type});
    } else {
      EXPECT_EQ(it, rec.sent[0].Headers.end());
    }
  }
  // An empty body gives empty options.
  Recorded rec;
  // A stale entry is planted first, so the check below can pass only if the call really replaced
  // the options.
  completable->last = {{"stale", "x"}};
  ASSERT_FALSE(with.ds->CallResource(base::Context::Background(), ResourceRequest("tables", "tables"), rec.sender));
  EXPECT_TRUE(completable->last.empty());
}

TEST(ResourceTest, CustomRoutesTargetsAndChunks) {
  std::vector<std::string> seen;
  auto b = Build(nullptr, [&](SQLDatasource& ds) {
    ds.CustomRoutes["/echo"] = [&](http::ResponseWriter& w, const http::Request& r) {
      // Records what the handler is given. Path "echo" with URL "echo?schema=x" must arrive as
      // "GET /echo?schema=x": slash added, query split off.
      seen.push_back(r.Method + " " + r.Path + "?" + r.RawQuery);
      w.Write("plain text");
    };
    ds.CustomRoutes["/stream"] = [](http::ResponseWriter& w, const http::Request&) {
      // Headers and status are set ahead of the first write because they travel with the first
      // response alone.
      w.Header()["X-Kind"] = {"chunks"};
      w.WriteHeader(201);
      w.Write("one");
      w.Flush();
      w.Flush();  // nothing new: no response
      w.Write("two");
      w.Write("three");
    };
  });
  Recorded rec;
  ASSERT_FALSE(b.ds->CallResource(base::Context::Background(), ResourceRequest("echo", "echo?schema=x"), rec.sender));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "GET /echo?schema=x");
  ASSERT_EQ(rec.sent.size(), 1u);
  EXPECT_EQ(rec.sent[0].Status, 200);
  // The handler sets neither status nor content type, so both the 200 and the type are supplied
  // for it.
  EXPECT_EQ(rec.sent[0].Headers.at("Content-Type"), std::vector<std::string>{"text/plain; charset=utf-8"});

  Recorded chunks;
  ASSERT_FALSE(b.ds->CallResource(base::Context::Background(), ResourceRequest("stream", "stream"), chunks.sender));
  // The first flush sends "one", the second has nothing to send, and the two later writes are
  // joined and sent when the handler is done. The follow-up chunk carries status 0 and no headers,
  // marking it as a continuation.
  ASSERT_EQ(chunks.sent.size(), 2u);
  EXPECT_EQ(chunks.sent[0].Status, 201);
  EXPECT_EQ(chunks.sent[0].Body, "one");
  EXPECT_EQ(chunks.sent[0].Headers.at("X-Kind"), std::vector<std::string>{"chunks"});
  EXPECT_EQ(chunks.sent[1].Status, 0);
  EXPECT_TRUE(chunks.sent[1].Headers.empty());
  EXPECT_EQ(chunks.sent[1].Body, "twothree");

  // A malformed URL is the call's error.
  Recorded none;
  // "%zz" is no valid percent escape. The path alone would match a route, so the URL is what
  // fails, and nothing may be sent.
  auto err = b.ds->CallResource(base::Context::Background(), ResourceRequest("echo", "ec%zzho"), none.sender);
  EXPECT_TRUE(err);
  EXPECT_TRUE(none.sent.empty());
}

TEST(ResourceTest, RedefiningADefaultRouteFailsTheInstance) {
  // Build is not used here because creating the instance is expected to fail.
  auto ds = SQLDatasource::NewDatasource(std::make_shared<TestDriver>());
  ds->CustomRoutes["/tables"] = [](http::ResponseWriter&, const http::Request&) {};
  auto inst = ds->NewDatasource(base::Context::Background(), testing::TestSettings());
  ASSERT_FALSE(inst.ok());
  EXPECT_EQ(inst.error().Message(), "unable to redefine /tables, use the Completable interface instead");
  EXPECT_TRUE(status::IsPluginError(inst.error()));
}

TEST(ResourceTest, FailedSendIsLogged) {
  LogCapture logs;
  auto b = Build();
  backend::CallResourceResponseSenderFunc failing(
      [](backend::CallResourceResponse) { return base::New("stream closed"); });
  // The sender's error does not become the call's error; the log line is its one trace. The driver
  // has no completion provider, but the 400 answer still has to be sent, which is enough to
  // trigger the failure.
  EXPECT_FALSE(b.ds->CallResource(base::Context::Background(), ResourceRequest("tables", "tables"), failing));
  EXPECT_EQ(logs.Count("Failed to send resource response"), 1);
}

TEST(DetectContentTypeTest, Signatures) {
  struct Case {
    std::string data;
    std::string want;
  };
  // Leading blanks are skipped before a tag is matched, and the tag must end there: "<html>" is
  // HTML, "<htmlx" plain text. Data with embedded NUL bytes is given an explicit length, since the
  // literal would otherwise be cut at the first one. The video literal is split after \x18 because
  // the hex escape would swallow the following "f".
  const Case kCases[] = {
      {"", "text/plain; charset=utf-8"},
      {"  <html>", "text/html; charset=utf-8"},
      {"<htmlx", "text/plain; charset=utf-8"},
      {"<p>", "text/html; charset=utf-8"},
      {" \n<?xml", "text/xml; charset=utf-8"},
      {"{\"a\":1}", "text/plain; charset=utf-8"},
      {std::string("bin\0ary", 7), "application/octet-stream"},
      {"\x1b[0m color", "text/plain; charset=utf-8"},
      {"%PDF-1.4", "application/pdf"},
      {"\x89PNG\r\n\x1a\n", "image/png"},
      {std::string("\x00\x00\x00\x18"
                   "ftypmp42\x00\x00\x00\x00mp42isom",
                   24),
       "video/mp4"},
      {std::string("RIFF\x00\x00\x00\x00WEBPVP8 ", 16), "image/webp"},
      {"\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
      {"PK\x03\x04rest", "application/zip"},
      {"\x1f\x8b\x08rest", "application/x-gzip"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(http::DetectContentType(c.data), c.want);
  }
}

}  // namespace
}  // namespace sqlengine
