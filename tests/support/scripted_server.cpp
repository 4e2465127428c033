/*
 * Runs a loopback TCP server that hands each accepted connection to a script on its own thread,
 * with an optional TLS handshake first. The acceptor thread adds each descriptor to open_ and
 * starts a worker; the worker wraps the descriptor in a ScriptedPeer, runs the script and then
 * closes the socket. The request heads the peers read and the count of accepted connections are
 * kept under one mutex, and a condition variable wakes tests waiting for requests or idleness.
 * stop shuts every socket down so that blocked accepts and reads return, then joins all threads.
 */
#include "tests/support/scripted_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace testsupport {

namespace {

constexpr auto kWaitLimit = std::chrono::seconds(10);

// The zeroed port binds to port 0, so the kernel picks a free port, which getsockname reads back
// into port. Host text that is not IPv4 gives -1.
int listenOn(const std::string& host, std::uint16_t& port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

// --- ScriptedPeer ---

long ScriptedPeer::readSome(char* buf, std::size_t n) {
  // Every end of stream or failure becomes 0, so callers cannot tell them apart and stop either
  // way.
  if (ssl_ != nullptr) {
    int r = SSL_read(ssl_, buf, static_cast<int>(n));
    return r > 0 ? r : 0;
  }
  for (;;) {
    ssize_t r = ::recv(fd_, buf, n, 0);
    if (r < 0 && errno == EINTR) continue;
    return r > 0 ? static_cast<long>(r) : 0;
  }
}

std::optional<std::string> ScriptedPeer::readRequestHead() {
  std::string head;
  char c;
  // A head that is only "\r\n" also counts as complete. More than 1 MiB without an end gives
  // nullopt and records nothing.
  while (!(head.ends_with("\r\n\r\n") || head == "\r\n")) {
    if (head.size() > 1 << 20 || readSome(&c, 1) != 1) return std::nullopt;
    head.push_back(c);
  }
  server_.record(head);
  return head;
}

bool ScriptedPeer::send(std::string_view bytes) {
  if (bytes.empty()) return true;
  if (ssl_ != nullptr) {
    return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) ==
           static_cast<int>(bytes.size());
  }
  while (!bytes.empty()) {
    // MSG_NOSIGNAL guards plain sockets; the TLS path relies on SIGPIPE being ignored by the
    // constructor.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Bytes already read are dropped when the stream ends early.
std::optional<std::string> ScriptedPeer::read(std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    long r = readSome(out.data() + got, n - got);
    if (r <= 0) return std::nullopt;
    got += static_cast<std::size_t>(r);
  }
  return out;
}

void ScriptedPeer::waitClosed() {
  char buf[4096];
  // Ends on the client's end of stream, on an error, or when stop shuts the socket down, since
  // each makes readSome return 0.
  while (readSome(buf, sizeof buf) > 0) {
  }
}

// --- ScriptedServer ---

ScriptedServer::ScriptedServer(Script script) : ScriptedServer(std::move(script), Options()) {}

ScriptedServer::ScriptedServer(Script script, Options opts)
    : script_(std::move(script)), opts_(std::move(opts)) {
  // A client that goes away while a script writes must not end the test
  // process (OpenSSL writes to the socket with write(2)).
  ::signal(SIGPIPE, SIG_IGN);
  // Any failure to listen aborts the test process, since no test can run without the port.
  listenFd_ = listenOn(opts_.host, port_);
  if (listenFd_ < 0) {
    std::perror("ScriptedServer: listen");
    std::abort();
  }
  // The thread starts last, after listenFd_ and port_ are set, because acceptLoop reads them.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

ScriptedServer::~ScriptedServer() { stop(); }

std::string ScriptedServer::address() const { return opts_.host + ":" + std::to_string(port_); }

std::vector<std::string> ScriptedServer::requests() const {
  std::lock_guard<std::mutex> g(mu_);
  return requests_;
}

int ScriptedServer::accepted() const {
  std::lock_guard<std::mutex> g(mu_);
  return accepted_;
}

bool ScriptedServer::waitForRequests(std::size_t n) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, kWaitLimit, [&] { return requests_.size() >= n; });
}

bool ScriptedServer::waitIdle() const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, kWaitLimit, [&] { return open_.empty(); });
}

void ScriptedServer::record(std::string head) {
  {
    std::lock_guard<std::mutex> g(mu_);
    requests_.push_back(std::move(head));
  }
  cv_.notify_all();
}

void ScriptedServer::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    // Taking the mutex after accept orders each connection against stop, so none is registered or
    // given a thread after stop has begun.
    std::lock_guard<std::mutex> g(mu_);
    if (stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) {
      // Any other accept error, including the one caused by stop's shutdown, ends the loop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ++accepted_;
    open_.insert(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void ScriptedServer::serve(int fd) {
  SSL* ssl = nullptr;
  bool ready = true;
  if (opts_.tls) {
    ssl = SSL_new(opts_.tls.get());
    // SSL_accept runs on this worker thread, so a client that stalls the handshake blocks only its
    // own connection.
    ready = ssl != nullptr && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1;
  }
  if (ready) {
    ScriptedPeer peer(*this, fd, ssl);
    script_(peer);
  }
  if (ssl != nullptr) {
    // SSL_shutdown is sent only after a completed handshake.
    if (ready) SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  {
    // Erasing and closing under the mutex means stop's loop over open_ never shuts down a
    // descriptor number that has been reused.
    std::lock_guard<std::mutex> g(mu_);
    open_.erase(fd);
    ::close(fd);
  }
  cv_.notify_all();
}

void ScriptedServer::stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (stopping_) return;
    stopping_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);  // wakes the blocked accept
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  // After the acceptor is joined, workers_ no longer grows, so iterating it without the lock is
  // safe from additions.
  acceptor_.join();
  for (std::thread& t : workers_) t.join();  // none is added once the acceptor ended
  ::close(listenFd_);
}

ScriptedServer::Script ScriptedServer::answer(std::string response) {
  return [response = std::move(response)](ScriptedPeer& peer) {
    if (!peer.readRequestHead()) return;
    if (!peer.send(response)) return;
    peer.waitClosed();
  };
}

// extraFields must hold whole field lines, each ending in "\r\n"; the final "\r\n" ends the head,
// so "" gives a head ending in "\r\n\r\n".
std::string switchingProtocols(std::string_view extraFields) {
  std::string out =
      "HTTP/1.1 101 Switching Protocols\r\n"
      "Upgrade: websocket\r\n"
      "Connection: Upgrade\r\n"
      "Sec-WebSocket-Accept: ";
  out.append(kSampleAccept).append("\r\n").append(extraFields).append("\r\n");
  return out;
}

}  // namespace testsupport
