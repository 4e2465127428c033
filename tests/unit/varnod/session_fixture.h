#pragma once

// The session tests' fixture: a loopback relay and adbd stand-in, a session
// run on a thread of its own, and the log lines it writes.

#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/adbd_stub.h"
#include "tests/support/private_network.h"
#include "tests/support/test_relay.h"
#include "varnod/log.h"
#include "varnod/reconnect.h"
#include "varnod/session.h"

namespace varnod::sessiontest {

using namespace std::chrono_literals;
using testsupport::AdbdConnection;
using testsupport::AdbdStub;
using testsupport::RelayCloseFrame;
using testsupport::RelayPeer;
using testsupport::TestRelay;

inline constexpr auto kWait = 10s;

// The log lines written while it lives, without their stamps, readable as
// they come.
class LogCapture {
 public:
  LogCapture()
      : fds_(makePipe()),
        logger_(fds_[1], "", [] { return std::chrono::system_clock::time_point{}; }),
        override_(logger_) {
    reader_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(fds_[0], buf, sizeof buf);
        if (n <= 0) return;
        {
          std::lock_guard<std::mutex> g(mu_);
          text_.append(buf, static_cast<std::size_t>(n));
        }
        cv_.notify_all();
      }
    });
  }
  ~LogCapture() {
    ::close(fds_[1]);
    reader_.join();
    ::close(fds_[0]);
  }

  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> g(mu_);
    return split();
  }

  // The first line that starts with prefix, once there is one.
  std::optional<std::string> waitForLineStartingWith(const std::string& prefix,
                                                     std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lk(mu_);
    std::optional<std::string> found;
    cv_.wait_for(lk, timeout, [&] {
      for (const auto& l : split()) {
        if (l.rfind(prefix, 0) == 0) {
          found = l;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  bool waitForLine(const std::string& line, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, timeout, [&] {
      for (const auto& l : split()) {
        if (l == line) return true;
      }
      return false;
    });
  }

 private:
  static std::array<int, 2> makePipe() {
    std::array<int, 2> fds{-1, -1};
    EXPECT_EQ(::pipe(fds.data()), 0);
    return fds;
  }
  std::vector<std::string> split() const {
    const std::string stamp = "1970/01/01 00:00:00 ";
    std::vector<std::string> out;
    for (std::size_t start = 0; start < text_.size();) {
      std::size_t end = text_.find('\n', start);
      if (end == std::string::npos) break;
      std::string line = text_.substr(start, end - start);
      if (line.rfind(stamp, 0) == 0) line.erase(0, stamp.size());
      out.push_back(line);
      start = end + 1;
    }
    return out;
  }

  std::array<int, 2> fds_;
  Logger logger_;
  ScopedLoggerOverride override_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  std::thread reader_;
};

inline const std::string kWaitingLine = "connected to relay, waiting for desktop peer";

class SessionTest : public ::testing::Test {
 protected:
  SessionTest() {
    // Loopback goes direct anyway; an empty setting keeps the environment
    // out of it.
    opts.dial.proxy = net::ProxyConfig{};
    opts.timing.relayDial = 5s;
    opts.timing.adbdDial = 2s;
    opts.timing.relay.closeWait = 2s;
    opts.keepAliveEnded = std::make_shared<base::Event>();
    cfg.relayURL = "ws://" + relay.address() + "/tunnel";
    cfg.session = "s1";
    cfg.token = "sekret token";
    cfg.localAddr = adbd.address();
  }

  void TearDown() override {
    // A session still running (a failed test) ends with its connections.
    relay.stop();
    adbd.stop();
    if (session.valid() && session.wait_for(kWait) != std::future_status::ready) {
      ADD_FAILURE() << "session still running";
      std::abort();
    }
    // Every session that got its relay connection started a keep-alive,
    // which must end with the session (and must not linger into the next
    // test).
    if (sawPeer && sessionKeepAlives.empty()) {
      EXPECT_TRUE(keepAliveEnds()) << "keep-alive still running";
    }
    for (const auto& ended : sessionKeepAlives) {
      EXPECT_TRUE(ended->wait(base::withTimeout(base::Context(), kWait).ctx))
          << "keep-alive still running";
    }
  }

  // One session with the fixture's settings, for tests that run several
  // (the reconnect loop's attempts, tries with growing bounds): each has a
  // keep-alive of its own, whose end the test's end awaits.
  // The reconnect loop for two attempts, each a session at the fixture's
  // relay; the wait between them lasts until passing is set (or kWait).
  std::future<void> startTwoAttempts(base::Event& passing) {
    return std::async(std::launch::async, [this, &passing] {
      int waits = 0;
      LoopHooks hooks{
          .attempt = [this] { return runSession(relay.url()); },
          .now = [] { return base::Clock::now(); },
          .sleep =
              [&](Backoff::Duration) {
                if (waits++ == 0) {
                  (void)passing.wait(base::withTimeout(base::Context(), kWait).ctx);
                }
              },
      };
      runLoop(hooks, Backoff(opts.timing), 2);
    });
  }

  // The end of a test in which the relay's packets vanished and the
  // reconnect loop (two attempts, the wait between them lasting until
  // passing is set) left the session with outcome: once the packets pass
  // again the second attempt reaches the relay, which closes it, and the log
  // holds both sessions in order.
  void expectRedialOnceRestored(testsupport::PrivateNetwork& net, base::Event& passing,
                                std::future<void>& loop, const std::string& outcome) {
    ASSERT_FALSE(net.restore());
    passing.set();
    std::shared_ptr<RelayPeer> next = relay.accept(kWait);
    ASSERT_TRUE(next) << "no new dial";
    ASSERT_TRUE(next->sendClose(1000, ""));
    EXPECT_EQ(loop.wait_for(kWait), std::future_status::ready);
    EXPECT_TRUE(log.waitForLine("reconnecting in 2s", kWait));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               kWaitingLine,
                               "peer connected, bridging to " + adbd.address(),
                               outcome,
                               "reconnecting in 1s",
                               kWaitingLine,
                               "tunnel ended: waiting for peer: EOF",
                               "reconnecting in 2s",
                           }));
  }

  base::Error runSession(const std::string& url) {
    SessionOptions o = opts;
    o.keepAliveEnded = std::make_shared<base::Event>();
    {
      std::lock_guard<std::mutex> g(sessionsMu);
      sessionKeepAlives.push_back(o.keepAliveEnded);
    }
    return runOnce(base::Context::background(), url, cfg, o);
  }

  void start() {
    session = std::async(std::launch::async, [this] {
      return runOnce(base::Context::background(), relay.url(), cfg, opts);
    });
  }

  base::Error result() {
    if (session.wait_for(kWait) != std::future_status::ready) {
      ADD_FAILURE() << "runOnce did not return";
      relay.stop();
      adbd.stop();
    }
    return session.get();
  }

  // The relay connection, once the session waits for the peer.
  std::shared_ptr<RelayPeer> connected() {
    std::shared_ptr<RelayPeer> peer = relay.accept(kWait);
    EXPECT_TRUE(peer) << "no relay connection";
    sawPeer = sawPeer || peer != nullptr;
    EXPECT_TRUE(log.waitForLine(kWaitingLine, kWait));
    return peer;
  }

  // adbd's connection, once the desktop peer's first message reached it.
  std::shared_ptr<AdbdConnection> bridged(RelayPeer& peer, const std::string& first = "CNXN") {
    EXPECT_TRUE(peer.sendBinary(first));
    std::shared_ptr<AdbdConnection> conn = adbd.accept(kWait);
    EXPECT_TRUE(conn) << "no adbd connection";
    if (conn && !conn->waitForBytes(first.size(), kWait)) return nullptr;
    return conn;
  }

  bool keepAliveEnds() {
    return opts.keepAliveEnded->wait(base::withTimeout(base::Context(), kWait).ctx);
  }

  LogCapture log;
  TestRelay relay;
  AdbdStub adbd;
  SessionOptions opts;
  config cfg;
  std::future<base::Error> session;
  bool sawPeer = false;
  std::mutex sessionsMu;
  std::vector<std::shared_ptr<base::Event>> sessionKeepAlives;
};

// The most a TCP socket's buffer grows to on this host, for the given
// /proc/sys/net/ipv4 setting (tcp_rmem, tcp_wmem: min, default, max).
inline std::size_t tcpBufferMax(const char* setting) {
  std::ifstream in(std::string("/proc/sys/net/ipv4/") + setting);
  std::size_t min = 0, def = 0, max = 0;
  in >> min >> def >> max;
  return in ? max : std::size_t{16} << 20;
}

}  // namespace varnod::sessiontest
