/*
 * Carries span context and baggage between a call's context and the text headers of a carrier, in
 * the W3C and Jaeger formats. Inject reads the context and writes encoded headers; Extract checks
 * and decodes headers and returns a context built on the one passed in, leaving out bad input
 * instead of failing. Composite hands the context from one format to the next, so the order of its
 * members matters. The parsers work on views into the carrier or into local strings and copy only
 * what they keep. NewTextMapPropagator picks the formats from a settings string, using one shared
 * instance of each.
 */
#include "tracing/propagation.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/format.h"

namespace tracing {

using observability::SpanContext;

namespace {

// Changes ASCII letters only and ignores the locale; bytes of multi-byte characters pass through
// unchanged.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The result points into the text behind s and must not outlive it. Text of blanks alone gives an
// empty view.
std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Keeps empty pieces: "a,,b" gives "a", "" and "b", and empty text gives one empty piece, so
// callers may read element 0 unchecked. The pieces point into s.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

// Gives -1 for anything but a hex digit. The traceparent parser sets lower_only because W3C allows
// only lower-case digits there; Jaeger ids and percent escapes take both cases.
int HexValue(char c, bool lower_only) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (!lower_only && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes exactly 2 * out.size() hex digits.
template <size_t N>
bool DecodeHex(std::string_view s, std::array<uint8_t, N>& out, bool lower_only) {
  // This check keeps the index 2 * i + 1 below within s.
  if (s.size() != 2 * N) return false;
  for (size_t i = 0; i < N; ++i) {
    int hi = HexValue(s[2 * i], lower_only), lo = HexValue(s[2 * i + 1], lower_only);
    // A bad digit late in the text leaves out partly written, so callers have to discard it on
    // false.
    if (hi < 0 || lo < 0) return false;
    // The first digit is the high half: "4b" gives 4 << 4 | 11 = 75.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

template <size_t N>
void AppendHex(std::string& out, const std::array<uint8_t, N>& b) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (uint8_t x : b) {
    out.push_back(kHex[x >> 4]);
    out.push_back(kHex[x & 0xf]);
  }
}

// A % without two hex digits after it stays as text rather than failing: "a%2Cb" gives "a,b",
// while "50%" and "%zz" come back unchanged.
std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = HexValue(s[i + 1], false), lo = HexValue(s[i + 2], false);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi << 4 | lo));
        // Steps over the two digits, and the loop's ++i over the %. Decoded bytes are not looked
        // at again, so "%252C" gives "%2C".
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Percent-encodes every byte outside `keep`, with upper-case hex.
template <typename Keep>
std::string PercentEncode(std::string_view s, Keep keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because a negative char would make c >> 4 a negative index into kHex.
  for (unsigned char c : s) {
    if (keep(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

// Invalid UTF-8 in a decoded value becomes U+FFFD.
std::string ValidUTF8(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    base::DecodedRune r = base::DecodeRune(s);
    // A genuine U+FFFD in the text also decodes to kRuneError, but with a size of three bytes, so
    // the size tells it from a failure. After a failure only one byte is skipped, so that decoding
    // can pick up again at the very next one.
    if (r.rune == base::kRuneError && r.size <= 1) {
      base::AppendUTF8(out, base::kRuneError);
      s.remove_prefix(1);
      continue;
    }
    out.append(s.substr(0, r.size));
    s.remove_prefix(r.size);
  }
  return out;
}

// ---- W3C trace context ----

bool ValidTraceStateKey(std::string_view k) {
  if (k.empty() || k.size() > 256) return false;
  // The first character is held to a stricter set than the rest: "1a@b" passes, "_a" does not.
  // Upper case is refused everywhere.
  if (!((k[0] >= 'a' && k[0] <= 'z') || (k[0] >= '0' && k[0] <= '9'))) return false;
  for (char c : k) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '*' || c == '/' || c == '@';
    if (!ok) return false;
  }
  return true;
}

bool ValidTraceStateValue(std::string_view v) {
  if (v.empty() || v.size() > 256 || v.back() == ' ') return false;
  for (char c : v) {
    // Bytes from 0x80 up fail whether char is signed (below 0x20) or unsigned (above 0x7e). Blanks
    // inside a value are allowed; the comma and = are not, as they delimit the list.
    if (c < 0x20 || c > 0x7e || c == ',' || c == '=') return false;
  }
  return true;
}

// A version 00 traceparent has a fixed layout: version, trace id, span id and flags joined by
// dashes, 2 + 1 + 32 + 1 + 16 + 1 + 2 = 55 characters. The reserve in Inject and the offsets in
// ParseTraceParent both rest on it.
class TraceContext final : public TextMapPropagator {
 public:
  void Inject(const base::Context& ctx, TextMapCarrier& carrier) const override {
    SpanContext sc = observability::SpanContextFromContext(ctx);
    if (!sc.IsValid()) return;
    std::string v = "00-";
    v.reserve(55);
    AppendHex(v, sc.TraceID);
    v += '-';
    AppendHex(v, sc.SpanID);
    v += '-';
    // Keeps the two low flag bits, the only ones ParseTraceParent accepts in a version 00 header.
    AppendHex(v, std::array<uint8_t, 1>{static_cast<uint8_t>(sc.TraceFlags & 0x03)});
    carrier.Set("traceparent", v);
    if (!sc.TraceState.empty()) carrier.Set("tracestate", sc.TraceState);
  }

  base::Context Extract(const base::Context& ctx, const TextMapCarrier& carrier) const override {
    auto header = carrier.Get("traceparent");
    if (!header) return ctx;
    std::optional<SpanContext> sc = ParseTraceParent(TrimOWS(*header));
    if (!sc) return ctx;
    // Several tracestate headers form one list. They are joined in order before parsing, so that
    // the duplicate check and the member limit apply across all of them.
    std::vector<std::string_view> states = carrier.Values("tracestate");
    if (!states.empty()) {
      std::string joined;
      for (std::string_view s : states) {
        if (!joined.empty()) joined += ',';
        joined += s;
      }
      // A broken tracestate is dropped; the traceparent still counts.
      if (auto ts = ParseTraceState(joined)) sc->TraceState = std::move(*ts);
    }
    return observability::ContextWithSpanContext(ctx, std::move(*sc));
  }

  std::vector<std::string> Fields() const override { return {"traceparent", "tracestate"}; }

 private:
  static std::optional<SpanContext> ParseTraceParent(std::string_view h) {
    // Besides refusing short headers, this puts every fixed offset used below in range.
    if (h.size() < 55) return std::nullopt;
    std::array<uint8_t, 1> version{};
    if (!DecodeHex(h.substr(0, 2), version, true) || version[0] == 0xff) return std::nullopt;
    // Version 00 is exactly 55 characters long. A later version may carry more, but only after a
    // dash at offset 55. Version ff is ruled out by W3C.
    if (version[0] == 0 && h.size() != 55) return std::nullopt;
    if (h.size() > 55 && h[55] != '-') return std::nullopt;
    // The trace id takes offsets 3 to 34, the span id 36 to 51 and the flags 53 to 54, with the
    // dashes in between.
    if (h[2] != '-' || h[35] != '-' || h[52] != '-') return std::nullopt;
    SpanContext sc;
    std::array<uint8_t, 1> flags{};
    if (!DecodeHex(h.substr(3, 32), sc.TraceID, true) || !DecodeHex(h.substr(36, 16), sc.SpanID, true) ||
        !DecodeHex(h.substr(53, 2), flags, true)) {
      return std::nullopt;
    }
    // Unknown flag bits make a version 00 header invalid, as with "04". For later versions they
    // are only masked off: "05" becomes 0x01.
    if (version[0] == 0 && flags[0] > 0x03) return std::nullopt;
    if (!sc.IsValid()) return std::nullopt;
    sc.TraceFlags = flags[0] & 0x03;
    // SDKTracer copies this mark into the parent_remote field of a child span.
    sc.Remote = true;
    return sc;
  }
};

// ---- W3C baggage ----

const base::ContextKey<Baggage> kBaggageKey;

bool IsTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}
// all_of is true for an empty range, so an empty key needs the separate test. IsBaggageValue
// leaves that test out, because a value may be empty.
bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return IsTokenChar(c); });
}
// Printable ASCII without the blank, the double quote (0x22), the comma (0x2C), the semicolon
// (0x3B) and the backslash (0x5C).
bool IsBaggageOctet(unsigned char c) {
  return c == 0x21 || (c >= 0x23 && c <= 0x2B) || (c >= 0x2D && c <= 0x3A) || (c >= 0x3C && c <= 0x5B) ||
         (c >= 0x5D && c <= 0x7E);
}
bool IsBaggageValue(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return IsBaggageOctet(static_cast<unsigned char>(c)); });
}

