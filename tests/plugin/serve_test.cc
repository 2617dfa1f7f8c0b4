// The serving layer on a real gRPC server over a Unix socket: plugin set and
// registration, fault recovery, server options, metrics and reflection.
#include "plugin/serve.h"

#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <prometheus/registry.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backend/adapters.h"
#include "backend/convert.h"
#include "backend/grpc_status.h"
#include "base/errors_typed.h"
#include "data/field.h"
#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "log/log.h"
#include "observability/registry.h"
#include "pluginv2/backend.grpc.pb.h"
#include "status/status.h"

namespace plugin {
namespace {

using backend::ToGRPCStatus;

// Throws what the plugin id of the request asks for.
void MaybeThrow(const std::string& what) {
  // The cases cover a standard exception, the project's own fault type, and thrown values that are
  // no exception objects at all. Any other text returns normally, so the same handlers also serve
  // ordinary calls.
  if (what == "panic-std") throw std::runtime_error("boom");
  if (what == "panic-fault") throw base::Fault("index 3 out of range [0, 2)");
  if (what == "panic-int") throw 7;
  if (what == "panic-string") throw std::string("plain text");
}

// The plugin id in the request context works as the trigger: "panic-int" makes the call throw,
// while "fine" gets a normal answer.
class TestDiagnostics final : public pluginv2::Diagnostics::Service {
 public:
  grpc::Status CheckHealth(grpc::ServerContext*, const pluginv2::CheckHealthRequest* req,
                           pluginv2::CheckHealthResponse* resp) override {
    MaybeThrow(req->plugincontext().pluginid());
    resp->set_status(pluginv2::CheckHealthResponse::OK);
    resp->set_message("fine");
    return grpc::Status::OK;
  }
};

// Each query's ref id works as the trigger. A normal query adds one entry to the response map
// under its ref id, so the answer grows with the number of distinct ids.
class TestData final : public pluginv2::Data::Service {
 public:
  grpc::Status QueryData(grpc::ServerContext*, const pluginv2::QueryDataRequest* req,
                         pluginv2::QueryDataResponse* resp) override {
    for (const auto& q : req->queries()) {
      MaybeThrow(q.refid());
      // This fails the whole call with a status, rather than putting an error into one query's
      // response. The downstream mark is turned into a status detail that ErrorStatusTest unpacks
      // on the client.
      if (q.refid() == "downstream") {
        return ToGRPCStatus(status::enrichWithErrorSourceInfo(status::DownstreamError(base::New("db gone"))));
      }
      (*resp->mutable_responses())[q.refid()].set_error("");
    }
    return grpc::Status::OK;
  }
};

// RunStream sends two packets made from the path, then lets the path trigger a fault. Path "ok"
// gives "ok0" and "ok1" and a clean end.
class TestStream final : public pluginv2::Stream::Service {
 public:
  grpc::Status RunStream(grpc::ServerContext*, const pluginv2::RunStreamRequest* req,
                         grpc::ServerWriter<pluginv2::StreamPacket>* writer) override {
    for (int i = 0; i < 2; ++i) {
      pluginv2::StreamPacket packet;
      packet.set_data(req->path() + std::to_string(i));
      writer->Write(packet);
    }
    // The throw comes after the writes on purpose: it tests a fault in a stream that has already
    // delivered messages.
    MaybeThrow(req->path());
    return grpc::Status::OK;
  }
  grpc::Status SubscribeStream(grpc::ServerContext*, const pluginv2::SubscribeStreamRequest* req,
                               pluginv2::SubscribeStreamResponse* resp) override {
    resp->set_data(req->path());
    return grpc::Status::OK;
  }
  // PublishStream is left to the generated default (Unimplemented).
};

// The process id separates test processes running at once, and the atomic counter separates
// servers within one process. Process 41 would get names ending in "41-0.sock", then "41-1.sock".
std::string TempSocketPath() {
  static std::atomic<int> n{0};
  auto dir = std::filesystem::temp_directory_path();
  return (dir / ("kv-serve-test-" + std::to_string(::getpid()) + "-" + std::to_string(n++) + ".sock")).string();
}

// A server built the way the plugin builds it, on a fresh socket.
class TestServer {
 public:
  // opts is moved into opts_ first, and the plugin set is then built from the member. This relies
  // on opts_ being declared before plugins_; the moved-from parameter must not be used.
  explicit TestServer(ServeOpts opts) : opts_(std::move(opts)), plugins_(BuildPluginSet(opts_)) {
    path_ = TempSocketPath();
    grpc::ServerBuilder builder;
    builder.AddListeningPort("unix:" + path_, grpc::InsecureServerCredentials());
    // The services and limits go into the builder, so this has to come before BuildAndStart.
    // Failures are recorded with EXPECT because the ASSERT macros return from the function and
    // cannot be used in a constructor.
    base::Error err = ConfigureServer(opts_, plugins_, builder);
    EXPECT_FALSE(err) << err.Message();
    server_ = builder.BuildAndStart();
    EXPECT_NE(server_, nullptr);
    grpc::ChannelArguments args;
    // -1 lifts the client's own size limits, so a RESOURCE_EXHAUSTED in the size tests comes from
    // the server's options and not from this channel.
    args.SetMaxReceiveMessageSize(-1);
    args.SetMaxSendMessageSize(-1);
    channel_ = grpc::CreateCustomChannel("unix:" + path_, grpc::InsecureChannelCredentials(), args);
  }
  // Shutdown without a deadline waits for running handlers, and only then is the socket file
  // removed. Removing a file that is already gone is not an error.
  ~TestServer() {
    if (server_) server_->Shutdown();
    std::filesystem::remove(path_);
  }
  std::shared_ptr<grpc::Channel> channel() const { return channel_; }

