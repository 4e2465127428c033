#include "varnod/bridge.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/event.h"
#include "platform/ws/close_payload.h"
#include "varnod/expected_close.h"

namespace varnod {
namespace {

using namespace std::chrono_literals;

std::string patterned(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return s;
}

// A connection over one end of a loopback TCP pair; the test plays adbd on
// the other end, so ends and resets are the kernel's own.
class SocketConn : public net::Conn {
 public:
  explicit SocketConn(int fd) : fd_(fd) {}
  ~SocketConn() override { ::close(fd_); }

  base::IoResult read(std::span<std::uint8_t> buf) override {
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n > 0) return {static_cast<std::size_t>(n), {}};
    if (closed_) return {0, base::kClosed};
    if (n == 0) return {0, base::kEOF};
    return {0, remember(base::newError(std::string("read tcp: ") + std::strerror(errno)))};
  }

  base::IoResult write(std::span<const std::uint8_t> buf) override {
    std::size_t done = 0;
    while (done < buf.size()) {
      ssize_t n = ::send(fd_, buf.data() + done, buf.size() - done, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (closed_) return {done, base::kClosed};
        return {done, remember(base::newError(std::string("write tcp: ") + std::strerror(errno)))};
      }
      done += static_cast<std::size_t>(n);
    }
    return {done, {}};
  }

  base::Error close() override {
    if (closed_.exchange(true)) return base::kClosed;
    ::shutdown(fd_, SHUT_RDWR);
    return {};
  }

  bool closed() const { return closed_; }
  base::Error lastError() {
    std::lock_guard<std::mutex> g(mu_);
    return lastError_;
  }

 private:
  base::Error remember(base::Error err) {
    std::lock_guard<std::mutex> g(mu_);
    lastError_ = err;
    return err;
  }

  const int fd_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  base::Error lastError_;
};

// A loopback TCP pair: the conn under test and the fd the test drives.
struct TcpPair {
  std::unique_ptr<SocketConn> conn;
  int peer = -1;
  ~TcpPair() {
    if (peer >= 0) ::close(peer);
  }

