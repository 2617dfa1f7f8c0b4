// Frame: a named table of typed columns, the unit in which query results
// travel to the host.
//
// A frame owns its fields (an entry of Fields may be null: an absent field,
// which RowLen reports) and its metadata. Equal field length is not enforced
// by each mutation; RowLen checks it. Copying a frame copies its fields.
//
// Not locked: a frame belongs to the one task that builds it until it is
// handed over in a response, and is only read afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "data/field.h"
#include "data/field_type.h"
#include "data/frame_meta.h"
#include "data/labels.h"
#include "data/value.h"

namespace data {

class Frame {
 public:
  Frame() = default;
  explicit Frame(std::string name) : Name(std::move(name)) {}
  Frame(const Frame& o);
  Frame& operator=(const Frame& o);
  Frame(Frame&&) noexcept = default;
  Frame& operator=(Frame&&) noexcept = default;

  std::string Name;
  std::vector<std::unique_ptr<Field>> Fields;
  std::string RefID;
  std::optional<FrameMeta> Meta;

  // Appends the i-th value to the i-th field; more values than fields faults
  // (after the earlier fields were appended to); fewer leave the remaining
  // fields unchanged.
  void AppendRow(std::vector<Value> values);
  // Inserts the i-th value at row `row` into the i-th field.
  void InsertRow(size_t row, std::vector<Value> values);
  // Sets the i-th value at row `row` in the i-th field.
  void SetRow(size_t row, std::vector<Value> values);
  void DeleteRow(size_t row);
  // CopyAt of that row from every field.
  std::vector<Value> RowCopy(size_t row) const;

  Value At(size_t field, size_t row) const { return F(field).At(row); }
  Value CopyAt(size_t field, size_t row) const { return F(field).CopyAt(row); }
  bool NilAt(size_t field, size_t row) const { return F(field).NilAt(row); }
  std::pair<Value, bool> ConcreteAt(size_t field, size_t row) const { return F(field).ConcreteAt(row); }
  void Set(size_t field, size_t row, Value v) { F(field).Set(row, std::move(v)); }
  void SetConcrete(size_t field, size_t row, Value v) { F(field).SetConcrete(row, std::move(v)); }
  base::Result<double> FloatAt(size_t field, size_t row) const { return F(field).FloatAt(row); }

  // Extend(n) on every field.
  void Extend(int64_t n);
  // Grow(n) on every present field.
  void SetRowCapacity(int64_t n);
  // Every field's length becomes 0 (room kept).
  void Clear();
  // Length of the first field; 0 without fields.
  size_t Rows() const;
  // The common length of the fields: 0 without fields; fails with "frame's
  // field at index <i> is nil" for an absent field, or "frame has different
  // field lengths, field 0 is len <n> but field <i> is len <l>".
  base::Result<size_t> RowLen() const;
  // A frame with the same Name and RefID and, per field, an empty field of
  // the same type and name with a copy of its labels (always present, empty
  // when the source had none). Config and Meta are not copied.
  std::unique_ptr<Frame> EmptyCopy() const;
  // The rows whose value At in field `field` satisfies `pred`, as a new
  // frame built from EmptyCopy; RowLen's or the predicate's error ends it.
  base::Result<std::unique_ptr<Frame>> FilterRowsByField(
      size_t field, const std::function<base::Result<bool>(const Value&)>& pred) const;
  // Indices of the fields whose type is one of `types`, in field order.
  std::vector<int> TypeIndices(std::initializer_list<FieldType> types) const;
  std::vector<int> TypeIndices(const std::vector<FieldType>& types) const;
  // The first field named exactly `name` and its index; {nullptr, -1}.
  std::pair<Field*, int> FieldByName(std::string_view name);
  std::pair<const Field*, int> FieldByName(std::string_view name) const;
  // Renames the fields in order; the count must match: "can not set field
  // names, number of names <n> does not match frame field length <m>".
  base::Error SetFieldNames(const std::vector<std::string>& names);
  Frame& SetMeta(FrameMeta m) {
    Meta = std::move(m);
    return *this;
  }
  Frame& SetRefID(std::string ref_id) {
    RefID = std::move(ref_id);
    return *this;
  }
  // Creates Meta when absent, then appends the notices in order.
  void AppendNotices(std::vector<Notice> notices);
  // Meta's Type and TypeVersion; empty and zero when Meta is absent.
  std::pair<FrameType, FrameTypeVersion> TypeInfo() const;
  // A debugging text table of at most max_fields fields (negative or 0:
  // unlimited; 1 fails with "maxFields must be less than 0 (unlimited) or
  // greather than 2, got 1") and at most max_rows rows (negative: all).
  base::Result<std::string> StringTable(int64_t max_fields, int64_t max_rows) const;

 private:
  Field& F(size_t i);
  const Field& F(size_t i) const;
};

// Frames travel shared: the response holds them after the task that built
// them handed them over; an entry may be null (an absent frame).
using Frames = std::vector<std::shared_ptr<Frame>>;

// A frame with that name and those fields in order; RefID empty, no Meta.
template <typename... F>
std::unique_ptr<Frame> NewFrame(std::string name, F&&... fields) {
  auto frame = std::make_unique<Frame>(std::move(name));
  frame->Fields.reserve(sizeof...(fields));
  (frame->Fields.push_back(std::unique_ptr<Field>(std::forward<F>(fields))), ...);
  return frame;
}
inline std::unique_ptr<Frame> NewFrameFromFields(std::string name, std::vector<std::unique_ptr<Field>> fields) {
  auto frame = std::make_unique<Frame>(std::move(name));
  frame->Fields = std::move(fields);
  return frame;
}

}  // namespace data
