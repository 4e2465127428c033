// Many short sessions in one process, each ended a different way, leave no
// file descriptor and no thread behind: what a daemon that reconnects for
// weeks depends on.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/base/event.h"
#include "tests/support/adbd_stub.h"
#include "tests/support/test_relay.h"
#include "varnod/log.h"
#include "varnod/session.h"

namespace {

using namespace std::chrono_literals;
using testsupport::AdbdConnection;
using testsupport::RelayPeer;

constexpr auto kWait = 10s;

std::size_t entries(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

struct Counts {
  std::size_t fds = 0;
  std::size_t threads = 0;
  bool operator==(const Counts&) const = default;
};

Counts counts() { return {entries("/proc/self/fd"), entries("/proc/self/task")}; }

// Threads that have said they are done (keep-alive tasks, the stand-ins'
// connection threads) leave a moment later, and a stand-in closes its end
// of a connection just after it saw the end: the counts are read again until
// pred holds, for at most 5 s.
template <class Pred>
Counts settle(Pred pred) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  Counts now = counts();
  while (!pred(now) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
    now = counts();
  }
  return now;
}

enum class Way { kAdbdCloses, kRelayCloses, kRelayVanishes, kAdbdRefuses, kRelayRefuses };
constexpr Way kWays[] = {Way::kAdbdCloses, Way::kRelayCloses, Way::kRelayVanishes,
                         Way::kAdbdRefuses, Way::kRelayRefuses};

class SessionLeakTest : public ::testing::Test {
 protected:
  SessionLeakTest()
      : devNull_(::open("/dev/null", O_WRONLY | O_CLOEXEC)),
        logger_(devNull_, "", [] { return std::chrono::system_clock::time_point{}; }),
        override_(logger_) {
    opts.dial.proxy = net::ProxyConfig{};
    opts.timing.relayDial = 5s;
    opts.timing.adbdDial = 2s;
    opts.timing.relay.closeWait = 2s;
  }
  ~SessionLeakTest() override { ::close(devNull_); }

  // Runs one session to its end the given way and checks how it ended.
  void runSession(Way way) {
    varnod::config cfg;
    cfg.session = "s1";
    cfg.token = "t";
    cfg.localAddr = way == Way::kAdbdRefuses ? refusedAdbd : adbd.address();
    const std::string url = way == Way::kRelayRefuses ? refusingRelay.url() : relay.url();
    varnod::SessionOptions o = opts;
    o.keepAliveEnded = std::make_shared<base::Event>();
    std::future<base::Error> session = std::async(std::launch::async, [&] {
      return varnod::runOnce(base::Context::background(), url, cfg, o);
    });

    std::shared_ptr<RelayPeer> peer;
    std::shared_ptr<AdbdConnection> conn;
    if (way != Way::kRelayRefuses) {
      peer = relay.accept(kWait);
      EXPECT_TRUE(peer);
      if (peer) {
        EXPECT_TRUE(peer->sendBinary("x"));
      }
    }
    if (peer && way != Way::kAdbdRefuses) {
      conn = adbd.accept(kWait);
      EXPECT_TRUE(conn && conn->waitForBytes(1, kWait));
    }
    if (conn) {
      switch (way) {
        case Way::kAdbdCloses:
          conn->closeWrite();
          break;
        case Way::kRelayCloses:
          peer->sendClose(1000, "");
          break;
        case Way::kRelayVanishes:
          peer->sendRaw("\x82\x7e\x01");  // a header cut short
          peer->closeTransport();
          break;
        default:
          break;
      }
    }

    if (session.wait_for(kWait) != std::future_status::ready) {
      ADD_FAILURE() << "session did not end";
      std::abort();  // its thread cannot be left behind
    }
    base::Error err = session.get();
    switch (way) {
      case Way::kAdbdCloses:
      case Way::kRelayCloses:
        EXPECT_FALSE(err) << err.message();
        break;
      case Way::kRelayVanishes:
        EXPECT_EQ(err.message(),
                  "failed to get reader: failed to read frame header: unexpected EOF");
        break;
      case Way::kAdbdRefuses:
        EXPECT_TRUE(err.message().starts_with("dial adbd " + refusedAdbd)) << err.message();
        break;
      case Way::kRelayRefuses:
        EXPECT_TRUE(err.message().starts_with("relay dial: ")) << err.message();
        break;
    }
    if (way != Way::kRelayRefuses) {
      EXPECT_TRUE(o.keepAliveEnded->wait(base::withTimeout(base::Context(), kWait).ctx));
    }
    if (peer) {
      EXPECT_TRUE(peer->waitForEnd(kWait));
    }
    if (conn) {
      EXPECT_TRUE(conn->waitForEnd(kWait));
    }
  }

  int devNull_;
  varnod::Logger logger_;
  varnod::ScopedLoggerOverride override_;
  testsupport::TestRelay relay;
  testsupport::TestRelay refusingRelay{401};
  testsupport::AdbdStub adbd;
  const std::string refusedAdbd = testsupport::refusingAddress();
  varnod::SessionOptions opts;
};

TEST_F(SessionLeakTest, TwoHundredSessionsLeaveNoDescriptorOrThread) {
  // What lives for the whole process (a timer thread, the resolver, the
  // stand-ins' state) comes into being with the first sessions.
  for (Way way : kWays) runSession(way);
  ASSERT_FALSE(HasFailure());
  // The same counts for 100 ms on end.
  Counts last;
  int same = 0;
  const Counts before = settle([&](const Counts& now) {
    same = now == last ? same + 1 : 0;
    last = now;
    return same >= 10;
  });

  for (int i = 0; i < 200; ++i) {
    runSession(kWays[i % std::size(kWays)]);
    ASSERT_FALSE(HasFailure()) << "session " << i;
  }

  const Counts after = settle(
      [&](const Counts& now) { return now.fds <= before.fds && now.threads <= before.threads; });
  EXPECT_EQ(after.fds, before.fds) << "file descriptors leaked";
  EXPECT_EQ(after.threads, before.threads) << "threads left running";
}

}  // namespace
