// Frame::StringTable: a debugging text view of a frame.
#include <fmt/format.h>

#include <algorithm>

#include "data/frame.h"

namespace data {

namespace {

// Gives at least one line, even for an empty text; "a\n" gives "a" and an empty line.
std::vector<std::string> SplitLines(const std::string& s) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(s.substr(start));
      return lines;
    }
    lines.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

// Display width in code points (good enough for a debugging view).
size_t Width(const std::string& s) {
  size_t w = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so a two-byte letter counts
  // as one.
  for (unsigned char c : s) w += (c & 0xC0) != 0x80;
  return w;
}

// Draws rows of cells (each cell may span several lines) as a bordered grid;
// the first row is the header, separated by a rule.
std::string DrawGrid(const std::vector<std::vector<std::string>>& rows) {
  if (rows.empty() || rows[0].empty()) return "";
  // The header fixes the column count; every later row must have at least that many cells, since
  // they are read by index.
  size_t cols = rows[0].size();
  std::vector<size_t> width(cols, 0);
  std::vector<std::vector<std::vector<std::string>>> cells(rows.size());
  for (size_t r = 0; r < rows.size(); ++r) {
    for (size_t c = 0; c < cols; ++c) {
      cells[r].push_back(SplitLines(rows[r][c]));
      for (const auto& l : cells[r][c]) width[c] = std::max(width[c], Width(l));
    }
  }
  std::string rule = "+";
  // Two more than the text for the space on either side: a width of 3 gives five dashes.
  for (size_t c = 0; c < cols; ++c) rule += std::string(width[c] + 2, '-') + "+";
  rule += '\n';
  std::string out = rule;
  for (size_t r = 0; r < rows.size(); ++r) {
    size_t height = 0;
    for (const auto& cell : cells[r]) height = std::max(height, cell.size());
    for (size_t line = 0; line < height; ++line) {
      out += '|';
      for (size_t c = 0; c < cols; ++c) {
        const std::string text = line < cells[r][c].size() ? cells[r][c][line] : "";
        out += ' ';
        out += text;
        // width[c] is the maximum over the column's lines, so the difference cannot go below zero.
        out += std::string(width[c] - Width(text) + 1, ' ');
        out += '|';
      }
      out += '\n';
    }
    if (r == 0) out += rule;
  }
  // With a header alone, the rule drawn under it already closes the grid.
  if (rows.size() > 1) out += rule;
  return out;
}

std::string CellText(const Field& f, size_t row) {
  if (f.NilAt(row)) return "null";
  auto [v, present] = f.ConcreteAt(row);
  (void)present;
  return FormatValue(v);
}

}  // namespace

base::Result<std::string> Frame::StringTable(int64_t max_fields, int64_t max_rows) const {
  // One column is refused because a cut table spends its last column on the count of hidden
  // fields, which would leave none to show. Zero and negative values mean no limit.
  if (max_fields == 1) {
    return base::Errorf("maxFields must be less than 0 (unlimited) or greather than 2, got {}", max_fields);
  }
  auto row_len = RowLen();
  if (!row_len.ok()) return row_len.error();
  size_t rows = *row_len;
  size_t nfields = Fields.size();

  std::string out = fmt::format("Name: {}\nDimensions: {} Fields by {} Rows\n", Name, nfields, rows);
  if (nfields == 0) return out;

  bool cut_fields = max_fields > 0 && static_cast<size_t>(max_fields) < nfields;
  // The marker column counts towards the limit: 5 fields with max_fields 3 show 2 fields and
  // "...+3 field...".
  size_t shown_fields = cut_fields ? static_cast<size_t>(max_fields - 1) : nfields;
  // Here 0 is a real limit that leaves only the header; a negative value means no limit.
  bool cut_rows = max_rows >= 0 && static_cast<size_t>(max_rows) < rows;
  size_t shown_rows = cut_rows ? static_cast<size_t>(max_rows) : rows;

  std::vector<std::vector<std::string>> grid;
  std::vector<std::string> header;
  for (size_t i = 0; i < shown_fields; ++i) {
    const Field& f = *Fields[i];
    header.push_back(
        fmt::format("Name: {}\nLabels: {}\nType: {}", f.Name, f.Labels ? f.Labels->String() : "", String(f.Type())));
  }
  if (cut_fields) header.push_back(fmt::format("...+{} field...", nfields - shown_fields));
  grid.push_back(std::move(header));

  for (size_t r = 0; r < shown_rows; ++r) {
    std::vector<std::string> line;
    // The last shown row is given up for the dots: 10 rows with max_rows 4 print rows 0 to 2 and
    // then a row of "...".
    bool ellipsis_row = cut_rows && r + 1 == shown_rows;
    for (size_t i = 0; i < shown_fields; ++i) line.push_back(ellipsis_row ? "..." : CellText(*Fields[i], r));
    if (cut_fields) line.push_back("...");
    grid.push_back(std::move(line));
  }
  out += DrawGrid(grid);
  return out;
}

}  // namespace data
