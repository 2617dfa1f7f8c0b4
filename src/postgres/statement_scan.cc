#include "postgres/statement_scan.h"

namespace postgres {
namespace {

bool IdentChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         u >= 0x80;
}

bool TagStart(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || u >= 0x80;
}

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

class Scanner {
 public:
  Scanner(std::string_view s, std::string* shape, bool standard_strings)
      : s_(s), shape_(shape), standard_strings_(standard_strings) {
    if (shape_ != nullptr) {
      shape_->clear();
      shape_->reserve(s.size());
    }
  }

  StatementScan Run() {
    while (i_ < s_.size() && out_.certain) Step();
    if (content_) ++out_.statements;
    return out_;
  }

 private:
  void Emit(std::string_view piece) {
    if (shape_ != nullptr) shape_->append(piece);
  }

  void Step() {
    char c = s_[i_];
    char next = i_ + 1 < s_.size() ? s_[i_ + 1] : '\0';
    if (c == '-' && next == '-') {
      size_t end = s_.find('\n', i_);
      if (end == std::string_view::npos) end = s_.size();
      Emit(s_.substr(i_, end - i_));
      i_ = end;
      prev_ident_ = false;
      return;
    }
    if (c == '/' && next == '*') return BlockComment();
    if (Blank(c)) {
      Emit(s_.substr(i_, 1));
      ++i_;
      prev_ident_ = false;
      return;
    }
    if (c == ';') {
      if (content_) ++out_.statements;
      content_ = false;
      Emit(";");
      ++i_;
      prev_ident_ = false;
      return;
    }
    content_ = true;
    if (c == '\'') return Literal();
    if (c == '"') return QuotedName();
    if (c == '$' && !prev_ident_ && DollarQuote()) return;
    Emit(s_.substr(i_, 1));
    ++i_;
    prev_ident_ = IdentChar(c);
  }

  // Comments nest; one that does not end leaves the reading to the server.
  void BlockComment() {
    size_t start = i_;
    int depth = 0;
    while (i_ < s_.size()) {
      if (s_.compare(i_, 2, "/*") == 0) {
        ++depth;
        i_ += 2;
      } else if (s_.compare(i_, 2, "*/") == 0) {
        i_ += 2;
        if (--depth == 0) {
          Emit(s_.substr(start, i_ - start));
          prev_ident_ = false;
          return;
        }
      } else {
        ++i_;
      }
    }
    out_.certain = false;
  }

  // A '...' literal at i_. E'...' (the E standing alone before the quote)
  // takes backslash escapes; every other kind ends at a lone quote.
  void Literal() {
    bool escapes = i_ >= 1 && (s_[i_ - 1] == 'E' || s_[i_ - 1] == 'e') && (i_ < 2 || !IdentChar(s_[i_ - 2]));
    size_t j = i_ + 1;
    for (;;) {
      if (j >= s_.size()) {
        out_.certain = false;
        return;
      }
      char c = s_[j];
      if (c == '\\' && !escapes) {
        // With standard_conforming_strings off the server takes it as an
        // escape in a plain literal too.
        if (standard_strings_) {
          ++j;
          continue;
        }
        out_.certain = false;
        return;
      }
      if (c == '\\') {
        j += 2;
        continue;
      }
      if (c == '\'') {
        if (j + 1 < s_.size() && s_[j + 1] == '\'') {
          j += 2;
          continue;
        }
        break;
      }
      ++j;
    }
    Emit("''");
    i_ = j + 1;
    prev_ident_ = false;
  }

  void QuotedName() {
    size_t j = i_ + 1;
    for (;;) {
      size_t q = s_.find('"', j);
      if (q == std::string_view::npos) {
        out_.certain = false;
        return;
      }
      if (q + 1 < s_.size() && s_[q + 1] == '"') {
        j = q + 2;
        continue;
      }
      Emit(s_.substr(i_, q + 1 - i_));
      i_ = q + 1;
      prev_ident_ = false;
      return;
    }
  }

  // $tag$...$tag$ at i_ (the tag may be empty). False when the dollar sign
  // starts no quote ($1 is a parameter).
  bool DollarQuote() {
    size_t j = i_ + 1;
    if (j < s_.size() && TagStart(s_[j])) {
      ++j;
      while (j < s_.size() && IdentChar(s_[j]) && s_[j] != '$') ++j;
    }
    if (j >= s_.size() || s_[j] != '$') return false;
    std::string_view tag = s_.substr(i_, j + 1 - i_);
    size_t end = s_.find(tag, j + 1);
    if (end == std::string_view::npos) {
      out_.certain = false;
      return true;
    }
    Emit(tag);
    Emit(tag);
    i_ = end + tag.size();
    prev_ident_ = false;
    return true;
  }

  std::string_view s_;
  std::string* shape_;
  const bool standard_strings_;
  size_t i_ = 0;
  // The last character belongs to a name, keyword, number or parameter: a
  // dollar sign then continues it instead of starting a quote.
  bool prev_ident_ = false;
  // The statement being read holds more than blanks and comments.
  bool content_ = false;
  StatementScan out_;
};

}  // namespace

StatementScan ScanStatements(std::string_view sql, std::string* shape, bool standard_strings) {
  return Scanner(sql, shape, standard_strings).Run();
}

}  // namespace postgres