  static void make(TcpPair& p) {
    int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(lfd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(lfd, 1), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    int cfd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(cfd, 0);
    ASSERT_EQ(::connect(cfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    int sfd = ::accept(lfd, nullptr, nullptr);
    ::close(lfd);
    ASSERT_GE(sfd, 0);
    p.conn = std::make_unique<SocketConn>(cfd);
    p.peer = sfd;
  }

  void send(std::string_view s) const {
    ASSERT_EQ(::send(peer, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
  }

  // Everything the conn wrote until it closed its side.
  std::string readToEnd() const {
    std::string got;
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(peer, buf, sizeof buf, 0);
      if (n <= 0) return got;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }

  void reset() {
    linger l{1, 0};
    ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(peer);
    peer = -1;
  }
};

// A connection whose reads are scripted and whose writes are recorded, as the
// relay's stream view. Reads block until something is scripted or the conn is
// closed; after the close they fail as a closed view does.
class ScriptedConn : public net::Conn {
 public:
  struct Item {
    std::string bytes;
    base::Error err;
  };

  void pushRead(std::string bytes, base::Error err = {}) {
    {
      std::lock_guard<std::mutex> g(mu_);
      reads_.push_back({std::move(bytes), std::move(err)});
    }
    cv_.notify_all();
  }
  // The result of the next write instead of taking all of it.
  void pushWriteResult(base::IoResult r) {
    std::lock_guard<std::mutex> g(mu_);
    writeResults_.push_back(std::move(r));
  }
  // close() waits for this before it returns.
  void holdClose() { holdClose_ = true; }
  void releaseClose() { closeRelease_.set(); }
  base::Event& closeEntered() { return closeEntered_; }

  base::IoResult read(std::span<std::uint8_t> buf) override {
    Busy busy(this);
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return closed_ || !reads_.empty(); });
    if (reads_.empty()) return {0, base::wrap(base::kCanceled, "failed to get reader")};
    Item& item = reads_.front();
    std::size_t n = std::min(buf.size(), item.bytes.size());
    std::memcpy(buf.data(), item.bytes.data(), n);
    item.bytes.erase(0, n);
    if (!item.bytes.empty()) return {n, {}};
    base::Error err = item.err;
    reads_.pop_front();
    return {n, err};
  }

  base::IoResult write(std::span<const std::uint8_t> buf) override {
    Busy busy(this);
    std::lock_guard<std::mutex> g(mu_);
    if (closed_) return {0, base::wrap(base::kCanceled, "failed to write msg")};
    if (!writeResults_.empty()) {
      base::IoResult r = std::move(writeResults_.front());
      writeResults_.pop_front();
      return r;
    }
    writes_.emplace_back(reinterpret_cast<const char*>(buf.data()), buf.size());
    return {buf.size(), {}};
  }

  base::Error close() override {
    {
      std::lock_guard<std::mutex> g(mu_);
      ++closes_;
      closed_ = true;
    }
    cv_.notify_all();
    closeEntered_.set();
    if (holdClose_) (void)closeRelease_.wait(base::Context::background());
    return {};
  }

  std::vector<std::string> writes() {
    std::lock_guard<std::mutex> g(mu_);
    return writes_;
  }
  int closes() {
    std::lock_guard<std::mutex> g(mu_);
    return closes_;
  }
  int busy() const { return busy_; }

 private:
  struct Busy {
    explicit Busy(ScriptedConn* c) : c(c) { ++c->busy_; }
    ~Busy() { --c->busy_; }
    ScriptedConn* c;
  };

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> reads_;
  std::deque<base::IoResult> writeResults_;
  std::vector<std::string> writes_;
  bool closed_ = false;
  int closes_ = 0;
  std::atomic<int> busy_{0};
  std::atomic<bool> holdClose_{false};
  base::Event closeEntered_;
  base::Event closeRelease_;
};

std::string joined(const std::vector<std::string>& parts) {
  std::string s;
  for (const auto& p : parts) s += p;
  return s;
}

TEST(Bridge, AdbdClosingItsSideEndsCleanlyAfterDeliveringEverything) {
  ScriptedConn view;
  TcpPair adbd;
  ASSERT_NO_FATAL_FAILURE(TcpPair::make(adbd));
  // Bytes written just before the close still reach the relay.
  adbd.send("last words");
  ::shutdown(adbd.peer, SHUT_WR);

  base::Error err = bridge(view, *adbd.conn);

  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(joined(view.writes()), "last words");
  EXPECT_EQ(view.closes(), 1);
  EXPECT_TRUE(adbd.conn->closed());
  EXPECT_EQ(adbd.readToEnd(), "");
}

TEST(Bridge, FirstCleanEndDecidesEvenWhenTheOtherDirectionFailsOnClose) {
  // The view's read, cut short by the close, fails with an error that on its
  // own would not count as clean.
  ScriptedConn view;
  TcpPair adbd;
  ASSERT_NO_FATAL_FAILURE(TcpPair::make(adbd));
  ASSERT_FALSE(isExpectedClose(base::wrap(base::kCanceled, "failed to get reader")));
  ::shutdown(adbd.peer, SHUT_WR);

  EXPECT_FALSE(bridge(view, *adbd.conn));
}

// How the relay side may end while adbd is idle, and what bridge makes of it.
struct RelayEnd {
  const char* name;
  base::Error err;
  bool clean;
};

void PrintTo(const RelayEnd& c, std::ostream* os) { *os << c.name; }

class BridgeRelayEnd : public ::testing::TestWithParam<RelayEnd> {};

TEST_P(BridgeRelayEnd, DeliversEarlierBytesThenClassifiesTheEnd) {
  const RelayEnd& c = GetParam();
  ScriptedConn view;
  TcpPair adbd;
  ASSERT_NO_FATAL_FAILURE(TcpPair::make(adbd));
  view.pushRead("abc");
  view.pushRead("", c.err);

  base::Error err = bridge(view, *adbd.conn);

  if (c.clean) {
    EXPECT_FALSE(err) << err.message();
  } else {
    EXPECT_TRUE(err.sameAs(c.err)) << err.message();
  }
  // Written to adbd before its connection was closed.
  EXPECT_EQ(adbd.readToEnd(), "abc");
  EXPECT_EQ(view.closes(), 1);
  EXPECT_TRUE(adbd.conn->closed());
}

INSTANTIATE_TEST_SUITE_P(
    Ends, BridgeRelayEnd,
    ::testing::Values(
        RelayEnd{"CloseNormal", base::kEOF, true},
        RelayEnd{"CloseFrameOtherStatus",
                 base::wrap(base::makeError<ws::CloseError>(4000, "bye"),
                            "failed to get reader: received close frame"),
                 true},
        RelayEnd{"TransportEndedBetweenMessages",
                 base::wrap(base::wrap(base::kEOF, "failed to read frame header"),
                            "failed to get reader"),
                 true},
        RelayEnd{"ConnectionAlreadyClosed", base::wrap(base::kClosed, "failed to get reader"),
                 true},
        RelayEnd{"TextMessage",
                 base::newError("unexpected frame type read (expected MessageBinary): MessageText"),
                 false},
        RelayEnd{"EndInsidePayload",
                 base::wrap(base::wrap(base::kUnexpectedEOF, "failed to read frame payload"),
                            "failed to read"),
                 false},
        RelayEnd{"ReadsEOFButIsNotEndOfStream", base::newError("EOF"), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Bridge, BytesThatComeWithAnErrorAreWrittenFirst) {
  ScriptedConn view;
  TcpPair adbd;
  ASSERT_NO_FATAL_FAILURE(TcpPair::make(adbd));
  base::Error broken = base::newError("failed to read: broken");
  view.pushRead("tail", broken);

  EXPECT_TRUE(bridge(view, *adbd.conn).sameAs(broken));
  EXPECT_EQ(adbd.readToEnd(), "tail");
}

TEST(Bridge, ReadsThatNeverProgressEndTheCopyInsteadOfSpinning) {
  // A connection breaking its contract: nothing delivered, nothing reported.
  ScriptedConn view;
  ScriptedConn adbd;
  for (int i = 0; i < 100; ++i) view.pushRead("");

  EXPECT_EQ(bridge(view, adbd).message(), "multiple reads returned no data and no error");
}

TEST(Bridge, AdbdResetIsTheResult) {
  ScriptedConn view;
  TcpPair adbd;
  ASSERT_NO_FATAL_FAILURE(TcpPair::make(adbd));
  adbd.reset();

  base::Error err = bridge(view, *adbd.conn);

  ASSERT_TRUE(err);
  EXPECT_TRUE(err.sameAs(adbd.conn->lastError())) << err.message();
  EXPECT_EQ(err.message(), "read tcp: Connection reset by peer");
}

// Write outcomes on either side and the bridge's result.
struct WriteEnd {
  const char* name;
  bool toAdbd;  // the failing write is the relay-to-adbd copy's
  base::IoResult result;
  const char* message;  // nullptr: clean
};

void PrintTo(const WriteEnd& c, std::ostream* os) { *os << c.name; }

class BridgeWriteEnd : public ::testing::TestWithParam<WriteEnd> {};

TEST_P(BridgeWriteEnd, EndsTheBridge) {
  const WriteEnd& c = GetParam();
  ScriptedConn view;
  ScriptedConn adbd;
  if (c.toAdbd) {
    adbd.pushWriteResult(c.result);
    view.pushRead("12345");
  } else {
    view.pushWriteResult(c.result);
    adbd.pushRead("12345");
  }

  base::Error err = bridge(view, adbd);

  if (c.message == nullptr) {
    EXPECT_FALSE(err) << err.message();
  } else {
    EXPECT_EQ(err.message(), c.message);
    if (c.result.err) {
      EXPECT_TRUE(err.sameAs(c.result.err));
    }
  }
  EXPECT_EQ(view.closes(), 1);
  EXPECT_EQ(adbd.closes(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, BridgeWriteEnd,
    ::testing::Values(
        WriteEnd{"AdbdWriteFails",
                 true,
                 {2, base::newError("write tcp: broken pipe")},
                 "write tcp: broken pipe"},
        WriteEnd{"AdbdShortWrite", true, {4, {}}, "short write"},
        WriteEnd{"AdbdWriteTakesNothing", true, {0, {}}, "short write"},
        WriteEnd{"AdbdWriteClaimsTooMuch", true, {6, {}}, "invalid write result"},
        WriteEnd{"RelayWriteFails",
                 false,
                 {0, base::wrap(base::newError("write tcp: connection reset by peer"),
                                "failed to write msg: failed to write frame")},
                 "failed to write msg: failed to write frame: write tcp: connection reset by peer"},
        WriteEnd{"RelayAlreadyTornDown",
                 false,
                 {0, base::wrap(base::kClosed, "failed to write msg")},
                 nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Bridge, LargeAdbdWriteLeavesInChunksOfAtMostOneBuffer) {
  ScriptedConn view;
  TcpPair adbd;
  ASSERT_NO_FATAL_FAILURE(TcpPair::make(adbd));
  const std::string data = patterned(100000);
  std::thread writer([&] {
    adbd.send(data);
    ::shutdown(adbd.peer, SHUT_WR);
  });

  base::Error err = bridge(view, *adbd.conn);
  writer.join();

  EXPECT_FALSE(err) << err.message();
  std::vector<std::string> writes = view.writes();
  for (const auto& w : writes) {
    EXPECT_GE(w.size(), 1u);
    EXPECT_LE(w.size(), kBridgeChunkSize);
  }
  EXPECT_TRUE(joined(writes) == data);
}

TEST(Bridge, LargeRelayMessageReachesAdbdWhole) {
  ScriptedConn view;
  TcpPair adbd;
  ASSERT_NO_FATAL_FAILURE(TcpPair::make(adbd));
  const std::string data = patterned(100000);
  view.pushRead(data);
  view.pushRead("", base::kEOF);
  auto got = std::async(std::launch::async, [&] { return adbd.readToEnd(); });

  EXPECT_FALSE(bridge(view, *adbd.conn));
  EXPECT_TRUE(got.get() == data);
}

TEST(Bridge, ClosesTheViewFirstAndAdbdOnlyOnceThatCloseReturned) {
  ScriptedConn view;
  ScriptedConn adbd;
  view.holdClose();
  view.pushRead("", base::kEOF);
  auto result = std::async(std::launch::async, [&] { return bridge(view, adbd); });

  ASSERT_TRUE(view.closeEntered().wait(base::withTimeout(base::Context(), 10s).ctx));
  EXPECT_EQ(adbd.closes(), 0);
  view.releaseClose();

  EXPECT_FALSE(result.get());
  EXPECT_EQ(adbd.closes(), 1);
}

TEST(Bridge, NoCopyIsInsideEitherConnectionOnceItReturns) {
  ScriptedConn view;
  ScriptedConn adbd;
  view.pushRead("x");
  adbd.pushRead("y");
  adbd.pushRead("", base::kEOF);

  EXPECT_FALSE(bridge(view, adbd));
  EXPECT_EQ(view.busy(), 0);
  EXPECT_EQ(adbd.busy(), 0);
}

}  // namespace
}  // namespace varnod
