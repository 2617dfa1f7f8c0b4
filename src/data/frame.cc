/*
 * Implements a table as a list of separately owned columns. Row operations walk the columns
 * through F, which faults on a bad index or a null slot, while copies, bulk operations and lookups
 * tolerate null slots. Nothing here forces the columns to equal length: callers keep that rule by
 * passing one value per field, and RowLen verifies it. FilterRowsByField relies on that check
 * before it copies rows into an EmptyCopy.
 */
#include "data/frame.h"

#include <fmt/format.h>

#include <algorithm>

namespace data {

namespace {

[[noreturn]] void FaultFieldIndex(size_t i, size_t len) {
  throw base::Fault(fmt::format("runtime error: index out of range [{}] with length {}", i, len));
}

[[noreturn]] void FaultNilField() {
  throw base::Fault("runtime error: invalid memory address or nil pointer dereference");
}

// Null slots stay null, so a field keeps its index in the copy.
std::vector<std::unique_ptr<Field>> CloneFields(const std::vector<std::unique_ptr<Field>>& fields) {
  std::vector<std::unique_ptr<Field>> out;
  out.reserve(fields.size());
  for (const auto& f : fields) out.push_back(f ? std::make_unique<Field>(*f) : nullptr);
  return out;
}

}  // namespace

Frame::Frame(const Frame& o) : Name(o.Name), Fields(CloneFields(o.Fields)), RefID(o.RefID), Meta(o.Meta) {}

Frame& Frame::operator=(const Frame& o) {
  // On self-assignment the existing Field objects survive. Otherwise they are replaced, and
  // pointers or references got earlier from F or FieldByName dangle.
  if (this != &o) {
    Name = o.Name;
    Fields = CloneFields(o.Fields);
    RefID = o.RefID;
    Meta = o.Meta;
  }
  return *this;
}

Field& Frame::F(size_t i) {
  if (i >= Fields.size()) FaultFieldIndex(i, Fields.size());
  if (!Fields[i]) FaultNilField();
  return *Fields[i];
}

const Field& Frame::F(size_t i) const {
  if (i >= Fields.size()) FaultFieldIndex(i, Fields.size());
  if (!Fields[i]) FaultNilField();
  return *Fields[i];
}

// The loop follows the values, not the fields. In a frame of three fields, two values leave the
// third column one row short, and a fourth value faults in F after the first three are appended.
void Frame::AppendRow(std::vector<Value> values) {
  for (size_t i = 0; i < values.size(); ++i) F(i).Append(std::move(values[i]));
}

void Frame::InsertRow(size_t row, std::vector<Value> values) {
  for (size_t i = 0; i < values.size(); ++i) F(i).Insert(row, std::move(values[i]));
}

// A short list acts as a partial update: columns past its end keep their old values.
void Frame::SetRow(size_t row, std::vector<Value> values) {
  for (size_t i = 0; i < values.size(); ++i) F(i).Set(row, std::move(values[i]));
}

// Runs over the fields, so every column loses the same row; a null slot faults.
void Frame::DeleteRow(size_t row) {
  for (size_t i = 0; i < Fields.size(); ++i) F(i).Delete(row);
}

std::vector<Value> Frame::RowCopy(size_t row) const {
  std::vector<Value> out;
  out.reserve(Fields.size());
  for (size_t i = 0; i < Fields.size(); ++i) out.push_back(F(i).CopyAt(row));
  return out;
}

void Frame::Extend(int64_t n) {
  for (size_t i = 0; i < Fields.size(); ++i) F(i).Extend(n);
}

void Frame::SetRowCapacity(int64_t n) {
  for (auto& f : Fields) {
    if (f && f->HasVector()) f->Grow(n);
  }
}

void Frame::Clear() {
  for (auto& f : Fields) {
    if (f && f->vector()) f->vector()->Clear();
  }
}

// Looks at the first column only: lengths 3 and 5 give 3, where RowLen returns an error.
size_t Frame::Rows() const {
  if (Fields.empty() || !Fields[0]) return 0;
  return Fields[0]->Len();
}

base::Result<size_t> Frame::RowLen() const {
  if (Fields.empty()) return size_t{0};
  size_t rows = 0;
  for (size_t i = 0; i < Fields.size(); ++i) {
    const Field* f = Fields[i].get();
    // Tested before Len is used, so a slot without a vector is reported as an error rather than
    // counted as empty.
    if (f == nullptr || !f->HasVector()) return base::Errorf("frame's field at index {} is nil", i);
    if (i == 0) {
      rows = f->Len();
    } else if (f->Len() != rows) {
      return base::Errorf("frame has different field lengths, field 0 is len {} but field {} is len {}", rows, i,
                          f->Len());
    }
  }
  return rows;
}

// Keeps the field order, names and labels but leaves out Meta and whatever else a field carries.
// Null slots and missing vectors are reproduced, so indices still line up with the source.
std::unique_ptr<Frame> Frame::EmptyCopy() const {
  auto out = std::make_unique<Frame>(Name);
  out->RefID = RefID;
  out->Fields.reserve(Fields.size());
  for (const auto& f : Fields) {
    if (!f) {
      out->Fields.push_back(nullptr);
      continue;
    }
    auto copy = std::make_unique<Field>(f->Name, f->Labels ? f->Labels->Copy() : data::Labels(),
                                        f->HasVector() ? f->vector()->NewEmpty() : nullptr);
    out->Fields.push_back(std::move(copy));
  }
  return out;
}

base::Result<std::unique_ptr<Frame>> Frame::FilterRowsByField(
    size_t field, const std::function<base::Result<bool>(const Value&)>& pred) const {
  std::unique_ptr<Frame> out = EmptyCopy();
  // Once this succeeds, no column is null and row r exists in each, as RowCopy needs. The `field`
  // index is not covered: out of range, it faults in F as soon as there is a row to test.
  auto rows = RowLen();
  if (!rows.ok()) return rows.error();
  for (size_t r = 0; r < *rows; ++r) {
    auto keep = pred(F(field).At(r));
    // An error from the predicate ends the scan and drops the rows kept so far.
    if (!keep.ok()) return keep.error();
    if (*keep) out->AppendRow(RowCopy(r));
  }
  return out;
}

std::vector<int> Frame::TypeIndices(std::initializer_list<FieldType> types) const {
  return TypeIndices(std::vector<FieldType>(types));
}

std::vector<int> Frame::TypeIndices(const std::vector<FieldType>& types) const {
  std::vector<int> out;
  for (size_t i = 0; i < Fields.size(); ++i) {
    if (!Fields[i]) continue;
    FieldType t = Fields[i]->Type();
    // Matches the exact member, so FieldTypeInt64 does not find a nullable int64 column. Results
    // are in field order, and a type listed twice does not repeat an index.
    if (std::find(types.begin(), types.end(), t) != types.end()) out.push_back(static_cast<int>(i));
  }
  return out;
}

// The first match wins when names repeat. The frame still owns the returned field.
std::pair<Field*, int> Frame::FieldByName(std::string_view name) {
  for (size_t i = 0; i < Fields.size(); ++i) {
    if (Fields[i] && Fields[i]->Name == name) return {Fields[i].get(), static_cast<int>(i)};
  }
  return {nullptr, -1};
}

std::pair<const Field*, int> Frame::FieldByName(std::string_view name) const {
  for (size_t i = 0; i < Fields.size(); ++i) {
    if (Fields[i] && Fields[i]->Name == name) return {Fields[i].get(), static_cast<int>(i)};
  }
  return {nullptr, -1};
}

base::Error Frame::SetFieldNames(const std::vector<std::string>& names) {
  // Checked before any renaming, so a wrong count leaves all names as they were.
  if (names.size() != Fields.size()) {
    return base::Errorf("can not set field names, number of names {} does not match frame field length {}",
                        names.size(), Fields.size());
  }
  for (size_t i = 0; i < names.size(); ++i) F(i).Name = names[i];
  return {};
}

void Frame::AppendNotices(std::vector<Notice> notices) {
  // Creates Meta even when the list of notices is empty.
  if (!Meta) Meta.emplace();
  for (auto& n : notices) Meta->Notices.push_back(std::move(n));
}

std::pair<FrameType, FrameTypeVersion> Frame::TypeInfo() const {
  if (!Meta) return {FrameType(), FrameTypeVersion{}};
  return {Meta->Type, Meta->TypeVersion};
}

}  // namespace data
