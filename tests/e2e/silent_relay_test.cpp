// The built daemon with its real keep-alive bounds against a relay that goes
// silent: the one slow test of the suite (about half a minute), since the
// bounds themselves are what it shows.

#include <chrono>

#include "tests/e2e/daemon_fixture.h"

namespace e2e {
namespace {

using testsupport::AdbdStub;
using testsupport::RelayPeer;
using testsupport::TestRelay;

// A relay that stops reading and answering while the daemon waits for the
// desktop peer gets its first ping 20 s after the opening; 10 s later the
// daemon leaves the connection with an error, not a clean end, and dials
// again after its first backoff.
TEST_F(DaemonTest, ASilentRelayIsLeftAfterTheRealPingBounds) {
  TestRelay relay;
  AdbdStub adbd;
  startDaemon("ws://" + relay.address() + "/tunnel", adbd.address());
  std::shared_ptr<RelayPeer> peer = connected(relay, 1);
  ASSERT_TRUE(peer);
  const auto opened = std::chrono::steady_clock::now();
  peer->hang();

  std::optional<std::string> outcome = daemon.waitForMessageStartingWith("tunnel ", 1, 60s);
  const auto left = std::chrono::steady_clock::now();
  ASSERT_TRUE(outcome) << daemon.err();
  EXPECT_EQ(*outcome,
            "tunnel ended: relay stopped answering pings: failed to ping: failed to wait for pong: "
            "context deadline exceeded");
  // The waiting line is seen a moment after the opening; the test's bound is
  // 45 s from the moment the relay went silent.
  EXPECT_GE(left - opened, 29s);
  EXPECT_LT(left - opened, 45s);
  EXPECT_TRUE(peer->waitForEnd(kWait)) << "relay connection left open";
  EXPECT_EQ(peer->pings(), 1) << "the ping taken before the relay stopped reading";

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
