#include "varnod/session.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ws/close_payload.h"
#include "tests/support/growing_bound.h"
#include "tests/support/private_network.h"
#include "tests/support/test_bytes.h"
#include "tests/unit/varnod/session_fixture.h"
#include "varnod/reconnect.h"

namespace varnod {
namespace {

using namespace sessiontest;

TEST_F(SessionTest, BridgesBytesBothWaysAfterTheFirstByte) {
  start();
  std::shared_ptr<RelayPeer> peer = connected();
  ASSERT_TRUE(peer);
  testsupport::RelayRequest req = peer->request();
  EXPECT_EQ(req.header("Authorization"), "Bearer sekret token");
  EXPECT_EQ(req.count("Authorization"), 1);
  EXPECT_EQ(req.requestLine, "GET /tunnel?role=device&session=s1 HTTP/1.1");
  // Nothing reaches for adbd before the peer's first byte.
  EXPECT_EQ(adbd.connections(), 0);

  // Empty messages are not the first byte.
  ASSERT_TRUE(peer->sendBinary(""));
  ASSERT_TRUE(peer->sendBinary("CNXN"));
  std::shared_ptr<AdbdConnection> conn = adbd.accept(kWait);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->waitForBytes(4, kWait));
  ASSERT_TRUE(peer->sendBinary(" more"));
  ASSERT_TRUE(conn->waitForBytes(9, kWait));
  EXPECT_EQ(conn->received(), "CNXN more");
  // The capture reads the log on a thread of its own, so a line may reach it
  // after the bytes it precedes reach adbd.
  ASSERT_TRUE(log.waitForLine("peer connected, bridging to " + adbd.address(), kWait));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             kWaitingLine,
                             "peer connected, bridging to " + adbd.address(),
                         }));

  ASSERT_TRUE(conn->send("OKAY"));
  std::optional<testsupport::RelayMessage> m = peer->nextMessage(kWait);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->opcode, 2);
  EXPECT_EQ(m->payload, "OKAY");

  // adbd ends its side: a clean end. The relay sees its connection end, after
  // a normal closure unless the view's close tore it down first.
  conn->closeWrite();
  base::Error err = result();
  EXPECT_FALSE(err) << err.message();
  EXPECT_TRUE(peer->waitForEnd(kWait));
  if (std::optional<RelayCloseFrame> cf = peer->waitForClose(0ms)) {
    EXPECT_EQ(cf->status, 1000);
    EXPECT_EQ(cf->reason, "");
  }
  EXPECT_TRUE(conn->waitForEnd(kWait));
  EXPECT_EQ(peer->violations(), 0);
  EXPECT_EQ(log.lines().size(), 2u);
  EXPECT_TRUE(keepAliveEnds());
  EXPECT_EQ(adbd.connections(), 1);
}

TEST_F(SessionTest, LargeTransfersArriveWholeAndInOrder) {
  start();
  std::shared_ptr<RelayPeer> peer = connected();
  ASSERT_TRUE(peer);
  std::string toAdbd(100000, '\0');
  std::string toRelay(100000, '\0');
  for (std::size_t i = 0; i < toAdbd.size(); ++i) {
    toAdbd[i] = static_cast<char>(i * 13 + 1);
    toRelay[i] = static_cast<char>(i * 7 + 5);
  }
  ASSERT_TRUE(peer->sendBinary(toAdbd));
  std::shared_ptr<AdbdConnection> conn = adbd.accept(kWait);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->waitForBytes(toAdbd.size(), kWait));
  EXPECT_TRUE(conn->received() == toAdbd);

  ASSERT_TRUE(conn->send(toRelay));
  std::vector<std::size_t> sizes;
  std::optional<std::string> got = peer->readBinary(toRelay.size(), kWait, &sizes);
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == toRelay);
  for (std::size_t n : sizes) {
    EXPECT_GE(n, 1u);
    EXPECT_LE(n, 32768u);
  }

  // The relay's normal closure ends the bridge cleanly; adbd's connection
  // closes behind it.
  ASSERT_TRUE(peer->sendClose(1000, ""));
  EXPECT_FALSE(result());
  EXPECT_TRUE(conn->waitForEnd(kWait));
  EXPECT_TRUE(peer->waitForEnd(kWait));
}

