/*
 * Converts a long frame, where rows of many series are mixed and told apart by string columns,
 * into one frame per series with a time and a value field. LongToMulti runs the steps in order:
 * LongInput checks the frames, ClassifyFields assigns each field a role, GroupSeries splits the
 * rows into MetricRefs, SeriesOrder sorts them and BuildMultiFrame moves their fields into frames.
 * The MetricRef readers check lengths and bounds before they touch a point.
 */
#include "data/timeseries/multi.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

namespace data {
namespace {

bool IsMultiValueType(FieldType t) {
  // Booleans count as values beside the numeric types, so a bool column yields series of its own.
  return (IsValidFieldType(t) && Numeric(t)) || t == FieldTypeBool || t == FieldTypeNullableBool;
}

FrameMeta MultiMeta(FrameTypeVersion version) {
  FrameMeta m;
  m.Type = std::string(FrameTypeTimeSeriesMulti);
  m.TypeVersion = version;
  return m;
}

// Success also proves that both fields exist: a missing field has length 0, and equal lengths
// above point mean neither is missing. The callers dereference the fields on the strength of this.
base::Error CheckPoint(const MetricRef& ref, size_t point) {
  auto n = ref.Len();
  if (!n.ok()) return n.error();
  if (point >= *n) return base::Errorf("pointIdx {} is out of bounds for series", point);
  return base::Error();
}

}  // namespace

std::string MetricRef::GetMetricName() const { return ValueField ? ValueField->Name : std::string(); }

// Points into the value field, so it must not outlive that field. Null stands for a missing field
// as well as for absent labels.
const Labels* MetricRef::GetLabels() const { return ValueField && ValueField->Labels ? &*ValueField->Labels : nullptr; }

base::Result<size_t> MetricRef::Len() const {
  // A missing field counts as empty, so a ref with neither field has length 0, while one field
  // with points and no partner is an error.
  size_t t = TimeField ? TimeField->Len() : 0;
  size_t v = ValueField ? ValueField->Len() : 0;
  if (t != v) return base::New("series has mismatched value and time field lengths");
  return t;
}

base::Result<base::Time> MetricRef::Time(size_t point) const {
  if (auto err = CheckPoint(*this, point)) return err;
  if (TimeField->Type() != FieldTypeTime) {
    return base::Errorf("series field is not of expected type time.Time, got {}", ValueTypeName(TimeField->At(point)));
  }
  return TimeField->Typed<FieldTypeTime>().Get(point);
}

base::Result<std::optional<double>> MetricRef::NullableFloat64Value(size_t point) const {
  if (auto err = CheckPoint(*this, point)) return err;
  return ValueField->NullableFloatAt(point);
}

base::Result<std::pair<base::Time, std::optional<double>>> MetricRef::NullableFloat64Point(size_t point) const {
  // The value is read first, so its error is the one returned when both reads would fail.
  auto v = NullableFloat64Value(point);
  if (!v.ok()) return v.error();
  auto t = Time(point);
  if (!t.ok()) return t.error();
  return std::make_pair(*t, *v);
}

VersionWarning::VersionWarning(FrameTypeVersion data_version, FrameTypeVersion library_version, FrameType data_type)
    : data_version_(data_version), library_version_(library_version), data_type_(std::move(data_type)) {
  // Error() knows only "newer" and "older" and would call equal versions "older", so they are
  // rejected here.
  if (data_version_ == library_version_) {
    throw base::Fault("VersionWarning created with equal versions data version " + data_version_.String() +
                      " and library version " + library_version_.String());
  }
}

std::string VersionWarning::Error() const {
  return "datatype " + data_type_ + " version " + data_version_.String() + " is " + (DataNewer() ? "newer" : "older") +
         " than library version " + library_version_.String();
}

base::Result<MultiFrame> NewMultiFrame(std::string ref_id, FrameTypeVersion version) {
  // Older versions are accepted and kept in the frame's metadata.
  if (version.Greater(kTimeSeriesMultiVersion)) {
    return base::Errorf("can not create MultiFrame of version {} because it is newer than library version {}",
                        version.String(), kTimeSeriesMultiVersion.String());
  }
  auto f = std::make_shared<Frame>();
  f->RefID = std::move(ref_id);
  f->Meta = MultiMeta(version);
  // Starts with one frame that has no fields; BuildMultiFrame puts the first series into it.
  return MultiFrame{std::move(f)};
}

namespace {

// The one long frame of `frames`, once the frames pass the input checks.
base::Result<const Frame*> LongInput(const Frames& frames) {
  if (frames.empty()) return base::New("missing frame, must be at least one frame");
  // Only the first frame is converted; the others are merely checked for null.
  for (size_t i = 1; i < frames.size(); ++i) {
    if (!frames[i]) return base::Errorf("nil frame at {} which is invalid", i - 1);
  }
  const Frame* frame = frames[0].get();
  if (!frame) return base::New("frame 0 must not be nil");
  if (!frame->Meta || frame->Meta->Type != FrameTypeTimeSeriesLong) {
    return base::New("frame 0 is missing long type indicator");
  }
  const FrameTypeVersion version = frame->Meta->TypeVersion;
  // The comparison is also needed because the VersionWarning constructor throws on equal versions.
  if (version != kTimeSeriesLongVersion) {
    // A different contract version is noted but does not stop the conversion.
    [[maybe_unused]] VersionWarning warning(version, kTimeSeriesLongVersion, frame->Meta->Type);
  }
  // Borrowed from frames, which must stay alive while the pointer is used.
  return frame;
}

// The roles of a long frame's fields: the first time field, the value
// fields and the string fields that become labels.
struct LongColumns {
  // The indices point into frame.Fields and keep field order; time_index stays -1 until a time
  // field is found. Fields of types time, string, float, time, int give time_index 0, factors {1}
  // and values {2, 4}.
  size_t rows = 0;
  int time_index = -1;
  std::vector<int> values, factors;
};

base::Result<LongColumns> ClassifyFields(const Frame& frame) {
  // Nulls are ruled out first because the classification below dereferences every field.
  for (size_t i = 0; i < frame.Fields.size(); ++i) {
    if (!frame.Fields[i]) return base::Errorf("frame {} has a nil field at {}", 0, i);
  }
  auto rows = frame.RowLen();
  if (!rows.ok()) return base::Errorf("frame {} has mismatched field lengths: {}", 0, rows.error());

  LongColumns cols;
  cols.rows = *rows;
  for (int i = 0; i < static_cast<int>(frame.Fields.size()); ++i) {
    FieldType t = frame.Fields[i]->Type();
    if (t == FieldTypeTime) {
      // Later time fields are dropped, as are fields whose type fits no role.
      if (cols.time_index < 0) cols.time_index = i;
    } else if (IsMultiValueType(t)) {
      cols.values.push_back(i);
    } else if (t == FieldTypeString || t == FieldTypeNullableString) {
      cols.factors.push_back(i);
    }
  }
  if (cols.time_index < 0) return base::Errorf("frame {} is missing a []time.Time field", 0);
  if (cols.values.empty()) return base::New("frame is missing a numeric value field");
  return cols;
}

// The labels of row `r`: one per factor field, a null string as "".
Labels RowLabels(const Frame& frame, const std::vector<int>& factors, size_t r) {
  Labels labels;
  for (int fi : factors) {
    const Field& f = *frame.Fields[fi];
    std::string text;
    if (f.Type() == FieldTypeString) {
      text = f.Typed<FieldTypeString>().Get(r);
    } else if (!f.NilAt(r)) {
      text = f.Typed<FieldTypeNullableString>().Get(r);
    }
    // Set overwrites, so of two factor fields with the same name the later one wins.
    labels.Set(f.Name, std::move(text));
  }
  return labels;
}

// The rows' points gathered into one series per value field and label set,
// in the order the series first appear.
std::vector<MetricRef> GroupSeries(const Frame& frame, const LongColumns& cols) {
  const Field& time_field = *frame.Fields[cols.time_index];
  const auto& times = time_field.Typed<FieldTypeTime>();
  std::vector<MetricRef> series;
  // Maps a key to an index in series; a pointer would dangle when the vector grows.
  std::unordered_map<std::string, size_t> by_key;
  for (size_t r = 0; r < cols.rows; ++r) {
    Labels labels = RowLabels(frame, cols.factors, r);
    const std::string label_text = labels.String();
    for (int vi : cols.values) {
      const Field& v = *frame.Fields[vi];
      // Series are told apart by name and label text; value fields of the
      // same name but another type form a series of their own, since one
      // value field cannot hold elements of two kinds.
      std::string key = v.Name;
      // The null characters keep the parts from running together: without them, name "cpu1" with
      // type 2 and name "cpu" with type 12 would start alike.
      key += '\0';
      key += std::to_string(static_cast<int>(v.Type()));
      key += '\0';
      key += label_text;
      auto it = by_key.find(key);
      if (it == by_key.end()) {
        MetricRef ref;
        ref.TimeField = NewFieldFromFieldType(FieldTypeTime, 0);
        ref.TimeField->Name = time_field.Name;
        ref.ValueField = NewFieldFromFieldType(v.Type(), 0);
        ref.ValueField->Name = v.Name;
        // Set even when there are no factor fields, so GetLabels is not null for a grouped series.
        ref.ValueField->Labels = labels;
        // The size before push_back is the index the new series is about to get.
        it = by_key.emplace(std::move(key), series.size()).first;
        series.push_back(std::move(ref));
      }
      // Taken only after the possible push_back, which may move the elements.
      MetricRef& ref = series[it->second];
      // Time and value are appended in step, which keeps the equal lengths that Len demands.
      ref.TimeField->Typed<FieldTypeTime>().Append(times.Get(r));
      ref.ValueField->Append(v.At(r));
    }
  }
  return series;
}

// The order of the output frames: by value field name, unlabelled first,
// then by label text; stable otherwise.
std::vector<size_t> SeriesOrder(const std::vector<MetricRef>& series) {
  std::vector<size_t> order(series.size());
  // The label texts are built once here, not again in every comparison.
  std::vector<std::string> texts(series.size());
  for (size_t i = 0; i < series.size(); ++i) {
    order[i] = i;
    const Labels* l = series[i].GetLabels();
    texts[i] = l ? l->String() : std::string();
  }
  // Sorts indices and leaves series in place: cpu{host=b}, cpu{host=a}, mem{host=a} give {1, 0,
  // 2}. Series that differ only in value type tie and keep their order of appearance.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const std::string& na = series[a].ValueField->Name;
    const std::string& nb = series[b].ValueField->Name;
    if (na != nb) return na < nb;
    bool ha = series[a].GetLabels() != nullptr, hb = series[b].GetLabels() != nullptr;
    if (ha != hb) return !ha;
    return texts[a] < texts[b];
  });
  return order;
}

