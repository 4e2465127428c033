#pragma once

// A side interface of connections that can fill two buffers in one read:
// first, then second once first is full. A reader that must take an exact
// count into its caller's memory (a frame's payload) can so take what
// follows it (the next frame's header) into its own buffer in the same
// system call, instead of a second one for a few header bytes.
//
// A reader finds out once, with dynamic_cast, whether its connection offers
// it; with one that does not it reads as before.

#include <cstdint>
#include <span>

#include "platform/base/error.h"

namespace net {

class ScatterRead {
 public:
  // The contract of Conn::read over first and second joined: 1 to
  // first.size() + second.size() bytes, or an error; bytes land in second
  // only once first is full. first is not empty.
  virtual base::IoResult readScatter(std::span<std::uint8_t> first,
                                     std::span<std::uint8_t> second) = 0;

 protected:
  ~ScatterRead() = default;
};

}  // namespace net
