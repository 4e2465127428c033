#pragma once

// A loopback HTTP server that plays one script per accepted connection, for
// tests that meet one misbehaviour each: it records the request heads it
// reads, byte for byte, and answers with the bytes the script gives. With a
// TLS context it speaks TLS first (the handshake runs on the connection's
// thread).

#include <openssl/ssl.h>

#include <condition_variable>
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

namespace testsupport {

class ScriptedServer;

// One accepted connection as its script sees it. Every call returns false
// (or nullopt) once the client has ended the stream, the socket failed or
// the server is stopping.
class ScriptedPeer {
 public:
  // Reads up to and including the empty line that ends a request head,
  // records the head with the server and returns it. Reads byte by byte, so
  // nothing behind the head is consumed.
  std::optional<std::string> readRequestHead();
  // Sends bytes with a single write (one TCP segment for small writes, one
  // TLS record under TLS).
  bool send(std::string_view bytes);
  // Reads exactly n bytes.
  std::optional<std::string> read(std::size_t n);
  // Waits until the client ends the stream (or the server stops), dropping
  // what arrives.
  void waitClosed();

 private:
  friend class ScriptedServer;
  ScriptedPeer(ScriptedServer& server, int fd, SSL* ssl) : server_(server), fd_(fd), ssl_(ssl) {}
  long readSome(char* buf, std::size_t n);

  ScriptedServer& server_;
  int fd_;
  SSL* ssl_;
};

class ScriptedServer {
 public:
  using Script = std::function<void(ScriptedPeer&)>;

  struct Options {
    std::string host = "127.0.0.1";  // any loopback address
    // When set, every connection speaks TLS with this server context.
    std::shared_ptr<SSL_CTX> tls;
  };

  explicit ScriptedServer(Script script);
  ScriptedServer(Script script, Options opts);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& host() const { return opts_.host; }
  // "host:port".
  std::string address() const;

  // Every request head read so far, in order of arrival.
  std::vector<std::string> requests() const;
  // Connections accepted so far.
  int accepted() const;
  // Waits until n request heads have been read; false after 10 s.
  bool waitForRequests(std::size_t n) const;
  // Waits until every connection accepted so far has ended (its script has
  // returned and the socket is closed); false after 10 s.
  bool waitIdle() const;

  // Stops accepting, ends every open connection (a script blocked in a read
  // sees the end) and joins the threads. Also done by the destructor.
  void stop();

  // A script that reads one request head, sends response and then waits
  // until the client closes.
  static Script answer(std::string response);

 private:
  friend class ScriptedPeer;
  void acceptLoop();
  void serve(int fd);
  void record(std::string head);

  Script script_;
  Options opts_;
  int listenFd_ = -1;
  std::uint16_t port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::set<int> open_;
  std::vector<std::string> requests_;
  int accepted_ = 0;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// The WebSocket key that a dial sends when its random source gives the 16
// bytes "the sample nonce", and the accept value that answers it (RFC 6455
// section 1.3).
inline constexpr std::string_view kSampleNonce = "the sample nonce";
inline constexpr std::string_view kSampleKey = "dGhlIHNhbXBsZSBub25jZQ==";
inline constexpr std::string_view kSampleAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// A 101 response that passes every check of a dial that sent kSampleKey.
std::string switchingProtocols(std::string_view extraFields = "");

}  // namespace testsupport
