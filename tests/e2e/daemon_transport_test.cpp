// The built daemon's sessions over the other ways to the relay: wss with a
// CA made at test time, wss through a real CONNECT proxy (tinyproxy), and an
// independent WebSocket server (python3-websockets) as the relay.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>

#include "tests/e2e/daemon_fixture.h"
#include "tests/support/proxy_servers.h"
#include "tests/support/secure_relay.h"
#include "tests/support/test_ca.h"
#include "tests/support/tls_server.h"

namespace e2e {
namespace {

using testsupport::AdbdConnection;
using testsupport::AdbdStub;
using testsupport::RelayPeer;
using testsupport::SecureRelay;
using testsupport::TestRelay;

// Bytes both ways at once through a bridged session: `size` bytes from the
// desktop peer in 50000-byte messages and from adbd in 40000-byte writes.
void exchange(RelayPeer& peer, AdbdConnection& conn, std::size_t size) {
  const std::string down = randomBytes(size, 7);
  const std::string up = randomBytes(size, 8);
  const std::size_t before = conn.received().size();
  std::thread relaySide([&] {
    for (std::size_t at = 0; at < down.size(); at += 50000) {
      if (!peer.sendBinary(std::string_view(down).substr(at, 50000))) return;
    }
  });
  std::thread adbdSide([&] {
    for (std::size_t at = 0; at < up.size(); at += 40000) {
      if (!conn.send(std::string_view(up).substr(at, 40000))) return;
    }
  });
  std::optional<std::string> gotUp = peer.readBinary(up.size(), kWait * 3);
  bool gotDown = conn.waitForBytes(before + down.size(), kWait * 3);
  relaySide.join();
  adbdSide.join();
  EXPECT_TRUE(gotUp && *gotUp == up) << "adbd's bytes changed on the way";
  EXPECT_TRUE(gotDown && conn.received().substr(before) == down)
      << "the desktop peer's bytes changed on the way";
}

class DaemonWssTest : public DaemonTest {
 protected:
  // The trust store the daemon gets: the file given and an empty directory,
  // so that nothing of the machine's own store counts.
  std::vector<std::string> trusting(const testsupport::TestCa& ca) {
    std::filesystem::create_directories(dir.file("empty"));
    return {"SSL_CERT_FILE=" + dir.write(std::to_string(++files) + ".pem", ca.certPem()),
            "SSL_CERT_DIR=" + dir.file("empty")};
  }

  testsupport::TempDir dir;
  int files = 0;
  testsupport::TestCa ca;
  AdbdStub adbd;
};

TEST_F(DaemonWssTest, WssWithTheTestCA) {
  SecureRelay secure(ca, {}, {"127.0.0.1"});
  startDaemon("wss://127.0.0.1:" + std::to_string(secure.front.port()) + "/tunnel", adbd.address(),
              trusting(ca));

  std::shared_ptr<RelayPeer> peer = connected(secure.relay, 1);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->request().header("Authorization"), "Bearer " + kToken);
  std::shared_ptr<AdbdConnection> conn = bridged(*peer, adbd, "CNXN", 1);
  ASSERT_TRUE(conn);
  exchange(*peer, *conn, 1 << 20);

