// Decoding of PostgreSQL values in text or binary form, into Values and
// straight into column sinks.
#include <fmt/format.h>

#include <string>
#include <type_traits>
#include <utility>

#include "base/time.h"
#include "postgres/binary_decode.h"
#include "postgres/pool_internal.h"

namespace postgres::internal {
namespace {

base::Error DecodeError(std::string_view type, std::string_view text) {
  return base::New(fmt::format("cannot decode {} value \"{}\"", type, text));
}

base::Error TimeError(std::string_view type, std::string_view text, TimeParse r) {
  if (r == TimeParse::kInfinite) {
    return base::New(fmt::format(
        "{} value \"{}\" cannot be represented as a time instant; cast the column to text or filter out infinite "
        "values in the query",
        type, text));
  }
  // The server reports a changed DateStyle only once the query is over, so a
  // query that switched it shows here first.
  return base::New(
      fmt::format("cannot decode {} value \"{}\": dates and times are read in ISO DateStyle only", type, text));
}

base::Error BinaryError(const Column& col, std::string_view b) {
  return base::New(fmt::format("cannot decode {} value in binary form ({} bytes)", col.type_name, b.size()));
}

// Parses `in` (the column's text or binary form) with `parse` into a T and
// hands it to `emit`, or fails with the decode error of that form.
template <typename T, typename Parse, typename Emit>
base::Error ParseEmit(const Column& col, std::string_view in, Parse parse, Emit& emit) {
  T v;
  if (!parse(in, &v)) return col.binary ? BinaryError(col, in) : DecodeError(col.type_name, in);
  emit(std::move(v));
  return {};
}

// Decodes one non-null text value of a column into its natural kind and hands
// it to `emit`: text as a string_view into `text`, every other kind as its
// element type. Both decoding paths (into a Value, straight into a sink) go
// through here, so they accept and refuse the same texts.
template <typename Emit>
base::Error DecodeText(const Column& col, std::string_view text, Emit&& emit) {
  switch (col.kind) {
    case DecodeKind::kText: {
      std::string scratch;
      emit(ValidUTF8(text, scratch));
      return {};
    }
    case DecodeKind::kBool:
      return ParseEmit<bool>(col, text, ParseBool, emit);
    case DecodeKind::kBytes:
      return ParseEmit<sql::Bytes>(col, text, DecodeBytea, emit);
    case DecodeKind::kInt16:
      return ParseEmit<int16_t>(col, text, ParseInt16, emit);
    case DecodeKind::kInt32:
      return ParseEmit<int32_t>(col, text, ParseInt32, emit);
    case DecodeKind::kInt64:
      return ParseEmit<int64_t>(col, text, ParseInt64, emit);
    case DecodeKind::kFloat32:
      return ParseEmit<float>(col, text, ParseFloat32, emit);
    case DecodeKind::kFloat64:
      return ParseEmit<double>(col, text, ParseFloat64, emit);
    case DecodeKind::kDate:
    case DecodeKind::kTimestamp:
    case DecodeKind::kTimestampTZ: {
      base::Time t;
      TimeParse r = col.kind == DecodeKind::kDate        ? ParseDate(text, &t)
                    : col.kind == DecodeKind::kTimestamp ? ParseTimestamp(text, &t)
                                                         : ParseTimestampTZ(text, &t);
      if (r != TimeParse::kOk) return TimeError(col.type_name, text, r);
      emit(t);
      return {};
    }
  }
  return DecodeError(col.type_name, text);
}

// The binary counterpart of DecodeText: the same natural kinds, the same
// values and the same errors for values no instant can hold.
template <typename Emit>
base::Error DecodeBinary(const Column& col, std::string_view b, Emit&& emit) {
  switch (col.kind) {
    case DecodeKind::kText: {
      std::string_view text = b;
      if (BinaryFormFor(col.oid) == BinaryForm::kJsonb && !DecodeBinaryJsonb(b, &text)) return BinaryError(col, b);
      std::string scratch;
      emit(ValidUTF8(text, scratch));
      return {};
    }
    case DecodeKind::kBool:
      return ParseEmit<bool>(col, b, DecodeBinaryBool, emit);
    case DecodeKind::kBytes:
      emit(sql::Bytes(b.begin(), b.end()));
      return {};
    case DecodeKind::kInt16:
      return ParseEmit<int16_t>(col, b, DecodeBinaryInt16, emit);
    case DecodeKind::kInt32:
      return ParseEmit<int32_t>(col, b, DecodeBinaryInt32, emit);
    case DecodeKind::kInt64:
      return ParseEmit<int64_t>(col, b, DecodeBinaryInt64, emit);
    case DecodeKind::kFloat32:
      return ParseEmit<float>(col, b, DecodeBinaryFloat32, emit);
    case DecodeKind::kFloat64: {
      if (col.oid != kNumericOid) return ParseEmit<double>(col, b, DecodeBinaryFloat64, emit);
      double v;
      std::string text;
      if (!DecodeBinaryNumeric(b, &v, &text)) return BinaryError(col, b);
      emit(v);
      return {};
    }
    case DecodeKind::kDate:
    case DecodeKind::kTimestamp:
    case DecodeKind::kTimestampTZ: {
      base::Time t;
      std::string_view infinite;
      TimeParse r =
          col.kind == DecodeKind::kDate ? DecodeBinaryDate(b, &t, &infinite) : DecodeBinaryTimestamp(b, &t, &infinite);
      if (r == TimeParse::kInfinite) return TimeError(col.type_name, infinite, r);
      if (r != TimeParse::kOk) return BinaryError(col, b);
      emit(t);
      return {};
    }
  }
  return BinaryError(col, b);
}

template <typename Emit>
base::Error Decode(const Column& col, std::string_view value, Emit&& emit) {
  if (col.binary) return DecodeBinary(col, value, std::forward<Emit>(emit));
  return DecodeText(col, value, std::forward<Emit>(emit));
}

}  // namespace

base::Error DecodeValue(const Column& col, std::string_view text, sql::Value* out) {
  return Decode(col, text, [out](auto&& v) {
    if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string_view>) {
      *out = std::string(v);
    } else {
      *out = std::forward<decltype(v)>(v);
    }
  });
}

sql::ScanType NaturalElement(DecodeKind k) {
  switch (k) {
    case DecodeKind::kText:
      return sql::ScanType::kString;
    case DecodeKind::kBool:
      return sql::ScanType::kBool;
    case DecodeKind::kBytes:
      return sql::ScanType::kBytes;
    case DecodeKind::kInt16:
      return sql::ScanType::kInt16;
    case DecodeKind::kInt32:
      return sql::ScanType::kInt32;
    case DecodeKind::kInt64:
      return sql::ScanType::kInt64;
    case DecodeKind::kFloat32:
      return sql::ScanType::kFloat32;
    case DecodeKind::kFloat64:
      return sql::ScanType::kFloat64;
    default:
      return sql::ScanType::kTime;
  }
}
base::Error AppendDirect(const Column& col, std::string_view text, sql::ColumnSink& sink) {
  return Decode(col, text, [&sink](auto&& v) {
    using T = std::decay_t<decltype(v)>;
    if constexpr (std::is_same_v<T, std::string_view>) {
      sink.AppendString(v);
    } else if constexpr (std::is_same_v<T, sql::Bytes>) {
      sink.AppendBytes(v);
    } else {
      sink.Append(v);
    }
  });
}

}  // namespace postgres::internal
