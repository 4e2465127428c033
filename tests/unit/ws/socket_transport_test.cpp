// Frames over the transports the daemon really uses: TCP (whose scattered
// reads let a payload land in the caller's buffer and the next frame's header
// in the read buffer at once) and TLS over TCP (whose writeMore() gathers a
// frame's pieces into full records), against a raw peer on loopback.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/event.h"
#include "platform/net/scatter_read.h"
#include "platform/net/tcp.h"
#include "platform/net/tcp_conn.h"
#include "platform/net/tls.h"
#include "platform/ws/relay_conn.h"
#include "platform/ws/stream_view.h"
#include "tests/support/socket_pair.h"
#include "tests/support/test_ca.h"
#include "tests/support/tls_server.h"
#include "tests/support/ws_frames.h"

namespace ws {
namespace {

using namespace testsupport::wsframes;
using namespace std::chrono_literals;
using testsupport::bytesOf;

// A listening socket on 127.0.0.1.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(fd_, 4) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
      return;
    }
    address_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  const std::string& address() const { return address_; }
  // The next connection, as the scripted peer; its reads give up after 20 s.
  std::unique_ptr<FdConn> accept() const {
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return nullptr;
    auto peer = std::make_unique<FdConn>(fd);
    peer->setReadTimeout(20s);
    return peer;
  }

 private:
  int fd_ = -1;
  std::string address_;
};

// Payload bytes that tell frames and offsets apart.
std::string payloadBytes(int frame, std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = static_cast<char>(i * 7 + (i >> 8) * 13 + static_cast<std::size_t>(frame) * 101);
  }
  return out;
}

// Reads a view until it has delivered n bytes; the size of every read.
std::string readStream(StreamView& view, std::size_t n, std::vector<std::size_t>* sizes) {
  std::string got;
  std::vector<std::uint8_t> buf(65536);
  while (got.size() < n) {
    base::IoResult r = view.read(buf);
    got.append(reinterpret_cast<const char*>(buf.data()), r.n);
    if (sizes != nullptr) sizes->push_back(r.n);
    if (r.err) {
      ADD_FAILURE() << "after " << got.size() << " bytes: " << r.err.message();
      break;
    }
  }
  return got;
}

// What a read of the view returns frame by frame: a payload in pieces of at
// most the 65536-byte buffer.
void addReadSizes(std::vector<std::size_t>& sizes, std::size_t payload) {
  for (; payload > 65536; payload -= 65536) sizes.push_back(65536);
  sizes.push_back(payload);
}

// Waits until fd holds n unread bytes (the peer's writes have all arrived).
bool waitUnread(int fd, std::size_t n) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    int avail = 0;
    if (::ioctl(fd, FIONREAD, &avail) != 0) return false;
    if (static_cast<std::size_t>(avail) >= n) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
}