 private:
  // The declaration order matters for destruction too: the server goes before the plugin set and
  // the options, which hold the service objects it calls.
  ServeOpts opts_;
  PluginSet plugins_;
  std::string path_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

// Resource, admission and conversion stay unset. The registration and reflection tests depend on
// this to see services that are not served, so adding one here changes what they check.
ServeOpts FullOpts() {
  ServeOpts opts;
  opts.diagnostics = std::make_shared<TestDiagnostics>();
  opts.data = std::make_shared<TestData>();
  opts.stream = std::make_shared<TestStream>();
  return opts;
}

grpc::Status CheckHealth(grpc::Channel& channel, const std::string& plugin_id,
                         pluginv2::CheckHealthResponse* resp = nullptr) {
  // The stub wants a shared pointer, but this function only has a reference. The empty deleter
  // makes a pointer that does not own the channel, so the caller must keep the channel alive
  // during the call.
  auto stub = pluginv2::Diagnostics::NewStub(std::shared_ptr<grpc::Channel>(&channel, [](grpc::Channel*) {}));
  grpc::ClientContext ctx;
  pluginv2::CheckHealthRequest req;
  req.mutable_plugincontext()->set_pluginid(plugin_id);
  pluginv2::CheckHealthResponse local;
  // Callers interested only in the status may pass no response; the message then goes into a local
  // one.
  return stub->CheckHealth(&ctx, req, resp ? resp : &local);
}

// Captures the default logger's lines for one test.
class CapturedLog {
 public:
  // The sink replaces the output of the whole default logger, and the previous one is kept for the
  // destructor. Two overlapping captures must therefore end in reverse order, which scoped local
  // variables do.
  CapturedLog() : sink_(std::make_shared<logging::MemorySink>()) {
    previous_ = logging::SetDefaultOutputForTesting(sink_);
  }
  ~CapturedLog() { logging::SetDefaultOutputForTesting(previous_); }
  std::vector<nlohmann::json> Lines(const std::string& message) const {
    std::vector<nlohmann::json> out;
    for (const auto& line : sink_->Lines()) {
      // Each captured line has to be valid JSON, since parse throws otherwise and fails the test.
      // A line without "@message" counts as having an empty one.
      auto j = nlohmann::json::parse(line);
      if (j.value("@message", "") == message) out.push_back(j);
    }
    return out;
  }

