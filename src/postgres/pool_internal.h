// Internal to the postgres module: what the pool, the rows type and the
// value decoders share.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "postgres/conn_internal.h"
#include "postgres/pool.h"
#include "postgres/text_decode.h"
#include "sql/sql.h"

namespace postgres::internal {

// One column of a result set, as the decoders and the rows read it.
struct Column {
  std::string name;
  Oid oid = 0;
  DecodeKind kind = DecodeKind::kText;
  std::string type_name;
  // The values come in binary form (BinaryFormFor(oid) is not kNone).
  bool binary = false;
};

// Decodes one non-null value of `col` (in the column's form, text or binary)
// into a Value of its natural kind; fails with "cannot decode <type> value
// ..." (or the date and time errors, the same for both forms).
base::Error DecodeValue(const Column& col, std::string_view text, sql::Value* out);

// The element kind a column of decode kind `k` is read into.
sql::ScanType NaturalElement(DecodeKind k);

// Decodes one non-null value of `col` straight into `sink`, which takes
// the column's natural element kind; accepts and refuses the same texts as
// DecodeValue.
base::Error AppendDirect(const Column& col, std::string_view text, sql::ColumnSink& sink);

// The pool's grace period for a cancelled query.
std::chrono::milliseconds CancelGrace(const Pool::Core& core);

// Gives `conn` back to the pool behind `core`.
void ReleaseToPool(Pool::Core& core, std::unique_ptr<Conn> conn);

// How the rows of a query were asked for.
struct RowsPlan {
  // The statement's shape (see ScanStatements) when the pool learns from its
  // result columns whether it may be read in binary form; empty otherwise.
  std::string shape;
  // The rows were asked for in binary form.
  bool binary = false;
};

// Records whether every column of the first result set of a statement of
// `shape` has a binary decoder, so that its next run asks for binary rows
// (or, after a change, text again).
void LearnResultFormat(Pool::Core& core, const std::string& shape, bool binary);

// Counts a result set read in binary form.
void CountBinaryResult(Pool::Core& core);

// Counts a cancel request sent for a statement of this pool.
void CountCancel(Pool::Core& core);

// The rows of the query just sent on `conn` in single-row mode, read up to
// the first result set; the query's failure (the connection then given back)
// otherwise. The rows give the connection back to `core` when closed.
base::Result<std::unique_ptr<sql::Rows>> StartRows(std::shared_ptr<Pool::Core> core, std::unique_ptr<Conn> conn,
                                                   const base::Context& ctx, RowsPlan plan);

}  // namespace postgres::internal