// A large frame, a small one behind it, and a large one again, over TCP,
// arriving in various cuts: the payloads come out exact, frame by frame, and
// the small frame is neither lost nor mixed into the large one's payload.
TEST(SocketTransport, LargeThenSmallFramesOverTcp) {
  Listener listener;
  const std::size_t firstSizes[] = {4096, 10000, 32768, 70000};
  struct Cut {
    const char* what;
    // Offsets into the wire at which the peer's writes end; given the
    // first frame's wire size.
    std::vector<std::size_t> (*at)(std::size_t first, std::size_t wire);
  };
  const Cut cuts[] = {
      {"all at once", [](std::size_t, std::size_t) { return std::vector<std::size_t>{}; }},
      {"cut just before the next header",
       [](std::size_t first, std::size_t) { return std::vector<std::size_t>{first}; }},
      {"cut inside the next header",
       [](std::size_t first, std::size_t) { return std::vector<std::size_t>{first + 1}; }},
      {"cut one byte short of the payload's end",
       [](std::size_t first, std::size_t) { return std::vector<std::size_t>{first - 1}; }},
      {"1000-byte pieces",
       [](std::size_t, std::size_t wire) {
         std::vector<std::size_t> at;
         for (std::size_t i = 1000; i < wire; i += 1000) at.push_back(i);
         return at;
       }},
  };
  for (std::size_t size : firstSizes) {
    for (const Cut& cut : cuts) {
      SCOPED_TRACE(std::to_string(size) + "-byte frame, " + cut.what);
      auto dialed = net::dialTCP(base::Context::background(), listener.address());
      ASSERT_TRUE(dialed.ok()) << dialed.error().message();
      ASSERT_NE(dynamic_cast<net::ScatterRead*>(dialed.value().get()), nullptr);
      std::unique_ptr<FdConn> peer = listener.accept();
      ASSERT_NE(peer, nullptr);
      ConnOptions opts;
      opts.timing = testTiming();
      auto conn = RelayConn::make(std::move(dialed).value(), "", opts);
      // Bounded, so that bytes that never come fail the test instead of
      // hanging it.
      const base::Derived bound = base::withTimeout(base::Context::background(), 10s);
      StreamView view(bound.ctx, conn);

      const std::string big1 = payloadBytes(1, size);
      const std::string small = "tail";
      const std::string big2 = payloadBytes(2, 5000);
      const std::string firstFrame = frame(kOpBinary, big1);
      const std::string wire = firstFrame + frame(kOpBinary, small) + frame(kOpBinary, big2);
      std::vector<std::size_t> ends = cut.at(firstFrame.size(), wire.size());
      ends.push_back(wire.size());
      std::thread writer([&] {
        std::size_t from = 0;
        for (std::size_t end : ends) {
          if (peer->writeAll(std::string_view(wire).substr(from, end - from))) return;
          from = end;
        }
      });
      std::vector<std::size_t> sizes, want;
      addReadSizes(want, big1.size());
      addReadSizes(want, small.size());
      addReadSizes(want, big2.size());
      const std::string got = readStream(view, big1.size() + small.size() + big2.size(), &sizes);
      writer.join();
      EXPECT_EQ(sizes, want) << "reads crossed a frame's end";
      EXPECT_TRUE(got.substr(0, big1.size()) == big1) << "first payload differs";
      EXPECT_EQ(got.substr(big1.size(), small.size()), small);
      EXPECT_TRUE(got.substr(big1.size() + small.size()) == big2) << "third payload differs";
    }
  }
}

// Passes calls on to a TCP connection and records the reads.
class ReadRecorder final : public net::Conn, public net::ScatterRead {
 public:
  struct Call {
    bool scattered;
    std::size_t first, second, n;
  };
  explicit ReadRecorder(net::ConnPtr tcp)
      : tcp_(std::move(tcp)), scatter_(dynamic_cast<net::ScatterRead&>(*tcp_)) {}
  base::IoResult read(std::span<std::uint8_t> buf) override {
    base::IoResult r = tcp_->read(buf);
    record({false, buf.size(), 0, r.n});
    return r;
  }
  base::IoResult readScatter(std::span<std::uint8_t> first,
                             std::span<std::uint8_t> second) override {
    base::IoResult r = scatter_.readScatter(first, second);
    record({true, first.size(), second.size(), r.n});
    return r;
  }
  base::IoResult write(std::span<const std::uint8_t> buf) override { return tcp_->write(buf); }
  base::Error close() override { return tcp_->close(); }
  std::vector<Call> calls() {
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
  }

 private:
  void record(const Call& c) {
    std::lock_guard<std::mutex> g(mu_);
    calls_.push_back(c);
  }
  net::ConnPtr tcp_;
  net::ScatterRead& scatter_;
  std::mutex mu_;
  std::vector<Call> calls_;
};