  peer->sendClose(1000, "");
  EXPECT_TRUE(daemon.waitForMessage("tunnel closed cleanly", 1, kWait)) << daemon.err();
  EXPECT_TRUE(daemon.waitForMessage("reconnecting in 1s", 1, kWait)) << daemon.err();
  EXPECT_TRUE(conn->waitForEnd(kWait));
  EXPECT_EQ(peer->violations(), 0);
}

TEST_F(DaemonWssTest, WssRelayWithAnUntrustedCertificateIsNeverReached) {
  testsupport::TestCa other("another root CA");
  SecureRelay secure(other, {}, {"127.0.0.1"});
  startDaemon("wss://127.0.0.1:" + std::to_string(secure.front.port()) + "/tunnel", adbd.address(),
              trusting(ca));

  std::optional<std::string> outcome = daemon.waitForMessageStartingWith(
      "tunnel ended: relay dial: failed to WebSocket dial: ", 1, kWait);
  ASSERT_TRUE(outcome) << daemon.err();
  EXPECT_NE(outcome->find("tls: failed to verify certificate: "), std::string::npos) << *outcome;
  EXPECT_TRUE(daemon.waitForMessage("reconnecting in 1s", 1, kWait)) << daemon.err();
  EXPECT_EQ(secure.relay.requests().size(), 0u);
}

TEST_F(DaemonWssTest, CertificateNamingTheHostOnlyInItsCommonNameIsRefused) {
  testsupport::CertSpec spec;
  spec.commonName = "localhost";
  SecureRelay secure(ca.issue(spec));
  startDaemon("wss://localhost:" + std::to_string(secure.front.port()) + "/tunnel", adbd.address(),
              trusting(ca));

  std::optional<std::string> outcome = daemon.waitForMessageStartingWith(
      "tunnel ended: relay dial: failed to WebSocket dial: ", 1, kWait);
  ASSERT_TRUE(outcome) << daemon.err();
  EXPECT_NE(outcome->find(": tls: failed to verify certificate: hostname mismatch (the "
                          "certificate names no host in its subjectAltName; its subject's common "
                          "name is not checked)"),
            std::string::npos)
      << *outcome;
  EXPECT_EQ(secure.relay.requests().size(), 0u);
}

// Proxies leave loopback hosts alone, so the relay is named "127.1": a
// spelling of 127.0.0.1 that the resolver maps to that address but that the
// proxy rules do not take for a loopback name. The traffic stays on this
// machine and really passes through tinyproxy: when tinyproxy goes, so does
// the session.
TEST_F(DaemonWssTest, WssThroughTinyproxy) {
  auto proxy = testsupport::proxies::ChildProxy::tinyproxy();
  ASSERT_TRUE(proxy.ok()) << proxy.error().message();
  SecureRelay secure(ca, {"127.1"}, {});
  const std::string host = "127.1:" + std::to_string(secure.front.port());
  std::vector<std::string> env = trusting(ca);
  env.push_back("HTTPS_PROXY=http://" + proxy.value()->address());
  startDaemon("wss://" + host + "/tunnel", adbd.address(), env);

  std::shared_ptr<RelayPeer> peer = connected(secure.relay, 1);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->request().header("Host"), host);
  std::shared_ptr<AdbdConnection> conn = bridged(*peer, adbd, "CNXN", 1);
  ASSERT_TRUE(conn);
  exchange(*peer, *conn, 256 << 10);
  // Still bridging when the proxy goes.
  ASSERT_EQ(daemon.messages().size(), 3u) << daemon.err();

  proxy.value().reset();
  EXPECT_TRUE(daemon.waitForMessageStartingWith("tunnel ", 1, kWait)) << daemon.err();
  EXPECT_TRUE(daemon.waitForMessage("reconnecting in 1s", 1, kWait)) << daemon.err();
  EXPECT_TRUE(conn->waitForEnd(kWait));
}

