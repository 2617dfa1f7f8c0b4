/*
 * Turns a level, a message and a flat key/value list into one line of JSON and hands it to a Sink.
 * JSONLogger::Log checks the level, BuildLine renders the pairs through Value::AppendJSON, and the
 * sink receives the finished line in a single Write call. Pairs attached to a logger are rendered
 * once, when the logger is made, and derived loggers carry copies of that rendered list while
 * sharing the sink. Default loggers go through DefaultOutput, which picks a test redirection or
 * the buffered sink over the captured standard error. That buffer, its descriptor and the default
 * logger are created on first use. Contextual attributes travel as an immutable list in the
 * context until FromContext turns them into logger pairs.
 */
#include "log/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

#include "base/format.h"

namespace logging {
namespace {

constexpr std::string_view kMissingKey = "EXTRA_VALUE_AT_END";
constexpr std::string_view kStacktraceKey = "stacktrace";
constexpr std::string_view kUnserializableWarning = "logging contained values that don't serialize to json";

// The members a line writes itself. A pair under one of these keys is left
// out of the line.
bool IsReservedKey(std::string_view key) {
  // The comparison is exact, so "@Level" is not reserved and is written like an ordinary pair.
  return key == "@level" || key == "@message" || key == "@timestamp" || key == "@module" || key == "@caller" ||
         key == "@warn";
}

void AppendInt(std::string& out, int64_t v) {
  // The longest int64_t, -9223372036854775808, takes 20 characters, so 24 bytes suffice and
  // to_chars cannot run out of room. It writes no terminating zero, which is why the text ends at
  // r.ptr.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Appends valid JSON `in` without insignificant white space, with < > & and
// U+2028/U+2029 inside strings escaped, so that it stays on one line and is
// as safe to embed in HTML as the rest of the line. False when `in` is not
// valid JSON.
bool AppendCompactJSON(std::string& out, std::string_view in) {
  // The whole text is validated before anything is appended. On false `out` is therefore
  // unchanged, and the loop below can rely on balanced quotes and on strings free of raw line
  // breaks.
  if (!nlohmann::json::accept(in)) return false;
  bool in_string = false;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (!in_string) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c == '"') in_string = true;
      out.push_back(c);
      continue;
    }
    switch (c) {
      // A backslash is copied together with the character after it. In "a\"b" the escaped quote is
      // consumed here and so does not end the string; without this step the white space and
      // escaping rules would be applied the wrong way round from there on.
      case '\\':
        out.push_back(c);
        if (i + 1 < in.size()) out.push_back(in[++i]);
        break;
      case '"':
        in_string = false;
        out.push_back(c);
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        // In UTF-8 the two separators are the bytes E2 80 A8 and E2 80 A9. The escape replaces all
        // three bytes: two are skipped here and one by the loop's own increment.
        if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < in.size() && in[i + 1] == '\x80' &&
            (in[i + 2] == '\xa8' || in[i + 2] == '\xa9')) {
          out += in[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out.push_back(c);
        }
    }
  }
  return true;
}

// The UTC offset of the local zone at `sec`. Zone transitions happen on whole
// minutes, so the offset of one minute is cached per thread.
int32_t LocalOffset(int64_t sec) {
  // No quotient of a division by 60 can equal INT64_MIN, so the first call on each thread computes
  // the offset.
  thread_local int64_t cached_minute = INT64_MIN;
  thread_local int32_t cached_offset = 0;
  // Rounds down for times before 1970 too: -1 gives -60 / 60 = -1 and -61 gives -120 / 60 = -2.
  // Plain truncation would put -1 and 1 in the same minute 0.
  int64_t minute = sec >= 0 ? sec / 60 : (sec - 59) / 60;
  if (minute != cached_minute) {
    cached_offset = base::Time{sec, 0, 0}.Local().offset_sec;
    cached_minute = minute;
  }
  return cached_offset;
}

base::Time LocalNow() {
  base::Time now = base::Time::Now();
  now.offset_sec = LocalOffset(now.sec);
  return now;
}

