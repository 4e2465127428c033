#pragma once

// Byte streams for tests of connections that take a unit in pieces
// (writeMore() then write()): a pattern that differs at every offset for a
// good while, so that a piece lost, doubled or moved shows, and the piece
// sequences a writer hands over.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

inline std::uint8_t streamByte(std::size_t at) {
  return static_cast<std::uint8_t>(at * 7 + (at >> 8) * 13 + (at >> 16));
}

// Bytes [offset, offset + n) of the pattern.
inline std::vector<std::uint8_t> streamBytes(std::size_t offset, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = streamByte(offset + i);
  return out;
}

inline std::string streamText(std::size_t offset, std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(streamByte(offset + i));
  return out;
}

struct WriteOp {
  bool more;  // writeMore() rather than write()
  std::size_t size;
};

// count pieces of size through writeMore(), then last through write().
inline std::vector<WriteOp> pieces(int count, std::size_t size, std::size_t last) {
  std::vector<WriteOp> ops(static_cast<std::size_t>(count), WriteOp{true, size});
  ops.push_back({false, last});
  return ops;
}

inline std::vector<WriteOp> join(std::vector<WriteOp> a, const std::vector<WriteOp>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace testsupport
