#pragma once

// What the end-to-end tests of whole sessions share: the built daemon run
// against loopback stand-ins for the relay and adbd, with the settings that
// every test gives it, and the steps that take a session to its bridge.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/adbd_stub.h"
#include "tests/support/daemon_process.h"
#include "tests/support/test_bytes.h"
#include "tests/support/test_relay.h"

namespace e2e {

using namespace std::chrono_literals;

// A bound for every wait on an event that is due at once; generous for
// sanitizer builds on a loaded machine.
inline constexpr auto kWait = 10s;

inline const std::string kToken = "T0KEN-e2e-secret";
inline const std::string kWaitingLine = "connected to relay, waiting for desktop peer";

using testsupport::randomBytes;

// One run of the daemon, killed and reaped when it goes.
class DaemonRun {
 public:
  // Starts the daemon with the relay at relayURL and adbd at localAddr;
  // extraEnv is added to the four settings.
  void startDaemon(const std::string& relayURL, const std::string& localAddr,
                   std::vector<std::string> extraEnv = {}) {
    std::vector<std::string> env = {"RELAY_URL=" + relayURL, "RELAY_SESSION=s1",
                                    "RELAY_TOKEN=" + kToken, "RELAY_LOCAL_ADDR=" + localAddr};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    base::Error err = daemon.start(VARNOD_BINARY, {}, env);
    ASSERT_FALSE(err) << err.message();
    started = true;
  }

  // Ends the run: the daemon must still be running, and must not have
  // logged the token.
  void finish() {
    if (!started) return;
    started = false;
    // Still running: a daemon that ended by itself (a crash, a sanitizer
    // report) fails the test, with what it wrote.
    testsupport::ExitInfo info = daemon.stop();
    EXPECT_TRUE(info.killedBy(SIGKILL)) << info.describe() << "\n" << daemon.err();
    EXPECT_EQ(daemon.err().find(kToken), std::string::npos) << "token logged";
  }

  // The relay connection of the count-th session, once the daemon logged
  // that it waits for the desktop peer.
  std::shared_ptr<testsupport::RelayPeer> connected(testsupport::TestRelay& relay, int count) {
    std::shared_ptr<testsupport::RelayPeer> peer = relay.accept(kWait);
    EXPECT_TRUE(peer) << "no relay connection\n" << daemon.err();
    EXPECT_TRUE(daemon.waitForMessage(kWaitingLine, count, kWait)) << daemon.err();
    return peer;
  }

  // The desktop peer's first message goes out; returns adbd's connection
  // once all of it came and the daemon logged the count-th bridge.
  std::shared_ptr<testsupport::AdbdConnection> bridged(testsupport::RelayPeer& peer,
                                                       testsupport::AdbdStub& adbd,
                                                       const std::string& first, int count) {
    EXPECT_TRUE(peer.sendBinary(first));
    std::shared_ptr<testsupport::AdbdConnection> conn = adbd.accept(kWait);
    EXPECT_TRUE(conn) << "no adbd connection\n" << daemon.err();
    if (!conn) return conn;
    EXPECT_TRUE(conn->waitForBytes(first.size(), kWait));
    EXPECT_TRUE(
        daemon.waitForMessage("peer connected, bridging to " + adbd.address(), count, kWait))
        << daemon.err();
    return conn;
  }

  testsupport::DaemonProcess daemon;
  bool started = false;
};

class DaemonTest : public ::testing::Test, public DaemonRun {
 protected:
  void TearDown() override { finish(); }
};

}  // namespace e2e