 private:
  std::shared_ptr<logging::MemorySink> sink_;
  std::shared_ptr<logging::Sink> previous_;
};

TEST(RecoveryTest, HandlerFaultsBecomeUnknownAndServingContinues) {
  // The capture starts before the server and, as a local declared first, ends after it, so
  // everything the server logs while it runs or stops lands in the sink.
  CapturedLog log;
  TestServer server(FullOpts());
  struct Case {
    const char* trigger;
    const char* message;
  };
  // The expected text shows how each kind is described: a standard exception by its message, a
  // thrown string by its content, and a thrown int by its type name, since the value 7 is not
  // reported.
  const Case kCases[] = {
      {"panic-std", "panic triggered: boom"},
      {"panic-fault", "panic triggered: index 3 out of range [0, 2)"},
      {"panic-int", "panic triggered: unknown exception of type int"},
      {"panic-string", "panic triggered: plain text"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.trigger);
    // Each fault is followed by a normal call on the same server and channel, which proves that
    // the fault ended only its own call.
    grpc::Status st = CheckHealth(*server.channel(), c.trigger);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(st.error_message(), c.message);
    pluginv2::CheckHealthResponse resp;
    ASSERT_TRUE(CheckHealth(*server.channel(), "fine", &resp).ok());
    EXPECT_EQ(resp.message(), "fine");
  }
  // One error line per fault, with the fault's text and a stack.
  auto lines = log.Lines("panic triggered");
  // The sizes must match before the loop, because it uses one index for both lists. The calls run
  // one after the other, so the log order equals the case order.
  ASSERT_EQ(lines.size(), std::size(kCases));
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i]["@level"], "error");
    // The log field holds the bare text, while the client's message has the prefix: "boom" in the
    // log becomes "panic triggered: boom" in the status.
    EXPECT_EQ("panic triggered: " + lines[i]["error"].get<std::string>(), kCases[i].message);
    std::string stack = lines[i].value("stack", "");
    // More than two line breaks means at least three, so a bare one-line note in place of a stack
    // would not pass.
    EXPECT_GT(std::count(stack.begin(), stack.end(), '\n'), 2) << lines[i].dump();
  }
}

TEST(RecoveryTest, StreamFaultAfterMessagesEndsTheStreamWithUnknown) {
  TestServer server(FullOpts());
  auto stub = pluginv2::Stream::NewStub(server.channel());
  // Both paths expect the same two packets, so a later fault must not lose what was already
  // written. Only the final status differs.
  for (std::string path : {"ok", "panic-std"}) {
    SCOPED_TRACE(path);
    grpc::ClientContext ctx;
    pluginv2::RunStreamRequest req;
    req.set_path(path);
    auto reader = stub->RunStream(&ctx, req);
    std::vector<std::string> got;
    pluginv2::StreamPacket packet;
    while (reader->Read(&packet)) got.push_back(packet.data());
    EXPECT_EQ(got, (std::vector<std::string>{path + "0", path + "1"}));
    // Finish gives the final status, and it is called only after Read has returned false, when all
    // packets have been taken.
    grpc::Status st = reader->Finish();
    if (path == "ok") {
      EXPECT_TRUE(st.ok()) << st.error_message();
    } else {
      EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
      EXPECT_EQ(st.error_message(), "panic triggered: boom");
    }
  }
}