// The relay's normal closure right behind data that adbd has not taken yet:
// the relay connection's end ends the bridge, and adbd still gets every byte
// the daemon handed it, then the orderly end.
TEST_F(SessionTest, ARelayClosingBehindDataAdbdLagsOnLosesNothing) {
  start();
  std::shared_ptr<RelayPeer> peer = connected();
  ASSERT_TRUE(peer);
  std::shared_ptr<AdbdConnection> conn = bridged(*peer, "x");
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->limitReceiveBuffer(64 << 10));
  conn->pauseReading();

  const std::string data = testsupport::randomBytes(512 << 10, 3);
  ASSERT_TRUE(peer->sendBinary(data));
  ASSERT_TRUE(peer->sendClose(1000, ""));
  // Echoed once read: every byte before it is with the kernel by then.
  ASSERT_TRUE(peer->waitForEnd(kWait));
  EXPECT_FALSE(result());

  conn->resumeReading();
  ASSERT_TRUE(conn->waitForEnd(kWait));
  EXPECT_TRUE(conn->received() == "x" + data) << "adbd got " << conn->received().size() << " bytes";
}

TEST_F(SessionTest, RelayTransportEndingMidBridgeIsClean) {
  start();
  std::shared_ptr<RelayPeer> peer = connected();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->sendBinary("x"));
  std::shared_ptr<AdbdConnection> conn = adbd.accept(kWait);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->waitForBytes(1, kWait));

  // Between messages, without a close frame.
  peer->closeTransport();

  base::Error err = result();
  EXPECT_FALSE(err) << err.message();
  EXPECT_TRUE(conn->waitForEnd(kWait));
}

// How the wait for the desktop peer may end, and what the session returns.
struct WaitEnd {
  const char* name;
  std::function<void(RelayPeer&)> act;
  const char* message;
  bool endOfStream;  // the cause is end-of-stream itself
};

void PrintTo(const WaitEnd& c, std::ostream* os) { *os << c.name; }

class SessionWaitEnd : public SessionTest, public ::testing::WithParamInterface<WaitEnd> {};

TEST_P(SessionWaitEnd, IsAnErrorWhateverTheEnd) {
  const WaitEnd& c = GetParam();
  start();
  std::shared_ptr<RelayPeer> peer = connected();
  ASSERT_TRUE(peer);
  c.act(*peer);

  base::Error err = result();

  EXPECT_EQ(err.message(), c.message);
  EXPECT_EQ(base::is(err, base::kEOF), c.endOfStream);
  EXPECT_EQ(adbd.connections(), 0);
  EXPECT_EQ(log.lines(), std::vector<std::string>{kWaitingLine});
  EXPECT_TRUE(peer->waitForEnd(kWait));
  EXPECT_TRUE(keepAliveEnds());
}

INSTANTIATE_TEST_SUITE_P(
    Ends, SessionWaitEnd,
    ::testing::Values(
        WaitEnd{"NormalClosure", [](RelayPeer& p) { ASSERT_TRUE(p.sendClose(1000, "")); },
                "waiting for peer: EOF", true},
        WaitEnd{"GoingAway", [](RelayPeer& p) { ASSERT_TRUE(p.sendClose(1001, "bye")); },
                "waiting for peer: EOF", true},
        WaitEnd{"OtherStatus", [](RelayPeer& p) { ASSERT_TRUE(p.sendClose(4000, "bye")); },
                "waiting for peer: failed to get reader: received close frame: "
                "status = StatusCode(4000) and reason = \"bye\"",
                false},
        WaitEnd{"TransportEnds", [](RelayPeer& p) { p.closeTransport(); },
                "waiting for peer: failed to get reader: failed to read frame header: EOF", true},
        WaitEnd{"TextMessage", [](RelayPeer& p) { ASSERT_TRUE(p.sendText("hi")); },
                "waiting for peer: unexpected frame type read (expected MessageBinary): "
                "MessageText",
                false}),
    [](const auto& info) { return std::string(info.param.name); });

