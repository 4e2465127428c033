/*
 * Assembles frames in a heap buffer of kBufferSize bytes. put and putMasked fill it and hand each
 * full buffer on through flushMore, and flush passes on the rest to end the frame. After every
 * transport write, failed or not, len_ is zeroed, so no bytes are resent.
 */
#include "platform/ws/write_buffer.h"

#include <algorithm>
#include <cstring>

#include "platform/ws/mask.h"
#include "platform/ws/read_buffer.h"

namespace ws::detail {

// The dynamic_cast gives null when the transport has no writeMore(); flushMore then falls back to
// an ordinary write.
WriteBuffer::WriteBuffer(net::Conn& transport)
    : transport_(transport),
      more_(dynamic_cast<net::WriteMore*>(&transport)),
      buf_(new std::uint8_t[kBufferSize]) {}

base::Error WriteBuffer::put(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    if (len_ == kBufferSize) {
      if (base::Error err = flushMore()) return err;
    }
    std::size_t n = std::min(bytes.size(), kBufferSize - len_);
    std::memcpy(buf_.get() + len_, bytes.data(), n);
    len_ += n;
    bytes = bytes.subspan(n);
  }
  return {};
}

base::Error WriteBuffer::putMasked(std::span<const std::uint8_t> bytes, const MaskKey& key) {
  // phase is the key position of the next byte to mask; maskCopy returns it, so a frame split
  // across chunks keeps masking in step with the key.
  std::size_t phase = 0;
  while (!bytes.empty()) {
    if (len_ == kBufferSize) {
      if (base::Error err = flushMore()) return err;
    }
    std::size_t n = std::min(bytes.size(), kBufferSize - len_);
    phase = maskCopy(buf_.get() + len_, bytes.data(), n, key, phase);
    len_ += n;
    bytes = bytes.subspan(n);
  }
  // The frame's last bytes may fill the buffer exactly: pass it on now.
  if (len_ == kBufferSize) return flush();
  return {};
}

base::Error WriteBuffer::flushMore() {
  if (more_ == nullptr) return flush();
  base::IoResult r = more_->writeMore({buf_.get(), len_});
  len_ = 0;
  return r.err;
}

base::Error WriteBuffer::flush() {
  if (len_ == 0) return {};
  base::IoResult r = transport_.write({buf_.get(), len_});
  len_ = 0;
  return r.err;
}

}  // namespace ws::detail