TEST(PluginSetTest, NamesFollowThePresentServices) {
  struct Case {
    const char* name;
    ServeOpts opts;
    std::set<std::string> names;
  };
  ServeOpts all = FullOpts();
  all.resource = std::make_shared<pluginv2::Resource::Service>();
  all.admission = std::make_shared<pluginv2::AdmissionControl::Service>();
  all.conversion = std::make_shared<pluginv2::ResourceConversion::Service>();
  // This case sets no service at all. It adds one plain plugin under a new name and the same one
  // under "diagnostics", a name that the protocol's set also uses.
  ServeOpts with_extra;
  auto extra = std::make_shared<Plugin>();
  with_extra.extra_plugins = {{"extra", extra}, {"diagnostics", extra}};
  // The "none" case shows that diagnostics is in the set even when no handler for it is given.
  // Each other protocol name appears only when its option is set.
  const Case kCases[] = {
      {"none", ServeOpts{}, {"diagnostics"}},
      {"program", FullOpts(), {"diagnostics", "data", "stream"}},
      {"all", all, {"diagnostics", "resource", "data", "stream", "admission", "conversion"}},
      {"extra", with_extra, {"diagnostics", "extra"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    PluginSet set = BuildPluginSet(c.opts);
    std::set<std::string> names;
    for (const auto& [name, p] : set) names.insert(name);
    EXPECT_EQ(names, c.names);
    // A protocol plugin replaces an extra one of the same name.
    EXPECT_NE(dynamic_cast<GRPCPlugin*>(set.at("diagnostics").get()), nullptr);
  }
}

TEST(RegistrationTest, OnlyPresentServicesAreServed) {
  TestServer server(FullOpts());  // no resource, admission or conversion
  struct Case {
    const char* name;
    // The calls differ in stub, request and response type, so each case wraps its call in a
    // function that returns just the status. They capture ch by reference and run while it is in
    // scope.
    std::function<grpc::Status()> call;
    grpc::StatusCode code;
  };
  auto ch = server.channel();
  const Case kCases[] = {
      {"subscribe reaches the handler",
       [&] {
         grpc::ClientContext ctx;
         pluginv2::SubscribeStreamRequest req;
         req.set_path("p");
         pluginv2::SubscribeStreamResponse resp;
         auto st = pluginv2::Stream::NewStub(ch)->SubscribeStream(&ctx, req, &resp);
         EXPECT_EQ(resp.data(), "p");
         return st;
       },
       grpc::StatusCode::OK},
      {"publish without a handler",
       [&] {
         grpc::ClientContext ctx;
         pluginv2::PublishStreamResponse resp;
         // The stream service is registered but does not override this method. The client gets the
         // same code as for a service that is not registered at all, so the code alone does not
         // tell the two apart.
         return pluginv2::Stream::NewStub(ch)->PublishStream(&ctx, {}, &resp);
       },
       grpc::StatusCode::UNIMPLEMENTED},
      {"admission not registered",
       [&] {
         grpc::ClientContext ctx;
         pluginv2::ValidationResponse resp;
         return pluginv2::AdmissionControl::NewStub(ch)->ValidateAdmission(&ctx, {}, &resp);
       },
       grpc::StatusCode::UNIMPLEMENTED},
      {"conversion not registered",
       [&] {
         grpc::ClientContext ctx;
         pluginv2::ConversionResponse resp;
         return pluginv2::ResourceConversion::NewStub(ch)->ConvertObjects(&ctx, {}, &resp);
       },
       grpc::StatusCode::UNIMPLEMENTED},
      {"resource not registered",
       [&] {
         grpc::ClientContext ctx;
         auto reader = pluginv2::Resource::NewStub(ch)->CallResource(&ctx, {});
         pluginv2::CallResourceResponse resp;
         // The stream is read to its end before Finish is asked for the status. With no such
         // service, no message comes and the loop ends at once.
         while (reader->Read(&resp)) {
         }
         return reader->Finish();
       },
       grpc::StatusCode::UNIMPLEMENTED},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    grpc::Status st = c.call();
    EXPECT_EQ(st.error_code(), c.code) << st.error_message();
  }
}

// One class covers both outcomes: with an empty error registration succeeds without adding
// anything to the builder, and with a set error it fails with exactly that error.
class FailingPlugin final : public GRPCPlugin {
 public:
  explicit FailingPlugin(base::Error err) : err_(std::move(err)) {}
  base::Error GRPCServer(grpc::ServerBuilder&) override { return err_; }

 private:
  base::Error err_;
};

// The two functions treat a plugin without gRPC support differently. RegisterPlugins reports an
// error, while registerExtraPlugins logs a warning, skips it and goes on with the rest.
TEST(RegistrationTest, RegistrationErrors) {
  CapturedLog log;
  grpc::ServerBuilder builder;
  base::Error inner = base::New("nope");
  EXPECT_EQ(RegisterPlugins(builder, {{"odd", std::make_shared<Plugin>()}}).Message(),
            "\"odd\" is not a GRPC-compatible plugin");
  EXPECT_EQ(RegisterPlugins(builder, {{"bad", std::make_shared<FailingPlugin>(inner)}}).Message(),
            "error registering \"bad\": nope");

  auto ok = registerExtraPlugins(builder, {{"a", std::make_shared<FailingPlugin>(base::Error())},
                                           {"b", std::make_shared<Plugin>()},
                                           {"c", std::make_shared<FailingPlugin>(base::Error())}});
  ASSERT_TRUE(ok.ok());
  // The result names only what was registered: "b" is left out, and "c" after it is still handled.
  EXPECT_EQ(*ok, (std::vector<std::string>{"a", "c"}));
  auto skipped = log.Lines("Skipping extra plugin that does not implement GRPCPlugin");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["@level"], "warn");
  EXPECT_EQ(skipped[0]["plugin"], "b");

  // A plugin that does support gRPC but fails to register is not skipped: the whole call fails.
  auto failed = registerExtraPlugins(builder, {{"bad", std::make_shared<FailingPlugin>(inner)}});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "register extra plugin \"bad\": nope");
  // The added text must wrap the cause rather than replace it, so callers can still find the
  // original error in the chain.
  EXPECT_TRUE(base::Is(failed.error(), inner));
}

// The payload sits in one string field, so the encoded message is slightly larger than the given
// size. Tests should keep clear of the exact limit.
pluginv2::QueryDataRequest QueryOfSize(size_t bytes) {
  pluginv2::QueryDataRequest req;
  auto* q = req.add_queries();
  q->set_refid("A");
  q->set_json(std::string(bytes, 'x'));
  return req;
}