constexpr size_t kMaxBaggageMembers = 64;
constexpr size_t kMaxBaggageBytes = 8192;

class BaggageProp final : public TextMapPropagator {
 public:
  void Inject(const base::Context& ctx, TextMapCarrier& carrier) const override {
    Baggage b = BaggageFromContext(ctx);
    if (b.empty()) return;
    std::string out;
    for (const BaggageMember& m : b) {
      if (!out.empty()) out += ',';
      out += m.key;
      out += '=';
      // The % is a legal octet but has to be escaped too, or a value holding the text "%41" would
      // be read back as "A". The value "a b%" goes out as "a%20b%25".
      out += PercentEncode(m.value, [](unsigned char c) { return IsBaggageOctet(c) && c != '%'; });
      if (!m.properties.empty()) {
        out += ';';
        // Properties go out as stored: ParseMember keeps them in their encoded form, so encoding
        // them here would escape them twice.
        out += m.properties;
      }
    }
    carrier.Set("baggage", out);
  }

  base::Context Extract(const base::Context& ctx, const TextMapCarrier& carrier) const override {
    std::vector<std::string_view> headers = carrier.Values("baggage");
    if (headers.empty()) return ctx;
    Baggage b;
    size_t bytes = 0;
    for (std::string_view h : headers) {
      for (std::string_view member : Split(h, ',')) {
        member = TrimOWS(member);
        if (member.empty()) continue;
        // Sizes are those of the trimmed, still encoded members, without the commas. The break
        // ends the current header only; the next one is measured against the same totals.
        if (b.size() >= kMaxBaggageMembers || bytes + member.size() > kMaxBaggageBytes) break;
        std::optional<BaggageMember> m = ParseMember(member);
        if (!m) continue;  // an invalid member is skipped, the others kept
        bytes += member.size();
        // For a repeated key the last value wins but keeps the first one's place: "a=1,b=2,a=3"
        // gives a=3, b=2. Case matters in keys.
        auto same = std::find_if(b.begin(), b.end(), [&](const BaggageMember& x) { return x.key == m->key; });
        if (same != b.end()) {
          *same = std::move(*m);
        } else {
          b.push_back(std::move(*m));
        }
      }
    }
    // When nothing valid was found, baggage already in ctx stays. Otherwise the extracted set
    // replaces it whole, unlike in Jaeger's Extract, which merges.
    if (b.empty()) return ctx;
    return ContextWithBaggage(ctx, std::move(b));
  }

