// Structured JSON logging: one JSON object per line on the process's original
// standard error, which the host reads and files.
//
// The namespace is `logging`, not `log`: a namespace named `log` cannot
// coexist with the C library's ::log() that <cmath> declares.
//
// Lines look like
//   {"@level":"info","@message":"query done","@timestamp":"2024-03-05T07:08:09.123456+01:00","rows":5}
// Level filtering happens before any value is converted or any text is
// built: a filtered-out call costs one comparison.
//
// Loggers are immutable and safe to share between threads; With() and
// FromContext() make new loggers. Each line reaches its Sink in one piece,
// and a Sink serialises its writes, so lines never interleave.
//
// Secrets: there is deliberately no helper that logs a whole settings record,
// a connection string or a request. Log the individual fields that are safe
// to show (a host name, a database name), never a password, key or a string
// built from them.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace logging {

enum class Level : int32_t { kNoLevel = 0, kTrace = 1, kDebug = 2, kInfo = 3, kWarn = 4, kError = 5 };

// "trace", "debug", "info", "warn", "error"; "" for kNoLevel.
std::string_view LevelName(Level level);

// A value that is already JSON text; written verbatim when it is valid JSON,
// else the line degrades to the "@warn" form.
struct RawJSON {
  std::string json;
};

// A captured stack trace. As the last element of an odd-length list it is
// written under "stacktrace" instead of "EXTRA_VALUE_AT_END".
struct Stacktrace {
  std::string text;
};

// Error nodes that render themselves: a node deriving from JSONMarshaler is
// written as its JSON, one deriving from TextMarshaler as a JSON string of its
// text; others are written as their message. nullopt means the rendering
// failed, which degrades the line to the "@warn" form.
class JSONMarshaler {
 public:
  virtual ~JSONMarshaler() = default;
  virtual std::optional<std::string> MarshalJSON() const = 0;
};
class TextMarshaler {
 public:
  virtual ~TextMarshaler() = default;
  virtual std::optional<std::string> MarshalText() const = 0;
};

// One element of a key/value list. Converts implicitly from strings, bools,
// integers, floats, base::Error (its message; a null error is JSON null),
// durations (their Go text, "1.5s"), base::Time (RFC 3339 with nanoseconds),
// nullptr, RawJSON, Stacktrace, enums (their number) and any type fmt can
// format (its printed text).
class Value {
 public:
  enum class Kind : uint8_t {
    kNull,
    kString,
    kBool,
    kInt,
    kUint,
    kFloat64,
    kFloat32,
    kError,
    kDuration,
    kTime,
    kRawJSON,
    kStacktrace
  };

  Value() = default;
  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;

  template <typename T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, Value>)
      Value(T&& v) {  // NOLINT: implicit by design, so lists read naturally
    Assign(std::forward<T>(v));
  }

  Kind kind() const { return kind_; }
  // The text of a string-like value (string, raw JSON, stack trace).
  const std::string& str() const { return str_; }
  int64_t int_value() const { return num_.i; }
  const base::Error& error() const { return err_; }

  // Appends the text form used for keys: the string itself, or the value's
  // printed form (numbers as digits, errors as their message).
  void AppendText(std::string& out) const;
  // Appends the JSON form; false when the value has none (NaN, an invalid
  // raw JSON, a failed marshaler).
  bool AppendJSON(std::string& out) const;

 private:
  template <typename T>
  void Assign(T&& v);

  Kind kind_ = Kind::kNull;
  union {
    int64_t i;
    uint64_t u;
    double d;
    bool b;
  } num_{0};
  int32_t nsec_ = 0;    // kTime
  int32_t offset_ = 0;  // kTime
  std::string str_;
  base::Error err_;
};

using Values = std::vector<Value>;

// Where lines go. Write() receives one complete line including its '\n'.
// Implementations are safe to call from several threads and write each line
// in one piece.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;
};

// A sink writing to a file descriptor it does not own; short writes are
// completed and write errors ignored.
std::shared_ptr<Sink> NewFdSink(int fd);