class FdSink final : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void Write(std::string_view line) override {
    // Held across the whole loop, so when a line needs several write calls no other thread's line
    // from this sink gets in between.
    std::lock_guard<std::mutex> lock(mu_);
    const char* p = line.data();
    size_t n = line.size();
    while (n > 0) {
      ssize_t r = ::write(fd_, p, n);
      if (r < 0) {
        // A signal that interrupts the call before any byte is written is no failure, so the same
        // bytes are tried again. Any other error gives up the rest of the line.
        if (errno == EINTR) continue;
        return;  // logging never fails a call
      }
      // A short write leaves a remainder: if 60 of 100 bytes were taken, the next round writes the
      // 40 that follow.
      p += r;
      n -= static_cast<size_t>(r);
    }
  }

 private:
  const int fd_;
  std::mutex mu_;  // serialises whole lines
};

// The output of the default logger and of New()/NewWithLevel(): the original
// standard error unless a test redirected it.
class DefaultOutput final : public Sink {
 public:
  static DefaultOutput& Get() {
    static DefaultOutput* out = new DefaultOutput();  // never destroyed: loggers may outlive statics
    return *out;
  }
  void Write(std::string_view line) override {
    std::shared_ptr<Sink> target;
    {
      // The lock covers just the copy of the pointer. The write happens after it is released, so a
      // slow sink does not hold up Swap or other writers here, and the copy keeps the target alive
      // if Swap replaces it meanwhile.
      std::lock_guard<std::mutex> lock(mu_);
      target = override_;
    }
    if (target) {
      target->Write(line);
    } else {
      original_->Write(line);
    }
  }
  std::shared_ptr<Sink> Swap(std::shared_ptr<Sink> sink) {
    std::lock_guard<std::mutex> lock(mu_);
    // After the swap the parameter holds the previous redirection, which is returned so that a
    // caller can put it back later. Storing null makes Write fall back to original_.
    std::swap(override_, sink);
    return sink;
  }

 private:
  DefaultOutput() : original_(OriginalStderrSink()) {}
  const std::shared_ptr<Sink> original_;
  std::mutex mu_;
  std::shared_ptr<Sink> override_;  // guarded by mu_
};

std::shared_ptr<Sink> DefaultOutputSink() {
  // A non-owning handle to the immortal default output.
  static const std::shared_ptr<Sink> sink(&DefaultOutput::Get(), [](Sink*) {});
  return sink;
}

// A pre-rendered pair: the key's text and the value's JSON.
struct RenderedPair {
  std::string key;
  std::string json;
  // False when the value had no JSON form. The pair is kept all the same, and BuildLine then
  // degrades each line of a logger that holds it.
  bool ok = true;
};
using RenderedPairs = std::vector<RenderedPair>;

// Turns a flat list into pairs, keeping an odd last element under
// EXTRA_VALUE_AT_END (or "stacktrace" for a captured stack).
template <typename Fn>
void ForEachPair(std::span<const Value> kv, Fn&& fn) {
  // With 5 elements this is 4: the pairs are (0,1) and (2,3), and element 4 is left over as a
  // value without a key.
  size_t even = kv.size() - kv.size() % 2;
  std::string key;
  for (size_t i = 0; i < even; i += 2) {
    if (kv[i].kind() == Value::Kind::kString) {
      fn(std::string_view(kv[i].str()), kv[i + 1]);
      continue;
    }
    // One buffer serves all keys that are not strings, so the view given to `fn` is good only
    // during that call and must be copied to be kept. An integer key 7 arrives as "7".
    key.clear();
    kv[i].AppendText(key);
    fn(std::string_view(key), kv[i + 1]);
  }
  if (even != kv.size()) {
    const Value& last = kv.back();
    fn(last.kind() == Value::Kind::kStacktrace ? kStacktraceKey : kMissingKey, last);
  }
}

class JSONLogger final : public Logger {
 public:
  JSONLogger(logging::Level level, std::shared_ptr<Sink> sink, std::string name,
             std::shared_ptr<const RenderedPairs> implied)
      : Logger(level), sink_(std::move(sink)), name_(std::move(name)), implied_(std::move(implied)) {}

