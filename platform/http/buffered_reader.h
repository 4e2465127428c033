#pragma once

// Reads a connection through a buffer, so that a response head can be taken
// apart line by line while the bytes that arrived behind it stay available
// for whoever reads next.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/net/conn.h"

namespace http {

class BufferedReader {
 public:
  static constexpr std::size_t kChunk = 4096;

  explicit BufferedReader(net::Conn& conn) : conn_(&conn) {}

  // Reads what the connection delivers next (at most kChunk bytes) and
  // appends it to the buffer. Any error of the read is returned; bytes that
  // came with it are kept.
  base::Error fill();

  // The bytes read but not yet consumed.
  std::string_view buffered() const { return std::string_view(buf_).substr(start_); }
  void consume(std::size_t n);
  // Hands the unconsumed bytes over and empties the buffer.
  std::string take();

  // Reads like net::Conn::read: from the buffer first, then from the
  // connection.
  base::IoResult read(std::span<std::uint8_t> out);

 private:
  net::Conn* conn_;
  std::string buf_;
  std::size_t start_ = 0;
};

}  // namespace http
