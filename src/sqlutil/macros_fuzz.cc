// Fuzz target of the macro engine: arbitrary query text and a small table of
// driver macros taken from the input.
//
// Input layout: byte 0 picks the number of driver macros (0..3) and byte 1
// the interval; then one macro name per line; the rest is the query text.
// Driver macros echo their arguments, return a text holding another macro
// use, or fail, depending on their name, so that every expansion road runs.
#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sqlutil/macros.h"

namespace {

bool IsIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// Driver macro names are identifiers. A name that is not one is kept only
// when it does not compile, to exercise the compile failure; a name that is
// a working pattern (alternations, classes) could match anywhere, and its
// results would be matched again without bound.
std::string DriverName(std::string raw) {
  if (IsIdentifier(raw)) return raw;
  RE2 re("\\$__" + raw + "\\b", RE2::Quiet);
  if (!re.ok()) return raw;
  std::string out;
  for (char c : raw) out.push_back(IsIdentifier(std::string_view(&c, 1)) ? c : '_');
  return out.empty() ? "_" : out;
}

sqlutil::MacroFunc DriverMacro(const std::string& name) {
  switch (name.size() % 3) {
    case 0:
      return [](const sqlutil::Query&, const std::vector<std::string>& args) -> base::Result<std::string> {
        std::string out = "(";
        for (const auto& a : args) out += a + ",";
        return out + ")";
      };
    case 1:
      return [name](const sqlutil::Query& q, const std::vector<std::string>&) -> base::Result<std::string> {
        if (q.RawSQL.size() % 7 == 0) return base::New("driver macro " + name + " failed");
        return std::string("$__table/$__") + name;
      };
    default:
      return [](const sqlutil::Query& q, const std::vector<std::string>& args) -> base::Result<std::string> {
        return std::to_string(q.RawSQL.size()) + ":" + std::to_string(args.size());
      };
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (in.size() < 2) return 0;
  const int macros = static_cast<uint8_t>(in[0]) % 4;
  sqlutil::Query q;
  q.Interval = std::chrono::milliseconds(static_cast<uint8_t>(in[1]) * 997);
  q.TimeRange.From = base::Time{1704067200, 0, 0};
  q.TimeRange.To = base::Time{1704088800, 0, 7200};
  q.Table = "tbl";
  q.Column = "col";
  in.remove_prefix(2);
  sqlutil::Macros driver;
  for (int i = 0; i < macros; ++i) {
    size_t nl = in.find('\n');
    if (nl == std::string_view::npos) break;
    std::string name = DriverName(std::string(in.substr(0, nl)));
    in.remove_prefix(nl + 1);
    driver[name] = DriverMacro(name);
  }
  q.RawSQL.assign(in);

  auto [sql, err] = sqlutil::Interpolate(q, driver.empty() ? nullptr : &driver);
  // Text without a macro prefix passes unchanged.
  if (q.RawSQL.find("$__") == std::string::npos && !err && sql != q.RawSQL) std::abort();
  // Expansion is deterministic.
  auto [again, err2] = sqlutil::Interpolate(q, driver.empty() ? nullptr : &driver);
  if (again != sql || err.Message() != err2.Message()) std::abort();
  return 0;
}