TEST(ServerOptionsTest, ReceiveLimit) {
  struct Case {
    const char* name;
    int max_receive;
    size_t payload;
    grpc::StatusCode code;
  };
  // 15 MiB is 15728640 bytes and 17 MiB is 17825792, so the default limit must lie between them.
  // Zero and negative settings both select it. The custom limit counts bytes: 2048 exceeds 1024,
  // while 100 fits with room for the encoding.
  const Case kCases[] = {
      {"default allows 15 MiB", 0, 15u << 20, grpc::StatusCode::OK},
      {"default refuses 17 MiB", 0, 17u << 20, grpc::StatusCode::RESOURCE_EXHAUSTED},
      {"negative means default", -5, 17u << 20, grpc::StatusCode::RESOURCE_EXHAUSTED},
      {"custom limit", 1024, 2048, grpc::StatusCode::RESOURCE_EXHAUSTED},
      {"custom limit allows small", 1024, 100, grpc::StatusCode::OK},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ServeOpts opts = FullOpts();
    opts.grpc_settings.MaxReceiveMsgSize = c.max_receive;
    // The limit is fixed when the server is built, so each case needs its own server.
    TestServer server(opts);
    grpc::ClientContext ctx;
    pluginv2::QueryDataResponse resp;
    grpc::Status st = pluginv2::Data::NewStub(server.channel())->QueryData(&ctx, QueryOfSize(c.payload), &resp);
    EXPECT_EQ(st.error_code(), c.code) << st.error_message();
  }
}

TEST(ServerOptionsTest, SendLimitOnlyWhenSet) {
  // Zero leaves sending without this small limit. With 64, the answer is too large: the twenty ids
  // "ref0" to "ref19" alone take 40 + 50 = 90 bytes. The request itself is still accepted, because
  // only the send limit was changed.
  for (int max_send : {0, 64}) {
    SCOPED_TRACE(max_send);
    ServeOpts opts = FullOpts();
    opts.grpc_settings.MaxSendMsgSize = max_send;
    TestServer server(opts);
    grpc::ClientContext ctx;
    pluginv2::QueryDataRequest req;
    for (int i = 0; i < 20; ++i) req.add_queries()->set_refid("ref" + std::to_string(i));
    pluginv2::QueryDataResponse resp;
    grpc::Status st = pluginv2::Data::NewStub(server.channel())->QueryData(&ctx, req, &resp);
    EXPECT_EQ(st.error_code(), max_send > 0 ? grpc::StatusCode::RESOURCE_EXHAUSTED : grpc::StatusCode::OK);
  }
}

TEST(ErrorStatusTest, SourceDetailReachesTheClient) {
  TestServer server(FullOpts());
  grpc::ClientContext ctx;
  pluginv2::QueryDataRequest req;
  req.add_queries()->set_refid("downstream");
  pluginv2::QueryDataResponse resp;
  grpc::Status st = pluginv2::Data::NewStub(server.channel())->QueryData(&ctx, req, &resp);
  // A plain error has no status code of its own, so the call ends as UNKNOWN with the error's text
  // as its message.
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), "db gone");

  google::rpc::Status details;
  // The error source travels as a serialized google.rpc.Status in the binary details. It repeats
  // the call's code, 2 for UNKNOWN, and its message, and carries the source in one packed
  // ErrorInfo.
  ASSERT_TRUE(details.ParseFromString(st.error_details()));
  EXPECT_EQ(details.code(), 2);
  EXPECT_EQ(details.message(), "db gone");
  ASSERT_EQ(details.details_size(), 1);
  EXPECT_EQ(details.details(0).type_url(), "type.googleapis.com/google.rpc.ErrorInfo");
  google::rpc::ErrorInfo info;
  ASSERT_TRUE(details.details(0).UnpackTo(&info));
  EXPECT_EQ(info.reason(), "");
  EXPECT_EQ(info.domain(), "");
  // The size check makes sure that the source is the only metadata entry, so nothing else reaches
  // the client this way.
  EXPECT_EQ(info.metadata().size(), 1u);
  EXPECT_EQ(info.metadata().at("errorSource"), "downstream");
}

