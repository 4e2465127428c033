#pragma once

// The test relay behind a TLS front whose certificate a test CA issued: a
// wss relay on loopback. The front takes the TLS connection and forwards the
// stream inside it to the relay.

#include <string>
#include <utility>
#include <vector>

#include "tests/support/test_ca.h"
#include "tests/support/test_relay.h"
#include "tests/support/tls_server.h"

namespace testsupport {

struct SecureRelay {
  SecureRelay(const TestCa& ca, std::vector<std::string> dnsNames, std::vector<std::string> ips)
      : SecureRelay(ca.issueServer(std::move(dnsNames), std::move(ips))) {}
  explicit SecureRelay(const IssuedCert& cert) : front(cert, frontFor(relay)) {}

  // A TLS front's options for relay (one that some other object keeps).
  static TlsServer::Options frontFor(const TestRelay& relay) {
    TlsServer::Options o;
    o.handler = TlsServer::forwardTo(relay.address());
    return o;
  }

  TestRelay relay;
  TlsServer front;
};

}  // namespace testsupport
