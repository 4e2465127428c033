// The built daemon with its real keep-alive bounds against a relay that goes
// silent: a slow test (about 50 s), since the bounds themselves are what it
// shows.

#include <chrono>

#include "tests/e2e/daemon_fixture.h"

namespace e2e {
namespace {

using testsupport::AdbdStub;
using testsupport::RelayPeer;
using testsupport::TestRelay;

// A relay that stops reading and answering while the daemon waits for the
// desktop peer: it takes the first ping, 20 s after the opening, and leaves
// it unanswered; the second, 20 s later, waits unread in its socket. Once
// the second ping's bound has passed, the pings were delivered and nothing
// came back for 30 s: the daemon leaves the connection with an error, not a
// clean end, and dials again after its first backoff.
TEST_F(DaemonTest, ASilentRelayIsLeftAfterTheRealPingBounds) {
  TestRelay relay;
  AdbdStub adbd;
  // Taken before the daemon starts, so that its keep-alive cannot start
  // earlier.
  const auto opening = std::chrono::steady_clock::now();
  startDaemon("ws://" + relay.address() + "/tunnel", adbd.address());
  std::shared_ptr<RelayPeer> peer = relay.accept(kWait);
  ASSERT_TRUE(peer) << "no relay connection\n" << daemon.err();
  peer->hangAtPing(1);
  ASSERT_TRUE(daemon.waitForMessage(kWaitingLine, 1, kWait)) << daemon.err();

  std::optional<std::string> outcome = daemon.waitForMessageStartingWith("tunnel ", 1, 60s);
  const auto left = std::chrono::steady_clock::now();
  ASSERT_TRUE(outcome) << daemon.err();
  EXPECT_EQ(*outcome,
            "tunnel ended: relay stopped answering pings: pings delivered, nothing received for "
            "30s: failed to ping: failed to wait for pong: context deadline exceeded");
  EXPECT_GE(left - opening, 49s);
  EXPECT_LT(left - opening, 60s);
  EXPECT_TRUE(peer->waitForEnd(kWait)) << "relay connection left open";
  EXPECT_EQ(peer->pings(), 1) << "the relay reads nothing after the first ping";

  EXPECT_TRUE(daemon.waitForMessage("reconnecting in 1s", 1, kWait)) << daemon.err();
  std::shared_ptr<RelayPeer> next = connected(relay, 2);
  ASSERT_TRUE(next);
  std::vector<std::string> messages = daemon.messages();
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages[1], kWaitingLine);
  EXPECT_EQ(messages[2], *outcome);
  EXPECT_EQ(messages[3], "reconnecting in 1s");
  EXPECT_EQ(messages[4], kWaitingLine);
  EXPECT_EQ(adbd.connections(), 0);
}

}  // namespace
}  // namespace e2e
