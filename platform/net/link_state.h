#pragma once

// What the kernel knows of a connection's progress with its first hop (the
// peer, or the proxy between), for telling a slow link from a dead one or a
// peer that has stopped answering. Asking costs a few system calls: it is
// meant for once in a while (a ping), never for every read or write.

#include <cstdint>
#include <optional>

#include "platform/net/conn.h"

namespace net {

struct LinkState {
  // Bytes the kernel has taken for sending over the connection's life, and
  // how many of them the first hop has acknowledged; sent - acked wait to go
  // or to be acknowledged.
  std::uint64_t sent = 0;
  std::uint64_t acked = 0;
  // Of those not acknowledged, how many have not gone out yet (held back by
  // the first hop's window or the congestion window): a backlog, not bytes
  // in flight.
  std::uint64_t unsent = 0;
  // Bytes that have arrived from the first hop, read or not, and of those
  // the ones that wait in the kernel to be read.
  std::uint64_t arrived = 0;
  std::uint64_t unread = 0;
};

// A connection that can tell its LinkState: a TCP socket, or a layer over
// one (TLS, a proxy tunnel) that passes the question down.
class LinkProbe {
 public:
  virtual ~LinkProbe() = default;
  // The state now; none when the connection is closed, the kernel does not
  // tell, or sending kept racing the question.
  virtual std::optional<LinkState> linkState() = 0;
};

// conn's LinkState when it is a LinkProbe; none otherwise.
inline std::optional<LinkState> linkStateOf(Conn& conn) {
  auto* probe = dynamic_cast<LinkProbe*>(&conn);
  return probe != nullptr ? probe->linkState() : std::nullopt;
}

}  // namespace net