// One frame per series, in `order`; the series' fields are moved out.
base::Result<MultiFrame> BuildMultiFrame(const std::string& ref_id, std::vector<MetricRef>& series,
                                         const std::vector<size_t>& order) {
  auto result = NewMultiFrame(ref_id, kTimeSeriesMultiVersion);
  if (!result.ok()) return result.error();
  MultiFrame out = std::move(*result);
  for (size_t i : order) {
    MetricRef& ref = series[i];
    if (!ref.Len().ok()) continue;
    // True only for the first series, which fills the frame made by NewMultiFrame. Three series
    // thus give three frames, and no series gives one frame without fields.
    if (out.size() == 1 && out[0]->Fields.empty()) {
      out[0]->Fields.push_back(std::move(ref.TimeField));
      out[0]->Fields.push_back(std::move(ref.ValueField));
    } else {
      auto f = std::make_shared<Frame>();
      f->RefID = ref_id;
      f->Meta = MultiMeta(out[0]->Meta->TypeVersion);
      f->Fields.push_back(std::move(ref.TimeField));
      f->Fields.push_back(std::move(ref.ValueField));
      out.push_back(std::move(f));
    }
  }
  return out;
}

}  // namespace

base::Result<MultiFrame> LongToMulti(const Frames& frames) {
  auto input = LongInput(frames);
  if (!input.ok()) return input.error();
  const Frame& frame = **input;
  // A frame without fields gives an empty result here; ClassifyFields would report a missing time
  // field.
  if (frame.Fields.empty()) return NewMultiFrame(frame.RefID, kTimeSeriesMultiVersion);

  auto cols = ClassifyFields(frame);
  if (!cols.ok()) return cols.error();
  std::vector<MetricRef> series = GroupSeries(frame, *cols);
  // SeriesOrder finishes before BuildMultiFrame starts to move the fields out, so it still sees
  // names and labels. Afterwards the refs in series are spent.
  return BuildMultiFrame(frame.RefID, series, SeriesOrder(series));
}

}  // namespace data