// With everything there, the large payload's read also takes the small
// frame behind it (header and payload) into the read buffer: the small frame
// costs no read of its own, and its bytes are the right ones.
TEST(SocketTransport, NextHeaderComesWithTheLargePayload) {
  Listener listener;
  auto dialed = net::dialTCP(base::Context::background(), listener.address());
  ASSERT_TRUE(dialed.ok()) << dialed.error().message();
  const int fd = dynamic_cast<net::TcpConn&>(*dialed.value()).nativeHandle();
  std::unique_ptr<FdConn> peer = listener.accept();
  ASSERT_NE(peer, nullptr);
  auto recorder = std::make_unique<ReadRecorder>(std::move(dialed).value());
  ReadRecorder* rec = recorder.get();
  ConnOptions opts;
  opts.timing = testTiming();
  auto conn = RelayConn::make(std::move(recorder), "", opts);
  const base::Derived bound = base::withTimeout(base::Context::background(), 20s);
  StreamView view(bound.ctx, conn);

  const std::string big = payloadBytes(3, 10000);
  const std::string wire = frame(kOpBinary, big) + frame(kOpBinary, "tail");
  ASSERT_FALSE(peer->writeAll(wire));
  ASSERT_TRUE(waitUnread(fd, wire.size()));
  std::vector<std::size_t> sizes;
  const std::string got = readStream(view, big.size() + 4, &sizes);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{10000, 4}));
  EXPECT_TRUE(got.substr(0, big.size()) == big);
  EXPECT_EQ(got.substr(big.size()), "tail");

  // The buffer's fill took the header and the payload's start; the rest of
  // the payload came with the whole next frame (2 + 4 bytes) in one call.
  const auto calls = rec->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_FALSE(calls[0].scattered);
  EXPECT_EQ(calls[0].n, 4096u);
  EXPECT_TRUE(calls[1].scattered);
  EXPECT_EQ(calls[1].first, 10000u - (4096 - 4));
  EXPECT_EQ(calls[1].n, calls[1].first + 6) << "the next frame did not come in the same read";
}

// A frame as the relay reads it, parsed and unmasked by the test itself (not
// by the code under test). Header fields this side never sends (no fin, no
// mask, reserved bits, a length past what was written) fail at once, before
// a wrong length could make the peer wait or allocate.
struct PeerFrame {
  int opcode = -1;
  std::string payload;
};

base::Result<PeerFrame> readClientFrame(FdConn& peer, std::size_t maxLength) {
  auto head = peer.readExactly(2);
  if (!head.ok()) return head.error();
  const auto b0 = static_cast<std::uint8_t>(head.value()[0]);
  const auto b1 = static_cast<std::uint8_t>(head.value()[1]);
  if ((b0 & 0xF0) != 0x80 || (b1 & 0x80) == 0) {
    return base::newError("unexpected header bytes " + std::to_string(b0) + " " +
                          std::to_string(b1));
  }
  std::uint64_t length = b1 & 0x7F;
  if (length >= 126) {
    auto ext = peer.readExactly(length == 126 ? 2 : 8);
    if (!ext.ok()) return ext.error();
    length = 0;
    for (char c : ext.value()) length = (length << 8) | static_cast<std::uint8_t>(c);
  }
  if (length > maxLength) return base::newError("length " + std::to_string(length));
  auto key = peer.readExactly(4);
  if (!key.ok()) return key.error();
  auto payload = peer.readExactly(static_cast<std::size_t>(length));
  if (!payload.ok()) return payload.error();
  PeerFrame f{b0 & 0x0F, std::move(payload).value()};
  for (std::size_t i = 0; i < f.payload.size(); ++i) {
    f.payload[i] = static_cast<char>(f.payload[i] ^ key.value()[i % 4]);
  }
  return f;
}

enum class Transport { kTcp, kTls };

class FramesToRawPeer : public ::testing::TestWithParam<Transport> {
 protected:
  // Dials the listener over TCP, or over TLS through a TLS server that passes
  // the plaintext on to the listener; the listener's connection is the peer.
  void SetUp() override {
    std::string target = listener.address();
    if (GetParam() == Transport::kTls) {
      ca = std::make_unique<testsupport::TestCa>();
      tlsServer = std::make_unique<testsupport::TlsServer>(
          ca->issueServer({"relay.test"}),
          testsupport::TlsServer::Options{
              .handler = testsupport::TlsServer::forwardTo(listener.address())});
      target = tlsServer->address();
    }
    auto dialed = net::dialTCP(base::Context::background(), target);
    ASSERT_TRUE(dialed.ok()) << dialed.error().message();
    net::ConnPtr transport = std::move(dialed).value();
    if (GetParam() == Transport::kTls) {
      net::TlsOptions o;
      o.serverName = "relay.test";
      o.roots = ca->trustStore();
      auto tls = net::tlsClient(base::Context::background(), std::move(transport), o);
      ASSERT_TRUE(tls.ok()) << tls.error().message();
      transport = std::move(tls).value();
    }
    peer = listener.accept();
    ASSERT_NE(peer, nullptr);
    ConnOptions opts;
    opts.timing = testTiming();
    conn = RelayConn::make(std::move(transport), "", opts);
  }

