/*
 * Moves the calling thread into a new network namespace and keeps a descriptor of the old one to
 * return to. The constructor checks for root, finds nft, unshares, brings loopback up and adds the
 * varnod_test table, stopping at the first failure with its reason in unavailable_. The nft rules
 * land in whichever namespace nft runs in, so every call belongs on the thread that built the
 * object.
 */
#include "tests/support/private_network.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "tests/support/run_binary.h"

namespace testsupport {

namespace {

constexpr const char* kTable = "varnod_test";

std::string errnoMessage(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Brings the loopback interface of the current namespace up.
std::string loopbackUp() {
  // A new namespace starts with lo down. The flags are read first, so that only IFF_UP is added
  // and the rest are kept.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errnoMessage("socket");
  ifreq ifr{};
  // ifr is zeroed, so copying at most IFNAMSIZ-1 bytes leaves the name terminated.
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  std::string why;
  if (::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
    why = errnoMessage("SIOCGIFFLAGS lo");
  } else {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) why = errnoMessage("SIOCSIFFLAGS lo");
  }
  ::close(fd);
  return why;
}

}  // namespace

PrivateNetwork::PrivateNetwork() {
  for (const char* p : {"/usr/sbin/nft", "/sbin/nft", "/usr/bin/nft"}) {
    if (::access(p, X_OK) == 0) {
      nftPath_ = p;
      break;
    }
  }
  if (::geteuid() != 0) {
    unavailable_ = "needs root to make a network namespace";
    return;
  }
  if (nftPath_.empty()) {
    unavailable_ = "the nft program is missing (scripts/install-deps installs nftables)";
    return;
  }
  // Opened before unshare, so it names the namespace to return to. It uses thread-self because
  // unshare changes only this thread.
  home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (home_ < 0) {
    unavailable_ = errnoMessage("open /proc/thread-self/ns/net");
    return;
  }
  if (::unshare(CLONE_NEWNET) != 0) {
    unavailable_ = errnoMessage("unshare(CLONE_NEWNET)");
    ::close(std::exchange(home_, -1));
    return;
  }
  // After a loopback or nft failure home_ stays set, so the destructor still takes the thread
  // back.
  unavailable_ = loopbackUp();
  if (unavailable_.empty()) {
    if (base::Error err = nft({"add", "table", "inet", kTable})) unavailable_ = err.message();
  }
}

PrivateNetwork::~PrivateNetwork() {
  if (home_ < 0) return;
  if (::setns(home_, CLONE_NEWNET) != 0) {
    // The thread cannot go home; nothing else should run on it.
    std::abort();
  }
  ::close(home_);
}

base::Error PrivateNetwork::dropPort(int port) {
  if (base::Error err =
          nft({"add", "chain", "inet", kTable, "out", "{ type filter hook output priority 0; }"})) {
    return err;
  }
  // Both directions of loopback traffic pass the output hook. Port 8080 therefore gives one rule
  // for dport 8080 and one for sport 8080.
  for (const char* dir : {"dport", "sport"}) {
    if (base::Error err =
            nft({"add", "rule", "inet", kTable, "out", "tcp", dir, std::to_string(port), "drop"})) {
      return err;
    }
  }
  return {};
}

// Flushing empties the table but keeps it, so dropPort() can add its chain and rules again.
base::Error PrivateNetwork::restore() { return nft({"flush", "table", "inet", kTable}); }

base::Error PrivateNetwork::setSysctl(const std::string& name, const std::string& value) {
  // /proc/sys/net shows the namespace of the thread that opens it: this one.
  const std::string path = "/proc/sys/net/" + name;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return base::newError(errnoMessage(("open " + path).c_str()));
  const ssize_t n = ::write(fd, value.data(), value.size());
  // A short write counts as a failure, the same as an error.
  std::string why =
      n == static_cast<ssize_t>(value.size()) ? "" : errnoMessage(("write " + path).c_str());
  ::close(fd);
  if (!why.empty()) return base::newError(why);
  return {};
}

base::Error PrivateNetwork::nft(std::vector<std::string> args) {
  ProcessSpec spec;
  spec.program = nftPath_;
  spec.argv = {"nft"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  RunResult r = runToExit(spec);
  if (r.exit.exitedWith(0)) return {};
  std::string cmd = "nft";
  for (const std::string& a : args) cmd += " " + a;
  // The message holds the command line, how nft ended and what it wrote to standard error.
  return base::newError(cmd + ": " + r.exit.describe() + ": " + r.err);
}

}  // namespace testsupport
