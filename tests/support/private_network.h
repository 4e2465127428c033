#pragma once

// A network namespace of its own for the thread that makes it, for tests in
// which packets must vanish: loopback is up, and nftables rules (run with
// the nft program) drop what the test names. Every socket, thread and child
// process that the thread makes from then on lives in it; the thread goes
// back to its old namespace when the object goes. Needs root (CI runs as
// root) and the nft program; unavailable() tells why not otherwise, for a
// test to skip with.

#include <string>
#include <vector>

#include "platform/base/error.h"

namespace testsupport {

class PrivateNetwork {
 public:
  PrivateNetwork();
  ~PrivateNetwork();
  PrivateNetwork(const PrivateNetwork&) = delete;
  PrivateNetwork& operator=(const PrivateNetwork&) = delete;

  // Empty when the namespace is in place; otherwise why it is not.
  const std::string& unavailable() const { return unavailable_; }

  // Drops every TCP segment to or from port on loopback, both ways, from
  // now on, until restore().
  base::Error dropPort(int port);
  // Takes the rules away again.
  base::Error restore();
  // Sets one of the namespace's own settings under /proc/sys/net
  // ("ipv4/tcp_wmem", ...); gone with the namespace.
  base::Error setSysctl(const std::string& name, const std::string& value);

 private:
  base::Error nft(std::vector<std::string> args);

  int home_ = -1;  // the namespace the thread came from
  std::string nftPath_;
  std::string unavailable_;
};

}  // namespace testsupport
