// A scan of a SQL text that counts its statements, the way the server's
// lexer splits them: semicolons outside string literals ('...', E'...',
// U&'...', B'...', X'...'), dollar-quoted strings ($tag$...$tag$), quoted
// names ("...") and comments (-- to the end of the line, /* */ nested).
//
// The scan decides which protocol a query text may take: only a text of
// exactly one statement can go through the extended protocol (and so have
// its rows sent in binary form); everything else keeps the simple protocol.
// Where the scan cannot be sure how the server reads the text it says so,
// and the caller keeps the simple protocol.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace postgres {

struct StatementScan {
  // Statements holding anything besides blanks and comments.
  int statements = 0;
  // False when the text ends inside a literal, a quoted name or a comment,
  // or holds a backslash inside a plain '...' literal while the session's
  // standard_conforming_strings is not known to be on (when it is off, the
  // server reads the backslash as an escape).
  bool certain = true;

  bool Single() const { return certain && statements == 1; }
};

// Scans `sql`. When `shape` is not null it receives the text with the
// contents of every string literal left out (the quotes, prefixes and
// dollar tags stay): texts that differ only in the values of their literals
// have the same shape. A literal's value never decides the type of a result
// column (an untyped literal is typed by its context, a typed one by its
// type name, which stays in the shape), so the result columns of one shape
// normally have the same types.
// `standard_strings`: the session's standard_conforming_strings is on.
StatementScan ScanStatements(std::string_view sql, std::string* shape = nullptr, bool standard_strings = false);

}  // namespace postgres
