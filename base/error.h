// Errors as values: an empty Error is success; a non-empty one carries a message, an optional
// sentinel identity, a chain of wrapped causes and optional typed payloads (Go's error model).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace vantrel::base {

class Error;

// One link of an error chain. Typed errors derive from it; As<T> finds them by dynamic type.
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  // The full text of this error, including the text of what it wraps.
  virtual std::string Text() const = 0;
  // The errors this one wraps, in order (one for a %w wrap, several for Join). They must be
  // errors the node holds, not new ones: As returns pointers into them.
  virtual std::vector<Error> Unwrap() const;
  // A hook for errors that match a target without being it (Go's Is method).
  virtual bool Matches(const Error& target) const;
  // Name of the type for %T; typed errors override it.
  virtual std::string TypeName() const { return "*errors.errorString"; }
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  // True when this holds an error (so `if (err)` reads as in Go's `if err != nil`).
  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The error's text; "<nil>" for success, as %v prints it.
  std::string Message() const;

  const ErrorNode* node() const { return node_.get(); }
  const std::shared_ptr<const ErrorNode>& shared_node() const { return node_; }

  // Identity comparison: two Errors are equal when they hold the same node.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

// A value or the error that kept it from being made. Like Error, a Result must not be dropped
// unread: a deliberate ignore is written `(void)call();`.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(const std::expected<T, Error>& e) : std::expected<T, Error>(e) {}  // NOLINT
  Result(std::expected<T, Error>&& e) : std::expected<T, Error>(std::move(e)) {}  // NOLINT
};

// Wraps an error for returning through a Result: `return Fail(err);`.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// A new error with a fixed text and its own identity (Go's errors.New).
Error NewError(std::string text);

namespace internal {
// A sentinel's one object, made by the first translation unit whose initialisation reaches it.
// Every translation unit that includes a header of sentinels initialises each of them (a guard
// test, then this call the first time), and the program has hundreds of each. Out of line and
// cold, the call and its set-up go with the program's other cold code: start-up then runs a
// guard test and a jump per sentinel in each unit rather than the whole construction, which
// spread megabytes of start-up code across the program's text.
[[gnu::cold, gnu::noinline]] const Error& NewSentinel(const char* text);
}  // namespace internal

// Declares a package-level sentinel error in a header:
//   VANTREL_SENTINEL(kErrClosed, "file already closed");
// Each sentinel is one object shared by every translation unit, so identity tests work. It is
// never destroyed: detached tasks may still return it while the process exits.
#define VANTREL_SENTINEL(name, text) \
  inline const ::vantrel::base::Error& name = ::vantrel::base::internal::NewSentinel(text)

// An error whose text is `text` and which wraps each of `causes` (what Errorf builds for %w);
// nil causes are dropped. Exactly one entry, even a nil one, makes a single wrap (Go's
// *fmt.wrapError); any other number makes a list (*fmt.wrapErrors), which Unwrap does not open.
Error Wrap(std::string text, std::vector<Error> causes);

// Go's errors.Join: nil parts are dropped; nil when none remain; the text is the parts' texts
// joined by newlines, and the joined error matches each part.
Error Join(std::vector<Error> errs);
template <typename... E>
Error Join(const E&... errs) {
  return Join(std::vector<Error>{errs...});
}

// Go's errors.Unwrap for single-cause errors: the one wrapped error, or nil. Lists (Join, a
// Wrap of several) give nil even when one error remains in them.
Error Unwrap(const Error& err);

// True when err or anything it wraps is target (or says it matches target).
bool Is(const Error& err, const Error& target);

// The first error in the chain whose node is a T (depth first, in order), or nullptr.
template <typename T>
const T* As(const Error& err) {
  static_assert(std::is_base_of_v<ErrorNode, T>, "As<T> needs an ErrorNode type");
  if (!err) return nullptr;
  if (auto* t = dynamic_cast<const T*>(err.node())) return t;
  for (const Error& e : err.node()->Unwrap()) {
    if (auto* t = As<T>(e)) return t;
  }
  return nullptr;
}

// Builds a typed error: `return MakeError<StatusError>(method, path, status, body);`.
template <typename T, typename... A>
Error MakeError(A&&... args) {
  static_assert(std::is_base_of_v<ErrorNode, T>, "MakeError<T> needs an ErrorNode type");
  return Error(std::make_shared<const T>(std::forward<A>(args)...));
}

}  // namespace vantrel::base
