/*
 * Runs SQL snippets through ScanStatements and checks what it reports: the number of statements,
 * whether that number is certain, and, when asked, a shape of the text with string contents
 * removed. Both tests walk a table of inputs, so a new lexical rule can be covered by adding a
 * row.
 */
#include "postgres/statement_scan.h"

#include <gtest/gtest.h>

namespace postgres {
namespace {

TEST(StatementScanTest, CountsStatementsTheWayTheServerSplitsThem) {
  struct Case {
    const char* sql;
    int statements;
    bool certain;
  };
  // Empty pieces and comments add nothing, so "SELECT 1 ; ; -- trailing" counts 1. In E'\'; SELECT
  // 2' the backslash escapes the quote, which leaves the semicolon inside the literal and the
  // count at 1.
  const Case kCases[] = {
      {"", 0, true},
      {"  -- only a comment\n /* and another */ ;; ", 0, true},
      {"SELECT 1", 1, true},
      {"SELECT 1;", 1, true},
      {"SELECT 1 ; ; -- trailing\n", 1, true},
      {"SELECT 1; SELECT 2", 2, true},
      {"SET x = 1;SELECT 2;", 2, true},
      {"SELECT ';'", 1, true},
      {"SELECT 'it''s; here'", 1, true},
      {"SELECT E'\\'; SELECT 2'", 1, true},
      {"SELECT e'\\\\'; SELECT 2", 2, true},
      {"SELECT \"a;\"\"b\" FROM t", 1, true},
      {"SELECT $$;$$, $x$ $$ ; $x$", 1, true},
      {"SELECT $1::int; SELECT 2", 2, true},
      {"SELECT a$b FROM t$; SELECT 1", 2, true},
      {"SELECT 1 -- ; SELECT 2\n", 1, true},
      {"SELECT 1 /* ; /* nested ; */ still ; */", 1, true},
      {"SELECT 1 /* ; */; SELECT 2", 2, true},
      {"SELECT x--y;\n; SELECT 2", 2, true},
      {"SELECT B'101', X'ff', N'n', U&'d'", 1, true},
      // Where the server's reading cannot be known for sure.
      {"SELECT 'open", 0, false},
      {"SELECT E'ends in \\", 0, false},
      {"SELECT \"open", 0, false},
      {"SELECT $t$ open", 0, false},
      {"SELECT 1 /* open", 0, false},
      {"SELECT 'a\\'; SELECT 2 --'", 0, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.sql);
    StatementScan s = ScanStatements(c.sql);
    EXPECT_EQ(s.certain, c.certain);
    // The 0 in an uncertain row is not compared, but Single() must still be false there.
    if (c.certain) {
      EXPECT_EQ(s.statements, c.statements);
    }
    EXPECT_EQ(s.Single(), c.certain && c.statements == 1);
  }
  // With standard_conforming_strings known to be on, a backslash in a plain
  // literal is an ordinary character.
  StatementScan s = ScanStatements("SELECT '\\x00ff'::bytea, 'a\\'; SELECT 2 --'", nullptr, true);
  EXPECT_TRUE(s.certain);
  // The literal 'a\' closes right after its backslash, so the semicolon splits. Without the flag,
  // the table above expects such text to be uncertain.
  EXPECT_EQ(s.statements, 2);
  EXPECT_TRUE(ScanStatements("SELECT '\\x00ff'::bytea", nullptr, true).Single());
}

TEST(StatementScanTest, ShapeLeavesOutLiteralValuesOnly) {
  struct Case {
    const char* sql;
    const char* shape;
  };
  // Only text between single quotes or dollar tags goes: 'a''b' shrinks to '' and $q$body$q$ to
  // $q$$q$, while 42, $1, quoted identifiers and comments stay.
  const Case kCases[] = {
      {"SELECT t FROM x WHERE t > '2026-01-01T00:00:00Z' AND h = 'a''b'", "SELECT t FROM x WHERE t > '' AND h = ''"},
      {"SELECT E'\\n', $q$body$q$, $$x$$, \"Col 'a'\" /* 'c' */ -- 'd'",
       "SELECT E'', $q$$q$, $$$$, \"Col 'a'\" /* 'c' */ -- 'd'"},
      {"SELECT 42::int8, interval '1 day', $1", "SELECT 42::int8, interval '', $1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.sql);
    std::string shape;
    ScanStatements(c.sql, &shape);
    EXPECT_EQ(shape, c.shape);
  }
}

}  // namespace
}  // namespace postgres