  std::vector<std::string> Fields() const override { return {"baggage"}; }

 private:
  // Splits and validates before decoding, so that an encoded comma or semicolon counts as data.
  // One bad property rejects the whole member.
  static std::optional<BaggageMember> ParseMember(std::string_view member) {
    std::vector<std::string_view> parts = Split(member, ';');
    std::string_view kv = parts[0];
    // The first = ends the key and later ones belong to the value: "a=b=c" has the value "b=c".
    size_t eq = kv.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = TrimOWS(kv.substr(0, eq)), value = TrimOWS(kv.substr(eq + 1));
    if (!IsToken(key) || !IsBaggageValue(value)) return std::nullopt;
    BaggageMember m{std::string(key), ValidUTF8(PercentDecode(value)), ""};
    for (size_t i = 1; i < parts.size(); ++i) {
      std::string_view p = TrimOWS(parts[i]);
      size_t peq = p.find('=');
      // For a property without = peq is npos, and substr takes all of p. An empty property, as in
      // "a=1;", fails the token test.
      std::string_view pk = TrimOWS(p.substr(0, peq));
      if (!IsToken(pk)) return std::nullopt;
      std::string prop(pk);
      if (peq != std::string_view::npos) {
        std::string_view pv = TrimOWS(p.substr(peq + 1));
        if (!IsBaggageValue(pv)) return std::nullopt;
        prop += '=';
        prop += pv;
      }
      if (!m.properties.empty()) m.properties += ';';
      m.properties += prop;
    }
    return m;
  }
};

// ---- Jaeger ----

constexpr std::string_view kUberTraceID = "uber-trace-id";
constexpr std::string_view kUberBaggagePrefix = "uberctx-";

