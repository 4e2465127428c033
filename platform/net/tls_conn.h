#pragma once

// The TLS record engine beneath tlsClient: one SSL object over any Conn.
//
// OpenSSL never touches the transport itself. A custom BIO hands it the
// bytes the reader fetched and collects what it wants sent; the transport is
// read and written outside the SSL lock, so a read waiting for the peer never
// holds up a write, and close() ends both by closing the transport.
//
// Locks, always taken in this order:
//   readMu_  one reader fetches input at a time;
//   writeMu_ the order of output on the wire: whoever drains the collected
//            output holds it from taking the bytes until they are written,
//            also a reader whose SSL_read produced output (an alert, a
//            key update);
//   sslMu_   every SSL_* call and the buffers the BIO uses; never held
//            across transport I/O.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/net/conn.h"
#include "platform/net/link_state.h"
#include "platform/net/write_more.h"

typedef struct ssl_st SSL;
typedef struct bio_st BIO;

namespace net {

class TlsConn final : public Conn, public WriteMore, public LinkProbe {
 public:
  // Takes ssl, configured for a client, and transport.
  TlsConn(ConnPtr transport, SSL* ssl);
  ~TlsConn() override;
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;

  // Runs the handshake. When bound ends first the transport is closed to end
  // any wait on it, and the error is bound.err(). Called once, before the
  // connection is shared with other threads.
  base::Error handshake(const base::Context& bound);

  base::IoResult read(std::span<std::uint8_t> buf) override;
  base::IoResult write(std::span<const std::uint8_t> buf) override;
  // Gathers the piece into full records and keeps them (up to a bound) for
  // the next write(), which sends them all in one transport write.
  base::IoResult writeMore(std::span<const std::uint8_t> buf) override;
  base::Error close() override;
  // The transport's: TLS adds no hop.
  std::optional<LinkState> linkState() override { return linkStateOf(*transport_); }

 private:
  static int bioRead(BIO* bio, char* out, int len);
  static int bioWrite(BIO* bio, const char* in, int len);
  static long bioCtrl(BIO* bio, int cmd, long num, void* ptr);

  // Reads more input from the transport; sslMu_ is held by lock on entry and
  // on return, released for the read itself. readMu_ must be held.
  void fetchInput(std::unique_lock<std::mutex>& lock);
  // Writes all collected output to the transport. writeMu_ must be held.
  base::Error drainOutput();
  // drainOutput() for callers that do not hold writeMu_; remembers a failure
  // for later writes.
  void drainOutputFromReader();
  base::Error sslFailure(int sslError, const char* op);
  // Turns plaintext into records, collected in output_ (not yet sent); the
  // failure is also kept in writeErr_. writeMu_ must be held.
  base::Error seal(std::span<const std::uint8_t> plain);
  // seal() for what writeMore() gathered.
  base::Error sealStaged();
  // After a failed seal(): sends what SSL made of it, and gives the error.
  base::Error sealFailure();

  ConnPtr transport_;
  SSL* ssl_;

  std::mutex readMu_;
  base::Error readErr_;  // under readMu_: once set, every later read returns it

  std::mutex writeMu_;
  base::Error writeErr_;               // under writeMu_: once set, every later write returns it
  std::vector<std::uint8_t> sending_;  // under writeMu_: being written to the transport
  std::vector<std::uint8_t> staged_;   // under writeMu_: writeMore() plaintext, not yet sealed

  std::mutex sslMu_;
  bool closed_ = false;
  bool abandoned_ = false;  // the handshake's bound ended and closed the transport
  // Input: bytes [inBegin_, inEnd_) wait for SSL. Only the reader (readMu_)
  // appends, into [inEnd_, size) outside sslMu_, and publishes under it.
  std::unique_ptr<std::uint8_t[]> in_;
  std::size_t inBegin_ = 0;
  std::size_t inEnd_ = 0;
  base::Error inErr_;                 // the transport's read error, kEOF included
  std::vector<std::uint8_t> output_;  // records SSL produced, not yet taken for sending
};

}  // namespace net
