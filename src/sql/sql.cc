/*
 * Moves query values into typed column sinks. A SinkPlan records what a sink accepts, and
 * AppendValue uses it to choose between delivering NULL, handing the value over as it is, or
 * converting it first. The default AppendRows joins this to Next and Scan for implementations
 * without a direct path of their own. A sink that receives a kind it does not override throws,
 * while a value that cannot be converted comes back as an error.
 */
#include "sql/sql.h"

#include <fmt/format.h>

namespace sql {
namespace {

// Hands a non-null value whose kind is already the sink's element kind to
// the matching overload.
void Deliver(ColumnSink& sink, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        // The kind is chosen at compile time, so each alternative calls its own overload. Text and
        // bytes go to separately named methods.
        if constexpr (std::is_same_v<X, std::monostate>) {
          sink.AppendNull();
        } else if constexpr (std::is_same_v<X, std::string>) {
          sink.AppendString(x);
        } else if constexpr (std::is_same_v<X, Bytes>) {
          sink.AppendBytes(x);
        } else {
          sink.Append(x);
        }
      },
      v);
}

}  // namespace

void ColumnSink::WrongKind(std::string_view got) const {
  throw base::Fault(fmt::format("column sink of type {} received a {} value", ScanTypeName(Type()), got));
}

void ColumnSink::AppendNull() { WrongKind("NULL"); }
void ColumnSink::Append(bool) { WrongKind("bool"); }
void ColumnSink::Append(int8_t) { WrongKind("int8"); }
void ColumnSink::Append(int16_t) { WrongKind("int16"); }
void ColumnSink::Append(int32_t) { WrongKind("int32"); }
void ColumnSink::Append(int64_t) { WrongKind("int64"); }
void ColumnSink::Append(uint8_t) { WrongKind("uint8"); }
void ColumnSink::Append(uint16_t) { WrongKind("uint16"); }
void ColumnSink::Append(uint32_t) { WrongKind("uint32"); }
void ColumnSink::Append(uint64_t) { WrongKind("uint64"); }
void ColumnSink::Append(float) { WrongKind("float32"); }
void ColumnSink::Append(double) { WrongKind("float64"); }
void ColumnSink::AppendString(std::string_view) { WrongKind("string"); }
void ColumnSink::AppendBytes(std::span<const uint8_t>) { WrongKind("bytes"); }
void ColumnSink::Append(const base::Time&) { WrongKind("time"); }

SinkPlan PlanFor(const ColumnSink& sink) {
  ScanType t = sink.Type();
  return SinkPlan{t, ElementType(t), AcceptsNull(t)};
}

base::Error AppendValue(ColumnSink& sink, const SinkPlan& plan, const Value& v) {
  // Index 0 is the NULL alternative. It is settled first, so the conversion below only sees real
  // values.
  if (v.index() == 0) {
    if (!plan.accepts_null) {
      return base::New(fmt::format("converting NULL to {} is unsupported", ScanTypeName(plan.element)));
    }
    sink.AppendNull();
    return {};
  }
  if (plan.type == ScanType::kAny || PlainTypeOf(v) == plan.element) {
    Deliver(sink, v);
    return {};
  }
  // The temporary has the element type, not the sink's own type, so a pointer or nullable sink
  // still receives a plain value.
  ScanValue tmp = MakeScanValue(plan.element);
  if (base::Error err = ConvertAssign(tmp, v)) return err;
  Deliver(sink, ToValue(tmp));
  return {};
}

base::Error AppendValue(ColumnSink& sink, const Value& v) { return AppendValue(sink, PlanFor(sink), v); }

base::Result<int64_t> Rows::AppendRows(std::span<ColumnSink* const> sinks, int64_t max_rows) {
  std::vector<ScanValue> dest;
  dest.reserve(sinks.size());
  // Here the full sink type is used, so that Scan itself applies the NULL rule of that type.
  for (ColumnSink* s : sinks) dest.push_back(MakeScanValue(s->Type()));
  std::vector<SinkPlan> plans;
  plans.reserve(sinks.size());
  for (ColumnSink* s : sinks) plans.push_back(PlanFor(*s));
  int64_t n = 0;
  while (n < max_rows && Next()) {
    // An error replaces the row count, although rows appended earlier are already in the sinks.
    if (base::Error err = Scan(dest)) return err;
    for (size_t i = 0; i < sinks.size(); ++i) {
      // The destination already holds the sink's type, so this cannot fail.
      (void)AppendValueFast(*sinks[i], plans[i], ToValue(dest[i]));
    }
    ++n;
  }
  return n;
}

}  // namespace sql
