#pragma once

// A side interface of connections whose send path can hold bytes back for a
// moment: writeMore() is write() for a piece that more of the same unit
// follows at once (a frame assembled piece by piece in a small buffer). The
// connection takes the whole piece, as write() does, but may keep it in its
// send path until the unit's last piece, which comes through a plain
// write(); the unit then leaves in as few packets, records and system calls
// as it can, instead of one of each per piece.
//
// A writer finds out once, with dynamic_cast, whether its connection offers
// it; a connection that does not simply gets every piece through write().

#include <cstdint>
#include <span>

#include "platform/base/error.h"

namespace net {

class WriteMore {
 public:
  // The contract of Conn::write, except that the bytes may wait in the send
  // path until the next write() on this connection.
  virtual base::IoResult writeMore(std::span<const std::uint8_t> buf) = 0;

 protected:
  ~WriteMore() = default;
};

}  // namespace net