// The desktop peer's end of the python relay: a TCP connection whose reads
// give up after kWait.
class DesktopConn {
 public:
  explicit DesktopConn(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    timeval tv{std::chrono::duration_cast<std::chrono::seconds>(kWait).count(), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~DesktopConn() { ::close(fd_); }
  DesktopConn(const DesktopConn&) = delete;
  DesktopConn& operator=(const DesktopConn&) = delete;

  bool connected() const { return connected_; }
  bool send(std::string_view bytes) { return testsupport::proxies::sendAll(fd_, bytes); }
  std::optional<std::string> read(std::size_t n) {
    std::string out;
    if (!testsupport::proxies::recvExactly(fd_, n, out)) return std::nullopt;
    return out;
  }
  void closeWrite() { ::shutdown(fd_, SHUT_WR); }
  // True once the relay ended the connection.
  bool ended() {
    char c;
    return ::recv(fd_, &c, 1, 0) == 0;
  }

 private:
  int fd_;
  bool connected_ = false;
};

class DaemonInteropRelayTest : public DaemonTest {
 protected:
  // Starts the python relay for session s1 and token; false when it did not
  // come up.
  bool startRelay(const std::string& token) {
    base::Error err = relay.start(testsupport::childSpec(
        "/usr/bin/python3",
        {std::string(VARNOD_SOURCE_DIR) + "/tests/support/ws_relay_peer.py", "s1", token}, {}));
    if (err) {
      ADD_FAILURE() << err.message();
      return false;
    }
    if (!relay.waitForStderrText("\n", kWait)) {
      ADD_FAILURE() << "relay did not start: " << relay.err();
      return false;
    }
    unsigned ws = 0, tcp = 0;
    if (std::sscanf(relay.err().c_str(), "PORTS %u %u", &ws, &tcp) != 2) {
      ADD_FAILURE() << "relay did not start: " << relay.err();
      return false;
    }
    wsPort = static_cast<std::uint16_t>(ws);
    desktopPort = static_cast<std::uint16_t>(tcp);
    return true;
  }

  std::string relayURL() const { return "ws://127.0.0.1:" + std::to_string(wsPort) + "/tunnel"; }

  testsupport::Process relay;
  std::uint16_t wsPort = 0;
  std::uint16_t desktopPort = 0;
  AdbdStub adbd;
};

TEST_F(DaemonInteropRelayTest, SessionThroughAnIndependentRelay) {
  ASSERT_TRUE(startRelay(kToken));
  startDaemon(relayURL(), adbd.address());
  ASSERT_TRUE(daemon.waitForMessage(kWaitingLine, 1, kWait)) << daemon.err();
  ASSERT_TRUE(relay.waitForStderrText("device connected\n", kWait)) << relay.err();

  DesktopConn desktop(desktopPort);
  ASSERT_TRUE(desktop.connected());
  const std::string down = "CNXN" + randomBytes(1 << 20, 1);
  const std::string up = randomBytes(1 << 20, 2);
  ASSERT_TRUE(desktop.send(down));
  std::shared_ptr<AdbdConnection> conn = adbd.accept(kWait);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->send(up));
  std::optional<std::string> gotUp = desktop.read(up.size());
  ASSERT_TRUE(conn->waitForBytes(down.size(), kWait));
  EXPECT_TRUE(conn->received() == down) << "the desktop peer's bytes changed on the way";
  EXPECT_TRUE(gotUp && *gotUp == up) << "adbd's bytes changed on the way";

  // The desktop leaves: the relay closes with 1000, a clean end.
  desktop.closeWrite();
  EXPECT_TRUE(daemon.waitForMessage("reconnecting in 1s", 1, kWait)) << daemon.err();
  EXPECT_TRUE(relay.waitForStderrText("device closed 1000 \n", kWait)) << relay.err();
  EXPECT_TRUE(desktop.ended());
  EXPECT_TRUE(conn->waitForEnd(kWait));
  EXPECT_EQ(daemon.messages(),
            (std::vector<std::string>{
                "starting: relay=" + relayURL() + " session=s1 local=" + adbd.address(),
                kWaitingLine,
                "peer connected, bridging to " + adbd.address(),
                "tunnel closed cleanly",
                "reconnecting in 1s",
            }));
}

TEST_F(DaemonInteropRelayTest, IndependentRelayRefusesAnotherToken) {
  ASSERT_TRUE(startRelay("another token"));
  startDaemon(relayURL(), adbd.address());
  EXPECT_TRUE(
      daemon.waitForMessage("tunnel ended: relay dial: failed to WebSocket dial: expected "
                            "handshake response status code 101 but got 403",
                            1, kWait))
      << daemon.err();
  EXPECT_TRUE(relay.waitForStderrText("refused authorization\n", kWait)) << relay.err();
}

}  // namespace
}  // namespace e2e
