#pragma once

// A slow link on loopback: a TCP forwarder that listens on 127.0.0.1, dials
// a target "host:port" for every connection it accepts, and copies both ways,
// each direction at a rate of its own. A throttled direction takes its
// source's bytes in small pieces paced by the clock, as a poor mobile link
// would, and holds little of them (a small fixed receive buffer), so the
// sender's socket backs up behind it. Segments are no larger than on a real
// link (an MSS of 1460), so acknowledgements come as they would there.
//
// What the buffer holds is acknowledged to the sender before the link
// passes it on, about buffer / rate seconds ahead: a test whose time bounds
// are scaled down scales the buffer with them.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// Bytes per second; 0 leaves a direction unthrottled.
struct LinkRates {
  std::size_t uplink = 0;    // from the connection's side (the device) to the target
  std::size_t downlink = 0;  // from the target back
  // The receive buffer (SO_RCVBUF, which the kernel doubles for its own
  // accounting) of a throttled direction's source.
  int buffer = 64 << 10;
};

class ThrottledLink {
 public:
  // Listens at once; every connection dials target ("127.0.0.1:port").
  ThrottledLink(std::string target, LinkRates rates);
  // Stops accepting, shuts every socket down (waking every copy, a pacing
  // wait included) and joins every thread.
  ~ThrottledLink();
  ThrottledLink(const ThrottledLink&) = delete;
  ThrottledLink& operator=(const ThrottledLink&) = delete;

  std::uint16_t port() const { return port_; }
  std::string address() const;  // "127.0.0.1:port"

 private:
  void acceptLoop();
  void serve(int device);
  // Copies from one socket to the other until from ends (the end is passed
  // on) or either fails (both sockets are then shut down), at rate bytes/s.
  void copy(int from, int to, std::size_t rate);
  // Waits until deadline or the link stops; false once it stops.
  bool pause(std::chrono::steady_clock::time_point deadline);
  // Registers fd for shutting down at the stop; false when the link stops.
  bool track(int fd);
  void untrack(int fd);

  const std::string target_;
  const LinkRates rates_;
  int listenFd_ = -1;
  std::uint16_t port_ = 0;

  std::mutex mu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  std::set<int> open_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace testsupport