  void Log(logging::Level level, std::string_view msg, std::span<const Value> kv) const override;
  LoggerPtr WithValues(Values kv) const override { return WithValueSpan(kv); }
  LoggerPtr WithValueSpan(std::span<const Value> kv) const override;

 private:
  std::string BuildLine(logging::Level level, std::string_view msg, std::span<const Value> kv) const;

  const std::shared_ptr<Sink> sink_;
  const std::string name_;
  const std::shared_ptr<const RenderedPairs> implied_;  // never null; immutable
};

// Values are rendered here and not when a line is logged, so later lines cost no conversion of
// these pairs and show the values as they were at this moment. Duplicate keys are all kept;
// BuildLine decides which one is written.
LoggerPtr JSONLogger::WithValueSpan(std::span<const Value> kv) const {
  auto implied = std::make_shared<RenderedPairs>();
  // Rounds up to make room for an odd last element: 5 values give 3 pairs.
  implied->reserve(implied_->size() + (kv.size() + 1) / 2);
  implied->assign(implied_->begin(), implied_->end());
  ForEachPair(kv, [&](std::string_view key, const Value& v) {
    RenderedPair p;
    p.key = key;
    p.ok = v.AppendJSON(p.json);
    implied->push_back(std::move(p));
  });
  return std::make_shared<JSONLogger>(Level(), sink_, name_, std::move(implied));
}

// A small array that lives on the stack up to N elements.
template <typename T, size_t N>
class SmallVector {
 public:
  explicit SmallVector(size_t capacity) {
    // Reserving also selects the mode: push_back takes a non-zero heap capacity to mean that the
    // inline array is not to be used.
    if (capacity > N) heap_.reserve(capacity);
  }
  void push_back(const T& v) {
    if (heap_.capacity() == 0 && size_ < N) {
      inline_[size_++] = v;
      return;
    }
    // Reached with inline elements only when more than N arrive without a reservation. They move
    // over first, so that once heap_ holds anything it holds everything, which operator[] depends
    // on.
    if (heap_.empty() && size_ > 0) heap_.assign(inline_, inline_ + size_);
    heap_.push_back(v);
    size_ = heap_.size();
  }
  size_t size() const { return size_; }
  const T& operator[](size_t i) const { return heap_.empty() ? inline_[i] : heap_[i]; }

 private:
  T inline_[N];
  std::vector<T> heap_;
  size_t size_ = 0;
};