// A read that fails inside a frame header ends the wait. The view is dropped
// with the failed read's signal last given to the connection's watchdog; the
// session's own close must still send its close frame and wait for the
// relay's answer, not find the connection torn down under it.
struct HeaderFault {
  const char* name;
  std::string wire;  // what the relay sends while the session waits
  bool endSending;   // the relay then ends its sending side
  const char* message;
};

void PrintTo(const HeaderFault& c, std::ostream* os) { *os << c.name; }

class SessionHeaderFault : public SessionTest, public ::testing::WithParamInterface<HeaderFault> {};

TEST_P(SessionHeaderFault, StillClosesWithNormalClosure) {
  const HeaderFault& c = GetParam();
  start();
  std::shared_ptr<RelayPeer> peer = connected();
  ASSERT_TRUE(peer);
  peer->setEchoClose(false);
  ASSERT_TRUE(peer->sendRaw(c.wire));
  if (c.endSending) peer->endSending();

  std::optional<RelayCloseFrame> cf = peer->waitForClose(kWait);
  ASSERT_TRUE(cf) << "no close frame";
  EXPECT_TRUE(cf->hasStatus);
  EXPECT_EQ(cf->status, 1000);
  EXPECT_EQ(cf->reason, "");
  if (!c.endSending) {
    // The close wait is under way: the relay's pings are still answered,
    // and its close frame ends the wait.
    ASSERT_TRUE(peer->sendPing("closing"));
    EXPECT_TRUE(peer->waitForPong("closing", kWait));
    EXPECT_FALSE(peer->ended());
    ASSERT_TRUE(peer->sendClose(1000, ""));
  }

  base::Error err = result();
  EXPECT_EQ(err.message(), c.message);
  EXPECT_TRUE(peer->waitForEnd(kWait));
  EXPECT_EQ(peer->violations(), 0) << "every frame masked";
  EXPECT_EQ(adbd.connections(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SessionHeaderFault,
    ::testing::Values(
        HeaderFault{"NegativeLength", std::string("\x82\x7f\x80\0\0\0\0\0\0\0", 10), false,
                    "waiting for peer: failed to get reader: failed to read frame header: "
                    "received negative payload length: -9223372036854775808"},
        HeaderFault{"TransportEndsInsideTheLength", std::string("\x82\x7e\x01", 3), true,
                    "waiting for peer: failed to get reader: failed to read frame header: "
                    "unexpected EOF"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionTest, TextMessageWhileWaitingClosesWithUnsupportedData) {
  start();
  std::shared_ptr<RelayPeer> peer = connected();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->sendText("hello"));

  (void)result();

  std::optional<RelayCloseFrame> cf = peer->waitForClose(kWait);
  ASSERT_TRUE(cf);
  EXPECT_EQ(cf->status, 1003);
  EXPECT_EQ(cf->reason, "unexpected frame type read (expected MessageBinary): MessageText");
}

TEST_F(SessionTest, RefusedUpgradeEndsAtTheDial) {
  TestRelay refusing(401);
  session = std::async(std::launch::async, [&] {
    return runOnce(base::Context::background(), refusing.url(), cfg, opts);
  });

  base::Error err = result();

  EXPECT_EQ(err.message(),
            "relay dial: failed to WebSocket dial: expected handshake response status code 101 "
            "but got 401");
  EXPECT_EQ(refusing.requests().size(), 1u);
  EXPECT_EQ(log.lines(), std::vector<std::string>{});
  EXPECT_EQ(adbd.connections(), 0);
}

TEST_F(SessionTest, DialDeadlineBoundsTheDial) {
  // A relay that accepts the connection and never answers the upgrade.
  testsupport::proxies::LoopbackServer silent(
      [](int fd) { testsupport::proxies::drainUntilClosed(fd); });
  opts.timing.relayDial = 100ms;
  session = std::async(std::launch::async, [&] {
    return runOnce(base::Context::background(), "ws://" + silent.address() + "/tunnel", cfg, opts);
  });

  base::Error err = result();

  EXPECT_TRUE(err.message().rfind("relay dial: failed to WebSocket dial: ", 0) == 0)
      << err.message();
  EXPECT_TRUE(base::is(err, base::kDeadlineExceeded)) << err.message();
}

TEST_F(SessionTest, DialDeadlineDoesNotEndALongerSession) {
  // The opening must finish within the dial's bound, which then passes while
  // the session goes on: the bound grows while a loaded machine was slower.
  // Each try has a relay of its own, so that no connection of a try cut
  // short is taken for the next one's.
  std::unique_ptr<TestRelay> tryRelay;
  std::shared_ptr<RelayPeer> peer;
  std::chrono::milliseconds dialBound{};
  const bool opened = testsupport::withGrowingBound(100ms, 6400ms, [&](auto bound) {
    opts.timing.relayDial = bound;
    tryRelay = std::make_unique<TestRelay>();
    base::Derived ended = base::withCancel(base::Context());
    session = std::async(std::launch::async,
                         [this, url = tryRelay->url(), done = std::move(ended.cancel)]() mutable {
                           base::Error err = runSession(url);
                           done.cancel();
                           return err;
                         });
    // A dial cut short may end before the relay has upgraded its connection,
    // or after; the answer to the relay's ping comes from the session's
    // reader, once the dial is over.
    peer = tryRelay->accept(base::withTimeout(ended.ctx, kWait).ctx);
    if (peer && peer->sendPing("opened") && peer->waitForPong("opened", kWait)) {
      dialBound = bound;
      return true;
    }
    base::Error err = result();
    if (base::is(err, base::kDeadlineExceeded)) return false;
    ADD_FAILURE() << (err ? err.message() : "no relay connection");
    return true;
  });
  ASSERT_TRUE(opened) << "no opening finished within the dial's bound";
  ASSERT_TRUE(peer);
  sawPeer = true;
  ASSERT_TRUE(log.waitForLine(kWaitingLine, kWait));
  // Now past the dial's deadline.
  base::Derived later = base::withTimeout(base::Context(), dialBound);
  later.ctx.wait();

  ASSERT_TRUE(peer->sendBinary("ab"));
  std::shared_ptr<AdbdConnection> conn = adbd.accept(kWait);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->waitForBytes(2, kWait));
  later = base::withTimeout(base::Context(), 200ms);
  later.ctx.wait();
  ASSERT_TRUE(conn->send("cd"));
  std::optional<std::string> got = peer->readBinary(2, kWait);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "cd");

  ASSERT_TRUE(peer->sendClose(1000, ""));
  EXPECT_FALSE(result());
}

// How reaching adbd may fail once the first byte is in.
struct AdbdFailure {
  const char* name;
  std::function<std::string()> address;
  std::function<std::string(const std::string&)> cause;
};

void PrintTo(const AdbdFailure& c, std::ostream* os) { *os << c.name; }

class SessionAdbdFailure : public SessionTest, public ::testing::WithParamInterface<AdbdFailure> {};

TEST_P(SessionAdbdFailure, ReturnsTheDialErrorAndClosesTheRelayNormally) {
  const AdbdFailure& c = GetParam();
  cfg.localAddr = c.address();
  start();
  std::shared_ptr<RelayPeer> peer = connected();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->sendBinary("hello"));

  base::Error err = result();

  EXPECT_EQ(err.message(), "dial adbd " + cfg.localAddr +
                               " (is `adb tcpip 5555` active?): " + c.cause(cfg.localAddr));
  EXPECT_EQ(log.lines(), std::vector<std::string>{kWaitingLine});
  std::optional<RelayCloseFrame> cf = peer->waitForClose(kWait);
  ASSERT_TRUE(cf);
  EXPECT_TRUE(cf->hasStatus);
  EXPECT_EQ(cf->status, 1000);
  EXPECT_EQ(cf->reason, "");
  EXPECT_TRUE(peer->waitForEnd(kWait));
  EXPECT_TRUE(keepAliveEnds());
}