TEST(ErrorStatusTest, ToGRPCStatus) {
  // Code 5 is NOT_FOUND. The third value is carried as opaque detail bytes and must come out
  // unchanged.
  base::Error rpc = base::NewRPCStatusError(5, "missing", "blob");
  struct Case {
    const char* name;
    base::Error err;
    grpc::StatusCode code;
    std::string message, details;
  };
  // In the wrapped case the code and details come from the inner status, while the message is the
  // text of the whole chain. Adding context therefore does not turn a NOT_FOUND into UNKNOWN.
  const Case kCases[] = {
      {"nil", base::Error(), grpc::StatusCode::OK, "", ""},
      {"plain", base::New("bad"), grpc::StatusCode::UNKNOWN, "bad", ""},
      {"status", rpc, grpc::StatusCode::NOT_FOUND, "missing", "blob"},
      {"wrapped status", base::Errorf("query: {}", rpc), grpc::StatusCode::NOT_FOUND,
       "query: rpc error: code = NotFound desc = missing", "blob"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    grpc::Status st = ToGRPCStatus(c.err);
    EXPECT_EQ(st.error_code(), c.code);
    EXPECT_EQ(st.error_message(), c.message);
    EXPECT_EQ(st.error_details(), c.details);
  }
}

// The value of the series of `family` matching all `want` labels in the
// process-wide registry; 0 when absent.
double Series(const std::string& family, const std::map<std::string, std::string>& want) {
  // The first matching series wins, and labels not listed in want are ignored. Callers must give
  // enough labels to single out one series, or they may read another one's value.
  for (const auto& f : observability::DefaultRegistry().Collect()) {
    if (f.name != family) continue;
    for (const auto& m : f.metric) {
      size_t hits = 0;
      // Label names are unique within a series, so as many hits as wanted labels means that each
      // of them matched.
      for (const auto& l : m.label) {
        auto it = want.find(l.name);
        if (it != want.end() && it->second == l.value) ++hits;
      }
      if (hits == want.size()) {
        // A histogram is read as its number of observations, not their sum, so it can be compared
        // with a number of calls.
        return f.type == prometheus::MetricType::Histogram ? static_cast<double>(m.histogram.sample_count)
                                                           : m.counter.value;
      }
    }
  }
  return 0;
}

TEST(ServerMetricsTest, CallsAreCountedWithTheirCodes) {
  TestServer server(FullOpts());
  const std::map<std::string, std::string> health{
      {"grpc_type", "unary"}, {"grpc_service", "pluginv2.Diagnostics"}, {"grpc_method", "CheckHealth"}};
  // Only the handled counter is looked up by code, so the label is added to a copy and the shared
  // set stays usable for the other families.
  auto coded = [&](const char* code) {
    auto l = health;
    l["grpc_code"] = code;
    return l;
  };
  // The registry is shared by the whole process and other tests may already have raised these
  // series. The test therefore notes the values first and checks only the differences.
  double started = Series("grpc_server_started_total", health);
  double ok = Series("grpc_server_handled_total", coded("OK"));
  double unknown = Series("grpc_server_handled_total", coded("Unknown"));
  double sent = Series("grpc_server_msg_sent_total", health);
  double received = Series("grpc_server_msg_received_total", health);
  double observed = Series("grpc_server_handling_seconds", health);

  // One successful and one faulting call: two started, two received and two timed, but one OK, one
  // Unknown and one message sent. The faulting call still has to be counted as handled.
  ASSERT_TRUE(CheckHealth(*server.channel(), "fine").ok());
  ASSERT_FALSE(CheckHealth(*server.channel(), "panic-std").ok());

  EXPECT_EQ(Series("grpc_server_started_total", health) - started, 2);
  EXPECT_EQ(Series("grpc_server_handled_total", coded("OK")) - ok, 1);
  EXPECT_EQ(Series("grpc_server_handled_total", coded("Unknown")) - unknown, 1);
  EXPECT_EQ(Series("grpc_server_msg_received_total", health) - received, 2);
  // A message is counted once the library reports it sent, which may come after the client
  // already holds the answer; wait for it rather than race it.
  auto settled = [](const std::string& family, const std::map<std::string, std::string>& labels, double want) {
    // The wait is limited to five seconds. If the count never arrives, the last value is returned
    // and the comparison fails instead of the test hanging.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    double got = Series(family, labels);
    // The loop stops as soon as the wanted value is reached, so the value returned may still be
    // larger, and the comparison after it then catches a count that is too high.
    while (got < want && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      got = Series(family, labels);
    }
    return got;
  };
  EXPECT_EQ(settled("grpc_server_msg_sent_total", health, sent + 1) - sent, 1);  // no response for the failed call
  EXPECT_EQ(Series("grpc_server_handling_seconds", health) - observed, 2);

  // Server streaming: one request, one message per packet.
  const std::map<std::string, std::string> run{{"grpc_type", "server_stream"}, {"grpc_method", "RunStream"}};
  double run_sent = Series("grpc_server_msg_sent_total", run);
  grpc::ClientContext ctx;
  pluginv2::RunStreamRequest req;
  // No path is set, so the handler triggers no fault and sends its two packets, which must raise
  // the sent count by two for this single call.
  auto reader = pluginv2::Stream::NewStub(server.channel())->RunStream(&ctx, req);
  pluginv2::StreamPacket packet;
  while (reader->Read(&packet)) {
  }
  ASSERT_TRUE(reader->Finish().ok());
  EXPECT_EQ(settled("grpc_server_msg_sent_total", run, run_sent + 2) - run_sent, 2);
}

// The data adapter's model answers, built anew for every call: a frame
// large enough to go out by reference, an error-only response, and faults
// and call errors on request.
class ModelData final : public backend::QueryDataHandler, public backend::QueryChunkedDataHandler {
 public:
  static std::unique_ptr<backend::QueryDataResponse> Answer() {
    // 50000 values of eight bytes are 400000 bytes, which is why the test below expects the
    // encoded frame to be larger than that.
    std::vector<int64_t> n(50000);
    // The product is computed in size_t before the cast. The largest, 49999 squared, is 2499900001
    // and would not fit into a signed 32-bit integer.
    for (size_t i = 0; i < n.size(); ++i) n[i] = static_cast<int64_t>(i * i);
    auto resp = std::make_unique<backend::QueryDataResponse>();
    resp->Responses["A"].Frames.push_back(
        std::shared_ptr<data::Frame>(data::NewFrame("f", data::NewField("n", std::nullopt, std::move(n)))));
    // This error belongs to one response only; the call as a whole still succeeds, and the client
    // finds the error in entry "B".
    resp->Responses["B"].Error = base::New("no rows for you");
    return resp;
  }

  base::Result<std::unique_ptr<backend::QueryDataResponse>> QueryData(const base::Context&,
                                                                      const backend::QueryDataRequest& req) override {
    // Only the triggers are read from the queries. Any other ref id leads to the same fixed
    // answer, so asking for "A" alone also returns "B".
    for (const auto& q : req.Queries) {
      MaybeThrow(q.RefID);
      // A returned error and a thrown fault are separate paths: this one must reach the client
      // without the "panic triggered" prefix.
      if (q.RefID == "downstream") return status::DownstreamError(base::New("db gone"));
    }
    return Answer();
  }
  base::Error QueryChunkedData(const base::Context& ctx, const backend::QueryChunkedDataRequest&,
                               backend::ChunkedDataWriter& writer) override {
    // One chunk for "A" with status 200 and an empty error is enough to show that the chunked
    // method still delivers a message and then ends.
    return writer.WriteError(ctx, "A", status::Status(200), base::Error());
  }
};

// The data adapter behind the registered data service: answers arrive as the
// message the conversion builds, faults and call errors keep their form, the
// call counts as one unary call with one message, and chunked calls still
// stream.
TEST(DataServiceTest, AdapterAnswersThroughTheServedService) {
  auto handler = std::make_shared<ModelData>();
  ServeOpts opts;
  // One object plays both roles, since ModelData implements the plain and the chunked handler.
  opts.data = backend::NewDataAdapter(handler, handler);
  TestServer server(opts);
  auto stub = pluginv2::Data::NewStub(server.channel());
  auto query = [&](const std::string& ref_id, pluginv2::QueryDataResponse* resp) {
    grpc::ClientContext ctx;
    pluginv2::QueryDataRequest req;
    req.add_queries()->set_refid(ref_id);
    return stub->QueryData(&ctx, req, resp);
  };
  const std::map<std::string, std::string> labels{
      {"grpc_type", "unary"}, {"grpc_service", "pluginv2.Data"}, {"grpc_method", "QueryData"}};
  const double sent = Series("grpc_server_msg_sent_total", labels);

  pluginv2::QueryDataResponse got, want;
  ASSERT_TRUE(query("A", &got).ok());
  auto model = ModelData::Answer();
  // An Error is true when it is set, so ASSERT_FALSE means that the conversion worked. It builds
  // the expected message directly from a second model answer, and the served one must equal it
  // field by field.
  ASSERT_FALSE(backend::QueryDataResponseToProto(*model, backend::DataFrameFormat::ARROW, &want));
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(got, want));
  EXPECT_GT(got.responses().at("A").frames(0).size(), 400000u);

  // The capture starts only now, so the count of one log line below refers to the faulting call
  // alone.
  CapturedLog log;
  grpc::Status st = query("panic-std", &got);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), "panic triggered: boom");
  EXPECT_EQ(log.Lines("panic triggered").size(), 1u);
  // The code is the same as for the fault, but the message stands without a prefix and the details
  // are filled in. These two tell a call error from a fault.
  st = query("downstream", &got);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), "db gone");
  EXPECT_FALSE(st.error_details().empty()) << "the error source detail";

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Three calls were made but only the first sent a message, so the count must settle at one above
  // the start. The wait is needed because the count may lag behind the client's answer, and the
  // deadline keeps it finite.
  while (Series("grpc_server_msg_sent_total", labels) < sent + 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(Series("grpc_server_msg_sent_total", labels) - sent, 1);

  grpc::ClientContext ctx;
  auto reader = stub->QueryChunkedData(&ctx, pluginv2::QueryChunkedDataRequest());
  pluginv2::QueryChunkedDataResponse chunk;
  ASSERT_TRUE(reader->Read(&chunk));
  EXPECT_EQ(chunk.refid(), "A");
  // Exactly one chunk is expected; the stream must then end with OK, although the chunk was
  // written through WriteError.
  EXPECT_FALSE(reader->Read(&chunk));
  EXPECT_TRUE(reader->Finish().ok());
}

