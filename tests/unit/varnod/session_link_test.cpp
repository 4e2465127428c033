// Sessions over the links a device really has: slow ones, ones that drop
// out for a while, and ones that lead to a relay that is gone. A live relay
// must be kept however slowly the link moves bytes, a dead one left soon,
// with the reason in the session's error.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/event.h"
#include "platform/net/proxy.h"
#include "tests/support/private_network.h"
#include "tests/support/proxy_servers.h"
#include "tests/support/secure_relay.h"
#include "tests/support/test_bytes.h"
#include "tests/support/test_ca.h"
#include "tests/support/throttled_link.h"
#include "tests/support/tls_server.h"
#include "tests/unit/varnod/session_fixture.h"
#include "varnod/reconnect.h"
#include "varnod/session.h"
#include "varnod/tunnel_url.h"

namespace varnod {
namespace {

using namespace sessiontest;
using testsupport::LinkRates;
using testsupport::randomBytes;
using testsupport::sha256Hex;
using testsupport::ThrottledLink;
using Clock = std::chrono::steady_clock;

// The keep-alive, scaled: a ping every 2 s, each given 1 s for its pong. A
// failed ping is judged over the window from its start to the next one's
// bound.
constexpr auto kPeriod = 2s;
constexpr auto kBound = 1s;
constexpr auto kWindow = kPeriod + kBound;
// The most the rule takes from a relay going away to the session's end: up
// to a period until the next ping, then the window; with a period more for
// a loaded machine.
constexpr auto kLeftWithin = kPeriod + kWindow + kPeriod;
// A throttled transfer lasts this long at the link's rate: four windows.
constexpr std::size_t kTransferSeconds = 12;
constexpr auto kTransferBound = 2 * std::chrono::seconds(kTransferSeconds) + kWait;

// The session's error when the relay was left, up to the ping's failure.
std::string leftFor(const std::string& reason, std::chrono::milliseconds window) {
  return "relay stopped answering pings: " + reason + " for " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(window).count()) + "s: ";
}
// The relay's host took the pings and nothing came back.
std::string muteRelay(std::chrono::milliseconds window) {
  return leftFor("pings delivered, nothing received", window);
}
// Nothing moved either way while the device had bytes to send.
std::string deadPath(std::chrono::milliseconds window) {
  return leftFor("nothing received or acknowledged", window);
}

// A throttled link's buffer for rate: what it acknowledges ahead of passing
// it on is about a second's worth, well inside the scaled window, as the
// link's 64 KiB are inside the real one at the rates tried.
int linkBuffer(std::size_t rate) { return static_cast<int>(rate); }

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

class SessionLinkTest : public SessionTest {
 protected:
  SessionLinkTest() {
    opts.timing.relay.pingPeriod = kPeriod;
    opts.timing.relay.pingBound = kBound;
  }

  void TearDown() override {
    // The way to the relay goes first: a throttled link would pass the
    // relay's end on only at its own pace, and a TLS front waits for the
    // relay's end, which a hung relay gives only when it stops. Then adbd,
    // whose stop ends a send that a helper thread is blocked in.
    link.reset();
    relay.stop();
    front.reset();
    adbd.stop();
    for (std::thread& t : helpers) t.join();
    SessionTest::TearDown();
  }

  // The daemon reaches the relay through a link with these rates; over wss
  // with a TLS front between the link and the relay.
  void throughLink(bool secure, LinkRates rates) {
    const std::string target = secure ? secureFront({}, {"127.0.0.1"}) : relay.address();
    link = std::make_unique<ThrottledLink>(target, rates);
    cfg.relayURL = std::string(secure ? "wss://" : "ws://") + link->address() + "/tunnel";
  }

  // A TLS front for the relay, with a certificate for these names from a CA
  // that the session trusts alone; its address.
  std::string secureFront(std::vector<std::string> dnsNames, std::vector<std::string> ips) {
    ca = std::make_unique<testsupport::TestCa>();
    front = std::make_unique<testsupport::TlsServer>(
        ca->issueServer(std::move(dnsNames), std::move(ips)),
        testsupport::SecureRelay::frontFor(relay));
    opts.dial.roots = ca->trustStore();
    return front->address();
  }

  // Runs the session at the tunnel URL made of cfg.relayURL.
  void startAtRelayURL() {
    base::Result<std::string> url = buildTunnelURL(cfg.relayURL, cfg.session);
    ASSERT_TRUE(url.ok()) << url.error().message();
    session = std::async(std::launch::async, [this, url = url.value()] {
      return runOnce(base::Context::background(), url, cfg, opts);
    });
  }

