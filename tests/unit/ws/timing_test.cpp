// The real bounds are the defaults, and a connection made without options
// runs with them.

#include "platform/ws/timing.h"

#include <gtest/gtest.h>

#include "platform/ws/relay_conn.h"
#include "tests/support/socket_pair.h"

namespace ws {
namespace {

using namespace std::chrono_literals;

TEST(Timing, RealDefaults) {
  const Timing t;
  EXPECT_EQ(t.controlFrameBound, 5s);
  EXPECT_EQ(t.closeWait, 5s);
  EXPECT_EQ(t.watchdogWait, 15s);
  EXPECT_EQ(t.pingPeriod, 20s);
  EXPECT_EQ(t.pingBound, 10s);
  // Longer than a ping period and its bound, so that the pings judge first.
  EXPECT_EQ(t.tcpUserTimeout, 45s);
}

TEST(Timing, ConnectionDefaults) {
  testsupport::SocketPair sp = testsupport::makeSocketPair();
  auto conn = RelayConn::make(std::move(sp.a), "", ConnOptions{});
  EXPECT_EQ(conn->timing().controlFrameBound, 5s);
  EXPECT_EQ(conn->timing().closeWait, 5s);
  EXPECT_EQ(conn->timing().watchdogWait, 15s);
  EXPECT_EQ(conn->timing().pingPeriod, 20s);
  EXPECT_EQ(conn->timing().pingBound, 10s);
  EXPECT_EQ(kDefaultReadLimit, 32768);
}

}  // namespace
}  // namespace ws
