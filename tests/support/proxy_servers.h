#pragma once

// Loopback servers for proxy tests: a TCP server that runs a script per
// connection (scripted proxies, one per misbehaviour), an echo server as the
// target behind a proxy, and real proxies from Debian packages (tinyproxy,
// microsocks) started as child processes on free loopback ports.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/net/conn.h"
#include "platform/url/url.h"
#include "tests/support/run_binary.h"

namespace testsupport::proxies {

// A TCP server on 127.0.0.1 with a port of the system's choice. Every
// accepted connection runs handler(fd) on a thread of its own; the socket is
// closed when the handler returns. stop() (and destruction) stops accepting,
// shuts every open connection down, so a handler blocked in recv() sees the
// end, and joins the threads.
class LoopbackServer {
 public:
  using Handler = std::function<void(int fd)>;
  explicit LoopbackServer(Handler handler);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string address() const;  // "127.0.0.1:port"
  void stop();

 private:
  void acceptLoop();
  void serve(int fd);

  Handler handler_;
  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mu_;
  bool stopping_ = false;
  std::set<int> open_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// A server that writes back what it reads, until the peer ends its side.
std::unique_ptr<LoopbackServer> startEchoServer();

// Blocking socket helpers for handlers. Each returns false when the peer
// ended the stream or the socket failed first.
bool sendAll(int fd, std::string_view bytes);
bool recvExactly(int fd, std::size_t n, std::string& out);
// Reads one byte at a time until out ends with delim (at most max bytes), so
// nothing behind delim is taken from the socket.
bool recvUntil(int fd, std::string_view delim, std::string& out, std::size_t max = 65536);
// Waits until the peer ends its side (or the server stops), dropping input.
void drainUntilClosed(int fd);
// Connects to an IPv4 "address:port" and copies bytes both ways between fd
// and that connection until both directions have ended: the tunnel of a
// CONNECT stand-in that sends every target to one server, so that no name
// needs resolving. False when the connection cannot be made.
bool forwardTo(int fd, const std::string& hostport);

// Client-side helpers on a net::Conn.
base::Error writeString(net::Conn& conn, std::string_view bytes);
// Reads until n bytes came; the error tells what ended the stream first.
base::Result<std::string> readExactly(net::Conn& conn, std::size_t n);
// A round trip of text through conn to an echo server behind it (gtest checks).
void expectEcho(net::Conn& conn, const std::string& text);

// A URL the test writes itself; a parse failure fails the test.
url::URL mustParse(const std::string& text);

// A proxy server run as a child process. Destruction stops it (SIGTERM) and
// removes its files. The child is also killed when the thread that started
// it ends (so a crashed test leaves none behind): start it from the test's
// own thread.
class ChildProxy {
 public:
  ~ChildProxy();
  ChildProxy(const ChildProxy&) = delete;
  ChildProxy& operator=(const ChildProxy&) = delete;

  std::uint16_t port() const { return port_; }
  std::string address() const;  // "127.0.0.1:port"

  struct Credentials {
    std::string user, password;
  };
  // tinyproxy in the foreground with a generated configuration: listens on
  // 127.0.0.1, allows CONNECT to every port, and asks for Basic credentials
  // when given.
  static base::Result<std::unique_ptr<ChildProxy>> tinyproxy(
      std::optional<Credentials> auth = std::nullopt);
  // microsocks on 127.0.0.1, asking for username/password when given.
  static base::Result<std::unique_ptr<ChildProxy>> microsocks(
      std::optional<Credentials> auth = std::nullopt);

 private:
  ChildProxy() = default;
  using ArgvFor = std::function<std::vector<std::string>(std::uint16_t port)>;
  static base::Result<std::unique_ptr<ChildProxy>> start(const std::string& program,
                                                         const ArgvFor& argvFor, std::string dir);

  Process process_;
  std::uint16_t port_ = 0;
  std::string dir_;  // scratch directory, removed at the end; may be empty
};

}  // namespace testsupport::proxies
