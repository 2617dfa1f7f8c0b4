// Completion for the query editor from the database's catalog: schemas,
// tables of a schema, columns of a table. Names travel as query arguments,
// never inside the SQL text, so any name a user may give a schema or table
// (quotes, blanks, upper case) is looked up as it is.
#pragma once

#include <memory>

#include "sqlengine/datasource.h"

namespace postgres {

// The completion provider of one engine instance; it queries through the
// instance's default handle. It holds the instance weakly (the instance's
// routes hold the provider) and answers "the data source is gone" once the
// instance is.
//
// Options: /tables reads `schema` (default: the session's current schema);
// /columns reads `schema` (same default) and `table` (required), and with
// `withTypes` "true" gives each column as its name, a blank and its type
// (format_type), else the name alone. Schemas leave out the system ones
// (pg_catalog, information_schema, pg_toast and the temporary schemas);
// tables are ordinary, partitioned and foreign tables, views and
// materialized views. Every list is sorted (columns in table order).
std::shared_ptr<sqlengine::Completable> NewCompletion(std::weak_ptr<sqlengine::SQLDatasource> instance);

}  // namespace postgres
