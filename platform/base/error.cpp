/*
 * Error values are built and searched here: wrap and wrapf prefix or splice a cause's message
 * while keeping a pointer to it, and is() walks that cause chain by node identity.
 */
#include "platform/base/error.h"

namespace base {

namespace {
const std::string kEmpty;
}

// A static empty string lets callers keep the returned reference even for no error.
const std::string& Error::message() const { return node_ ? node_->message() : kEmpty; }

Error newError(std::string message) {
  return Error(std::make_shared<const ErrorNode>(std::move(message)));
}

Error wrap(const Error& cause, std::string_view text) {
  if (!cause) return Error();
  std::string msg;
  msg.reserve(text.size() + 2 + cause.message().size());
  msg.append(text).append(": ").append(cause.message());
  return Error(std::make_shared<const ErrorNode>(std::move(msg), cause.shared()));
}

Error wrapf(std::string_view format, const Error& cause) {
  if (!cause) return Error();
  std::string msg;
  // Only the last "%w" is replaced: "dial %w: %w" with cause "EOF" gives "dial %w: EOF"; without
  // one, the format alone is the message, yet the cause stays linked.
  auto at = format.rfind("%w");
  if (at == std::string_view::npos) {
    msg.assign(format);
  } else {
    msg.reserve(format.size() + cause.message().size());
    msg.append(format.substr(0, at)).append(cause.message()).append(format.substr(at + 2));
  }
  return Error(std::make_shared<const ErrorNode>(std::move(msg), cause.shared()));
}

bool is(const Error& err, const Error& target) {
  // An empty target matches only an empty err.
  if (!target) return !err;
  for (const ErrorNode* n = err.node(); n != nullptr; n = n->cause().get()) {
    if (n == target.node()) return true;
  }
  return false;
}

const Error kEOF = newError("EOF");
const Error kUnexpectedEOF = newError("unexpected EOF");
const Error kClosed = newError("use of closed network connection");
const Error kCanceled = newError("context canceled");
const Error kDeadlineExceeded = newError("context deadline exceeded");

}  // namespace base
