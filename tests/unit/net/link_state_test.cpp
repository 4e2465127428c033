// What a TCP connection tells of its link: bytes taken and acknowledged,
// bytes that arrived and those waiting unread; also while a write waits for
// room, which is when a slow link must still show that it moves.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "platform/base/context.h"
#include "platform/net/link_state.h"
#include "platform/net/tcp_conn.h"
#include "tests/support/socket_pair.h"

namespace net {
namespace {

using namespace std::chrono_literals;
using testsupport::bytesOf;

// The kernel acknowledges and queues on its own time, with nothing to wait
// on: this looks again every millisecond, for at most 10 s.
std::optional<LinkState> stateWhen(TcpConn& conn, const std::function<bool(const LinkState&)>& ok) {
  const auto until = base::Clock::now() + 10s;
  for (;;) {
    std::optional<LinkState> s = conn.linkState();
    if (s && ok(*s)) return s;
    if (base::Clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(1ms);
  }
}

TEST(TcpLinkState, CountsWhatWentOutAndWhatCameIn) {
  testsupport::TcpPair p = testsupport::makeTcpPair();
  std::optional<LinkState> fresh = p.a->linkState();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->sent, 0u);
  EXPECT_EQ(fresh->acked, 0u);
  EXPECT_EQ(fresh->unread, 0u);

  ASSERT_FALSE(p.a->write(bytesOf(std::string(1000, 'x'))).err);
  std::optional<LinkState> out =
      stateWhen(*p.a, [](const LinkState& s) { return s.acked == 1000; });
  ASSERT_TRUE(out) << "never acknowledged";
  EXPECT_EQ(out->sent, 1000u);

  ASSERT_FALSE(p.b->writeAll(std::string(300, 'y')));
  std::optional<LinkState> in = stateWhen(*p.a, [](const LinkState& s) { return s.unread == 300; });
  ASSERT_TRUE(in) << "never arrived";
  EXPECT_EQ(in->arrived, 300u);
  // Bytes read are still bytes that arrived.
  std::uint8_t buf[100];
  ASSERT_EQ(p.a->read(buf).n, 100u);
  std::optional<LinkState> read = p.a->linkState();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->unread, 200u);
  EXPECT_EQ(read->arrived, 300u);
}

// A write waits for room while the peer takes its bytes slowly: the count of
// what the kernel took keeps up meanwhile, so what the peer takes shows as
// acknowledged although the write has not returned.
TEST(TcpLinkState, ShowsProgressWhileAWriteWaitsForRoom) {
  testsupport::TcpPair p = testsupport::makeTcpPair(true);
  const std::string big(4 << 20, 'd');
  auto writing = std::async(std::launch::async, [&] { return p.a->write(bytesOf(big)).err; });
  // Stalled: the peer reads nothing, bytes wait, nothing more is acknowledged.
  std::optional<LinkState> stalled;
  std::optional<LinkState> previous;
  stalled = stateWhen(*p.a, [&](const LinkState& s) {
    const bool same = previous && previous->acked == s.acked && previous->sent == s.sent &&
                      s.sent > s.acked && s.acked > 0;
    previous = s;
    return same;
  });
  ASSERT_TRUE(stalled);
  ASSERT_EQ(writing.wait_for(0s), std::future_status::timeout) << "the buffers took it all";

  ASSERT_TRUE(p.b->readExactly(256 << 10).ok());
  std::optional<LinkState> moved =
      stateWhen(*p.a, [&](const LinkState& s) { return s.acked > stalled->acked; });
  ASSERT_TRUE(moved) << "what the peer took never showed";
  EXPECT_GE(moved->sent, moved->acked);
  EXPECT_EQ(writing.wait_for(0s), std::future_status::timeout) << "the write went through";

  (void)p.a->close();
  EXPECT_TRUE(base::is(writing.get(), base::kClosed));
  EXPECT_FALSE(p.a->linkState()) << "closed";
}

}  // namespace
}  // namespace net
