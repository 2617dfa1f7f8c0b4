/*
 * Classifies frames by the kinds of their fields and reshapes a long frame into a wide one in a
 * single pass. LongToWide gets the field roles from GetTimeSeriesSchema, has WideBuilder seed row
 * 0, then feeds it the rows in order; a row either stays in the current wide row or opens the
 * next, and a new factor combination adds columns. GetMissing supplies the filler for a newly
 * opened row and for the rows before a series first appeared. SortWideFrameFields runs last,
 * because the builder addresses wide fields by position while it works.
 */
#include "data/timeseries/timeseries.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "base/format.h"

namespace data {
namespace {

// ---- typed cell copy: one function per value field, chosen once ----

// Copies element r of `src` into slot `row` of `dst`, whose type is the
// source's or (for a plain source) its nullable twin.
using CopyFn = void (*)(const Vector& src, size_t r, Vector& dst, size_t row);

// `row` is the last row of the wide frame, so a text copy replaces the
// column's last element, which costs only the text's bytes.
template <FieldType T>
void CopyCell(const Vector& src, size_t r, Vector& dst, size_t row) {
  // The cast is unchecked, so T must be the source column's own kind; WideBuilder ensures this by
  // choosing the function from that same column's type.
  const auto& s = static_cast<const TypedVector<T>&>(src);
  auto element = [&] {
    if constexpr (TypedVector<T>::kText) {
      return s.Get(r);
    } else {
      return static_cast<typename FieldTypeTraits<T>::Element>(s.Get(r));
    }
  };
  if constexpr (FieldTypeTraits<T>::kNullable) {
    auto& d = AsTyped<T>(dst);
    if (s.IsNull(r)) {
      d.PutNull(row);
    } else {
      d.Put(row, element());
    }
  } else {
    // A nullable kind's number is its plain kind's plus one. A plain source meets a nullable
    // destination when AddSeries widened the column for a fill that can yield null.
    constexpr FieldType kNullableT = static_cast<FieldType>(T + 1);
    if (dst.Type() == T) {
      static_cast<TypedVector<T>&>(dst).Put(row, element());
    } else {
      AsTyped<kNullableT>(dst).Put(row, element());
    }
  }
}

CopyFn CopyFnFor(FieldType t) {
  return VisitFieldType(t, []<typename Tag>(Tag) -> CopyFn { return &CopyCell<Tag::kType>; });
}

// ---- FillModeValue conversion ----

template <typename E>
E ToInteger(double v) {
  // NaN goes first: every ordered comparison with it is false, so it would pass both range checks
  // and reach the cast, which is undefined for it.
  if (std::isnan(v)) return 0;
  double t = std::trunc(v);
  constexpr E kMin = std::numeric_limits<E>::min();
  constexpr E kMax = std::numeric_limits<E>::max();
  // Casting a double outside the range of E is undefined, so both ends are cut off before the
  // cast. For int8_t, 200.7 truncates to 200 and gives 127, and -3.9 gives -3; for an unsigned
  // kind a negative number gives 0.
  if (t <= static_cast<double>(kMin)) return kMin;
  // For 64-bit kinds the maximum rounds up to 2^63 or 2^64 as a double, so
  // ">=" catches exactly the values that do not fit.
  if (t >= static_cast<double>(kMax)) return kMax;
  return static_cast<E>(t);
}

// Unlike the integer kinds, float does not saturate: a magnitude above its largest finite value
// becomes an infinity of the same sign, so 1e39 gives +infinity. The range is tested before the
// narrowing cast, and a double passes through unchanged.
template <typename E>
E ToNumber(double v) {
  if constexpr (std::is_same_v<E, double>) {
    return v;
  } else if constexpr (std::is_same_v<E, float>) {
    if (std::isnan(v)) return std::numeric_limits<float>::quiet_NaN();
    if (v > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
    if (v < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(v);
  } else {
    return ToInteger<E>(v);
  }
}

const base::Error& ErrFillDisabled() {
  static const base::Error& e = base::Sentinel(base::New("fill missing is disabled"));
  return e;
}

// ---- series keys ----

void AppendKeyPart(std::string& key, std::string_view part) {
  // The length prefix keeps the factor boundaries apart: without it ("ab", "c") and ("a", "bc")
  // would both read "abc" and fall into one series. The machine's own byte order is enough, as the
  // key lives only during one run.
  uint32_t n = static_cast<uint32_t>(part.size());
  char len[sizeof n];
  std::memcpy(len, &n, sizeof n);
  key.append(len, sizeof n);
  key.append(part);
}

// The text of a factor element at r: a null text is empty, a null bool
// false. Other kinds fail.
base::Result<std::string_view> FactorText(const Field& f, size_t r) {
  switch (f.Type()) {
    case FieldTypeString:
      return f.Typed<FieldTypeString>().Get(r);
    case FieldTypeNullableString: {
      const auto& v = f.Typed<FieldTypeNullableString>();
      // Null and empty text give the same key part, as do a null and a false bool, so rows that
      // differ only in that join one series.
      if (v.IsNull(r)) return std::string_view();
      return v.Get(r);
    }
    case FieldTypeBool:
      return std::string_view(f.Typed<FieldTypeBool>().Get(r) ? "true" : "false");
    case FieldTypeNullableBool: {
      const auto& v = f.Typed<FieldTypeNullableBool>();
      return std::string_view(!v.IsNull(r) && v.Get(r) ? "true" : "false");
    }
    default: {
      auto [value, ok] = f.ConcreteAt(r);
      (void)ok;
      return base::Errorf("unexpected type, want a string or bool but got type {} for '{}'", ValueTypeName(value),
                          FormatValue(value));
    }
  }
}

const char kNullTimeMessage[] =
    "unable to process the data to wide series because input has null time values, make sure all time values are "
    "not null";

base::Result<base::Time> ReadTime(const Field& f, size_t r) {
  if (f.Type() == FieldTypeTime) return f.Typed<FieldTypeTime>().Get(r);
  const auto& v = f.Typed<FieldTypeNullableTime>();
  if (v.IsNull(r)) return base::New(kNullTimeMessage);
  return v.Get(r);
}

// The state of one LongToWide run.
class WideBuilder {
 public:
  // Keeps references to the frame, the schema and the fill, so all three must outlive the builder.
  // copy_ runs parallel to ValueIndices. nanos_ points into the time column's storage and stays
  // null when that column is Wide(), which sends ProcessRow to its base::Time comparison.
  WideBuilder(const Frame& long_frame, const TimeSeriesSchema& schema, const std::optional<FillMissing>& fill)
      : long_(long_frame), schema_(schema), fill_(fill) {
    for (int v : schema_.ValueIndices) copy_.push_back(CopyFnFor(long_.Fields[v]->Type()));
    for (int f : schema_.FactorIndices) factor_names_.push_back(long_.Fields[f]->Name);
    const Field& tf = *long_.Fields[schema_.TimeIndex];
    if (tf.Type() == FieldTypeTime) {
      const auto& v = tf.Typed<FieldTypeTime>();
      if (!v.Wide()) nanos_ = v.Nanos().data();
    } else if (tf.Type() == FieldTypeNullableTime) {
      const auto& v = tf.Typed<FieldTypeNullableTime>();
      nullable_time_ = &v;
      if (!v.Wide()) nanos_ = v.Nanos().data();
    }
  }

  const std::vector<std::string>& factor_names() const { return factor_names_; }

  // Opens wide row 0 with the first long row's time, so it needs at least one row and must run
  // before ProcessRow. ProcessRow(0) then compares that time with itself, finds order 0 and writes
  // its cells into row 0 without opening another.
  base::Error Start(std::unique_ptr<Frame>& wide) {
    const Field& time_field = *long_.Fields[schema_.TimeIndex];
    auto t0 = ReadTime(time_field, 0);
    if (!t0.ok()) return t0.error();
    wide_ = wide.get();
    auto tf = NewFieldFromFieldType(FieldTypeTime, 0);
    tf->Name = time_field.Name;
    tf->Typed<FieldTypeTime>().Append(*t0);
    time_vec_ = &tf->Typed<FieldTypeTime>();
    wide_->Fields.push_back(std::move(tf));
    last_time_ = *t0;
    if (nanos_ != nullptr) last_ns_ = nanos_[0];
    return base::Error();
  }

  // Opens a new wide row if the time moved on, finds or creates the row's series, then copies its
  // value cells. Two rows with the same time and series write the same slots, so the later row
  // wins. An error can leave the wide frame half built, and LongToWide then drops it.
  base::Error ProcessRow(size_t r) {
    // Row r's time against the last one: below 0 earlier, 0 the same, above
    // 0 later (then `t` holds it).
    int order;
    base::Time t;
    if (nanos_ != nullptr) {
      // The column's nanoseconds order the times as base::Time does; a
      // base::Time is made only for a new time.
      if (nullable_time_ != nullptr && nullable_time_->IsNull(r)) return base::New(kNullTimeMessage);
      const int64_t ns = nanos_[r];
      order = ns < last_ns_ ? -1 : ns > last_ns_ ? 1 : 0;
      if (order > 0) {
        last_ns_ = ns;
        t = *ReadTime(*long_.Fields[schema_.TimeIndex], r);
      }
    } else {
      auto rt = ReadTime(*long_.Fields[schema_.TimeIndex], r);
      if (!rt.ok()) return rt.error();
      t = *rt;
      order = t < last_time_ ? -1 : t > last_time_ ? 1 : 0;
    }
    if (order > 0) {
      ++row_;
      last_time_ = t;
      // Extending every field, time included, keeps all columns at row_ + 1 elements, also for
      // series that have no row at this time.
      for (auto& f : wide_->Fields) f->Extend(1);
      time_vec_->Put(row_, t);
      if (fill_) {
        for (size_t i = 1; i < wide_->Fields.size(); ++i) {
          Field& f = *wide_->Fields[i];
          // row_ has already advanced, so row_ - 1 is the time before: on opening row 3 a previous
          // fill reads row 2, which may itself hold a filler, and so a gap carries the last value
          // forward. Series that do have a row at this time overwrite the filler later.
          auto v = GetMissing(fill_, f, static_cast<int64_t>(row_) - 1);
          // A failed GetMissing does not stop the run: a value fill on a non-numeric column leaves
          // the slot as Extend made it.
          if (v.ok()) f.Set(row_, std::move(*v));
        }
      }
    } else if (order < 0) {
      return base::New(
          "unable to process the data because it is not sorted in ascending order by time, please updated your "
          "query to sort the data by time if possible");
    }

    key_.clear();
    for (int fi : schema_.FactorIndices) {
      auto text = FactorText(*long_.Fields[fi], r);
      if (!text.ok()) return text.error();
      AppendKeyPart(key_, *text);
    }
    size_t nvalues = schema_.ValueIndices.size();
    // Rows usually name their series in the same order at every time: the
    // series that followed the previous row's last time is tried first,
    // with one comparison instead of a hash lookup.
    size_t series = kNoSeries;
    // For rows 0 to 3 naming A, B, A, B, row 1 records that B follows A and row 2 that A follows
    // B, so row 3 guesses B and needs no lookup. After a wrong guess the lookup below corrects the
    // link.
    if (prev_series_ != kNoSeries) {
      const size_t guess = next_after_[prev_series_];
      if (guess != kNoSeries && *series_keys_[guess] == key_) series = guess;
    }
    if (series == kNoSeries) {
      auto it = series_.find(key_);
      if (it == series_.end()) {
        // The next free number is the map's size, taken before the insert. AddSeries appends the
        // series' columns in the same step, which keeps fields_, series_keys_ and next_after_
        // aligned with these numbers.
        series = series_.size();
        if (auto err = AddSeries(r)) return err;
        it = series_.emplace(key_, series).first;
        series_keys_.push_back(&it->first);
        next_after_.push_back(kNoSeries);
      } else {
        series = it->second;
      }
      if (prev_series_ != kNoSeries) next_after_[prev_series_] = series;
    }
    prev_series_ = series;
    for (size_t j = 0; j < nvalues; ++j) {
      // With two value fields, series 1 and j = 1 give fields_[3], which is wide field 4, as field
      // 0 is the time.
      Field& dst = *wide_->Fields[fields_[series * nvalues + j]];
      copy_[j](*long_.Fields[schema_.ValueIndices[j]]->vector(), r, *dst.vector(), row_);
    }
    return base::Error();
  }

 private:
  // Appends one column per value field for the series that row r names. It fails only for a factor
  // name used twice, and as the names are the same for every row, that shows on the first one.
  base::Error AddSeries(size_t r) {
    // Label pairs (name, value) in factor order; a repeated name fails.
    Labels labels;
    std::string pairs = "[";
    bool duplicate = false;
    std::string duplicate_name;
    for (size_t k = 0; k < schema_.FactorIndices.size(); ++k) {
      const Field& f = *long_.Fields[schema_.FactorIndices[k]];
      // ProcessRow has already read this row's factors without error, so the result is
      // dereferenced unchecked.
      std::string value(*FactorText(f, r));
      if (k) pairs += ' ';
      pairs += "[" + f.Name + " " + value + "]";
      if (!duplicate && labels.Has(f.Name)) {
        duplicate = true;
        duplicate_name = f.Name;
      }
      labels.Set(f.Name, std::move(value));
    }
    pairs += "]";
    if (duplicate) return base::Errorf("duplicate key '{}' in lables: {}", duplicate_name, pairs);

    for (int v : schema_.ValueIndices) {
      const Field& src = *long_.Fields[v];
      FieldType t = src.Type();
      // Previous and null fills can yield null, which a plain kind cannot hold, so the column
      // takes the nullable twin. A value fill, or no fill, keeps the source's kind.
      if (fill_ && fill_->Mode != FillModeValue) t = NullableType(t);
      // row_ + 1 elements make the new column as long as the existing ones. For a series first
      // seen at row 3, the loop below gives rows 0 to 2 the filler and leaves slot 3 to
      // ProcessRow's copy.
      auto f = NewFieldFromFieldType(t, row_ + 1);
      f->Name = src.Name;
      f->Labels = labels;
      auto missing = GetMissing(fill_, *f, static_cast<int64_t>(row_) - 1);
      if (missing.ok()) {
        for (size_t i = 0; i < row_; ++i) f->Set(i, *missing);
      }
      fields_.push_back(wide_->Fields.size());
      wide_->Fields.push_back(std::move(f));
    }
    return base::Error();
  }

  const Frame& long_;
  const TimeSeriesSchema& schema_;
  const std::optional<FillMissing>& fill_;
  std::vector<CopyFn> copy_;
  std::vector<std::string> factor_names_;

  Frame* wide_ = nullptr;
  TypedVector<FieldTypeTime>* time_vec_ = nullptr;
  base::Time last_time_;
  size_t row_ = 0;
  // The long frame's times as nanoseconds when its column holds them so
  // (a null's slot is 0: nullable_time_ tells nulls), else null.
  const int64_t* nanos_ = nullptr;
  const TypedVector<FieldTypeNullableTime>* nullable_time_ = nullptr;
  int64_t last_ns_ = 0;
  std::string key_;
  std::unordered_map<std::string, size_t> series_;
  static constexpr size_t kNoSeries = SIZE_MAX;
  // By series: its key (a node of series_, which never moves) and the
  // series the row after it named last time.
  std::vector<const std::string*> series_keys_;
  std::vector<size_t> next_after_;
  size_t prev_series_ = kNoSeries;
  // For series s and value field j, the wide field index at s * nvalues + j.
  std::vector<size_t> fields_;
};

}  // namespace

std::string_view TimeSeriesTypeString(TimeSeriesType t) {
  switch (t) {
    case TimeSeriesTypeLong:
      return "long";
    case TimeSeriesTypeWide:
      return "wide";
    default:
      return "not";
  }
}

// Fields of time, string and float64 give a long shape with TimeIndex 0, FactorIndices {1} and
// ValueIndices {2}; without the string the shape is wide. A second time field counts as a value.
TimeSeriesSchema GetTimeSeriesSchema(const Frame& frame) {
  TimeSeriesSchema s;
  if (frame.Fields.empty()) return s;
  auto times = frame.TypeIndices({FieldTypeTime, FieldTypeNullableTime});
  if (times.empty()) return s;
  s.TimeIndex = times[0];
  s.TimeIsNullable = frame.Fields[s.TimeIndex]->Nullable();
  for (int i = 0; i < static_cast<int>(frame.Fields.size()); ++i) {
    const Field* f = frame.Fields[i].get();
    FieldType t = f ? f->Type() : FieldTypeUnknown;
    if (t == FieldTypeString || t == FieldTypeNullableString || t == FieldTypeBool || t == FieldTypeNullableBool) {
      s.FactorIndices.push_back(i);
    } else if (i != s.TimeIndex) {
      s.ValueIndices.push_back(i);
    }
  }
  if (s.ValueIndices.empty()) {
    s.Type = TimeSeriesTypeNot;
  } else {
    s.Type = s.FactorIndices.empty() ? TimeSeriesTypeWide : TimeSeriesTypeLong;
  }
  return s;
}

std::string FillMissingToJSON(const FillMissing& f) {
  std::string out = "{\"Mode\":" + std::to_string(static_cast<int32_t>(f.Mode)) + ",\"Value\":";
  // JSON has no NaN or infinity, so these become null, which FillMissingFromJSON reads back as the
  // default 0.
  out += std::isfinite(f.Value) ? base::JSONFloat(f.Value) : "null";
  out += "}";
  return out;
}

base::Result<FillMissing> FillMissingFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return base::New("fill missing: expected a JSON object");
  FillMissing f;
  if (auto it = j.find("Mode"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return base::New("fill missing: Mode must be an integer");
    auto mode = it->get<int64_t>();
    if (mode < std::numeric_limits<int32_t>::min() || mode > std::numeric_limits<int32_t>::max()) {
      return base::New("fill missing: Mode out of range");
    }
    // An integer without a named mode is accepted too; GetMissing answers it with null.
    f.Mode = static_cast<FillMode>(mode);
  }
  if (auto it = j.find("Value"); it != j.end() && !it->is_null()) {
    if (!it->is_number()) return base::New("fill missing: Value must be a number");
    f.Value = it->get<double>();
  }
  return f;
}

base::Result<Value> GetMissing(const std::optional<FillMissing>& fill, const Field& field, int64_t previous_row) {
  if (!fill) return ErrFillDisabled();
  switch (fill->Mode) {
    case FillModePrevious:
      if (previous_row < 0) return Value(nullptr);
      // previous_row must be a row the field already has; the builder passes row_ - 1 for a field
      // of row_ + 1 elements.
      return field.At(static_cast<size_t>(previous_row));
    case FillModeValue: {
      FieldType t = field.Type();
      if (!IsValidFieldType(t) || !Numeric(t)) return base::New("no numeric value");
      double v = fill->Value;
      return VisitFieldType(t, [v]<typename Tag>(Tag) -> Value {
        using E = typename Tag::Element;
        if constexpr (std::is_arithmetic_v<E> && !std::is_same_v<E, bool>) {
          E e = ToNumber<E>(v);
          if constexpr (Tag::kNullable) {
            // A Value's alternative index equals the FieldType number, so building by index gives
            // exactly the field's own kind.
            return Value(std::in_place_index<static_cast<size_t>(Tag::kType)>, std::optional<E>(e));
          } else {
            return Value(std::in_place_index<static_cast<size_t>(Tag::kType)>, e);
          }
        } else {
          return Value(nullptr);  // unreachable: Numeric() was checked
        }
      });
    }
    default:
      return Value(nullptr);
  }
}

base::Result<std::unique_ptr<Frame>> LongToWide(Frame& long_frame, const std::optional<FillMissing>& fill) {
  TimeSeriesSchema schema = GetTimeSeriesSchema(long_frame);
  if (schema.Type != TimeSeriesTypeLong) {
    return base::Errorf("can not convert to wide series, expected long format series input but got {} series",
                        TimeSeriesTypeString(schema.Type));
  }
  auto rows = long_frame.RowLen();
  if (!rows.ok()) return rows.error();
  // WideBuilder::Start reads row 0, so a frame without rows has to be turned away first.
  if (*rows == 0) return base::New("can not convert to wide series, input fields have no rows");

  auto wide = std::make_unique<Frame>(long_frame.Name);
  wide->Meta = long_frame.Meta;
  WideBuilder builder(long_frame, schema, fill);
  if (auto err = builder.Start(wide)) return err;
  for (size_t r = 0; r < *rows; ++r) {
    if (auto err = builder.ProcessRow(r)) return err;
  }
  if (auto err = SortWideFrameFields(*wide, builder.factor_names())) return err;
  if (!wide->Meta) wide->Meta.emplace();
  wide->Meta->Type = std::string(FrameTypeTimeSeriesWide);
  wide->Meta->TypeVersion = FrameTypeVersion{0, 1};
  // The input's metadata is changed only here, after every step that can return an error, so a
  // failed conversion leaves the long frame as it was.
  if (long_frame.Meta) {
    long_frame.Meta->Type = wide->Meta->Type;
    long_frame.Meta->TypeVersion = wide->Meta->TypeVersion;
  }
  return wide;
}

base::Error SortWideFrameFields(Frame& frame, const std::vector<std::string>& keys) {
  TimeSeriesSchema schema = GetTimeSeriesSchema(frame);
  if (schema.Type != TimeSeriesTypeWide) {
    return base::New("field sorting for a wide time series frame called on a series that is not a wide frame");
  }
  auto& fields = frame.Fields;
  // Swapping to the end lets the time field be taken off with pop_back; the last field moves into
  // its old place. The shape check above guarantees that a time field exists.
  std::swap(fields[schema.TimeIndex], fields.back());
  std::unique_ptr<Field> time_field = std::move(fields.back());
  fields.pop_back();

  struct Entry {
    std::unique_ptr<Field> field;
    std::vector<std::string> sort_keys;  // key values, or the labels' text
  };
  std::vector<Entry> entries;
  entries.reserve(fields.size());
  for (auto& f : fields) {
    Entry e{std::move(f), {}};
    if (e.field->Labels) {
      if (keys.empty()) {
        e.sort_keys.push_back(e.field->Labels->String());
      } else {
        for (const auto& k : keys) {
          const std::string* v = e.field->Labels->Get(k);
          // A label the field lacks counts as empty text, so the key lists of all labelled fields
          // line up position by position.
          e.sort_keys.push_back(v ? *v : std::string());
        }
      }
    }
    entries.push_back(std::move(e));
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.field->Name != b.field->Name) return a.field->Name < b.field->Name;
    bool a_has = a.field->Labels.has_value(), b_has = b.field->Labels.has_value();
    // With labels on neither side this is false both ways, so the two count as equal and the
    // stable sort keeps their order.
    if (!a_has || !b_has) return !a_has && b_has;
    return a.sort_keys < b.sort_keys;
  });
  fields.clear();
  fields.push_back(std::move(time_field));
  for (auto& e : entries) fields.push_back(std::move(e.field));
  return base::Error();
}

}  // namespace data