INSTANTIATE_TEST_SUITE_P(
    Failures, SessionAdbdFailure,
    ::testing::Values(AdbdFailure{"Refused", [] { return testsupport::refusingAddress(); },
                                  [](const std::string& a) {
                                    return "dial tcp " + a + ": connect: connection refused";
                                  }},
                      AdbdFailure{"EmptyAddress", [] { return std::string(); },
                                  [](const std::string&) {
                                    return std::string("dial tcp: missing address");
                                  }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionTest, KeepAlivePingsWhileWaitingAndStopsWithTheSession) {
  opts.timing.relay.pingPeriod = 20ms;
  opts.timing.relay.pingBound = 2s;
  start();
  std::shared_ptr<RelayPeer> peer = connected();
  ASSERT_TRUE(peer);

  EXPECT_TRUE(peer->waitForPings(3, kWait));
  ASSERT_TRUE(peer->sendClose(1000, ""));
  (void)result();
  EXPECT_TRUE(keepAliveEnds());
}

// The states in which a relay may stop reading and answering (a hung relay
// process, whose kernel still acknowledges).
struct HungRelay {
  const char* name;
  bool bridging;   // the desktop peer's first byte came, adbd is reached
  bool adbdSends;  // adbd sends without pause, so the daemon's writes stall
};

void PrintTo(const HungRelay& c, std::ostream* os) { *os << c.name; }

class SessionHungRelay : public SessionTest, public ::testing::WithParamInterface<HungRelay> {};

// Two pings in a row unanswered, with nothing coming from the relay, end the
// session: the daemon leaves the connection, and the error says why,
// whatever the reads and writes made of the connection's end.
TEST_P(SessionHungRelay, IsLeftWithAnError) {
  const HungRelay& c = GetParam();
  opts.timing.relay.pingPeriod = 50ms;
  opts.timing.relay.pingBound = 500ms;
  start();
  std::shared_ptr<RelayPeer> peer = connected();
  ASSERT_TRUE(peer);
  std::shared_ptr<AdbdConnection> conn;
  if (c.bridging) {
    ASSERT_TRUE(peer->sendBinary("CNXN"));
    conn = adbd.accept(kWait);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->waitForBytes(4, kWait));
  }
  std::thread sender;
  if (c.adbdSends) {
    sender = std::thread([conn] {
      const std::string chunk(65536, 'a');
      while (conn->send(chunk)) {
      }
    });
  }

  peer->hang();
  base::Error err = result();

  if (c.adbdSends) {
    // The pings reached the relay's kernel before its buffers filled, or
    // found them full: nothing more moved either way.
    EXPECT_TRUE(
        err.message().rfind("relay stopped answering pings: pings delivered, nothing received for "
                            "0s: failed to ping: ",
                            0) == 0 ||
        err.message().rfind("relay stopped answering pings: nothing received or acknowledged for "
                            "0s: failed to ping: ",
                            0) == 0)
        << err.message();
  } else {
    EXPECT_EQ(err.message(),
              "relay stopped answering pings: pings delivered, nothing received for 0s: failed to "
              "ping: failed to wait for pong: context deadline exceeded");
  }
  // The end of the connection reaches the relay, unless it waits behind data
  // that the relay never reads.
  if (!c.adbdSends) {
    EXPECT_TRUE(peer->waitForEnd(kWait)) << "relay connection left open";
  }
  if (conn) {
    EXPECT_TRUE(conn->waitForEnd(kWait)) << "adbd connection left open";
  }
  if (sender.joinable()) sender.join();
  EXPECT_TRUE(keepAliveEnds());
}

INSTANTIATE_TEST_SUITE_P(States, SessionHungRelay,
                         ::testing::Values(HungRelay{"WaitingForPeer", false, false},
                                           HungRelay{"BridgingIdle", true, false},
                                           HungRelay{"BridgingWhileAdbdSends", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A relay that answers every ping keeps an idle session for as long as it
// lasts.
TEST_F(SessionTest, ALiveIdleRelayKeepsTheSession) {
  opts.timing.relay.pingPeriod = 20ms;
  opts.timing.relay.pingBound = 2s;
  start();
  std::shared_ptr<RelayPeer> peer = connected();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->sendBinary("x"));
  std::shared_ptr<AdbdConnection> conn = adbd.accept(kWait);
  ASSERT_TRUE(conn);

  ASSERT_TRUE(peer->waitForPings(30, kWait));
  EXPECT_EQ(session.wait_for(0ms), std::future_status::timeout) << "session ended";

  conn->closeWrite();
  EXPECT_FALSE(result());
}

// An adbd that takes no data for a while holds the daemon's reader up, so
// the relay's pongs wait behind its data and the pings fail; but the relay
// still takes what the daemon sends, so the link is alive: the session
// lasts, and every byte reaches adbd once it reads again.
TEST_F(SessionTest, AnAdbdThatStopsReadingDoesNotEndTheSession) {
  opts.timing.relay.pingPeriod = 50ms;
  opts.timing.relay.pingBound = 500ms;
  start();
  std::shared_ptr<RelayPeer> peer = connected();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->sendBinary("x"));
  std::shared_ptr<AdbdConnection> conn = adbd.accept(kWait);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->waitForBytes(1, kWait));
  ASSERT_TRUE(conn->limitReceiveBuffer(64 << 10));

  conn->pauseReading();
  // More than the socket buffers on the way hold, so that the daemon's copy
  // to adbd blocks and the relay's sending too; the relay's pongs then wait
  // behind its data. On the way: the relay's connection, with a sending and
  // a receiving buffer, and the sending buffer of adbd's (its receiving one
  // is small).
  const std::size_t buffered = 2 * tcpBufferMax("tcp_wmem") + tcpBufferMax("tcp_rmem") + (1 << 20);
  std::string data(std::max<std::size_t>(16 << 20, buffered + (1 << 20)), '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + (i >> 13));
  std::atomic<bool> allSent{false};
  std::thread sender([&] {
    for (std::size_t at = 0; at < data.size(); at += 65536) {
      if (!peer->sendBinary(std::string_view(data).substr(at, 65536))) return;
    }
    allSent = true;
  });
  // Many ping bounds pass with the reader held up; the session must last.
  EXPECT_EQ(session.wait_for(3s), std::future_status::timeout) << "session ended";
  EXPECT_FALSE(allSent) << "the buffers on the way took all the data: nothing was held up";

  conn->resumeReading();
  ASSERT_TRUE(conn->waitForBytes(1 + data.size(), kWait * 3));
  sender.join();
  EXPECT_TRUE(conn->received().substr(1) == data) << "bytes changed on the way";
  // The pings go on, and are answered.
  const int pings = peer->pings();
  ASSERT_TRUE(peer->waitForPings(pings + 3, kWait));
  EXPECT_EQ(session.wait_for(0ms), std::future_status::timeout) << "session ended";

  conn->closeWrite();
  EXPECT_FALSE(result());
}

TEST_F(SessionTest, StopsTheKeepAliveBeforeClosingTheRelay) {
  cfg.localAddr = testsupport::refusingAddress();
  opts.timing.relay.closeWait = 2s;
  start();
  std::shared_ptr<RelayPeer> peer = connected();
  ASSERT_TRUE(peer);
  // The session's close then waits for an echo that never comes.
  peer->setEchoClose(false);
  ASSERT_TRUE(peer->sendBinary("x"));

  ASSERT_TRUE(peer->waitForClose(kWait));
  EXPECT_TRUE(opts.keepAliveEnded->wait(base::withTimeout(base::Context(), 1s).ctx));
  EXPECT_FALSE(peer->ended());
  EXPECT_EQ(result().message().rfind("dial adbd ", 0), 0u);
}

// How the relay's packets may vanish (its host gone, inside a network
// namespace of the test's own), and how the session then ends.
struct PacketsDropped {
  const char* name;
  bool adbdSends;  // adbd sends without pause
  bool pings;      // the keep-alive pings as usual; without it, only the
                   // kernel's bound on unacknowledged data ends the session
  std::string outcome;
  std::string outcomeHolds;
};

void PrintTo(const PacketsDropped& c, std::ostream* os) { *os << c.name; }

// Built before the fixture's relay and adbd, which then listen inside it.
struct InPrivateNetwork {
  testsupport::PrivateNetwork net;
};

class SessionPacketsDropped : protected InPrivateNetwork,
                              public SessionTest,
                              public ::testing::WithParamInterface<PacketsDropped> {};

// The session is left and the daemon dials again, which reaches the relay
// once its packets pass again.
TEST_P(SessionPacketsDropped, IsLeftAndTheDaemonDialsAgain) {
  if (!net.unavailable().empty()) GTEST_SKIP() << "no packet dropping: " << net.unavailable();
  const PacketsDropped& c = GetParam();
  opts.timing.relay.pingPeriod = c.pings ? 100ms : 1h;
  opts.timing.relay.pingBound = 300ms;
  opts.timing.relay.tcpUserTimeout = c.pings ? 2s : 500ms;
  // Two attempts of the reconnect loop; the wait between them lasts until
  // the packets pass again.
  base::Event passing;
  std::jthread sender;
  std::future<void> loop = startTwoAttempts(passing);
  // However the test ends, the loop and the sender end before they go.
  struct Ending {
    std::function<void()> run;
    ~Ending() { run(); }
  } ending{[&] {
    relay.stop();
    adbd.stop();
    passing.set();
  }};
  std::shared_ptr<RelayPeer> peer = connected();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->sendBinary("CNXN"));
  std::shared_ptr<AdbdConnection> conn = adbd.accept(kWait);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->waitForBytes(4, kWait));
  if (c.adbdSends) {
    sender = std::jthread([conn] {
      const std::string chunk(65536, 'a');
      while (conn->send(chunk)) {
      }
    });
  }

  const std::uint16_t port =
      static_cast<std::uint16_t>(std::stoi(relay.address().substr(relay.address().rfind(':') + 1)));
  ASSERT_FALSE(net.dropPort(port));
  if (!c.adbdSends && !c.pings) {
    ASSERT_TRUE(conn->send("OKAY"));  // data left unacknowledged
  }

  std::optional<std::string> outcome = log.waitForLineStartingWith("tunnel ", kWait);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->rfind(c.outcome, 0), 0u) << *outcome;
  EXPECT_NE(outcome->find(c.outcomeHolds), std::string::npos) << *outcome;
  EXPECT_TRUE(log.waitForLine("reconnecting in 1s", kWait));
  EXPECT_TRUE(conn->waitForEnd(kWait)) << "adbd connection left open";

  expectRedialOnceRestored(net, passing, loop, *outcome);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, SessionPacketsDropped,
    ::testing::Values(
        PacketsDropped{"Idle", false, true,
                       "tunnel ended: relay stopped answering pings: nothing received or "
                       "acknowledged for 0s: failed to ping: failed to wait for pong: context "
                       "deadline exceeded",
                       ""},
        PacketsDropped{"WhileAdbdSends", true, true,
                       "tunnel ended: relay stopped answering pings: nothing received or "
                       "acknowledged for 0s: failed to ping: ",
                       ""},
        PacketsDropped{"UnacknowledgedDataWithoutPings", false, false,
                       "tunnel ended: failed to get reader: failed to read frame header: read tcp ",
                       ": connection timed out"}),
    [](const auto& info) { return std::string(info.param.name); });

int openDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST_F(SessionTest, SessionsReleaseEveryDescriptorTheyTake) {
  const int before = openDescriptors();
  for (int i = 0; i < 10; ++i) {
    opts.keepAliveEnded = std::make_shared<base::Event>();
    start();
    std::shared_ptr<RelayPeer> peer = relay.accept(kWait);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->sendBinary("x"));
    std::shared_ptr<AdbdConnection> conn = adbd.accept(kWait);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->waitForBytes(1, kWait));
    conn->closeWrite();
    ASSERT_FALSE(result());
    ASSERT_TRUE(keepAliveEnds());
  }
  // Stopping the servers closes their side of every connection, and their
  // two listening sockets.
  relay.stop();
  adbd.stop();
  EXPECT_EQ(openDescriptors(), before - 2);
}

TEST(SessionTiming, DefaultsAreTheDaemons) {
  Timing t;
  EXPECT_EQ(t.relayDial, 15s);
  EXPECT_EQ(t.adbdDial, 5s);
  EXPECT_EQ(t.relay.pingPeriod, 20s);
  EXPECT_EQ(t.relay.pingBound, 10s);
  SessionOptions opts;
  EXPECT_EQ(opts.timing.relayDial, 15s);
  EXPECT_FALSE(opts.dial.roots);
  EXPECT_FALSE(opts.dial.proxy);
}

}  // namespace
}  // namespace varnod
