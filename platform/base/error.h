#pragma once

// Errors travel as values. An Error is cheap to copy and empty when there is
// no error. It holds a message and an optional cause, so a chain reads
// "relay dial: failed to WebSocket dial: ...". Sentinels (kEOF, kClosed, ...)
// are single objects compared by identity through the whole chain; kinds that
// carry data derive from ErrorNode and are found with as<K>().

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace base {

class Error;

// The payload behind a non-empty Error. Kinds that carry data derive from it.
class ErrorNode {
 public:
  explicit ErrorNode(std::string message) : message_(std::move(message)) {}
  ErrorNode(std::string message, std::shared_ptr<const ErrorNode> cause)
      : message_(std::move(message)), cause_(std::move(cause)) {}
  virtual ~ErrorNode() = default;
  ErrorNode(const ErrorNode&) = delete;
  ErrorNode& operator=(const ErrorNode&) = delete;

  const std::string& message() const { return message_; }
  const std::shared_ptr<const ErrorNode>& cause() const { return cause_; }

 private:
  std::string message_;
  std::shared_ptr<const ErrorNode> cause_;
};

class [[nodiscard]] Error {
 public:
  Error() = default;

  // True when this holds an error.
  explicit operator bool() const noexcept { return node_ != nullptr; }
  bool ok() const noexcept { return node_ == nullptr; }

  // The full message, "" for no error.
  const std::string& message() const;

  // The error this one wraps, or no error.
  Error cause() const { return Error(node_ ? node_->cause() : nullptr); }

  // True when both are the very same error object (or both empty).
  bool sameAs(const Error& other) const noexcept { return node_ == other.node_; }

  const ErrorNode* node() const noexcept { return node_.get(); }
  const std::shared_ptr<const ErrorNode>& shared() const noexcept { return node_; }

  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

 private:
  std::shared_ptr<const ErrorNode> node_;
};

// A fresh error with its own identity.
Error newError(std::string message);

// "text: cause"; the cause stays testable. Wrapping no error gives no error.
Error wrap(const Error& cause, std::string_view text);

// The format with the cause's message in place of its last "%w"; the cause
// stays testable. Wrapping no error gives no error.
Error wrapf(std::string_view format, const Error& cause);

// Makes an error of kind K (derived from ErrorNode), constructed from args.
template <class K, class... Args>
Error makeError(Args&&... args) {
  static_assert(std::is_base_of_v<ErrorNode, K>);
  return Error(std::make_shared<const K>(std::forward<Args>(args)...));
}

// True when err or any error it wraps is target itself (identity).
bool is(const Error& err, const Error& target);

// The first error of kind K in err's chain, or nullptr.
template <class K>
const K* as(const Error& err) {
  for (const ErrorNode* n = err.node(); n != nullptr; n = n->cause().get()) {
    if (auto* k = dynamic_cast<const K*>(n)) return k;
  }
  return nullptr;
}

// Sentinels. Identity, not text, is what counts: an error that merely reads
// "EOF" is not end-of-stream.
extern const Error kEOF;               // "EOF": a stream ended normally
extern const Error kUnexpectedEOF;     // "unexpected EOF": ended inside a fixed-length field
extern const Error kClosed;            // "use of closed network connection"
extern const Error kCanceled;          // "context canceled"
extern const Error kDeadlineExceeded;  // "context deadline exceeded"

// A read delivers a count and an error together: bytes and an error may come
// at once.
struct [[nodiscard]] IoResult {
  std::size_t n = 0;
  Error err;
};

// A value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error err) : err_(std::move(err)) {}    // NOLINT(google-explicit-constructor)

  bool ok() const noexcept { return err_.ok(); }
  const Error& error() const noexcept { return err_; }
  T& value() & { return value_; }
  const T& value() const& { return value_; }
  T&& value() && { return std::move(value_); }

 private:
  T value_{};
  Error err_;
};

}  // namespace base
