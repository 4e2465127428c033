#pragma once

// A connection whose first reads deliver bytes that an earlier reader had
// already taken from the stream (the part of a read that lay behind a
// response head), then pass through to the wrapped connection. Writes and
// close go straight to the wrapped connection.

#include <atomic>
#include <mutex>
#include <string>

#include "platform/net/conn.h"
#include "platform/net/link_state.h"

namespace net {

class PrefixedConn : public Conn, public LinkProbe {
 public:
  PrefixedConn(ConnPtr inner, std::string prefix);

  base::IoResult read(std::span<std::uint8_t> buf) override;
  base::IoResult write(std::span<const std::uint8_t> buf) override;
  base::Error close() override;
  std::optional<LinkState> linkState() override { return linkStateOf(*inner_); }

 private:
  ConnPtr inner_;
  std::mutex mu_;       // guards prefix_ and pos_
  std::string prefix_;  // bytes not yet delivered start at pos_
  std::size_t pos_ = 0;
  std::atomic<bool> closed_{false};
};

// Wraps inner in a PrefixedConn when prefix holds bytes; returns inner as it
// is otherwise.
ConnPtr withPrefix(ConnPtr inner, std::string prefix);

}  // namespace net