// Up to 2 * N hex digits, left-padded with zeros.
template <size_t N>
bool DecodePaddedHex(std::string_view s, std::array<uint8_t, N>& out) {
  // The upper bound also keeps the unsigned subtraction below from wrapping round.
  if (s.empty() || s.size() > 2 * N) return false;
  // Restores leading zeros that a sender left out: for an 8-byte span id "1f" becomes 14 zeros and
  // "1f".
  std::string padded(2 * N - s.size(), '0');
  padded += s;
  return DecodeHex(padded, out, false);
}

// The trace header reads trace:span:parent:flags. Each baggage member travels in a header of its
// own, named by the prefix and the member's key.
class Jaeger final : public TextMapPropagator {
 public:
  void Inject(const base::Context& ctx, TextMapCarrier& carrier) const override {
    SpanContext sc = observability::SpanContextFromContext(ctx);
    if (sc.IsValid()) {
      std::string v;
      v.reserve(52);
      AppendHex(v, sc.TraceID);
      v += ':';
      AppendHex(v, sc.SpanID);
      // The third field, the parent span id, is written as 0; Extract insists on four fields but
      // does not look at that one.
      v += sc.Sampled() ? ":0:1" : ":0:0";
      carrier.Set(kUberTraceID, v);
    }
    // Baggage is written even when the span context is invalid. Member properties are left out.
    for (const BaggageMember& m : BaggageFromContext(ctx)) {
      carrier.Set(std::string(kUberBaggagePrefix) + Lower(m.key), PercentEncode(m.value, [](unsigned char c) {
                    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_' || c == '.' || c == '~';
                  }));
    }
  }

  base::Context Extract(const base::Context& ctx, const TextMapCarrier& carrier) const override {
    base::Context out = ctx;
    if (auto header = carrier.Get(kUberTraceID)) {
      // Some clients send the colons percent-encoded.
      std::string value = PercentDecode(TrimOWS(*header));
      // The pieces point into value, so it has to stay a named string; splitting a temporary would
      // leave them dangling.
      std::vector<std::string_view> parts = Split(value, ':');
      SpanContext sc;
      std::array<uint8_t, 1> flags{};
      if (parts.size() == 4 && DecodePaddedHex(parts[0], sc.TraceID) && DecodePaddedHex(parts[1], sc.SpanID) &&
          DecodePaddedHex(parts[3], flags) && sc.IsValid()) {
        // Takes over only the sampled bit; others, such as Jaeger's debug bit, are dropped.
        sc.TraceFlags = flags[0] & SpanContext::kSampled;
        sc.Remote = true;
        out = observability::ContextWithSpanContext(out, std::move(sc));
      }
    }
    Baggage b;
    for (const std::string& key : carrier.Keys()) {
      // The size test skips a bare prefix, which would give an empty member key. rfind from
      // position 0 can match only at the start, so it works as a starts-with test.
      if (key.size() <= kUberBaggagePrefix.size() || Lower(key).rfind(kUberBaggagePrefix, 0) != 0) continue;
      auto v = carrier.Get(key);
      if (!v) continue;
      b.push_back({Lower(key.substr(kUberBaggagePrefix.size())), PercentDecode(*v), ""});
    }
    if (!b.empty()) {
      // Starts from baggage already in the context, for example from an earlier member of a
      // Composite. A Jaeger member replaces one of the same key, properties included, and the
      // others stay.
      Baggage merged = BaggageFromContext(out);
      for (BaggageMember& m : b) {
        auto same = std::find_if(merged.begin(), merged.end(), [&](const BaggageMember& x) { return x.key == m.key; });
        if (same != merged.end()) {
          *same = std::move(m);
        } else {
          merged.push_back(std::move(m));
        }
      }
      out = ContextWithBaggage(out, std::move(merged));
    }
    return out;
  }

  std::vector<std::string> Fields() const override { return {std::string(kUberTraceID)}; }
};

class Composite final : public TextMapPropagator {
 public:
  // The members must not be null, as they are called without a check.
  explicit Composite(std::vector<PropagatorPtr> members) : members_(std::move(members)) {}

  void Inject(const base::Context& ctx, TextMapCarrier& carrier) const override {
    for (const auto& m : members_) m->Inject(ctx, carrier);
  }
  base::Context Extract(const base::Context& ctx, const TextMapCarrier& carrier) const override {
    base::Context out = ctx;
    // Each member works on the result of the one before, and one that finds nothing valid passes
    // that result on unchanged.
    for (const auto& m : members_) out = m->Extract(out, carrier);
    return out;
  }
  std::vector<std::string> Fields() const override {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto& m : members_) {
      for (std::string& f : m->Fields()) {
        // insert copies f into seen before the move empties it.
        if (seen.insert(f).second) out.push_back(std::move(f));
      }
    }
    return out;
  }

 private:
  const std::vector<PropagatorPtr> members_;
};

}  // namespace

