#include "base/error.h"

namespace vantrel::base {
namespace {

class TextNode final : public ErrorNode {
 public:
  explicit TextNode(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

class WrapNode final : public ErrorNode {
 public:
  WrapNode(std::string text, std::vector<Error> causes, bool list)
      : text_(std::move(text)), causes_(std::move(causes)), list_(list) {}
  std::string Text() const override { return text_; }
  std::vector<Error> Unwrap() const override { return causes_; }
  std::string TypeName() const override { return list_ ? "*fmt.wrapErrors" : "*fmt.wrapError"; }
  bool list() const { return list_; }

 private:
  std::string text_;
  std::vector<Error> causes_;
  bool list_;
};

class JoinNode final : public ErrorNode {
 public:
  explicit JoinNode(std::vector<Error> errs) : errs_(std::move(errs)) {}
  std::string Text() const override {
    std::string out;
    for (size_t i = 0; i < errs_.size(); ++i) {
      if (i) out += '\n';
      out += errs_[i].Message();
    }
    return out;
  }
  std::vector<Error> Unwrap() const override { return errs_; }
  std::string TypeName() const override { return "*errors.joinError"; }

 private:
  std::vector<Error> errs_;
};

}  // namespace

std::vector<Error> ErrorNode::Unwrap() const { return {}; }
bool ErrorNode::Matches(const Error&) const { return false; }

std::string Error::Message() const { return node_ ? node_->Text() : "<nil>"; }

Error NewError(std::string text) {
  return Error(std::make_shared<const TextNode>(std::move(text)));
}

namespace internal {
const Error& NewSentinel(const char* text) { return *new Error(NewError(text)); }
}  // namespace internal

Error Wrap(std::string text, std::vector<Error> causes) {
  const bool list = causes.size() != 1;
  std::erase_if(causes, [](const Error& e) { return !e; });
  return Error(std::make_shared<const WrapNode>(std::move(text), std::move(causes), list));
}

Error Join(std::vector<Error> errs) {
  std::erase_if(errs, [](const Error& e) { return !e; });
  if (errs.empty()) return Error();
  return Error(std::make_shared<const JoinNode>(std::move(errs)));
}

Error Unwrap(const Error& err) {
  if (!err) return Error();
  // Lists are not opened here, even when they hold one error, as Go's errors.Unwrap does not.
  if (dynamic_cast<const JoinNode*>(err.node()) != nullptr) return Error();
  if (auto* w = dynamic_cast<const WrapNode*>(err.node()); w != nullptr && w->list()) {
    return Error();
  }
  auto causes = err.node()->Unwrap();
  return causes.size() == 1 ? causes[0] : Error();
}

bool Is(const Error& err, const Error& target) {
  if (!err || !target) return !err && !target;
  if (err == target) return true;
  if (err.node()->Matches(target)) return true;
  for (const Error& e : err.node()->Unwrap()) {
    if (Is(e, target)) return true;
  }
  return false;
}

}  // namespace vantrel::base