// A sink that never blocks its callers: lines go into a bounded buffer that
// one writer thread of its own empties into a file descriptor it does not
// own. A reader that stops reading (a full pipe) holds up only that thread;
// while the buffer is full, new lines are dropped and counted, and once the
// buffer has drained the line `notice(dropped)` returns is written, giving
// the number dropped since the last notice. A failed write (a closed pipe)
// counts the lines it loses and is otherwise ignored. Lines keep their order
// and are written whole. The writer lets lines gather for a few
// milliseconds (less when the buffer fills or Flush waits) and writes them
// in one go, so a busy process wakes it once per batch, not once per line.
// When no thread can be started, lines are written synchronously by their
// callers.
//
// Thread-safe. The destructor waits until the writer has written (or failed
// to write) everything buffered, so the descriptor must accept the rest.
class BufferedFdSink final : public Sink {
 public:
  struct Stats {
    uint64_t dropped = 0;  // lines refused while the buffer was full
    uint64_t failed = 0;   // lines lost to failed writes
  };

  BufferedFdSink(int fd, size_t capacity_bytes, std::function<std::string(uint64_t dropped)> notice);
  ~BufferedFdSink() override;
  BufferedFdSink(const BufferedFdSink&) = delete;
  BufferedFdSink& operator=(const BufferedFdSink&) = delete;

  void Write(std::string_view line) override;
  // Waits up to `timeout` until the lines buffered before the call are
  // written or lost; true when they are.
  bool Flush(std::chrono::milliseconds timeout);
  Stats stats() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The buffer in front of the original standard error.
inline constexpr size_t kStderrBufferBytes = size_t{1} << 20;

// A sink keeping lines in memory, for tests.
class MemorySink final : public Sink {
 public:
  void Write(std::string_view line) override;
  // The lines written so far, without their '\n'.
  std::vector<std::string> Lines() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

// Takes a duplicate of the process's standard error (close-on-exec) the
// first time it is called and returns it; later calls return the same
// descriptor. Call it first thing in main, before the handshake replaces
// descriptors 1 and 2 with pipes. The default logger calls it when it is
// created, so logging before the handshake captures it too.
int CaptureOriginalStderr();
// The sink of the original standard error: one per process, a
// BufferedFdSink of kStderrBufferBytes, so a host that stops reading never
// blocks a logging call. Its lines are flushed (for at most a second) when
// the process exits normally.
std::shared_ptr<Sink> OriginalStderrSink();
// Waits up to `timeout` until what was logged to the original standard
// error so far has been written; true when it has.
bool FlushOriginalStderr(std::chrono::milliseconds timeout);
// Lines of the original standard error dropped or lost so far.
BufferedFdSink::Stats OriginalStderrStats();

class Logger;
using LoggerPtr = std::shared_ptr<const Logger>;

// The logger interface every part of the system logs through.
class Logger {
 public:
  explicit Logger(logging::Level level) : level_(level) {}
  virtual ~Logger() = default;

  template <typename... KV>
  void Debug(std::string_view msg, KV&&... kv) const {
    LogIf(logging::Level::kDebug, msg, std::forward<KV>(kv)...);
  }
  template <typename... KV>
  void Info(std::string_view msg, KV&&... kv) const {
    LogIf(logging::Level::kInfo, msg, std::forward<KV>(kv)...);
  }
  template <typename... KV>
  void Warn(std::string_view msg, KV&&... kv) const {
    LogIf(logging::Level::kWarn, msg, std::forward<KV>(kv)...);
  }
  template <typename... KV>
  void Error(std::string_view msg, KV&&... kv) const {
    LogIf(logging::Level::kError, msg, std::forward<KV>(kv)...);
  }

  // The logger's level: lines below it are dropped.
  logging::Level Level() const { return level_; }
  bool Enabled(logging::Level level) const { return level >= level_; }

  // A new logger adding these pairs to every line (after this logger's own).
  template <typename... KV>
  LoggerPtr With(KV&&... kv) const {
    return WithValues(Values{Value(std::forward<KV>(kv))...});
  }
  // A new logger adding the call's contextual attributes to every line.
  LoggerPtr FromContext(const base::Context& ctx) const;

  // The pre-converted forms of the operations above.
  virtual void Log(logging::Level level, std::string_view msg, std::span<const Value> kv) const = 0;
  virtual LoggerPtr WithValues(Values kv) const = 0;
  // As WithValues, reading the pairs in place (FromContext hands over the
  // context's list, which a copy would duplicate pair by pair).
  virtual LoggerPtr WithValueSpan(std::span<const Value> kv) const { return WithValues(Values(kv.begin(), kv.end())); }

 private:
  template <typename... KV>
  void LogIf(logging::Level level, std::string_view msg, KV&&... kv) const {
    if (level < level_) return;
    if constexpr (sizeof...(KV) == 0) {
      Log(level, msg, {});
    } else {
      const Value values[] = {Value(std::forward<KV>(kv))...};
      Log(level, msg, values);
    }
  }

