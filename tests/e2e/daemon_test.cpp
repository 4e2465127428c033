// The built daemon through whole sessions against a loopback relay and an
// adbd stand-in: its log lines in order, the bytes both ways, each way a
// session ends, and the reconnect loop with its real backoff.

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "tests/e2e/daemon_fixture.h"
#include "tests/support/proxy_servers.h"

namespace e2e {
namespace {

using testsupport::AdbdConnection;
using testsupport::AdbdStub;
using testsupport::RelayPeer;
using testsupport::TestRelay;

std::string startLine(const std::string& relayAddress, const std::string& local) {
  return "starting: relay=ws://" + relayAddress + "/tunnel session=s1 local=" + local;
}

// A frame header that promises 256 more bytes of payload, cut inside its
// extended length: the relay's connection ends in the middle of a frame.
const std::string kCutFrameHeader = "\x82\x7e\x01";
const std::string kCutFrameOutcome =
    "tunnel ended: failed to get reader: failed to read frame header: unexpected EOF";

class DaemonSessionTest : public DaemonTest {
 protected:
  TestRelay relay;
  AdbdStub adbd;
};

// A whole life in one run: a session whose relay vanishes in the middle of a
// frame ends with an error, the loop reconnects after 1 s, and the next
// session bridges and ends cleanly when adbd closes, followed by a 2 s wait.
TEST_F(DaemonSessionTest, LogLinesOfTwoSessionsInOrder) {
  const std::string url = "ws://" + relay.address() + "/tunnel";
  startDaemon(url, adbd.address());

  std::shared_ptr<RelayPeer> peer = connected(relay, 1);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->request().requestLine, "GET /tunnel?role=device&session=s1 HTTP/1.1");
  EXPECT_EQ(peer->request().header("Authorization"), "Bearer " + kToken);
  EXPECT_EQ(peer->request().count("Authorization"), 1);
  // adbd is not reached before the desktop peer's first byte.
  EXPECT_EQ(adbd.connections(), 0);

  // The first message's bytes after its first one reach adbd through the
  // bridge, behind it.
  const std::string hello("CNXN\x00\x00\x00\x01\x00\x10\x00\x00host::\x00", 19);
  std::shared_ptr<AdbdConnection> conn = bridged(*peer, adbd, hello, 1);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->received(), hello);
  ASSERT_TRUE(conn->send("CNXN device::"));
  EXPECT_EQ(peer->readBinary(13, kWait), "CNXN device::");

  ASSERT_TRUE(peer->sendRaw(kCutFrameHeader));
  peer->closeTransport();
  EXPECT_TRUE(daemon.waitForMessage("reconnecting in 1s", 1, kWait)) << daemon.err();
  EXPECT_TRUE(conn->waitForEnd(kWait)) << "adbd connection left open";

  std::shared_ptr<RelayPeer> next = connected(relay, 2);
  ASSERT_TRUE(next);
  std::shared_ptr<AdbdConnection> nextConn = bridged(*next, adbd, "x", 2);
  ASSERT_TRUE(nextConn);
  nextConn->closeWrite();
  EXPECT_TRUE(daemon.waitForMessage("reconnecting in 2s", 1, kWait)) << daemon.err();
  EXPECT_TRUE(next->waitForEnd(kWait));
  EXPECT_TRUE(nextConn->waitForEnd(kWait));

  const std::string bridging = "peer connected, bridging to " + adbd.address();
  EXPECT_EQ(daemon.messages(), (std::vector<std::string>{
                                   startLine(relay.address(), adbd.address()),
                                   kWaitingLine,
                                   bridging,
                                   kCutFrameOutcome,
                                   "reconnecting in 1s",
                                   kWaitingLine,
                                   bridging,
                                   "tunnel closed cleanly",
                                   "reconnecting in 2s",
                               }));
}

