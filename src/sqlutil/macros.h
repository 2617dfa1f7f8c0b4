// The macro engine: expands $__name(args) uses in query text into SQL
// fragments that depend on the query's time range, interval, table or
// column.
//
// A use is "$__" followed by a macro name at an ASCII word boundary and
// optionally a bracketed argument list. Names are matched longest first, so
// $__interval_ms is never taken for $__interval followed by "_ms".
// BuiltinMacros is immutable; Interpolate is thread-safe.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "sqlutil/query.h"

namespace sqlutil {

// A macro: (query as expanded so far, argument texts) -> SQL fragment. The
// query is the caller's scratch copy; changes a macro makes to a copy of it
// are seen by nobody.
using MacroFunc = std::function<base::Result<std::string>(const Query& query, const std::vector<std::string>& args)>;

// Macro name (without "$__", case-sensitive) -> macro.
using Macros = std::map<std::string, MacroFunc, std::less<>>;

// The eight built-in macros: interval, interval_ms, timeFilter, timeFrom,
// timeGroup, timeTo, table, column.
const Macros& BuiltinMacros();

// "unexpected number of arguments"; tested by identity through wrapping.
const base::Error& ErrMacroArgumentCount();

// The message of an argument list that the text ends inside.
inline constexpr std::string_view kMacroBracketsMessage = "failed to parse macro arguments (missing close bracket?)";

// Expands every macro use of `query.RawSQL`, with the driver's macros over
// the built-in ones (a driver macro of the same name replaces the built-in).
// Returns the expanded text and no error; on failure, the text as expanded
// up to the failure and the error: the unclosed-list failure, a macro's own
// error unchanged, or the compile error of a driver macro name that is not a
// valid pattern.
std::pair<std::string, base::Error> Interpolate(const Query& query, const Macros* driver_macros = nullptr);
inline std::pair<std::string, base::Error> Interpolate(const Query& query, const Macros& driver_macros) {
  return Interpolate(query, &driver_macros);
}

// The engine's hook that replaces the whole expansion step: (call context,
// query, raw query JSON) -> (expanded SQL, error), with the partly expanded
// text beside an error as Interpolate gives it.
using Interpolator = std::function<std::pair<std::string, base::Error>(const base::Context& ctx, const Query& query,
                                                                       std::string_view raw_query_json)>;

// The default hook: Interpolate with `driver_macros` (copied).
Interpolator NewDefaultInterpolator(Macros driver_macros);

// One use of a macro in a text.
struct macroMatch {
  // The exact text of the use: from the "$" to the closing bracket of its
  // argument list, or to the end of the name without a list.
  std::string full;
  std::vector<std::string> args;
  // Byte offsets of the use in the text it was found in.
  size_t begin = 0;
  size_t end = 0;
};

// The uses of macro `name` in `sql`, left to right. Fails with the
// unclosed-list error or the pattern's compile error.
base::Result<std::vector<macroMatch>> getMacroMatches(std::string_view sql, std::string_view name);

// Parses the argument list at the start of `text` (the text right after a
// macro name). Returns false when a list is opened but never closed.
// Otherwise fills `args` (empty and `consumed` 0 when `text` does not start
// with "("). Arguments are split at commas of depth 1, trimmed of white
// space; quotes have no meaning; invalid UTF-8 becomes U+FFFD.
bool parseArgs(std::string_view text, std::vector<std::string>& args, size_t& consumed);

}  // namespace sqlutil