// Stored keys are already in lower case, so only the one looked up is converted. The views point
// into entries_, and a later Set or Add may invalidate them.
std::vector<std::string_view> MapCarrier::Values(std::string_view key) const {
  std::string k = Lower(key);
  std::vector<std::string_view> out;
  for (const auto& [ek, ev] : entries_) {
    if (ek == k) out.push_back(ev);
  }
  return out;
}

std::vector<std::string> MapCarrier::Keys() const {
  std::vector<std::string> out;
  for (const auto& e : entries_) {
    // A key added several times is listed once, so Jaeger's Extract reads it once and takes its
    // first value.
    if (std::find(out.begin(), out.end(), e.first) == out.end()) out.push_back(e.first);
  }
  return out;
}

void MapCarrier::Set(std::string_view key, std::string_view value) {
  std::string k = Lower(key);
  // Removes all values of the key, including those that Add collected, so that exactly one
  // remains.
  std::erase_if(entries_, [&](const auto& e) { return e.first == k; });
  entries_.emplace_back(std::move(k), std::string(value));
}

// Keeps earlier values of the key, as for repeated headers; Get goes on returning the first.
void MapCarrier::Add(std::string_view key, std::string_view value) { entries_.emplace_back(Lower(key), value); }

base::Context ContextWithBaggage(const base::Context& ctx, Baggage b) {
  return ctx.WithValue(kBaggageKey, std::move(b));
}

// Returns a copy, which the caller can change without touching the context, or an empty list when
// none is set.
Baggage BaggageFromContext(const base::Context& ctx) {
  const Baggage* b = ctx.Value(kBaggageKey);
  return b ? *b : Baggage{};
}

std::optional<std::string> ParseTraceState(std::string_view text) {
  std::string out;
  std::set<std::string_view> keys;
  size_t n = 0;
  for (std::string_view member : Split(text, ',')) {
    member = TrimOWS(member);
    if (member.empty()) continue;
    size_t eq = member.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = member.substr(0, eq), value = member.substr(eq + 1);
    if (!ValidTraceStateKey(key) || !ValidTraceStateValue(value)) return std::nullopt;
    // The keys are views into text, which outlives the set. Only non-empty members count towards
    // the limit, so the 33rd of them fails.
    if (!keys.insert(key).second || ++n > 32) return std::nullopt;
    if (!out.empty()) out += ',';
    out += member;
  }
  // Text without any member gives an empty string rather than nullopt, and Inject then writes no
  // tracestate.
  return out;
}

PropagatorPtr TraceContextPropagator() {
  // Never deleted, so the propagator stays usable while other static objects are destroyed at
  // exit. Initialising a function-local static is thread-safe. The two functions below work the
  // same way.
  static const auto* p = new PropagatorPtr(std::make_shared<TraceContext>());
  return *p;
}
PropagatorPtr BaggagePropagator() {
  static const auto* p = new PropagatorPtr(std::make_shared<BaggageProp>());
  return *p;
}
PropagatorPtr JaegerPropagator() {
  static const auto* p = new PropagatorPtr(std::make_shared<Jaeger>());
  return *p;
}
PropagatorPtr CompositePropagator(std::vector<PropagatorPtr> members) {
  return std::make_shared<Composite>(std::move(members));
}

base::Result<PropagatorPtr> NewTextMapPropagator(std::string_view formats) {
  std::vector<PropagatorPtr> members;
  // Names have to match exactly, without trimming or case folding: "w3c, jaeger" fails on "
  // jaeger".
  for (std::string_view piece : Split(formats, ',')) {
    if (piece.empty()) continue;
    if (piece == "w3c") {
      members.push_back(TraceContextPropagator());
    } else if (piece == "jaeger") {
      members.push_back(JaegerPropagator());
    } else {
      return base::Errorf("unsupported OpenTelemetry propagator: {}", base::Quote(piece));
    }
  }
  if (members.empty()) return CompositePropagator({TraceContextPropagator(), BaggagePropagator()});
  if (members.size() == 1) return members.front();
  return CompositePropagator(std::move(members));
}

}  // namespace tracing