TEST(DaemonBytes, CrossUnchangedBothWays) {
  struct Case {
    const char* name;
    // The sizes of the desktop peer's messages, the first one included (an
    // empty one is skipped by the daemon), and of adbd's writes.
    std::vector<std::size_t> relayMessages;
    std::vector<std::size_t> adbdWrites;
  };
  auto repeat = [](std::size_t total, std::vector<std::size_t> pattern) {
    std::vector<std::size_t> sizes;
    for (std::size_t sum = 0, i = 0; sum < total; ++i) {
      std::size_t n = std::min(pattern[i % pattern.size()], total - sum);
      sizes.push_back(n);
      sum += n;
    }
    return sizes;
  };
  constexpr std::size_t k8MiB = 8 << 20;
  const Case cases[] = {
      // Messages above the 32768-byte chunk, not a multiple of it.
      {"8 MiB each way", repeat(k8MiB, {100003, 32768, 70000}), repeat(k8MiB, {65536})},
      {"many small chunks", repeat(12000, {1, 7, 0, 3, 9, 2}), repeat(12000, {5, 1, 11})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestRelay relay;
    AdbdStub adbd;
    DaemonRun run;
    run.startDaemon("ws://" + relay.address() + "/tunnel", adbd.address());
    std::string down, up;  // relay to adbd, adbd to relay
    for (std::size_t n : c.relayMessages) down += randomBytes(n, std::uint32_t(down.size()));
    for (std::size_t n : c.adbdWrites) up += randomBytes(n, std::uint32_t(up.size() + 1));

    std::shared_ptr<RelayPeer> peer = run.connected(relay, 1);
    ASSERT_TRUE(peer);
    std::shared_ptr<AdbdConnection> conn =
        run.bridged(*peer, adbd, down.substr(0, c.relayMessages[0]), 1);
    ASSERT_TRUE(conn);

    // Both directions at once, each from a thread of its own.
    std::thread relaySide([&] {
      std::size_t at = c.relayMessages[0];
      for (std::size_t i = 1; i < c.relayMessages.size(); ++i) {
        if (!peer->sendBinary(std::string_view(down).substr(at, c.relayMessages[i]))) return;
        at += c.relayMessages[i];
      }
    });
    std::thread adbdSide([&] {
      std::size_t at = 0;
      for (std::size_t n : c.adbdWrites) {
        if (!conn->send(std::string_view(up).substr(at, n))) return;
        at += n;
      }
    });
    std::vector<std::size_t> sizes;
    std::optional<std::string> gotUp = peer->readBinary(up.size(), kWait * 3, &sizes);
    bool gotDown = conn->waitForBytes(down.size(), kWait * 3);
    relaySide.join();
    adbdSide.join();

    ASSERT_TRUE(gotUp);
    EXPECT_TRUE(*gotUp == up) << "adbd's bytes changed on the way";
    for (std::size_t n : sizes) {
      EXPECT_GE(n, 1u);
      EXPECT_LE(n, 32768u);
    }
    ASSERT_TRUE(gotDown);
    EXPECT_TRUE(conn->received() == down) << "the desktop peer's bytes changed on the way";
    EXPECT_EQ(peer->violations(), 0);

    conn->closeWrite();
    EXPECT_TRUE(run.daemon.waitForMessage("tunnel closed cleanly", 1, kWait)) << run.daemon.err();
    run.finish();
  }
}

// adbd that takes the first message and then resets the connection.
std::unique_ptr<testsupport::proxies::LoopbackServer> resettingAdbd(std::size_t firstMessage) {
  return std::make_unique<testsupport::proxies::LoopbackServer>([firstMessage](int fd) {
    std::string got;
    if (!testsupport::proxies::recvExactly(fd, firstMessage, got)) return;
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    // Closing with a zero linger time sends a reset.
  });
}

TEST(DaemonSessionEnds, EachWayIsLoggedThenReconnected) {
  enum class Adbd { kListens, kResets, kRefuses };
  struct Case {
    const char* name = "";
    int relayStatus = 101;
    Adbd adbd = Adbd::kListens;
    // Sends the first message; the session then waits for adbd or bridges.
    bool peerSends = true;
    // What ends the session once it bridges (or waits for the peer).
    std::function<void(RelayPeer&, AdbdConnection*)> end;
    // The outcome line: exact, or its start and a piece it holds; {local}
    // stands for adbd's address.
    std::string outcome;
    std::string outcomeHolds;
    // The close frame that the relay then receives from the daemon, and
    // whether the end of the connection may come alone: when the bridge
    // closes the relay connection while a frame is being read, the teardown
    // may beat the close frame.
    std::optional<int> closeStatus;
    std::string closeReason;
    bool closeMayBeMissing = false;
  };
  using Peer = RelayPeer&;
  using Adbd_ = AdbdConnection*;
  const std::string textError = "unexpected frame type read (expected MessageBinary): MessageText";
  // Each case names only what differs from the defaults.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
  const Case cases[] = {
      {.name = "adbd closes",
       .end = [](Peer, Adbd_ conn) { conn->closeWrite(); },
       .outcome = "tunnel closed cleanly",
       .closeStatus = 1000,
       .closeMayBeMissing = true},
      {.name = "relay closes with 1000",
       .end = [](Peer peer, Adbd_) { peer.sendClose(1000, ""); },
       .outcome = "tunnel closed cleanly",
       .closeStatus = 1000},
      {.name = "relay closes with 4000",
       .end = [](Peer peer, Adbd_) { peer.sendClose(4000, "bye"); },
       .outcome = "tunnel closed cleanly",
       .closeStatus = 4000,
       .closeReason = "bye"},
      {.name = "relay closes without status",
       .end = [](Peer peer, Adbd_) { peer.sendCloseWithoutStatus(); },
       .outcome = "tunnel closed cleanly"},
      {.name = "relay's connection ends between frames",
       .end = [](Peer peer, Adbd_) { peer.closeTransport(); },
       .outcome = "tunnel closed cleanly"},
      {.name = "relay's connection ends inside a frame header",
       .end =
           [](Peer peer, Adbd_) {
             peer.sendRaw(kCutFrameHeader);
             peer.closeTransport();
           },
       .outcome = kCutFrameOutcome},
      {.name = "relay sends a text message",
       .end = [](Peer peer, Adbd_) { peer.sendText("hello"); },
       .outcome = "tunnel ended: " + textError,
       .closeStatus = 1003,
       .closeReason = textError},
      {.name = "relay's connection ends inside a frame's payload",
       .end =
           [](Peer peer, Adbd_) {
             peer.sendRaw(std::string("\x82\x64", 2) + "ten bytes.");  // 10 of 100
             peer.closeTransport();
           },
       .outcome = "tunnel ended: failed to read: failed to read frame payload: unexpected EOF"},
      {.name = "relay breaks the protocol",
       .end = [](Peer peer, Adbd_) { peer.sendRaw(std::string("\x83\x00", 2)); },
       .outcome = "tunnel ended: failed to get reader: received unknown opcode opcode(3)",
       .closeStatus = 1002,
       .closeReason = "received unknown opcode opcode(3)"},
      {.name = "adbd resets",
       .adbd = Adbd::kResets,
       .outcome = "tunnel ended: read tcp 127.0.0.1:",
       .outcomeHolds = "->{local}: connection reset by peer",
       .closeStatus = 1000,
       .closeMayBeMissing = true},
      {.name = "adbd refuses",
       .adbd = Adbd::kRefuses,
       .outcome =
           "tunnel ended: dial adbd {local} (is `adb tcpip 5555` active?): dial tcp {local}: "
           "connect: connection refused",
       .closeStatus = 1000},
      {.name = "relay closes with 1000 while the daemon waits for the peer",
       .peerSends = false,
       .end = [](Peer peer, Adbd_) { peer.sendClose(1000, ""); },
       .outcome = "tunnel ended: waiting for peer: EOF",
       .closeStatus = 1000},
      {.name = "relay closes with 4000 while the daemon waits for the peer",
       .peerSends = false,
       .end = [](Peer peer, Adbd_) { peer.sendClose(4000, "bye"); },
       .outcome = "tunnel ended: waiting for peer: failed to get reader: received close frame: "
                  "status = StatusCode(4000) and reason = \"bye\"",
       .closeStatus = 4000,
       .closeReason = "bye"},
      {.name = "relay refuses the token",
       .relayStatus = 401,
       .peerSends = false,
       .outcome = "tunnel ended: relay dial: failed to WebSocket dial: expected handshake response "
                  "status code 101 but got 401"},
  };
#pragma GCC diagnostic pop
  const std::string hello = "hello";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestRelay relay(c.relayStatus);
    AdbdStub adbd;
    std::unique_ptr<testsupport::proxies::LoopbackServer> resetting = resettingAdbd(hello.size());
    std::string local = c.adbd == Adbd::kListens  ? adbd.address()
                        : c.adbd == Adbd::kResets ? resetting->address()
                                                  : testsupport::refusingAddress();
    DaemonRun run;
    run.startDaemon("ws://" + relay.address() + "/tunnel", local);

    std::vector<std::string> want = {startLine(relay.address(), local)};
    std::shared_ptr<RelayPeer> peer;
    if (c.relayStatus == 101) {
      peer = run.connected(relay, 1);
      ASSERT_TRUE(peer);
      want.push_back(kWaitingLine);
    }
    std::shared_ptr<AdbdConnection> conn;
    if (c.peerSends) {
      if (c.adbd == Adbd::kListens) {
        conn = run.bridged(*peer, adbd, hello, 1);
        ASSERT_TRUE(conn);
      } else {
        ASSERT_TRUE(peer->sendBinary(hello));
      }
      if (c.adbd != Adbd::kRefuses) want.push_back("peer connected, bridging to " + local);
    }
    if (c.end) c.end(*peer, conn.get());

    std::optional<std::string> outcome = run.daemon.waitForMessageStartingWith("tunnel ", 1, kWait);
    ASSERT_TRUE(outcome) << run.daemon.err();
    auto withLocal = [&](std::string text) {
      for (std::size_t at; (at = text.find("{local}")) != std::string::npos;) {
        text.replace(at, 7, local);
      }
      return text;
    };
    if (c.outcomeHolds.empty()) {
      EXPECT_EQ(*outcome, withLocal(c.outcome));
    } else {
      EXPECT_TRUE(outcome->starts_with(withLocal(c.outcome))) << *outcome;
      EXPECT_NE(outcome->find(withLocal(c.outcomeHolds)), std::string::npos) << *outcome;
    }
    want.push_back(*outcome);
    want.push_back("reconnecting in 1s");
    EXPECT_TRUE(run.daemon.waitForMessage("reconnecting in 1s", 1, kWait)) << run.daemon.err();
    EXPECT_EQ(run.daemon.messages(), want);

    if (peer) {
      EXPECT_TRUE(peer->waitForEnd(kWait)) << "relay connection left open";
      // A close frame comes before the end of the connection, if at all.
      std::optional<testsupport::RelayCloseFrame> close = peer->waitForClose(0ms);
      if (c.closeStatus && !(c.closeMayBeMissing && !close)) {
        ASSERT_TRUE(close) << "no close frame";
        EXPECT_TRUE(close->hasStatus);
        EXPECT_EQ(close->status, *c.closeStatus);
        EXPECT_EQ(close->reason, c.closeReason);
      }
      EXPECT_EQ(peer->violations(), 0);
    }
    if (conn) {
      EXPECT_TRUE(conn->waitForEnd(kWait)) << "adbd connection left open";
    }
    run.finish();
  }
}

