#pragma once

// Masking of frame payloads (RFC 6455 section 5.3): payload byte i is XORed
// with key byte i mod 4. Done a machine word at a time with the key repeated
// to the word's width; loads and stores go through memcpy, so any alignment
// is fine on any CPU.

#include <cstddef>
#include <cstdint>

#include "platform/ws/frame_header.h"

namespace ws {

// Writes n bytes of src, masked, to dst (which may equal src). phase is the
// offset within the payload of src[0]; the result is the phase after the
// last byte.
std::size_t maskCopy(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, const MaskKey& key,
                     std::size_t phase);

}  // namespace ws
