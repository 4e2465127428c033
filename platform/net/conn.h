#pragma once

// The byte-stream connection that every layer speaks: TCP, TLS over TCP, a
// proxy tunnel, the relay's stream view.
//
// read(buf): delivers 1..buf.size() bytes, or reports an error; bytes and an
//   error may come together. A stream that ended normally before any byte
//   reports base::kEOF (by identity). Never returns 0 bytes without an error
//   for a non-empty buffer.
// write(buf): takes the whole buffer, or reports an error (n tells how much
//   went out before the failure).
// close(): may be called from another thread while a read and a write are
//   pending; both end at once with an error (base::kClosed in their chain).
//   Later reads and writes fail with base::kClosed. A second close returns
//   base::kClosed and does nothing else.

#include <cstdint>
#include <memory>
#include <span>

#include "platform/base/error.h"

namespace net {

class Conn {
 public:
  virtual ~Conn() = default;
  virtual base::IoResult read(std::span<std::uint8_t> buf) = 0;
  virtual base::IoResult write(std::span<const std::uint8_t> buf) = 0;
  virtual base::Error close() = 0;
};

using ConnPtr = std::unique_ptr<Conn>;

}  // namespace net