  // "running", or how the session ended (which takes its result).
  std::string sessionState(std::chrono::milliseconds wait = 0ms) {
    if (session.wait_for(wait) == std::future_status::timeout) return "running";
    base::Error err = session.get();
    return err ? err.message() : "ended cleanly";
  }
  // How the session ended, for a test that went wrong: its end may be a
  // moment behind what the test saw of it.
  std::string sessionOutcome() { return sessionState(kWait); }

  // Two more pings reach the relay, which answers them, and the session
  // lasts: the keep-alive goes on once the bytes ahead of its pings are
  // through.
  ::testing::AssertionResult pingsGoOn(RelayPeer& peer,
                                       std::chrono::milliseconds period = kPeriod) {
    if (!peer.waitForPings(peer.pings() + 2, 2 * period + kWait)) {
      return ::testing::AssertionFailure() << "no more pings; session: " << sessionOutcome();
    }
    const std::string state = sessionState();
    if (state != "running") return ::testing::AssertionFailure() << "session: " << state;
    return ::testing::AssertionSuccess();
  }

  // Runs fn on a thread that the fixture joins at the end, once the servers
  // have stopped; fn must own what it uses.
  void inBackground(std::function<void()> fn) { helpers.emplace_back(std::move(fn)); }

  std::unique_ptr<testsupport::TestCa> ca;
  std::unique_ptr<testsupport::TlsServer> front;
  std::unique_ptr<ThrottledLink> link;
  std::vector<std::thread> helpers;
};

// A link that takes the device's bytes at a fixed rate while adbd sends
// more than it passes in many ping bounds: the pings wait behind the
// device's own data, in its socket's send queue or for the frame-write lock,
// and a live relay with nothing to say says nothing. The first hop
// acknowledging the device's bytes shows the link alive.
struct SlowUplink {
  const char* name;
  bool secure;
  std::size_t rate;  // bytes a second
};

void PrintTo(const SlowUplink& c, std::ostream* os) { *os << c.name; }

class SessionSlowUplink : public SessionLinkTest,
                          public ::testing::WithParamInterface<SlowUplink> {};

TEST_P(SessionSlowUplink, KeepsTheSessionAndEveryByte) {
  const SlowUplink& c = GetParam();
  throughLink(c.secure, {.uplink = c.rate, .buffer = linkBuffer(c.rate)});
  startAtRelayURL();
  std::shared_ptr<RelayPeer> peer = connected();
  ASSERT_TRUE(peer);
  std::shared_ptr<AdbdConnection> conn = bridged(*peer);
  ASSERT_TRUE(conn);

  auto data = std::make_shared<const std::string>(randomBytes(c.rate * kTransferSeconds, 1));
  inBackground([conn, data] { (void)conn->send(*data); });
  std::optional<std::string> got = peer->readBinary(data->size(), kTransferBound);
  ASSERT_TRUE(got) << "session: " << sessionOutcome();
  EXPECT_EQ(sha256Hex(*got), sha256Hex(*data)) << "adbd's bytes changed on the way";
  ASSERT_TRUE(pingsGoOn(*peer));

  conn->closeWrite();
  base::Error err = result();
  EXPECT_FALSE(err) << err.message();
}

INSTANTIATE_TEST_SUITE_P(Rates, SessionSlowUplink,
                         ::testing::Values(SlowUplink{"Ws10KBps", false, 10'000},
                                           SlowUplink{"Ws100KBps", false, 100'000},
                                           SlowUplink{"Wss10KBps", true, 10'000},
                                           SlowUplink{"Wss100KBps", true, 100'000}),
                         [](const auto& info) { return std::string(info.param.name); });

// A relay that sends to adbd faster than a link of 1 KB/s passes: its pongs
// wait behind its data, and over wss a TLS record of several KB takes
// seconds to come whole. Bytes coming off the socket show the relay alive.
TEST_F(SessionLinkTest, ASlowDownlinkKeepsTheSessionAndEveryByte) {
  constexpr std::size_t kRate = 1000;
  throughLink(true, {.downlink = kRate, .buffer = linkBuffer(kRate)});
  startAtRelayURL();
  std::shared_ptr<RelayPeer> peer = connected();
  ASSERT_TRUE(peer);
  std::shared_ptr<AdbdConnection> conn = bridged(*peer);
  ASSERT_TRUE(conn);

  // Two messages, which the TLS front sends on as records of several
  // seconds each at the link's rate.
  auto data = std::make_shared<const std::string>(randomBytes(kRate * kTransferSeconds, 2));
  inBackground([peer, data] {
    const std::size_t half = data->size() / 2;
    if (peer->sendBinary(std::string_view(*data).substr(0, half))) {
      (void)peer->sendBinary(std::string_view(*data).substr(half));
    }
  });
  ASSERT_TRUE(conn->waitForBytes(4 + data->size(), kTransferBound))
      << "session: " << sessionOutcome();
  EXPECT_EQ(sha256Hex(conn->received().substr(4)), sha256Hex(*data))
      << "the relay's bytes changed on the way";
  ASSERT_TRUE(pingsGoOn(*peer));

  conn->closeWrite();
  base::Error err = result();
  EXPECT_FALSE(err) << err.message();
}

// A relay that talks, with pings of its own and pongs that answer nothing,
// but never answers the daemon's pings: what arrives from it shows it is
// there.
TEST_F(SessionLinkTest, ARelayThatTalksButNeverAnswersIsKept) {
  constexpr auto kFasterPeriod = 1s;
  opts.timing.relay.pingPeriod = kFasterPeriod;
  opts.timing.relay.pingBound = 500ms;
  start();
  std::shared_ptr<RelayPeer> peer = connected();
  ASSERT_TRUE(peer);
  peer->setAnswerPings(false);
  std::shared_ptr<AdbdConnection> conn = bridged(*peer);
  ASSERT_TRUE(conn);

  auto quiet = std::make_shared<base::Event>();
  inBackground([peer, quiet] {
    for (int n = 1;; ++n) {
      const std::string count = std::to_string(n);
      if (!peer->sendPing("relay " + count) ||
          !peer->sendRaw(testsupport::encodeServerFrame(true, 10, "stray " + count))) {
        return;
      }
      if (quiet->wait(base::withTimeout(base::Context(), 100ms).ctx)) return;
    }
  });
  // Each of these pings fails, the last after five have.
  ASSERT_TRUE(peer->waitForPings(6, 6 * kFasterPeriod + kWait)) << "session: " << sessionOutcome();
  ASSERT_EQ(sessionState(), "running");
  EXPECT_TRUE(peer->waitForPong("relay 1", kWait)) << "the relay's own ping went unanswered";
  quiet->set();

  conn->closeWrite();
  base::Error err = result();
  EXPECT_FALSE(err) << err.message();
}

// A relay that hangs (its TCP connection open, reading and answering
// nothing) behind a CONNECT proxy that stays up: the proxy takes what the
// device sends, as long as its buffers hold it.
struct HungBehindProxy {
  const char* name;
  bool adbdSends;  // bridging while adbd sends without pause; else waiting for the peer
};

void PrintTo(const HungBehindProxy& c, std::ostream* os) { *os << c.name; }

class SessionHungRelayBehindProxy : public SessionLinkTest,
                                    public ::testing::WithParamInterface<HungBehindProxy> {};

TEST_P(SessionHungRelayBehindProxy, IsLeftWithAnError) {
  const HungBehindProxy& c = GetParam();
  auto proxy = testsupport::proxies::ChildProxy::tinyproxy();
  ASSERT_TRUE(proxy.ok()) << proxy.error().message();
  // Proxies leave loopback hosts alone, so the relay is named "127.1": the
  // resolver maps it to 127.0.0.1, the proxy rules do not take it for a
  // loopback name.
  secureFront({"127.1"}, {});
  cfg.relayURL = "wss://127.1:" + std::to_string(front->port()) + "/tunnel";
  net::ProxyConfig proxyConfig;
  proxyConfig.httpsProxy = "http://" + proxy.value()->address();
  opts.dial.proxy = proxyConfig;
  startAtRelayURL();
  std::shared_ptr<RelayPeer> peer = connected();
  ASSERT_TRUE(peer);
  std::shared_ptr<AdbdConnection> conn;
  if (c.adbdSends) {
    conn = bridged(*peer);
    ASSERT_TRUE(conn);
    inBackground([conn] {
      const std::string chunk = randomBytes(65536, 3);
      while (conn->send(chunk)) {
      }
    });
  }

  const Clock::time_point hung = Clock::now();
  peer->hang();
  base::Error err = result();
  const Clock::time_point left = Clock::now();

  if (c.adbdSends) {
    // The proxy's buffers may still have taken the ping before they filled
    // up (delivered, unanswered), or the ping waits behind data that nothing
    // takes any more; and a ping behind data may fail on the frame-write
    // lock.
    EXPECT_TRUE(startsWith(err.message(), muteRelay(kWindow) + "failed to ping: ") ||
                startsWith(err.message(), deadPath(kWindow) + "failed to ping: "))
        << err.message();
    EXPECT_TRUE(conn->waitForEnd(kWait)) << "adbd connection left open";
  } else {
    EXPECT_EQ(err.message(), muteRelay(kWindow) +
                                 "failed to ping: failed to wait for pong: context deadline "
                                 "exceeded");
  }
  EXPECT_LT(left - hung, kLeftWithin);
}

INSTANTIATE_TEST_SUITE_P(States, SessionHungRelayBehindProxy,
                         ::testing::Values(HungBehindProxy{"WaitingForPeer", false},
                                           HungBehindProxy{"BridgingWhileAdbdSends", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Built before the fixture's relay and adbd, which then listen inside it.
struct InPrivateNetwork {
  testsupport::PrivateNetwork net;
};

std::uint16_t portOf(const std::string& address) {
  return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

// adbd sending without end, a piece at a time, until stopped: what it sent
// and whether it has stopped.
struct AdbdStream {
  base::Event stop;
  base::Event stopped;
  std::mutex mu;
  std::string sent;  // under mu

  std::string taken() {
    std::lock_guard<std::mutex> g(mu);
    return sent;
  }
};

// Mobile links drop out for seconds at a time, and TCP recovers from that
// by itself: all packets of the relay's port vanish for 15 s, from right
// after a ping reached the relay, whose answer is lost in the outage. TCP's
// retransmissions back off in real time (after a 15 s outage on loopback
// the next one comes about 25 s after its start), so this runs with the
// real ping period and bound, about a minute.
struct Outage {
  const char* name;
  bool adbdSends;  // adbd sends all along; else the bridge is idle
};

void PrintTo(const Outage& c, std::ostream* os) { *os << c.name; }

class SessionOutage : protected InPrivateNetwork,
                      public SessionLinkTest,
                      public ::testing::WithParamInterface<Outage> {};

TEST_P(SessionOutage, OfFifteenSecondsKeepsTheSession) {
  if (!net.unavailable().empty()) GTEST_SKIP() << "no packet dropping: " << net.unavailable();
  const Outage& c = GetParam();
  opts.timing.relay.pingPeriod = ws::Timing{}.pingPeriod;
  opts.timing.relay.pingBound = ws::Timing{}.pingBound;
  const auto period =
      std::chrono::duration_cast<std::chrono::milliseconds>(opts.timing.relay.pingPeriod);
  start();
  std::shared_ptr<RelayPeer> peer = connected();
  ASSERT_TRUE(peer);
  peer->setAnswerPings(false);  // until the outage has begun
  std::shared_ptr<AdbdConnection> conn = bridged(*peer);
  ASSERT_TRUE(conn);
  auto stream = std::make_shared<AdbdStream>();
  if (c.adbdSends) {
    inBackground([conn, stream] {
      for (std::uint32_t n = 0;; ++n) {
        const std::string piece = randomBytes(8192, n);
        if (!conn->send(piece)) break;
        {
          std::lock_guard<std::mutex> g(stream->mu);
          stream->sent += piece;
        }
        if (stream->stop.wait(base::withTimeout(base::Context(), 50ms).ctx)) break;
      }
      stream->stopped.set();
    });
  } else {
    stream->stopped.set();
  }

  ASSERT_TRUE(peer->waitForPings(1, period + kWait));
  ASSERT_FALSE(net.dropPort(portOf(relay.address())));
  ASSERT_TRUE(peer->sendRaw(testsupport::encodeServerFrame(true, 10, "1")));
  peer->setAnswerPings(true);
  base::withTimeout(base::Context(), 15s).ctx.wait();
  ASSERT_FALSE(net.restore());

  ASSERT_TRUE(pingsGoOn(*peer, period));
  EXPECT_FALSE(log.waitForLineStartingWith("tunnel ", 0ms));
  ASSERT_TRUE(peer->sendPing("after"));
  EXPECT_TRUE(peer->waitForPong("after", kWait)) << "the relay's ping went unanswered";
  stream->stop.set();
  ASSERT_TRUE(stream->stopped.wait(base::withTimeout(base::Context(), kWait).ctx));
  const std::string sent = stream->taken();
  std::optional<std::string> got = peer->readBinary(sent.size(), kWait);
  ASSERT_TRUE(got) << "session: " << sessionOutcome();
  EXPECT_EQ(sha256Hex(*got), sha256Hex(sent)) << "adbd's bytes changed on the way";

  conn->closeWrite();
  base::Error err = result();
  EXPECT_FALSE(err) << err.message();
}

INSTANTIATE_TEST_SUITE_P(Ways, SessionOutage,
                         ::testing::Values(Outage{"Idle", false}, Outage{"WhileAdbdSends", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// How much of the relay's data has left it, for a test to wait on.
class Progress {
 public:
  void add(std::size_t n) {
    {
      std::lock_guard<std::mutex> g(mu_);
      bytes_ += n;
    }
    cv_.notify_all();
  }
  bool waitFor(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return bytes_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t bytes_ = 0;
};

class SessionRelayVanishes : protected InPrivateNetwork, public SessionLinkTest {};

// The relay's host vanishes while adbd takes no data and the relay's data
// waits for it: the daemon's reader is stuck writing to adbd, and only the
// keep-alive can tell the relay gone. The session ends with the relay
// connection at once, although adbd is stalled (its connection serves no
// one any more), and the daemon dials again.
TEST_F(SessionRelayVanishes, WhileAdbdReadsNothing) {
  if (!net.unavailable().empty()) GTEST_SKIP() << "no packet dropping: " << net.unavailable();
  // Socket buffers of known sizes, for the connections made from now on:
  // sending ones small, receiving ones large enough to take what the relay
  // sends below.
  constexpr std::size_t kSendBuffer = 64 << 10;
  constexpr std::size_t kAdbdBuffer = 64 << 10;
  ASSERT_FALSE(net.setSysctl("ipv4/tcp_wmem", "4096 65536 65536"));
  ASSERT_FALSE(net.setSysctl("ipv4/tcp_rmem", "4096 8388608 8388608"));

  // Two attempts of the reconnect loop; the wait between them lasts until
  // the packets pass again.
  base::Event passing;
  std::future<void> loop = startTwoAttempts(passing);
  // However the test ends, the loop ends before it goes.
  struct Ending {
    std::function<void()> run;
    ~Ending() { run(); }
  } ending{[&] {
    (void)net.restore();
    relay.stop();
    adbd.stop();
    passing.set();
  }};
  std::shared_ptr<RelayPeer> peer = connected();
  ASSERT_TRUE(peer);
  std::shared_ptr<AdbdConnection> conn = bridged(*peer);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->limitReceiveBuffer(static_cast<int>(kAdbdBuffer)));
  conn->pauseReading();

  auto progress = std::make_shared<Progress>();
  inBackground([peer, progress] {
    const std::string chunk = randomBytes(65536, 4);
    while (peer->sendBinary(chunk)) progress->add(chunk.size());
  });
  // Once this much has left the relay, the daemon has more than adbd's way
  // takes: the relay's sending buffer holds at most one kSendBuffer, the
  // daemon's sending buffer to adbd another, adbd's receiving buffer twice
  // kAdbdBuffer (the kernel doubles what it is set to), and the megabyte is
  // room for what a write may take beyond a full buffer. The daemon's reader
  // ends up stuck writing to adbd, whatever then happens to the packets.
  ASSERT_TRUE(progress->waitFor(2 * kSendBuffer + 2 * kAdbdBuffer + (1 << 20), kWait))
      << "the relay's data did not flow";

  const Clock::time_point vanished = Clock::now();
  ASSERT_FALSE(net.dropPort(portOf(relay.address())));
  std::optional<std::string> outcome = log.waitForLineStartingWith("tunnel ", kLeftWithin + kWait);
  const Clock::time_point left = Clock::now();
  ASSERT_TRUE(outcome) << "the session was not left";
  EXPECT_TRUE(startsWith(*outcome, "tunnel ended: " + deadPath(kWindow) + "failed to ping: "))
      << *outcome;
  EXPECT_LT(left - vanished, kLeftWithin);
  EXPECT_TRUE(conn->waitForEnd(kWait)) << "adbd connection left open";
  EXPECT_TRUE(log.waitForLine("reconnecting in 1s", kWait));

  expectRedialOnceRestored(net, passing, loop, *outcome);
}

}  // namespace
}  // namespace varnod