std::string JSONLogger::BuildLine(logging::Level level, std::string_view msg, std::span<const Value> kv) const {
  // Keys and JSON values of the call's pairs, rendered into one buffer
  // first, so that a later pair with the same key can replace an earlier one.
  struct Span {
    // Offsets and not views, because `buf` may reallocate while later pairs are appended, which
    // would leave earlier views dangling.
    uint32_t key_off, key_len, val_off, val_len;
  };
  std::string buf;
  buf.reserve(256);
  SmallVector<Span, 16> spans(kv.size() / 2 + 1);
  bool ok = true;
  // One failed pair from the logger is enough to degrade the line, whatever the call's own pairs
  // are.
  for (const RenderedPair& p : *implied_) ok = ok && p.ok;
  ForEachPair(kv, [&](std::string_view key, const Value& v) {
    Span s;
    s.key_off = static_cast<uint32_t>(buf.size());
    s.key_len = static_cast<uint32_t>(key.size());
    buf.append(key);
    s.val_off = static_cast<uint32_t>(buf.size());
    ok = v.AppendJSON(buf) && ok;
    s.val_len = static_cast<uint32_t>(buf.size() - s.val_off);
    spans.push_back(s);
  });

  struct Member {
    std::string_view key, json;
  };
  SmallVector<Member, 24> members(implied_->size() + spans.size());
  for (const RenderedPair& p : *implied_) members.push_back({p.key, p.json});
  // Taken only after the last append. The members point into `buf` and implied_, so `buf` must not
  // change from here until the line is built.
  const std::string_view view(buf);
  for (size_t i = 0; i < spans.size(); ++i) {
    const Span& s = spans[i];
    members.push_back({view.substr(s.key_off, s.key_len), view.substr(s.val_off, s.val_len)});
  }
  // Later pairs replace earlier ones of the same key, but never the line's
  // own members: the host files lines by level and message, and neither a
  // host attribute nor a caller may forge them.
  auto overridden = [&](size_t from, std::string_view key) {
    for (size_t j = from; j < members.size(); ++j) {
      if (members[j].key == key) return true;
    }
    return false;
  };

  std::string line;
  // Merely an estimate to avoid regrowth; the string still grows if escaping needs more.
  line.reserve(96 + msg.size() + buf.size() + buf.size() / 8 + implied_->size() * 32);
  line.push_back('{');
  bool first = true;
  auto key = [&](std::string_view k) {
    if (!first) line.push_back(',');
    first = false;
    base::AppendJSONString(line, k);
    line.push_back(':');
  };
  // A single value without a JSON form, such as a NaN, drops all pairs and not just its own. The
  // level, message, module and timestamp are still written, followed by the warning.
  const bool plain = !ok;
  key("@level");
  base::AppendJSONString(line, LevelName(level));
  key("@message");
  base::AppendJSONString(line, msg);
  if (!name_.empty()) {
    key("@module");
    base::AppendJSONString(line, name_);
  }
  key("@timestamp");
  line.push_back('"');
  base::AppendRFC3339Micro(line, LocalNow());
  line.push_back('"');
  if (plain) {
    key("@warn");
    base::AppendJSONString(line, kUnserializableWarning);
  } else {
    for (size_t i = 0; i < members.size(); ++i) {
      // The last of several equal keys wins and keeps its own place. With a=1, b=2 from the logger
      // and a=3 from the call, the first a is skipped because index 2 has the same key, and the
      // line shows b=2, then a=3.
      if (IsReservedKey(members[i].key) || overridden(i + 1, members[i].key)) continue;
      key(members[i].key);
      // Already rendered JSON, so it goes in as it is; escaping it again would turn it into a
      // string.
      line.append(members[i].json);
    }
  }
  line += "}\n";
  return line;
}

void JSONLogger::Log(logging::Level level, std::string_view msg, std::span<const Value> kv) const {
  // The templates in Logger filter before they convert values, but Log is public and can be called
  // directly, so the level is checked here as well.
  if (!Enabled(level)) return;
  sink_->Write(BuildLine(level, msg, kv));
}

const base::ContextKey<std::shared_ptr<const Values>> kAttributesKey;

// The context's attribute list, immutable and as long-lived as the context;
// null when it has none.
const Values* AttributesIn(const base::Context& ctx) {
  const std::shared_ptr<const Values>* attrs = ctx.Value(kAttributesKey);
  return attrs == nullptr ? nullptr : attrs->get();
}

void AddHostAttribute(Values& out, std::string_view value) {
  constexpr std::string_view kSep = ":::";
  // "user:::42" gives user and 42. ":::x", "x:::" and "a:::b:::c" are ignored. The first separator
  // found counts, so "a::::b" gives the key a with the value ":b".
  size_t pos = value.find(kSep);
  if (pos == std::string_view::npos) return;
  std::string_view key = value.substr(0, pos);
  std::string_view val = value.substr(pos + kSep.size());
  if (key.empty() || val.empty() || val.find(kSep) != std::string_view::npos) return;
  out.emplace_back(key);
  out.emplace_back(val);
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kTrace:
      return "trace";
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
    case Level::kNoLevel:
      break;
  }
  return "";
}