  Listener listener;
  std::unique_ptr<testsupport::TestCa> ca;
  std::unique_ptr<testsupport::TlsServer> tlsServer;
  std::unique_ptr<FdConn> peer;
  std::shared_ptr<RelayConn> conn;
};

// 32768-byte frames back to back, with pings sent from another thread while
// they flow: each frame arrives whole, in order, masked, byte for byte; the
// pings come between frames, in order, and are answered.
TEST_P(FramesToRawPeer, LargeFramesWithPingsBetween) {
  constexpr int kFrames = 48;  // while the pings go ...
  constexpr int kAfter = 2;    // ... and after them
  constexpr int kPings = 8;
  constexpr std::size_t kSize = 32768;

  // Every wait is bounded, so that a frame lost or cut fails the test
  // instead of hanging it.
  const base::Derived bound = base::withTimeout(base::Context::background(), 30s);
  // Pongs are seen only while a read runs.
  StreamView view(bound.ctx, conn);
  std::thread reader([&] {
    std::uint8_t buf[1024];
    while (!view.read(buf).err) {
    }
  });
  base::Event firstFrameSeen;
  std::vector<std::string> payloads, pings;
  std::vector<std::size_t> pingAfter;  // frames seen before each ping
  std::thread relay([&] {
    while (payloads.size() < static_cast<std::size_t>(kFrames + kAfter)) {
      auto f = readClientFrame(*peer, kSize);
      if (!f.ok()) {
        ADD_FAILURE() << "after " << payloads.size() << " frames: " << f.error().message();
        break;
      }
      if (f.value().opcode == kOpPing) {
        pings.push_back(f.value().payload);
        pingAfter.push_back(payloads.size());
        if (peer->writeAll(frame(kOpPong, pings.back()))) break;
        continue;
      }
      if (f.value().opcode != kOpBinary) {
        ADD_FAILURE() << "after " << payloads.size() << " frames: opcode " << f.value().opcode;
        break;
      }
      payloads.push_back(std::move(f.value().payload));
      firstFrameSeen.set();
    }
    firstFrameSeen.set();
  });
  std::thread pinger([&] {
    firstFrameSeen.wait(base::Context::background());
    for (int i = 0; i < kPings; ++i) {
      base::Error err = conn->ping(bound.ctx);
      EXPECT_FALSE(err) << "ping " << i + 1 << ": " << err.message();
    }
  });
  auto writeFrames = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      const std::string payload = payloadBytes(i, kSize);
      base::IoResult r = conn->writeFrame(kOpBinary, bytesOf(payload), bound.ctx);
      EXPECT_EQ(r.n, kSize);
      if (r.err) {
        ADD_FAILURE() << "frame " << i << ": " << r.err.message();
        return;
      }
    }
  };
  writeFrames(0, kFrames);
  pinger.join();
  writeFrames(kFrames, kFrames + kAfter);
  relay.join();
  // The peer's end ends the reader (through the TLS server's close too).
  (void)peer->close();
  reader.join();

  ASSERT_EQ(payloads.size(), static_cast<std::size_t>(kFrames + kAfter));
  for (int i = 0; i < kFrames + kAfter; ++i) {
    EXPECT_TRUE(payloads[static_cast<std::size_t>(i)] == payloadBytes(i, kSize))
        << "frame " << i << " differs";
  }
  std::vector<std::string> wantPings;
  for (int i = 1; i <= kPings; ++i) wantPings.push_back(std::to_string(i));
  EXPECT_EQ(pings, wantPings);
  for (std::size_t after : pingAfter) {
    EXPECT_GE(after, 1u) << "a ping before the first frame";
    EXPECT_LE(after, static_cast<std::size_t>(kFrames)) << "a ping after its pong was awaited";
  }
}

INSTANTIATE_TEST_SUITE_P(TcpAndTls, FramesToRawPeer,
                         ::testing::Values(Transport::kTcp, Transport::kTls), [](const auto& info) {
                           return info.param == Transport::kTcp ? "tcp" : "tls";
                         });

}  // namespace
}  // namespace ws
