#pragma once

// The TLS client: TLS 1.2 or 1.3 over any byte stream (a TCP connection, a
// proxy tunnel, a TLS connection to an https proxy). The peer's certificate
// chain is always verified against the trust store and must name serverName
// in its subjectAltName (the subject's common name is never taken for it);
// SNI carries a host name and is left out for an IP address. No application
// protocol is offered (no ALPN).
//
// The returned connection follows the Conn contract: a read and a write may
// run at once on two threads, and close() from a third ends both at once by
// closing the transport. A peer that ends the stream at a record boundary,
// with or without close_notify, reads as base::kEOF; one that ends it inside a
// record reads as base::kUnexpectedEOF.

#include <chrono>
#include <memory>
#include <string>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/net/conn.h"
#include "platform/net/trust_store.h"

namespace net {

struct TlsOptions {
  std::string serverName;                   // host name or IP literal (no brackets, no port)
  std::shared_ptr<const TrustStore> roots;  // null: TrustStore::system()
  std::chrono::milliseconds handshakeTimeout{10000};
};

// Gives up what the TLS library keeps for the calling thread (its error
// queue). A thread does so as it ends anyway; one that announces its end
// before it is quite over calls this first, so that nothing of it is left
// once the announcement is out.
void releaseThreadState();

// The handshake overran TlsOptions::handshakeTimeout while the caller's
// signal was still live.
extern const base::Error kHandshakeTimeout;  // "TLS handshake timeout"

// The peer's certificate failed verification; code is OpenSSL's X509_V_ERR_*.
struct CertificateError : base::ErrorNode {
  CertificateError(long verifyCode, std::string message)
      : base::ErrorNode(std::move(message)), code(verifyCode) {}
  long code;
};

// Runs the client handshake over transport and returns the TLS connection,
// which owns transport. ctx, and within it handshakeTimeout, bound the
// handshake and have no effect on the returned connection. When ctx ends
// first, the error is ctx.err() itself. On failure transport is closed.
base::Result<ConnPtr> tlsClient(const base::Context& ctx, ConnPtr transport,
                                const TlsOptions& opts);

}  // namespace net
