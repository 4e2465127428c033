#pragma once

// The WebSocket frame header (RFC 6455 section 5.2) and how the system
// writes one.

#include <array>
#include <cstddef>
#include <cstdint>

namespace ws {

// Opcodes.
inline constexpr int kOpContinuation = 0;
inline constexpr int kOpText = 1;
inline constexpr int kOpBinary = 2;
inline constexpr int kOpClose = 8;
inline constexpr int kOpPing = 9;
inline constexpr int kOpPong = 10;

inline constexpr bool isControlOpcode(int opcode) { return opcode >= kOpClose; }

// Largest payload of a control frame.
inline constexpr std::size_t kMaxControlPayload = 125;

// Longest header: 2 bytes, an 8-byte length and a 4-byte key.
inline constexpr std::size_t kMaxHeaderSize = 14;

using MaskKey = std::array<std::uint8_t, 4>;

struct FrameHeader {
  bool fin = true;
  bool rsv1 = false;
  bool rsv2 = false;
  bool rsv3 = false;
  int opcode = 0;
  bool masked = false;
  MaskKey key{};
  std::int64_t length = 0;  // never negative once read
};

// Writes h into out with the length in its shortest form and the key, when
// masked, in the order of its bytes. Returns the number of bytes written.
std::size_t encodeFrameHeader(const FrameHeader& h, std::uint8_t (&out)[kMaxHeaderSize]);

}  // namespace ws
