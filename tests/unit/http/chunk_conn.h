#pragma once

// An in-memory connection for parser tests: each read delivers the next
// chunk (cut to the reader's buffer), then the stream ends with `end`.

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "platform/http/buffered_reader.h"
#include "platform/net/conn.h"

namespace httptest {

class ChunkConn : public net::Conn {
 public:
  explicit ChunkConn(std::vector<std::string> chunks, base::Error end = base::kEOF)
      : chunks_(chunks.begin(), chunks.end()), end_(std::move(end)) {}

  base::IoResult read(std::span<std::uint8_t> buf) override {
    while (!chunks_.empty() && pos_ == chunks_.front().size()) {
      chunks_.pop_front();
      pos_ = 0;
    }
    if (chunks_.empty()) return {0, end_};
    const std::string& c = chunks_.front();
    std::size_t n = std::min(c.size() - pos_, buf.size());
    std::memcpy(buf.data(), c.data() + pos_, n);
    pos_ += n;
    ++reads;
    return {n, base::Error()};
  }
  base::IoResult write(std::span<const std::uint8_t> buf) override {
    written.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    return {buf.size(), base::Error()};
  }
  base::Error close() override { return base::Error(); }

  std::string written;
  int reads = 0;

 private:
  std::deque<std::string> chunks_;
  std::size_t pos_ = 0;  // delivered bytes of the front chunk
  base::Error end_;
};

// Everything r still yields: its buffer, then the rest of the stream.
inline std::string remainder(http::BufferedReader& r) {
  std::string out;
  std::uint8_t buf[256];
  for (;;) {
    base::IoResult got = r.read(buf);
    out.append(reinterpret_cast<const char*>(buf), got.n);
    if (got.err) return out;
  }
}

// The text as one chunk, and as one chunk per byte: a parser must not care.
inline std::vector<std::vector<std::string>> wholeAndBytewise(const std::string& text) {
  std::vector<std::string> bytes;
  for (char c : text) bytes.emplace_back(1, c);
  return {{text}, bytes};
}

}  // namespace httptest
