// The physical floors of the end-to-end bench: one statement's rows read
// through libpq in the ways a client can read them, every value touched so
// that none of the work can be skipped, then discarded.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <string>
#include <vector>

namespace e2e_bench {

enum class FloorMode {
  kExec,             // PQexec: the whole result collected, text values
  kSingleRowText,    // single-row mode, text values
  kSingleRowBinary,  // single-row mode, binary values decoded by type
  kCopyBinary,       // COPY (...) TO STDOUT (FORMAT binary), tuples decoded
};

const char* FloorName(FloorMode mode);

struct FloorRun {
  double ms = 0;
  double first_row_ms = 0;  // until the first row was in hand
  int64_t rows = 0;
  uint64_t checksum = 0;  // keeps the decoding from being optimised away
};

// Connects with the KV_TEST_PG_* variables; exits the process on failure.
PGconn* ConnectFromEnv();
// Runs a statement that returns no rows or rows to be ignored; exits on failure.
void ExecOrDie(PGconn* c, const std::string& sql);
// The first value of the first row, or "" on failure.
std::string QueryValue(PGconn* c, const std::string& sql);

// Reads every row of `sql` in `mode`. Exits on a failed statement: a floor
// that silently reads nothing would make every ratio meaningless.
FloorRun RunFloor(PGconn* c, const std::string& sql, FloorMode mode);

}  // namespace e2e_bench
