// Fuzz target of the query JSON reader: arbitrary bytes as query JSON. A
// query that reads must write JSON that reads back to the same fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sqlutil/query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  base::Result<sqlutil::Query> q = sqlutil::ParseQueryJSON(in);
  if (!q.ok()) {
    if (q.error().Message().empty()) std::abort();
    return 0;
  }
  base::Result<sqlutil::Query> back = sqlutil::ParseQueryJSON(sqlutil::QueryToJSON(*q));
  if (!back.ok()) std::abort();
  const sqlutil::Query& a = *q;
  const sqlutil::Query& b = *back;
  // connectionArgs comes back as written ("null" for an empty one).
  bool same_args = a.ConnectionArgs == b.ConnectionArgs || (a.ConnectionArgs.empty() && b.ConnectionArgs == "null");
  // A fill value without a JSON form (NaN, infinities) is written as null.
  bool same_fill = a.FillMissing.has_value() == b.FillMissing.has_value() &&
                   (!a.FillMissing || a.FillMissing->Mode == b.FillMissing->Mode);
  if (a.RawSQL != b.RawSQL || a.Format != b.Format || !same_args || !same_fill || a.Schema != b.Schema ||
      a.Table != b.Table || a.Column != b.Column) {
    std::abort();
  }
  return 0;
}
