#pragma once

// Blocking byte streams over loopback sockets, plain or TLS, for the stand-ins
// of the loopback benchmark. Failures end the benchmark run with a message.

#include <openssl/ssl.h>

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace loopback {

// Ends the run with a message, killing the bridge process under test.
[[noreturn]] void fail(const std::string& what);
extern std::atomic<pid_t> currentBridge;

// A listening socket on 127.0.0.1 with an ephemeral port.
struct Listener {
  int fd = -1;
  int port = 0;
};
Listener listenLoopback();
int acceptOne(const Listener& l);
int connectLoopback(int port);
void setNoDelay(int fd);
// Bounds every blocking read and write on fd, so that a stuck run ends.
void setTimeout(int fd, int secs);

// A self-signed certificate for 127.0.0.1 and localhost, written as PEM to
// certPath (what the daemon is told to trust), with a server context.
SSL_CTX* makeServerContext(const std::string& certPath);
// A client context that trusts the PEM file caFile.
SSL_CTX* makeClientContext(const std::string& caFile);

class Stream {
 public:
  Stream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // 1..n bytes; 0 at the end of the stream.
  std::size_t readSome(void* buf, std::size_t n);
  // Exactly n bytes; false at the end of the stream.
  bool readFull(void* buf, std::size_t n);
  void writeAll(const void* buf, std::size_t n);
  // Bytes that TLS has decrypted but not yet handed out.
  bool pending() const { return ssl_ != nullptr && SSL_pending(ssl_) > 0; }
  int fd() const { return fd_; }

 private:
  int fd_;
  SSL* ssl_;
};

// The payload pattern: byte i of the stream is i % 251, so that dropped,
// repeated or reordered bytes are seen.
inline constexpr std::size_t kPeriod = 251;
const std::uint8_t* pattern(std::uint64_t offset);  // kPeriod + 64 KiB valid bytes

inline constexpr std::size_t kChunk = 32768;
// What the desktop peer sends first; adbd stand-ins check it.
inline constexpr std::uint8_t kFirstByte = 0xAA;

}  // namespace loopback