// The real waits of the reconnect loop, with the relay unreachable: 1 s after
// the first attempt, 2 s after the second. The rest of the sequence (4, 8,
// 16, 30 s and the reset after a long attempt) is the loop's unit tests'.
TEST_F(DaemonTest, BackoffWaitsOneThenTwoSecondsForReal) {
  const std::string nowhere = testsupport::refusingAddress();
  startDaemon("ws://" + nowhere + "/tunnel", "127.0.0.1:5555");
  using Clock = std::chrono::steady_clock;
  const std::string failed = "tunnel ended: relay dial: failed to WebSocket dial: ";

  ASSERT_TRUE(daemon.waitForMessage("reconnecting in 1s", 1, kWait)) << daemon.err();
  Clock::time_point firstWait = Clock::now();
  ASSERT_TRUE(daemon.waitForMessageStartingWith(failed, 2, kWait)) << daemon.err();
  Clock::time_point secondAttempt = Clock::now();
  ASSERT_TRUE(daemon.waitForMessage("reconnecting in 2s", 1, kWait)) << daemon.err();
  Clock::time_point secondWait = Clock::now();
  ASSERT_TRUE(daemon.waitForMessageStartingWith(failed, 3, kWait)) << daemon.err();
  Clock::time_point thirdAttempt = Clock::now();

  // The lines are seen a moment after they are written; an attempt that
  // fails at once takes a moment too. A small allowance covers the first,
  // and the bounds above the waits leave room for a slow machine.
  constexpr auto kSeenLate = 20ms;
  EXPECT_GE(secondAttempt - firstWait, 1s - kSeenLate);
  EXPECT_LT(secondAttempt - firstWait, 1900ms);
  EXPECT_GE(thirdAttempt - secondWait, 2s - kSeenLate);
  EXPECT_LT(thirdAttempt - secondWait, 2900ms);

  // "reconnecting in 4s" may have come with the third attempt's line.
  std::vector<std::string> messages = daemon.messages();
  ASSERT_GE(messages.size(), 6u);
  EXPECT_EQ(messages[0],
            "starting: relay=ws://" + nowhere + "/tunnel session=s1 local=127.0.0.1:5555");
  EXPECT_EQ(messages[2], "reconnecting in 1s");
  EXPECT_EQ(messages[4], "reconnecting in 2s");
  for (int i : {1, 3, 5}) {
    EXPECT_EQ(messages[i], failed + "failed to send handshake request: Get \"http://" + nowhere +
                               "/tunnel?role=device&session=s1\": dial tcp " + nowhere +
                               ": connect: connection refused");
  }
}

}  // namespace
}  // namespace e2e
