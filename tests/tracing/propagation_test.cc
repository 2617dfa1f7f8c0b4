/*
 * Checks how trace context and baggage travel through string headers. A test fills a MapCarrier,
 * lets a propagator read it into a context and compares the span context or baggage found there,
 * or goes the other way and compares the entries Inject wrote, order included. Bad input is
 * expected to show up as an invalid span context or a missing member, since Extract returns a
 * context and no error. The last tests build propagators from a comma-separated format list, whose
 * order governs both the order of writing and which header wins on reading.
 */
#include "tracing/propagation.h"

#include <gtest/gtest.h>

namespace tracing {
namespace {

using observability::SpanContext;
using Entries = std::vector<std::pair<std::string, std::string>>;

// Lower-case hex on purpose: the tests compare these with TraceIDString and SpanIDString, and
// traceparent refuses upper case.
const char kTrace[] = "4bf92f3577b34da6a3ce929d0e0e4736";
const char kSpan[] = "00f067aa0ba902b7";

// Starts from the background context, so a valid result can only come from the headers. They are
// added one by one, which lets a case repeat a name, as the two tracestate entries do.
SpanContext Extracted(const TextMapPropagator& p, const Entries& headers) {
  MapCarrier c;
  for (const auto& [k, v] : headers) c.Add(k, v);
  return observability::SpanContextFromContext(p.Extract(base::Context::Background(), c));
}

// The version decides how strict the parse is. With 00 the value must end after the flags, while
// cc accepts more if a dash starts it, so -01-xyz passes and -01.x fails. A bad tracestate costs
// only the state; the trace parent stays valid.
TEST(TraceContextTest, ExtractsTraceParent) {
  struct Case {
    const char* name;
    Entries headers;
    // When false, only IsValid is checked and the two fields below are ignored.
    bool valid;
    uint8_t flags = 0;
    // Members of all tracestate headers in order without the blanks, so "a=1, b=2" and "c=3" give
    // a=1,b=2,c=3. Empty also stands for a state that was dropped.
    const char* state = "";
  };
  const std::string good = std::string("00-") + kTrace + "-" + kSpan + "-01";
  const Case kCases[] = {
      {"plain", {{"traceparent", good}}, true, 1},
      {"not sampled", {{"traceparent", std::string("00-") + kTrace + "-" + kSpan + "-00"}}, true, 0},
      {"random flag kept", {{"traceparent", std::string("00-") + kTrace + "-" + kSpan + "-03"}}, true, 3},
      {"spaces around", {{"traceparent", " \t" + good + " "}}, true, 1},
      {"upper-case hex", {{"traceparent", "00-4BF92F3577B34DA6A3CE929D0E0E4736-" + std::string(kSpan) + "-01"}}, false},
      {"version ff", {{"traceparent", std::string("ff-") + kTrace + "-" + kSpan + "-01"}}, false},
      {"version 00 with more", {{"traceparent", good + "-xyz"}}, false},
      {"later version with more", {{"traceparent", std::string("cc-") + kTrace + "-" + kSpan + "-01-xyz"}}, true, 1},
      {"later version, bad end", {{"traceparent", std::string("cc-") + kTrace + "-" + kSpan + "-01.x"}}, false},
      {"zero trace id", {{"traceparent", std::string("00-") + std::string(32, '0') + "-" + kSpan + "-01"}}, false},
      {"zero span id", {{"traceparent", std::string("00-") + kTrace + "-" + std::string(16, '0') + "-01"}}, false},
      {"unknown flags in 00", {{"traceparent", std::string("00-") + kTrace + "-" + kSpan + "-09"}}, false},
      {"short", {{"traceparent", std::string("00-") + kTrace + "-" + kSpan + "-1"}}, false},
      {"tracestate joined",
       {{"traceparent", good}, {"tracestate", "a=1, b=2"}, {"tracestate", "c=3"}},
       true,
       1,
       "a=1,b=2,c=3"},
      {"bad tracestate dropped", {{"traceparent", good}, {"tracestate", "a=1,B=2"}}, true, 1, ""},
      {"duplicate tracestate key", {{"traceparent", good}, {"tracestate", "a=1,a=2"}}, true, 1, ""},
      {"tracestate alone", {{"tracestate", "a=1"}}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SpanContext sc = Extracted(*TraceContextPropagator(), c.headers);
    EXPECT_EQ(sc.IsValid(), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(sc.TraceIDString(), kTrace);
    EXPECT_EQ(sc.SpanIDString(), kSpan);
    EXPECT_EQ(sc.TraceFlags, c.flags);
    // A context read from a carrier must be marked remote; spans started under it report that as
    // parent_remote.
    EXPECT_TRUE(sc.Remote);
    EXPECT_EQ(sc.TraceState, c.state);
  }
}

TEST(TraceContextTest, TraceStateLimits) {
  std::string members;
  // k0 to k31 make 32 members, which still parse. Adding k32 fails the whole state instead of
  // cutting it back to 32.
  for (int i = 0; i < 32; ++i) members += (i ? ",k" : "k") + std::to_string(i) + "=v";
  EXPECT_TRUE(ParseTraceState(members).has_value());
  EXPECT_FALSE(ParseTraceState(members + ",k32=v").has_value());
  // Empty and blank members are skipped, not refused: the commas cut this into four pieces and two
  // come out.
  EXPECT_EQ(ParseTraceState("tenant@sys=x,,  ,a_b-c*/d=1").value(), "tenant@sys=x,a_b-c*/d=1");
  EXPECT_EQ(ParseTraceState("a=b c ").value(), "a=b c");  // spaces around a member are not part of it
  // A control character in a value fails the parse, and so does a member without an equals sign,
  // even next to a good one.
  EXPECT_FALSE(ParseTraceState("a=b\x01").has_value());
  EXPECT_FALSE(ParseTraceState("a=x,y").has_value());
}

TEST(TraceContextTest, RoundTrip) {
  SpanContext in =
      Extracted(*TraceContextPropagator(),
                {{"traceparent", std::string("00-") + kTrace + "-" + kSpan + "-01"}, {"tracestate", "a=1"}});
  MapCarrier out;
  TraceContextPropagator()->Inject(observability::ContextWithSpanContext(base::Context::Background(), in), out);
  // The entries are compared as an ordered list, so traceparent has to be written before
  // tracestate.
  EXPECT_EQ(out.entries(),
            (Entries{{"traceparent", std::string("00-") + kTrace + "-" + kSpan + "-01"}, {"tracestate", "a=1"}}));
  // An invalid span context writes nothing.
  MapCarrier none;
  TraceContextPropagator()->Inject(base::Context::Background(), none);
  EXPECT_TRUE(none.entries().empty());
}

// Short ids are padded with zeros on the left, so the 16 digits a3ce929d0e0e4736 read back as 32,
// while 33 digits are refused. Unlike in traceparent, upper-case hex is accepted and comes back in
// lower case, and the colons may arrive as %3A. Exactly four fields are needed: three and five
// both fail.
TEST(JaegerTest, ExtractsUberTraceID) {
  struct Case {
    const char* value;
    bool valid;
    const char* trace = "";
    // Taken from the last field: 1 and 3 read as sampled, 0 does not.
    bool sampled = false;
  };
  const Case kCases[] = {
      {"4bf92f3577b34da6a3ce929d0e0e4736:00f067aa0ba902b7:0:1", true, kTrace, true},
      {"a3ce929d0e0e4736:f067aa0ba902b7:0:0", true, "0000000000000000a3ce929d0e0e4736", false},
      {"a3ce929d0e0e4736%3A00f067aa0ba902b7%3A0%3A3", true, "0000000000000000a3ce929d0e0e4736", true},
      {"A3CE929D0E0E4736:00F067AA0BA902B7:0:1", true, "0000000000000000a3ce929d0e0e4736", true},
      {"a3ce929d0e0e4736:00f067aa0ba902b7:1", false},
      {"a3ce929d0e0e4736:00f067aa0ba902b7:0:1:5", false},
      {"0:00f067aa0ba902b7:0:1", false},
      {"a3ce929d0e0e4736:0:0:1", false},
      {"14bf92f3577b34da6a3ce929d0e0e4736:00f067aa0ba902b7:0:1", false},
      {"xyz:00f067aa0ba902b7:0:1", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    SpanContext sc = Extracted(*JaegerPropagator(), {{"uber-trace-id", c.value}});
    EXPECT_EQ(sc.IsValid(), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(sc.TraceIDString(), c.trace);
    EXPECT_EQ(sc.Sampled(), c.sampled);
    EXPECT_TRUE(sc.Remote);
  }
}

TEST(JaegerTest, RoundTripWithBaggage) {
  MapCarrier in;
  in.Add("uber-trace-id", std::string(kTrace) + ":" + kSpan + ":0:1");
  // Each baggage member has its own header, uberctx- plus the key, with a percent-encoded value.
  // Extract strips the prefix and decodes %20 to a space and %2F to a slash; Inject must restore
  // the same text.
  in.Add("uberctx-user-id", "value%201%20%2F%20blah");
  base::Context ctx = JaegerPropagator()->Extract(base::Context::Background(), in);
  Baggage b = BaggageFromContext(ctx);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].key, "user-id");
  EXPECT_EQ(b[0].value, "value 1 / blah");
  MapCarrier out;
  JaegerPropagator()->Inject(ctx, out);
  EXPECT_EQ(out.entries(), (Entries{{"uber-trace-id", std::string(kTrace) + ":" + kSpan + ":0:1"},
                                    {"uberctx-user-id", "value%201%20%2F%20blah"}}));
  // Only the fixed header is listed, as the uberctx- names depend on the baggage keys.
  EXPECT_EQ(JaegerPropagator()->Fields(), std::vector<std::string>{"uber-trace-id"});
}

TEST(BaggageTest, ParsesMembersAndSkipsBadOnes) {
  MapCarrier in;
  in.Add("baggage", "k1=v1, k2 = v%202 ;p1;p2=x , bad key=1, k3=, k4=a\"b");
  // A repeated key overwrites the earlier value but keeps its place, so k1 stays first and now
  // holds "again".
  in.Add("baggage", "k1=again");
  Baggage b = BaggageFromContext(BaggagePropagator()->Extract(base::Context::Background(), in));
  // "bad key" contains a space and the value of k4 a bare quote, so both are skipped and k1, k2
  // and k3 remain. An empty value, as for k3, is allowed.
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0].key, "k1");
  EXPECT_EQ(b[0].value, "again");
  EXPECT_EQ(b[1].value, "v 2");
  EXPECT_EQ(b[1].properties, "p1;p2=x");
  EXPECT_EQ(b[2].key, "k3");
  EXPECT_EQ(b[2].value, "");

  MapCarrier out;
  // The space, comma and percent sign become %20, %2C and %25; a bare comma would split the member
  // in two when read back. The property follows after a semicolon.
  BaggagePropagator()->Inject(ContextWithBaggage(base::Context::Background(), {{"a", "x y,z%", "p"}}), out);
  EXPECT_EQ(out.entries(), (Entries{{"baggage", "a=x%20y%2Cz%25;p"}}));

  // At most 64 members.
  std::string many;
  for (int i = 0; i < 70; ++i) many += (i ? ",k" : "k") + std::to_string(i) + "=v";
  MapCarrier big;
  big.Add("baggage", many);
  // Of k0 to k69 only 64 are kept: a list that is too long is cut here, whereas an overlong
  // tracestate is refused whole.
  EXPECT_EQ(BaggageFromContext(BaggagePropagator()->Extract(base::Context::Background(), big)).size(), 64u);
}

TEST(NewTextMapPropagatorTest, FormatNames) {
  SpanContext sc =
      Extracted(*TraceContextPropagator(), {{"traceparent", std::string("00-") + kTrace + "-" + kSpan + "-01"}});
  base::Context ctx =
      ContextWithBaggage(observability::ContextWithSpanContext(base::Context::Background(), sc), {{"k", "v", ""}});
  struct Case {
    const char* formats;
    std::vector<std::string> keys;  // what Inject writes, in order
  };
  // Empty names are skipped, and when none is left, as with "" and ",", the trace context and
  // baggage pair is used. w3c alone writes no baggage although ctx holds some, and tracestate
  // never shows up because sc has no state.
  const Case kCases[] = {
      {"jaeger,w3c", {"uber-trace-id", "uberctx-k", "traceparent"}},
      {"w3c,jaeger", {"traceparent", "uber-trace-id", "uberctx-k"}},
      {"w3c,,", {"traceparent"}},
      {"", {"traceparent", "baggage"}},
      {",", {"traceparent", "baggage"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.formats);
    auto p = NewTextMapPropagator(c.formats);
    ASSERT_TRUE(p.ok());
    MapCarrier out;
    (*p)->Inject(ctx, out);
    std::vector<std::string> keys;
    for (const auto& e : out.entries()) keys.push_back(e.first);
    EXPECT_EQ(keys, c.keys);
  }
  // A single remaining format gives the shared propagator itself and not a wrapper around it,
  // hence the comparison of pointers.
  EXPECT_EQ(NewTextMapPropagator("w3c,,").value(), TraceContextPropagator());
  EXPECT_EQ(NewTextMapPropagator("")->get()->Fields(),
            (std::vector<std::string>{"traceparent", "tracestate", "baggage"}));
  auto bad = NewTextMapPropagator("w3c,b3");
  // One unknown name fails the whole list, even beside a known one.
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), R"(unsupported OpenTelemetry propagator: "b3")");
}

// With both headers present the later member's span context wins.
TEST(NewTextMapPropagatorTest, LaterMemberWinsOnExtract) {
  const std::string other = "11111111111111111111111111111111";
  Entries both = {{"traceparent", std::string("00-") + kTrace + "-" + kSpan + "-01"},
                  {"uber-trace-id", other + ":" + kSpan + ":0:1"}};
  // The headers are the same in both calls and only the format list is swapped, so it is the list
  // and not the order of the headers that picks the winner.
  EXPECT_EQ(Extracted(**NewTextMapPropagator("w3c,jaeger"), both).TraceIDString(), other);
  EXPECT_EQ(Extracted(**NewTextMapPropagator("jaeger,w3c"), both).TraceIDString(), kTrace);
  // A member that finds nothing keeps what the earlier one found.
  EXPECT_EQ(Extracted(**NewTextMapPropagator("w3c,jaeger"), {both[0]}).TraceIDString(), kTrace);
}

}  // namespace
}  // namespace tracing
