/*
 * Answers three catalog lookups for the query editor with fixed SELECT statements on pg_catalog.
 * Schemas, Tables and Columns each pick a statement and its arguments and leave the rest to List,
 * which locks the weakly held instance, gets its handle, runs the statement and turns the rows
 * into strings. No result is kept between calls, so each call asks the database again.
 */
#include "postgres/engine/completion.h"

#include <string>
#include <vector>

#include "sql/sql.h"
#include "status/status.h"

namespace postgres {
namespace {

// The backslashes make the underscores literal; a bare _ in LIKE matches any one character, so a
// user's schema named pgxtoast would be hidden too.
constexpr const char* kSchemas =
    "SELECT nspname FROM pg_catalog.pg_namespace "
    "WHERE nspname NOT IN ('pg_catalog', 'information_schema') AND nspname NOT LIKE 'pg\\_toast%' "
    "AND nspname NOT LIKE 'pg\\_temp\\_%' ORDER BY nspname";

// NULLIF turns an empty $1 into NULL and COALESCE then falls back to current_schema(), so a call
// without a schema still sends one argument.
constexpr const char* kTables =
    "SELECT c.relname FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
    "WHERE n.nspname = COALESCE(NULLIF($1, ''), current_schema()) AND c.relkind IN ('r', 'p', 'f', 'v', 'm') "
    "ORDER BY c.relname";

// attnum > 0 leaves out system columns such as ctid, and attisdropped the dropped ones, whose rows
// stay in pg_attribute.
constexpr const char* kColumns =
    "SELECT a.attname, pg_catalog.format_type(a.atttypid, a.atttypmod) FROM pg_catalog.pg_attribute a "
    "JOIN pg_catalog.pg_class c ON c.oid = a.attrelid JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
    "WHERE n.nspname = COALESCE(NULLIF($1, ''), current_schema()) AND c.relname = $2 "
    "AND c.relkind IN ('r', 'p', 'f', 'v', 'm') AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum";

// A missing key and an empty value give the same result, so callers need only one test for both.
std::string Option(const sqlengine::Options& options, const char* key) {
  auto it = options.find(key);
  return it == options.end() ? std::string() : it->second;
}

class Completion final : public sqlengine::Completable {
 public:
  explicit Completion(std::weak_ptr<sqlengine::SQLDatasource> instance) : instance_(std::move(instance)) {}

  base::Result<std::vector<std::string>> Schemas(const base::Context& ctx, const sqlengine::Options&) override {
    return List(ctx, kSchemas, {}, false);
  }

  base::Result<std::vector<std::string>> Tables(const base::Context& ctx, const sqlengine::Options& options) override {
    return List(ctx, kTables, {sql::Value(Option(options, "schema"))}, false);
  }

  base::Result<std::vector<std::string>> Columns(const base::Context& ctx, const sqlengine::Options& options) override {
    std::string table = Option(options, "table");
    if (table.empty()) return status::DownstreamError(base::New("the option \"table\" is required"));
    return List(ctx, kColumns, {sql::Value(Option(options, "schema")), sql::Value(std::move(table))},
                Option(options, "withTypes") == "true");
  }

 private:
  // The first column of every row; with `with_second`, each entry is the
  // first and second column joined by a blank.
  base::Result<std::vector<std::string>> List(const base::Context& ctx, const char* query, std::vector<sql::Value> args,
                                              bool with_second) {
    // Holding the shared pointer until the return keeps the instance alive while its rows are
    // read.
    std::shared_ptr<sqlengine::SQLDatasource> instance = instance_.lock();
    if (!instance) return base::New("the data source is gone");
    base::Result<sqlengine::ConnectionPtr> db = instance->GetDBFromQuery(ctx, sqlutil::Query{});
    if (!db.ok()) return db.error();
    auto rows = (*db)->Query(ctx, query, args);
    if (!rows.ok()) return status::DownstreamError(rows.error());
    std::vector<std::string> out;
    size_t columns = with_second ? 2 : 1;
    base::Result<std::vector<std::string>> names = (*rows)->Columns();
    // Sized by the result's real columns rather than by `columns`: kColumns yields two even when
    // only the name is wanted.
    std::vector<sql::ScanValue> dest(names.ok() ? names->size() : columns, sql::ScanValue(sql::Value()));
    while ((*rows)->Next()) {
      if (base::Error err = (*rows)->Scan(dest)) {
        (void)(*rows)->Close();
        return err;
      }
      std::string entry;
      for (size_t i = 0; i < columns; ++i) {
        sql::Value v = sql::ToValue(dest[i]);
        if (i > 0) entry += ' ';
        // A value that is not text, NULL included, adds nothing to the entry.
        if (const std::string* text = std::get_if<std::string>(&v)) entry += *text;
      }
      out.push_back(std::move(entry));
    }
    base::Error err = (*rows)->Err();
    // A read that went through still fails when releasing the rows does.
    if (base::Error close_err = (*rows)->Close(); !err) err = std::move(close_err);
    if (err) return status::DownstreamError(err);
    return out;
  }

  std::weak_ptr<sqlengine::SQLDatasource> instance_;
};

}  // namespace

std::shared_ptr<sqlengine::Completable> NewCompletion(std::weak_ptr<sqlengine::SQLDatasource> instance) {
  return std::make_shared<Completion>(std::move(instance));
}

}  // namespace postgres
