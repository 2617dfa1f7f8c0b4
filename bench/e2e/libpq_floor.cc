/*
 * Runs one SQL statement directly through libpq in one of four ways and records the row count, the
 * time to the first row, the total time and a checksum. RunFloor picks the way, and each one feeds
 * the column values into the checksum so that they are really read. Text and binary runs add up
 * different things, so their checksums are not comparable. Each run drains its results before
 * returning, which leaves the connection ready for the next. A failed run prints the error and
 * ends the process.
 */
#include "libpq_floor.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench_util.h"

namespace e2e_bench {
namespace {

// Type OIDs of the built-in types the bench's statements return.
constexpr Oid kInt4 = 23, kInt8 = 20, kFloat8 = 701, kFloat4 = 700, kTimestamptz = 1184, kTimestamp = 1114;

// Copies the bytes first because a value inside a row buffer need not be aligned. The swap assumes
// a little-endian machine, and the caller must have checked that 8 bytes are there.
uint64_t Be64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

// The bytes 00 00 00 17 give 23. COPY field lengths are read with this as well as values.
uint32_t Be32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}

// What a client must at least do with one binary value: turn the
// big-endian bytes into the machine's number, or find the text's bytes.
uint64_t DecodeBinary(Oid type, const char* p, int len) {
  switch (type) {
    case kInt8:
    case kTimestamptz:
    case kTimestamp:
      return len == 8 ? Be64(p) : 0;
    // Adds the number cut to an integer, so 2.5 adds 2. A float4 below adds its raw bits instead.
    case kFloat8: {
      if (len != 8) return 0;
      uint64_t bits = Be64(p);
      double d;
      std::memcpy(&d, &bits, 8);
      return static_cast<uint64_t>(static_cast<int64_t>(d));
    }
    case kInt4:
    case kFloat4:
      return len == 4 ? Be32(p) : 0;
    // Other types count by length and first byte: "abc" adds 3 + 97 = 100, and an empty value adds
    // 0.
    default:
      return static_cast<uint64_t>(len) + (len > 0 ? static_cast<unsigned char>(p[0]) : 0);
  }
}

// A text value: its length and first byte (the loop of the simplest client).
uint64_t TouchText(const PGresult* r, int row, int col) {
  // A NULL adds 1 here, while the binary paths skip it. An empty value is still terminated by a
  // zero byte, so reading its first byte is valid.
  if (PQgetisnull(r, row, col)) return 1;
  return static_cast<uint64_t>(PQgetlength(r, row, col)) + static_cast<unsigned char>(PQgetvalue(r, row, col)[0]);
}

// libpq messages already end in a newline, so the format adds none.
[[noreturn]] void Die(const char* what, PGconn* c) {
  std::fprintf(stderr, "%s: %s", what, PQerrorMessage(c));
  std::exit(1);
}

// Prepares and describes the unnamed statement without running it, because binary COPY data
// carries no column types.
std::vector<Oid> ColumnTypes(PGconn* c, const std::string& sql) {
  PGresult* r = PQprepare(c, "", sql.c_str(), 0, nullptr);
  if (PQresultStatus(r) != PGRES_COMMAND_OK) Die("prepare", c);
  PQclear(r);
  r = PQdescribePrepared(c, "");
  if (PQresultStatus(r) != PGRES_COMMAND_OK) Die("describe", c);
  std::vector<Oid> types;
  for (int j = 0; j < PQnfields(r); ++j) types.push_back(PQftype(r, j));
  PQclear(r);
  return types;
}

// PQexec returns only once the whole result is in memory, so the first-row time here covers the
// full transfer.
FloorRun Exec(PGconn* c, const std::string& sql) {
  FloorRun run;
  auto t0 = Clock::now();
  PGresult* r = PQexec(c, sql.c_str());
  if (PQresultStatus(r) != PGRES_TUPLES_OK) Die(sql.c_str(), c);
  run.first_row_ms = Ms(Clock::now() - t0);
  int rows = PQntuples(r), cols = PQnfields(r);
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < cols; ++j) run.checksum += TouchText(r, i, j);
  }
  PQclear(r);
  run.rows = rows;
  run.ms = Ms(Clock::now() - t0);
  return run;
}

FloorRun SingleRow(PGconn* c, const std::string& sql, bool binary) {
  FloorRun run;
  auto t0 = Clock::now();
  if (!PQsendQueryParams(c, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, binary ? 1 : 0)) Die("send", c);
  // Must come right after the send and before the first PQgetResult, or libpq refuses the mode.
  if (!PQsetSingleRowMode(c)) Die("single-row mode", c);
  std::vector<Oid> types;
  bool failed = false;
  // Each row arrives as its own result. Reading on until null is what frees the connection for
  // another command.
  while (PGresult* r = PQgetResult(c)) {
    ExecStatusType st = PQresultStatus(r);
    if (st == PGRES_SINGLE_TUPLE) {
      // Column types are the same for every row, so they are taken once. Without rows, the
      // first-row time keeps its initial value.
      if (run.rows == 0) {
        run.first_row_ms = Ms(Clock::now() - t0);
        for (int j = 0; j < PQnfields(r); ++j) types.push_back(PQftype(r, j));
      }
      for (int j = 0; j < static_cast<int>(types.size()); ++j) {
        if (!binary) {
          run.checksum += TouchText(r, 0, j);
        } else if (!PQgetisnull(r, 0, j)) {
          run.checksum += DecodeBinary(types[j], PQgetvalue(r, 0, j), PQgetlength(r, 0, j));
        }
      }
      ++run.rows;
    } else if (st != PGRES_TUPLES_OK) {
      // An error can follow rows already delivered, so it is remembered and reported after the
      // remaining results are drained. The success status is the empty result that closes the
      // rows.
      failed = true;
    }
    PQclear(r);
  }
  if (failed) Die(sql.c_str(), c);
  run.ms = Ms(Clock::now() - t0);
  return run;
}