// Supplies the key text for ForEachPair when a key is not a plain string. Nothing is escaped or
// validated here, not even raw JSON; BuildLine escapes the key when it writes it.
void Value::AppendText(std::string& out) const {
  switch (kind_) {
    case Kind::kNull:
      out += "<nil>";
      break;
    case Kind::kString:
    case Kind::kRawJSON:
    case Kind::kStacktrace:
      out += str_;
      break;
    case Kind::kBool:
      out += num_.b ? "true" : "false";
      break;
    case Kind::kInt:
      AppendInt(out, num_.i);
      break;
    case Kind::kUint:
      AppendUint(out, num_.u);
      break;
    case Kind::kFloat64:
      out += base::FormatFloat(num_.d);
      break;
    case Kind::kFloat32:
      // The float is stored widened to double, where 0.1f is 0.10000000149011612, so the formatter
      // is told the original width of 32 bits.
      out += base::FormatFloat(num_.d, 'g', -1, 32);
      break;
    case Kind::kError:
      out += err_.Message();
      break;
    case Kind::kDuration:
      out += base::FormatDuration(std::chrono::nanoseconds(num_.i));
      break;
    case Kind::kTime:
      out += base::FormatRFC3339Nano(base::Time{num_.i, nsec_, offset_});
      break;
  }
}

// Each path that returns false does so before appending, so a failed value leaves `out` as it was.
bool Value::AppendJSON(std::string& out) const {
  switch (kind_) {
    case Kind::kNull:
      out += "null";
      return true;
    case Kind::kString:
    case Kind::kStacktrace:
      base::AppendJSONString(out, str_);
      return true;
    case Kind::kBool:
      out += num_.b ? "true" : "false";
      return true;
    case Kind::kInt:
      AppendInt(out, num_.i);
      return true;
    case Kind::kUint:
      AppendUint(out, num_.u);
      return true;
    case Kind::kFloat64:
    case Kind::kFloat32:
      // JSON numbers cannot express NaN or the infinities.
      if (!std::isfinite(num_.d)) return false;
      out += base::JSONFloat(num_.d, kind_ == Kind::kFloat32 ? 32 : 64);
      return true;
    case Kind::kError: {
      // Tried before TextMarshaler, so a node deriving from both is written as JSON. The
      // marshaler's text is still validated, and invalid JSON counts as a failure just like
      // nullopt.
      if (auto* m = dynamic_cast<const JSONMarshaler*>(err_.node())) {
        std::optional<std::string> json = m->MarshalJSON();
        return json && AppendCompactJSON(out, *json);
      }
      if (auto* m = dynamic_cast<const TextMarshaler*>(err_.node())) {
        std::optional<std::string> text = m->MarshalText();
        if (!text) return false;
        base::AppendJSONString(out, *text);
        return true;
      }
      base::AppendJSONString(out, err_.Message());
      return true;
    }
    case Kind::kDuration:
      base::AppendJSONString(out, base::FormatDuration(std::chrono::nanoseconds(num_.i)));
      return true;
    case Kind::kTime:
      base::AppendJSONString(out, base::FormatRFC3339Nano(base::Time{num_.i, nsec_, offset_}));
      return true;
    case Kind::kRawJSON:
      return AppendCompactJSON(out, str_);
  }
  return false;
}

std::shared_ptr<Sink> NewFdSink(int fd) { return std::make_shared<FdSink>(fd); }

void MemorySink::Write(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  std::lock_guard<std::mutex> lock(mu_);
  lines_.emplace_back(line);
}

std::vector<std::string> MemorySink::Lines() const {
  // The lock protects the copying; the caller then reads its own copy while other threads go on
  // writing.
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

void MemorySink::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  lines_.clear();
}

int CaptureOriginalStderr() {
  static const int fd = [] {
    // Asks for the lowest free descriptor from 3 up, so the duplicate cannot land on a standard
    // descriptor that happens to be closed. If duplication fails, descriptor 2 itself is used.
    int d = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    return d >= 0 ? d : 2;
  }();
  return fd;
}

namespace {

// Renders the line that reports dropped lines, in the form of every other.
std::string DroppedLinesNotice(uint64_t dropped) {
  class LineSink final : public Sink {
   public:
    void Write(std::string_view l) override { line.assign(l); }
    std::string line;
  };
  // A temporary logger writes into this in-memory sink, so the notice gets the usual form without
  // passing through the buffer whose losses it reports. Warn returns after the sink was written,
  // so the line is complete when it is moved out.
  auto capture = std::make_shared<LineSink>();
  NewWithSink(Level::kWarn, capture)->Warn("log lines dropped: standard error was not read", "dropped", dropped);
  return std::move(capture->line);
}

BufferedFdSink& OriginalStderrBuffer() {
  // Never destroyed: loggers may outlive statics, and the writer thread
  // must not be joined at exit behind a reader that stalled.
  static BufferedFdSink* buffer = [] {
    auto* b = new BufferedFdSink(CaptureOriginalStderr(), kStderrBufferBytes, DroppedLinesNotice);
    // The handler runs after the initialisation has finished, so its call finds the existing
    // buffer. The time limit keeps a stalled reader from holding up the exit for long.
    std::atexit([] { OriginalStderrBuffer().Flush(std::chrono::seconds(1)); });
    return b;
  }();
  return *buffer;
}

}  // namespace

