/*
 * Serves one accepted loopback connection on a background thread, in the mode chosen at
 * construction. Sink checks n bytes against the pattern and answers with a 1-byte ack. Source
 * writes n pattern bytes and then half-closes. Echo returns whatever arrives. The destructor's
 * stop_ flag only ends the wait for a connection, so once a connection is accepted, join waits for
 * that exchange to finish.
 */
#include "bench/loopback/adbd.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace loopback {

Adbd::Adbd(Mode mode, std::uint64_t n)
    : mode_(mode), n_(n), listener_(listenLoopback()), thread_([this] { serve(); }) {}

Adbd::~Adbd() {
  stop_ = true;
  thread_.join();
  ::close(listener_.fd);
}

void Adbd::serve() {
  for (;;) {
    if (stop_) return;
    pollfd p{listener_.fd, POLLIN, 0};
    // Polls in 100 ms slices so that stop_ is seen within about 100 ms when no bridge ever
    // connects.
    if (::poll(&p, 1, 100) == 1) break;
  }
  int fd = ::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  setNoDelay(fd);
  setTimeout(fd, 120);
  Stream s(fd, nullptr);
  std::vector<std::uint8_t> buf(kChunk);
  switch (mode_) {
    case Mode::kSink: {
      if (!s.readFull(buf.data(), 1) || buf[0] != kFirstByte) fail("adbd: no first byte");
      std::uint64_t got = 0;
      while (got < n_) {
        std::size_t len = s.readSome(buf.data(), std::min<std::uint64_t>(kChunk, n_ - got));
        if (len == 0) fail("adbd: the bridge ended early");
        if (std::memcmp(buf.data(), pattern(got), len) != 0) fail("download: corrupt data");
        got += len;
      }
      const std::uint8_t ack = 1;
      s.writeAll(&ack, 1);
      // Reads until the bridge closes, because closing with unread input makes the kernel send a
      // reset.
      while (s.readSome(buf.data(), buf.size()) > 0) {
      }
      break;
    }
    case Mode::kSource: {
      if (!s.readFull(buf.data(), 1) || buf[0] != kFirstByte) fail("adbd: no first byte");
      for (std::uint64_t off = 0; off < n_; off += kChunk) {
        s.writeAll(pattern(off),
                   static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, n_ - off)));
      }
      ::shutdown(fd, SHUT_WR);
      // The half-close marks the end of the data; this loop then waits for the peer to close.
      while (s.readSome(buf.data(), buf.size()) > 0) {
      }
      break;
    }
    case Mode::kEcho:
      for (;;) {
        std::size_t len = s.readSome(buf.data(), buf.size());
        if (len == 0) break;
        s.writeAll(buf.data(), len);
      }
      break;
  }
}

}  // namespace loopback
