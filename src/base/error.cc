/*
 * Provides the node types behind the error constructors and the search used by Is(). Each node
 * holds its complete message and, if it wraps anything, handles to the inner errors. Is() descends
 * through these handles, taking the list from UnwrapAll() first and the single Unwrap() otherwise.
 */
#include "base/error.h"

namespace base {
namespace {

class StringError final : public ErrorNode {
 public:
  explicit StringError(std::string msg) : msg_(std::move(msg)) {}
  std::string Message() const override { return msg_; }

 private:
  std::string msg_;
};

// The message is printed as given; the inner error's text is not appended and must already be in
// it.
class WrapError final : public ErrorNode {
 public:
  WrapError(std::string msg, Error inner) : msg_(std::move(msg)), inner_(std::move(inner)) {}
  std::string Message() const override { return msg_; }
  Error Unwrap() const override { return inner_; }
  std::string TypeName() const override { return "*fmt.wrapError"; }

 private:
  std::string msg_;
  Error inner_;
};

class WrapManyError final : public ErrorNode {
 public:
  WrapManyError(std::string msg, std::vector<Error> inner) : msg_(std::move(msg)), inner_(std::move(inner)) {}
  std::string Message() const override { return msg_; }
  std::vector<Error> UnwrapAll() const override { return inner_; }
  std::string TypeName() const override { return "*fmt.wrapErrors"; }

 private:
  std::string msg_;
  std::vector<Error> inner_;
};

class JoinError final : public ErrorNode {
 public:
  explicit JoinError(std::vector<Error> errs) : errs_(std::move(errs)) {}
  std::string Message() const override {
    std::string out;
    for (size_t i = 0; i < errs_.size(); ++i) {
      if (i) out += '\n';
      out += errs_[i].Message();
    }
    return out;
  }
  std::vector<Error> UnwrapAll() const override { return errs_; }
  std::string TypeName() const override { return "*errors.joinError"; }

 private:
  std::vector<Error> errs_;
};

// Tests identity, then the node's own hook, then what it wraps. A node with a list is searched in
// order and its Unwrap() is ignored. The depth limit bounds the recursion: anything deeper than
// 10000 levels counts as no match.
bool IsImpl(const Error& err, const Error& target, int depth) {
  if (!err || depth > 10000) return false;
  if (err == target) return true;
  if (err.node()->IsTarget(target)) return true;
  auto many = err.node()->UnwrapAll();
  if (!many.empty()) {
    for (const Error& e : many) {
      if (IsImpl(e, target, depth + 1)) return true;
    }
    return false;
  }
  return IsImpl(err.node()->Unwrap(), target, depth + 1);
}

}  // namespace

// These defaults describe a leaf: the null error from Unwrap() is what ends the search.
Error ErrorNode::Unwrap() const { return Error(); }
std::vector<Error> ErrorNode::UnwrapAll() const { return {}; }
bool ErrorNode::IsTarget(const Error&) const { return false; }

Error New(std::string message) { return Error(std::make_shared<StringError>(std::move(message))); }

// Deliberately never freed: see the header.
const Error& Sentinel(Error e) { return *new Error(std::move(e)); }

Error Wrap(std::string message, Error inner) {
  return Error(std::make_shared<WrapError>(std::move(message), std::move(inner)));
}

Error WrapMany(std::string message, std::vector<Error> inner) {
  return Error(std::make_shared<WrapManyError>(std::move(message), std::move(inner)));
}

Error Join(std::vector<Error> errs) {
  std::vector<Error> kept;
  for (auto& e : errs) {
    if (e) kept.push_back(std::move(e));
  }
  // A single remaining error is still put in a JoinError, so the result is never identical to the
  // member, though Is() finds it.
  if (kept.empty()) return Error();
  return Error(std::make_shared<JoinError>(std::move(kept)));
}

bool Is(const Error& err, const Error& target) {
  // A null target matches only a null error; IsImpl would return false for that pair.
  if (!target) return !err;
  return IsImpl(err, target, 0);
}

// Errorf calls this overload for Error arguments and the empty template for other types. Null
// errors are skipped, so one null and one real error give a single wrap.
void internal::CollectErrors(std::vector<Error>& out, const Error& e) {
  if (e) out.push_back(e);
}

}  // namespace base