TEST(ReflectionTest, V1ListsServicesAndServesDescriptors) {
  TestServer server(FullOpts());
  auto stub = grpc::reflection::v1::ServerReflection::NewStub(server.channel());
  grpc::ClientContext ctx;
  auto stream = stub->ServerReflectionInfo(&ctx);
  // Each use writes one request and reads one reply on the same open stream, so replies match
  // requests only while the uses follow one another. fill sets the one field that chooses the kind
  // of question.
  auto ask = [&](auto fill) {
    grpc::reflection::v1::ServerReflectionRequest req;
    fill(req);
    EXPECT_TRUE(stream->Write(req));
    grpc::reflection::v1::ServerReflectionResponse resp;
    EXPECT_TRUE(stream->Read(&resp));
    return resp;
  };

  auto list = ask([](auto& r) { r.set_list_services(""); });
  std::set<std::string> names;
  for (const auto& s : list.list_services_response().service()) names.insert(s.name());
  // Both reflection versions must be listed although the client speaks only v1. The admission
  // service must be missing because FullOpts leaves it unset.
  for (const char* want : {"pluginv2.Diagnostics", "pluginv2.Data", "pluginv2.Stream",
                           "grpc.reflection.v1.ServerReflection", "grpc.reflection.v1alpha.ServerReflection"}) {
    EXPECT_TRUE(names.count(want)) << want;
  }
  EXPECT_FALSE(names.count("pluginv2.AdmissionControl"));

  auto file = ask([](auto& r) { r.set_file_containing_symbol("pluginv2.Data"); });
  // The count is asserted first because entry 0 is read next. The entry is a serialized
  // descriptor, so it is parsed before its name and package are checked.
  ASSERT_EQ(file.file_descriptor_response().file_descriptor_proto_size(), 1);
  google::protobuf::FileDescriptorProto proto;
  ASSERT_TRUE(proto.ParseFromString(file.file_descriptor_response().file_descriptor_proto(0)));
  EXPECT_EQ(proto.name(), "pluginv2/backend.proto");
  EXPECT_EQ(proto.package(), "pluginv2");

  // A file comes with its dependencies, on every request.
  for (int i = 0; i < 2; ++i) {
    // Asking twice on the same stream shows that the reply does not leave out files already sent
    // for an earlier request.
    auto status_file = ask([](auto& r) { r.set_file_by_filename("google/rpc/status.proto"); });
    std::set<std::string> files;
    for (const auto& bytes : status_file.file_descriptor_response().file_descriptor_proto()) {
      google::protobuf::FileDescriptorProto f;
      ASSERT_TRUE(f.ParseFromString(bytes));
      files.insert(f.name());
    }
    // Comparing sets ignores the order in which the files arrive, but a missing or additional file
    // name fails.
    EXPECT_EQ(files, (std::set<std::string>{"google/rpc/status.proto", "google/protobuf/any.proto"}));
  }

  // An unknown symbol is answered inside the reply with its own error code. The stream stays open,
  // which is why Finish can still be OK, and the reply repeats the request it belongs to.
  auto missing = ask([](auto& r) { r.set_file_containing_symbol("no.Such"); });
  EXPECT_EQ(missing.error_response().error_code(), static_cast<int>(grpc::StatusCode::NOT_FOUND));
  EXPECT_EQ(missing.original_request().file_containing_symbol(), "no.Such");

  // This tells the server that no more requests will come, so its handler can return and Finish
  // can deliver the status.
  stream->WritesDone();
  EXPECT_TRUE(stream->Finish().ok());
}

}  // namespace
}  // namespace plugin
