/*
 * Packs a FrameHeader into wire bytes, choosing the length form by size and appending the key only
 * when masked.
 */
#include "platform/ws/frame_header.h"

namespace ws {

std::size_t encodeFrameHeader(const FrameHeader& h, std::uint8_t (&out)[kMaxHeaderSize]) {
  out[0] = static_cast<std::uint8_t>((h.fin ? 0x80 : 0) | (h.rsv1 ? 0x40 : 0) |
                                     (h.rsv2 ? 0x20 : 0) | (h.rsv3 ? 0x10 : 0) | (h.opcode & 0x0F));
  const std::uint8_t mask = h.masked ? 0x80 : 0;
  const auto len = static_cast<std::uint64_t>(h.length);
  std::size_t n = 2;
  if (len <= 125) {
    out[1] = static_cast<std::uint8_t>(mask | len);
  } else if (len <= 0xFFFF) {
    out[1] = mask | 126;
    out[2] = static_cast<std::uint8_t>(len >> 8);
    out[3] = static_cast<std::uint8_t>(len);
    n = 4;
  } else {
    out[1] = mask | 127;
    // Eight bytes, most significant first; a mask key then starts at offset 10.
    for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(len >> (56 - 8 * i));
    n = 10;
  }
  if (h.masked) {
    for (std::size_t i = 0; i < 4; ++i) out[n + i] = h.key[i];
    n += 4;
  }
  return n;
}

}  // namespace ws
