// The built daemon with its real keep-alive bounds on a slow uplink: a
// minute of adbd's data through a link that takes the device's bytes at
// 10 KB/s, with each ping waiting behind tens of seconds of it. A slow test
// (about 65 s), since the real bounds are what it shows.

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "tests/e2e/daemon_fixture.h"
#include "tests/support/test_bytes.h"
#include "tests/support/throttled_link.h"

namespace e2e {
namespace {

using testsupport::AdbdConnection;
using testsupport::AdbdStub;
using testsupport::RelayPeer;
using testsupport::sha256Hex;
using testsupport::TestRelay;

TEST_F(DaemonTest, ASlowUplinkKeepsTheSessionWithTheRealPingBounds) {
  constexpr std::size_t kRate = 10'000;
  TestRelay relay;
  AdbdStub adbd;
  testsupport::ThrottledLink link(relay.address(), {.uplink = kRate});
  startDaemon("ws://" + link.address() + "/tunnel", adbd.address());
  std::shared_ptr<RelayPeer> peer = connected(relay, 1);
  ASSERT_TRUE(peer);
  std::shared_ptr<AdbdConnection> conn = bridged(*peer, adbd, "CNXN", 1);
  ASSERT_TRUE(conn);

  // 62 s at the link's rate: the pings at 20, 40 and 60 s wait behind it.
  const std::string data = randomBytes(62 * kRate, 9);
  std::thread sender([&] { (void)conn->send(data); });
  std::optional<std::string> got = peer->readBinary(data.size(), 100s);
  // A daemon that took adbd's data no more would hold the send up.
  if (!got) finish();
  sender.join();
  ASSERT_TRUE(got) << daemon.err();
  EXPECT_EQ(sha256Hex(*got), sha256Hex(data)) << "adbd's bytes changed on the way";

  // Still the one session, which answers the relay, and no outcome line:
  // one would have come long before.
  ASSERT_TRUE(peer->sendPing("after"));
  EXPECT_TRUE(peer->waitForPong("after", kWait));
  EXPECT_EQ(relay.requests().size(), 1u);
  EXPECT_EQ(daemon.waitForMessageStartingWith("tunnel ", 1, 100ms), std::nullopt) << daemon.err();
}

}  // namespace
}  // namespace e2e
