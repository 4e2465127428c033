// Against an independent WebSocket server (Debian's python3-websockets),
// started by the test on loopback: large binary messages both ways, pings
// both ways, the server's close codes, and our closing handshake.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>

#include "platform/ws/relay_conn.h"
#include "platform/ws/stream_view.h"
#include "tests/support/run_binary.h"
#include "tests/support/socket_pair.h"
#include "tests/support/ws_test_handshake.h"

namespace ws {
namespace {

using testsupport::bytesOf;
using namespace std::chrono_literals;

class Interop : public ::testing::Test {
 protected:
  // Starts the server script once for the whole suite and waits up to 20s for its stderr to hold
  // "PORT " followed by a newline. An ASSERT failure here returns early with port_ still 0, so
  // SetUp then skips every test.
  static void SetUpTestSuite() {
    server_ = new testsupport::Process();
    testsupport::ProcessSpec spec;
    spec.program = "/usr/bin/python3";
    spec.argv = {"python3", std::string(VARNOD_SOURCE_DIR) + "/tests/support/ws_interop_peer.py"};
    spec.env = {"PYTHONDONTWRITEBYTECODE=1"};
    spec.stdoutMode = testsupport::StreamMode::kDevNull;
    base::Error err = server_->start(spec);
    ASSERT_FALSE(err) << err.message();
    bool up = server_->waitForStderr(
        [](std::string_view e) {
          auto at = e.find("PORT ");
          return at != std::string_view::npos && e.find('\n', at) != std::string_view::npos;
        },
        20s);
    ASSERT_TRUE(up) << "server did not start: " << server_->err();
    // std::stoi stops at the newline, so only the digits after "PORT " become the port.
    port_ = static_cast<std::uint16_t>(
        std::stoi(server_->err().substr(server_->err().find("PORT ") + 5)));
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    if (port_ == 0) GTEST_SKIP() << "no server";
  }

  std::shared_ptr<RelayConn> connect(const std::string& path) {
    auto tcp = testsupport::connectLoopback(port_);
    if (!tcp.ok()) {
      ADD_FAILURE() << tcp.error().message();
      return nullptr;
    }
    ConnOptions opts;
    auto conn = testsupport::testHandshake(std::move(tcp).value(),
                                           "127.0.0.1:" + std::to_string(port_), path, opts);
    if (!conn.ok()) {
      ADD_FAILURE() << conn.error().message();
      return nullptr;
    }
    return conn.value();
  }

  // Reads until at least size bytes are collected, keeping the bytes of a read that also returned
  // an error. The first error ends the loop and is stored in *err, so err must not be null.
  static std::string readMessage(StreamView& view, std::size_t size, base::Error* err) {
    std::string out;
    std::string buf(32768, '\0');
    while (out.size() < size) {
      base::IoResult r = view.read({reinterpret_cast<std::uint8_t*>(buf.data()), buf.size()});
      out.append(buf.data(), r.n);
      if (r.err) {
        *err = r.err;
        break;
      }
    }
    return out;
  }

  static testsupport::Process* server_;
  static std::uint16_t port_;
};

testsupport::Process* Interop::server_ = nullptr;
std::uint16_t Interop::port_ = 0;

TEST_F(Interop, BinaryEchoOfLargeMessages) {
  auto conn = connect("/echo");
  ASSERT_TRUE(conn);
  StreamView view(base::Context::background(), conn);
  std::string sent;
  // The sizes straddle the length forms: 125 and 126 around the 7-bit limit, 65535 and 65536
  // around the 16-bit one, plus 3 << 20 bytes.
  std::vector<std::size_t> sizes = {1, 125, 126, 65535, 65536, 32768, 3 << 20};
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    std::string m(sizes[i], '\0');
    // The pattern shifts with the message index i and with every 512-byte block (j >> 9), so bytes
    // delivered out of place would not compare equal.
    for (std::size_t j = 0; j < m.size(); ++j) m[j] = static_cast<char>((j * 31 + i) ^ (j >> 9));
    sent += m;
  }
  // Writes run on another thread while this one reads the echo, so the echoed bytes are drained as
  // the largest message goes out.
  auto writer = std::async(std::launch::async, [&] {
    std::size_t at = 0;
    for (std::size_t n : sizes) {
      if (base::Error err = view.write(bytesOf(std::string_view(sent).substr(at, n))).err)
        return err;
      at += n;
    }
    return base::Error();
  });
  base::Error err;
  std::string got = readMessage(view, sent.size(), &err);
  EXPECT_FALSE(err) << err.message();
  EXPECT_FALSE(writer.get());
  EXPECT_TRUE(got == sent);
  EXPECT_FALSE(view.close());
}

TEST_F(Interop, ServerPingIsAnswered) {
  auto conn = connect("/ping");
  ASSERT_TRUE(conn);
  StreamView view(base::Context::background(), conn);
  base::Error err;
  EXPECT_EQ(readMessage(view, 7, &err), "pong-ok");
  EXPECT_FALSE(err) << err.message();
  EXPECT_FALSE(view.close());
}

TEST_F(Interop, OurPingIsAnswered) {
  auto conn = connect("/echo");
  ASSERT_TRUE(conn);
  StreamView view(base::Context::background(), conn);
  // Pongs are seen only while a read runs, so a read waits in the background for the whole time
  // both pings are under way.
  auto reader = std::async(std::launch::async, [&] {
    base::Error err;
    readMessage(view, 1, &err);
    return err;
  });
  // Both pings share one 10-second bound.
  base::Derived bound = base::withTimeout(base::Context::background(), 10s);
  EXPECT_FALSE(conn->ping(bound.ctx));
  EXPECT_FALSE(conn->ping(bound.ctx));
  // The pending read may meet the server's answer to our close frame before
  // the watchdog ends it; either way it ends, and the connection is closed.
  (void)view.close();
  base::Error ended = reader.get();
  EXPECT_TRUE(base::is(ended, base::kCanceled) || base::is(ended, base::kClosed) ||
              ended.sameAs(base::kEOF))
      << ended.message();
  EXPECT_TRUE(conn->isClosed());
}

TEST_F(Interop, ServerCloseCodes) {
  struct Case {
    std::string path;
    bool eof;
    std::string error;
  };
  // Codes 1000 and 1001 end the read as EOF; other codes surface as an error naming the status and
  // the reason.
  const Case cases[] = {
      {"/close/1000/", true, ""},
      {"/close/1001/going", true, ""},
      {"/close/4000/bye", false,
       "failed to get reader: received close frame: status = StatusCode(4000) and reason = "
       "\"bye\""},
      {"/close/1011/oops", false,
       "failed to get reader: received close frame: status = StatusInternalError and reason = "
       "\"oops\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto conn = connect(c.path);
    ASSERT_TRUE(conn);
    StreamView view(base::Context::background(), conn);
    std::uint8_t buf[16];
    base::IoResult r = view.read(buf);
    if (c.eof) {
      EXPECT_TRUE(r.err.sameAs(base::kEOF)) << r.err.message();
    } else {
      EXPECT_EQ(r.err.message(), c.error);
    }
    EXPECT_TRUE(conn->isClosed());
    EXPECT_FALSE(view.close()) << "nothing left to close";
  }
}

TEST_F(Interop, OurClosingHandshake) {
  auto conn = connect("/await-close");
  ASSERT_TRUE(conn);
  // The server logs the code and reason it received, which shows that our close frame arrived
  // intact.
  EXPECT_FALSE(conn->close(1000, "done"));
  EXPECT_TRUE(server_->waitForStderrText("closed 1000 done", 10s)) << server_->err();
}

}  // namespace
}  // namespace ws
