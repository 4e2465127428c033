/*
 * Keeps a string buffer with a start offset over a connection. fill appends what the connection
 * delivers, and consume advances the offset. Once everything is consumed the buffer is emptied, so
 * it does not grow while it is being drained.
 */
#include "platform/http/buffered_reader.h"

#include <algorithm>
#include <cstring>

namespace http {

base::Error BufferedReader::fill() {
  if (start_ > 0 && start_ == buf_.size()) {
    buf_.clear();
    start_ = 0;
  }
  std::size_t old = buf_.size();
  buf_.resize(old + kChunk);
  base::IoResult r = conn_->read(
      std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(buf_.data()) + old, kChunk));
  // The count is clamped to kChunk, and the resize cuts away the part that was not written.
  buf_.resize(old + std::min(r.n, kChunk));
  return r.err;
}

void BufferedReader::consume(std::size_t n) {
  start_ += std::min(n, buf_.size() - start_);
  if (start_ == buf_.size()) {
    buf_.clear();
    start_ = 0;
  }
}

std::string BufferedReader::take() {
  std::string out = buf_.substr(start_);
  buf_.clear();
  start_ = 0;
  return out;
}

base::IoResult BufferedReader::read(std::span<std::uint8_t> out) {
  if (out.empty()) return {};
  std::string_view have = buffered();
  if (!have.empty()) {
    std::size_t n = std::min(have.size(), out.size());
    std::memcpy(out.data(), have.data(), n);
    consume(n);
    return {n, base::Error()};
  }
  return conn_->read(out);
}

}  // namespace http
