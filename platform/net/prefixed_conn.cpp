/*
 * PrefixedConn serves a leftover byte string before reading from the wrapped connection. A mutex
 * guards the read position, and an atomic flag makes reads after close fail even while prefix
 * bytes remain.
 */
#include "platform/net/prefixed_conn.h"

#include <algorithm>
#include <cstring>

namespace net {

PrefixedConn::PrefixedConn(ConnPtr inner, std::string prefix)
    : inner_(std::move(inner)), prefix_(std::move(prefix)) {}

base::IoResult PrefixedConn::read(std::span<std::uint8_t> buf) {
  // After close the buffered bytes are gone like the rest of the stream.
  if (closed_.load(std::memory_order_acquire)) return {0, base::kClosed};
  // A zero-length read consumes no prefix bytes and keeps the wrapped connection's behaviour.
  if (buf.empty()) return inner_->read(buf);
  {
    std::lock_guard<std::mutex> g(mu_);
    if (pos_ < prefix_.size()) {
      std::size_t n = std::min(buf.size(), prefix_.size() - pos_);
      std::memcpy(buf.data(), prefix_.data() + pos_, n);
      pos_ += n;
      if (pos_ == prefix_.size()) {
        // Swapping with an empty string releases the prefix's storage once it has been fully
        // delivered.
        std::string().swap(prefix_);
        pos_ = 0;
      }
      // A read that uses prefix bytes returns short rather than topping up from inner_, which
      // could block.
      return {n, {}};
    }
  }
  return inner_->read(buf);
}

base::IoResult PrefixedConn::write(std::span<const std::uint8_t> buf) { return inner_->write(buf); }

base::Error PrefixedConn::close() {
  closed_.store(true, std::memory_order_release);
  return inner_->close();
}

ConnPtr withPrefix(ConnPtr inner, std::string prefix) {
  if (prefix.empty()) return inner;
  return std::make_unique<PrefixedConn>(std::move(inner), std::move(prefix));
}

}  // namespace net
