#pragma once

// The 4096-byte read buffer between the transport and the frame reader.
// Header fields are read through it; payload reads that are at least a
// buffer's worth go straight from the transport into the caller's memory,
// and where the transport can fill two buffers in one read, what follows the
// payload (the next frame's header) comes into the buffer in that same read.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/base/error.h"
#include "platform/net/conn.h"
#include "platform/net/scatter_read.h"

namespace ws::detail {

inline constexpr std::size_t kBufferSize = 4096;

class ReadBuffer {
 public:
  // initial holds bytes that arrived behind the response head; they are
  // read first.
  ReadBuffer(net::Conn& transport, std::string_view initial);

  // Reads exactly dst.size() bytes, waiting until all have arrived. When the
  // transport ends first, the error is base::kEOF if no byte had arrived and
  // base::kUnexpectedEOF otherwise; any other transport error is passed on.
  // n tells how many bytes did arrive.
  base::IoResult readFull(std::span<std::uint8_t> dst);

  // Reads and drops n bytes, with readFull's errors.
  base::Error discard(std::uint64_t n);

  // Gives the memory up; the buffer is not used again.
  void release();

 private:
  // One transport read into the buffer, which is empty.
  base::Error fill();
  // One transport read straight into first, then into second when one is
  // given (the transport must scatter).
  base::IoResult readTransport(std::span<std::uint8_t> first, std::span<std::uint8_t> second = {});

  net::Conn& transport_;
  net::ScatterRead* const scatter_;  // the transport's, or null
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t cap_;
  std::size_t start_ = 0;  // unread bytes are [start_, end_)
  std::size_t end_ = 0;
};

}  // namespace ws::detail
