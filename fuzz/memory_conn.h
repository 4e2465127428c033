#pragma once

// A net::Conn over bytes held in memory, for the fuzz targets: reads deliver
// the input in pieces of at most `piece` bytes (so that buffering across read
// boundaries is exercised), then end-of-stream; writes are kept.

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>

#include "platform/base/error.h"
#include "platform/net/conn.h"

namespace fuzz {

class MemoryConn : public net::Conn {
 public:
  MemoryConn(std::string input, std::size_t piece)
      : input_(std::move(input)), piece_(std::max<std::size_t>(piece, 1)) {}

  base::IoResult read(std::span<std::uint8_t> buf) override {
    std::lock_guard lk(mu_);
    if (closed_) return {0, base::kClosed};
    if (pos_ == input_.size()) return {0, base::kEOF};
    std::size_t n = std::min({buf.size(), piece_, input_.size() - pos_});
    std::copy_n(input_.data() + pos_, n, buf.data());
    pos_ += n;
    return {n, {}};
  }

  base::IoResult write(std::span<const std::uint8_t> buf) override {
    std::lock_guard lk(mu_);
    if (closed_) return {0, base::kClosed};
    written_.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    return {buf.size(), {}};
  }

  // Everything written so far.
  std::string written() {
    std::lock_guard lk(mu_);
    return written_;
  }

  base::Error close() override {
    std::lock_guard lk(mu_);
    if (closed_) return base::kClosed;
    closed_ = true;
    return {};
  }

 private:
  std::mutex mu_;
  const std::string input_;
  const std::size_t piece_;
  std::size_t pos_ = 0;
  bool closed_ = false;
  std::string written_;
};

}  // namespace fuzz
