#pragma once

// The 4096-byte write buffer in which frames are assembled: header and
// payload go in, masked on the way, and the buffer is passed to the
// transport whenever it is full and once at the end of the frame, so that a
// frame that fits reaches the transport in one piece. A full buffer with more
// of the frame to come goes through the transport's writeMore() where it has
// one, so that a frame's pieces leave the device together.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/base/error.h"
#include "platform/net/conn.h"
#include "platform/net/write_more.h"
#include "platform/ws/frame_header.h"

namespace ws::detail {

class WriteBuffer {
 public:
  explicit WriteBuffer(net::Conn& transport);

  // Drops what the buffer holds (left over from a failed frame).
  void reset() { len_ = 0; }

  // Appends bytes, passing the buffer to the transport whenever it is full.
  base::Error put(std::span<const std::uint8_t> bytes);
  // The same with the bytes masked on the way (phase 0 at bytes[0]); the
  // caller's bytes stay as they are.
  base::Error putMasked(std::span<const std::uint8_t> bytes, const MaskKey& key);

  // Passes what the buffer holds to the transport: the frame's end.
  base::Error flush();

  // Gives the memory up; the buffer is not used again.
  void release() { buf_.reset(); }

 private:
  // Passes the full buffer on with more of the frame to follow.
  base::Error flushMore();

  net::Conn& transport_;
  net::WriteMore* const more_;  // the transport's, or null
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t len_ = 0;
};

}  // namespace ws::detail