std::shared_ptr<Sink> OriginalStderrSink() {
  static const std::shared_ptr<Sink> sink(&OriginalStderrBuffer(), [](Sink*) {});
  return sink;
}

bool FlushOriginalStderr(std::chrono::milliseconds timeout) { return OriginalStderrBuffer().Flush(timeout); }

BufferedFdSink::Stats OriginalStderrStats() { return OriginalStderrBuffer().stats(); }

LoggerPtr Logger::FromContext(const base::Context& ctx) const {
  // The context's list is immutable and outlives this call: read in place.
  const Values* attrs = AttributesIn(ctx);
  // Without attributes the result is still a new logger, with the same level, sink, name and pairs
  // as this one.
  return attrs == nullptr ? WithValueSpan({}) : WithValueSpan(*attrs);
}

const LoggerPtr& DefaultLogger() {
  static const LoggerPtr* logger = new LoggerPtr(NewWithLevel(Level::kDebug));  // lives for the process
  return *logger;
}

LoggerPtr New() { return NewWithLevel(Level::kDebug); }

LoggerPtr NewWithLevel(Level level) { return NewWithSink(level, DefaultOutputSink()); }

LoggerPtr NewWithSink(Level level, std::shared_ptr<Sink> sink, std::string name) {
  // One empty list shared by all loggers made here, which keeps implied_ non-null without an
  // allocation for each logger.
  static const auto* kNoPairs = new std::shared_ptr<const RenderedPairs>(std::make_shared<RenderedPairs>());
  return std::make_shared<JSONLogger>(level, std::move(sink), std::move(name), *kNoPairs);
}

std::shared_ptr<Sink> SetDefaultOutputForTesting(std::shared_ptr<Sink> sink) {
  return DefaultOutput::Get().Swap(std::move(sink));
}

base::Context WithContextualAttributes(const base::Context& ctx, Values kv) {
  // Works on a copy, so `ctx` and contexts derived from it earlier keep their lists. New pairs go
  // last and therefore win over older ones with the same key. Lists are joined element by element,
  // so an odd length shifts the pairing: "a" followed by "b", 2 is read as a=b with 2 left over.
  auto merged = std::make_shared<Values>(ContextualAttributesFromContext(ctx));
  merged->insert(merged->end(), std::make_move_iterator(kv.begin()), std::make_move_iterator(kv.end()));
  return ctx.WithValue(kAttributesKey, std::shared_ptr<const Values>(std::move(merged)));
}

Values ContextualAttributesFromContext(const base::Context& ctx) {
  const Values* attrs = AttributesIn(ctx);
  return attrs == nullptr ? Values() : *attrs;
}

Values ContextualAttributesFromIncomingContext(const std::multimap<std::string, std::string>& metadata) {
  Values out;
  // A multimap iterates in key order, and values under an equal key come in the order they were
  // inserted.
  for (const auto& [key, value] : metadata) {
    if (base::EqualFoldASCII(key, kLoggerParamsMetadataKey)) AddHostAttribute(out, value);
  }
  return out;
}

Values ContextualAttributesFromIncomingContext(std::span<const std::pair<std::string, std::string>> metadata) {
  Values out;
  // Here the attributes follow the order of the span itself, even when the spelling of the key
  // varies in case.
  for (const auto& [key, value] : metadata) {
    if (base::EqualFoldASCII(key, kLoggerParamsMetadataKey)) AddHostAttribute(out, value);
  }
  return out;
}

}  // namespace logging