  const logging::Level level_;
};

// The process-wide logger: level debug, no name, writing to the original
// standard error. Created on first use; lives for the process.
const LoggerPtr& DefaultLogger();
// A logger like the default one (level debug, original standard error).
LoggerPtr New();
LoggerPtr NewWithLevel(Level level);
// A logger writing to `sink`; `name`, when not empty, is written as
// "@module".
LoggerPtr NewWithSink(Level level, std::shared_ptr<Sink> sink, std::string name = {});

// Redirects the lines of the default logger and of New()/NewWithLevel()
// loggers to `sink` (nullptr restores the original standard error) and
// returns the previous redirection. For tests of code that logs through
// DefaultLogger().
std::shared_ptr<Sink> SetDefaultOutputForTesting(std::shared_ptr<Sink> sink);

// Contextual attributes: a key/value list stored in the call context. The
// stored list is never modified; appending makes a new context holding the
// concatenation.
base::Context WithContextualAttributes(const base::Context& ctx, Values kv);
Values ContextualAttributesFromContext(const base::Context& ctx);

// The RPC metadata key under which the host sends extra log attributes.
inline constexpr std::string_view kLoggerParamsMetadataKey = "loggerParamsCtxMetadata";

// The attributes the host sent as RPC metadata: every value under
// "loggerParamsCtxMetadata" (key compared without regard to case) of the form
// "key:::value" with both parts non-empty gives the pair (key, value), in the
// order of the values; other values are ignored.
Values ContextualAttributesFromIncomingContext(const std::multimap<std::string, std::string>& metadata);
Values ContextualAttributesFromIncomingContext(std::span<const std::pair<std::string, std::string>> metadata);

// ---- implementation details ----

template <typename T>
void Value::Assign(T&& v) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, std::nullptr_t>) {
    kind_ = Kind::kNull;
  } else if constexpr (std::is_same_v<D, bool>) {
    kind_ = Kind::kBool;
    num_.b = v;
  } else if constexpr (std::is_same_v<D, char>) {
    kind_ = Kind::kString;
    str_.assign(1, v);
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    kind_ = Kind::kInt;
    num_.i = v;
  } else if constexpr (std::is_integral_v<D>) {
    kind_ = Kind::kUint;
    num_.u = v;
  } else if constexpr (std::is_same_v<D, float>) {
    kind_ = Kind::kFloat32;
    num_.d = v;
  } else if constexpr (std::is_floating_point_v<D>) {
    kind_ = Kind::kFloat64;
    num_.d = static_cast<double>(v);
  } else if constexpr (std::is_array_v<std::remove_reference_t<T>>) {
    kind_ = Kind::kString;
    str_.assign(std::string_view(v));
  } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
    if (v == nullptr) {
      kind_ = Kind::kNull;
    } else {
      kind_ = Kind::kString;
      str_.assign(v);
    }
  } else if constexpr (std::is_same_v<D, std::string>) {
    kind_ = Kind::kString;
    str_ = std::forward<T>(v);
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    kind_ = Kind::kString;
    str_.assign(std::string_view(v));
  } else if constexpr (std::is_same_v<D, base::Error>) {
    kind_ = v ? Kind::kError : Kind::kNull;
    err_ = std::forward<T>(v);
  } else if constexpr (std::is_same_v<D, base::Time>) {
    kind_ = Kind::kTime;
    num_.i = v.sec;
    nsec_ = v.nsec;
    offset_ = v.offset_sec;
  } else if constexpr (requires { std::chrono::duration_cast<std::chrono::nanoseconds>(v); }) {
    kind_ = Kind::kDuration;
    num_.i = std::chrono::duration_cast<std::chrono::nanoseconds>(v).count();
  } else if constexpr (std::is_same_v<D, RawJSON>) {
    kind_ = Kind::kRawJSON;
    str_ = std::forward<T>(v).json;
  } else if constexpr (std::is_same_v<D, Stacktrace>) {
    kind_ = Kind::kStacktrace;
    str_ = std::forward<T>(v).text;
  } else if constexpr (fmt::is_formattable<D>::value) {
    kind_ = Kind::kString;
    str_ = fmt::format("{}", v);
  } else if constexpr (std::is_enum_v<D>) {
    kind_ = Kind::kInt;
    num_.i = static_cast<int64_t>(v);
  } else {
    static_assert(sizeof(D) == 0, "this type cannot be logged: convert it to a string or number first");
  }
}

}  // namespace logging