// The types are fetched before the clock starts. The statement is placed inside parentheses, so it
// must not end in a semicolon.
FloorRun CopyBinary(PGconn* c, const std::string& sql) {
  std::vector<Oid> types = ColumnTypes(c, sql);
  FloorRun run;
  auto t0 = Clock::now();
  PGresult* r = PQexec(c, ("COPY (" + sql + ") TO STDOUT (FORMAT binary)").c_str());
  if (PQresultStatus(r) != PGRES_COPY_OUT) Die("copy", c);
  PQclear(r);
  bool header = true;
  for (;;) {
    char* buf = nullptr;
    int n = PQgetCopyData(c, &buf, 0);
    // Negative means either the end of the data or an error; the result fetched after the loop
    // tells which.
    if (n < 0) break;
    const char* p = buf;
    const char* end = buf + n;
    if (header) {
      // Signature (11 bytes), flags, then the header extension and its length.
      if (n < 19) Die("copy header", c);
      // 11 + 4 = 15 bytes lead to the extension length, so with an empty extension the first tuple
      // starts at byte 19 of this buffer.
      p += 15;
      p += 4 + Be32(p);
      header = false;
    }
    if (end - p >= 2) {
      int16_t fields = static_cast<int16_t>((static_cast<unsigned char>(p[0]) << 8) | static_cast<unsigned char>(p[1]));
      p += 2;
      // The end marker has a field count of -1 (bytes FF FF) and must not be counted as a row.
      if (fields >= 0) {
        if (run.rows == 0) run.first_row_ms = Ms(Clock::now() - t0);
        for (int j = 0; j < fields && end - p >= 4; ++j) {
          int32_t len = static_cast<int32_t>(Be32(p));
          p += 4;
          // A NULL has length -1 and no bytes after it, so the next field follows at once.
          if (len < 0) continue;
          if (len > end - p) Die("copy tuple", c);
          run.checksum += DecodeBinary(j < static_cast<int>(types.size()) ? types[j] : 0, p, len);
          p += len;
        }
        ++run.rows;
      }
    }
    PQfreemem(buf);
  }
  r = PQgetResult(c);
  if (PQresultStatus(r) != PGRES_COMMAND_OK) Die("copy end", c);
  PQclear(r);
  while ((r = PQgetResult(c))) PQclear(r);
  run.ms = Ms(Clock::now() - t0);
  return run;
}

}  // namespace

const char* FloorName(FloorMode mode) {
  switch (mode) {
    case FloorMode::kExec:
      return "libpq PQexec, text (reference)";
    case FloorMode::kSingleRowText:
      return "libpq single-row, text";
    case FloorMode::kSingleRowBinary:
      return "libpq single-row, binary (floor)";
    case FloorMode::kCopyBinary:
      return "libpq COPY binary";
  }
  return "";
}

// Exits when the connection fails, so the result is usable. The caller owns it and closes it with
// PQfinish.
PGconn* ConnectFromEnv() {
  std::string host = Env("KV_TEST_PG_HOST"), port = Env("KV_TEST_PG_PORT"), user = Env("KV_TEST_PG_USER"),
              pass = Env("KV_TEST_PG_PASSWORD"), db = Env("KV_TEST_PG_DATABASE");
  const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
  const char* vals[] = {host.c_str(), port.c_str(), user.c_str(), pass.c_str(), db.c_str(), nullptr};
  PGconn* c = PQconnectdbParams(keys, vals, 0);
  if (PQstatus(c) != CONNECTION_OK) Die("connect", c);
  return c;
}

void ExecOrDie(PGconn* c, const std::string& sql) {
  PGresult* r = PQexec(c, sql.c_str());
  if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK) {
    std::fprintf(stderr, "%s: %s", sql.c_str(), PQresultErrorMessage(r));
    std::exit(1);
  }
  PQclear(r);
}

// Returns the first column of the first row. An error, no rows and a NULL all give the empty
// string. The text is copied before PQclear frees it.
std::string QueryValue(PGconn* c, const std::string& sql) {
  PGresult* r = PQexec(c, sql.c_str());
  std::string v = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "";
  PQclear(r);
  return v;
}

FloorRun RunFloor(PGconn* c, const std::string& sql, FloorMode mode) {
  switch (mode) {
    case FloorMode::kExec:
      return Exec(c, sql);
    case FloorMode::kSingleRowText:
      return SingleRow(c, sql, false);
    case FloorMode::kSingleRowBinary:
      return SingleRow(c, sql, true);
    case FloorMode::kCopyBinary:
      return CopyBinary(c, sql);
  }
  return {};
}

}  // namespace e2e_bench
