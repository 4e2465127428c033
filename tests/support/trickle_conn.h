#pragma once

// A connection that hands out one byte per read, so that every field of a
// frame arrives on its own and read n is the n-th byte on the wire. Writes
// and close pass through.

#include <algorithm>
#include <cstddef>
#include <utility>

#include "platform/net/conn.h"

namespace testsupport {

class TrickleConn : public net::Conn {
 public:
  explicit TrickleConn(net::ConnPtr inner) : inner_(std::move(inner)) {}
  base::IoResult read(std::span<std::uint8_t> buf) override {
    return inner_->read(buf.first(std::min<std::size_t>(buf.size(), 1)));
  }
  base::IoResult write(std::span<const std::uint8_t> buf) override { return inner_->write(buf); }
  base::Error close() override { return inner_->close(); }

 private:
  net::ConnPtr inner_;
};

}  // namespace testsupport
