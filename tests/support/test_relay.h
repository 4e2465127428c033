#pragma once

// A loopback relay for the device's side of the tunnel: it answers the
// WebSocket opening handshake (or refuses it with another status), and lets
// a test play the desktop peer on each upgraded connection: send binary,
// text, ping and close frames (or raw bytes), take the messages the device
// sent, and see its close frame and the end of its connection. Pings are
// answered and a close frame is echoed unless the test says otherwise.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/context.h"
#include "tests/support/proxy_servers.h"

namespace testsupport {

// One frame from relay to device, unmasked, as the relay would send it.
std::string encodeServerFrame(bool fin, int opcode, std::string_view payload);

// A close frame's payload: the status big-endian, then the reason.
std::string closePayload(int status, std::string_view reason);

// The upgrade request as the relay received it.
struct RelayRequest {
  std::string requestLine;  // "GET /path?query HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> fields;

  // The value of the first field of that name (any case), "" when absent.
  std::string header(std::string_view name) const;
  // How many lines of that name (any case) the request held.
  int count(std::string_view name) const;
};

struct RelayMessage {
  int opcode = 0;  // 1 text, 2 binary
  std::string payload;
};

struct RelayCloseFrame {
  bool hasStatus = false;
  int status = 0;
  std::string reason;
};

// One upgraded device connection, from the relay's side.
class RelayPeer {
 public:
  explicit RelayPeer(int fd, RelayRequest request) : fd_(fd), request_(std::move(request)) {}
  RelayPeer(const RelayPeer&) = delete;
  RelayPeer& operator=(const RelayPeer&) = delete;

  const RelayRequest& request() const { return request_; }

  // Sending; each returns false once the connection is gone.
  bool sendBinary(std::string_view payload);
  bool sendText(std::string_view payload);
  bool sendPing(std::string_view payload);
  bool sendClose(int status, std::string_view reason);
  bool sendCloseWithoutStatus();
  bool sendRaw(std::string_view bytes);
  // Ends the TCP connection both ways without a close frame.
  void closeTransport();
  // Ends the relay's sending side only: the device reads the end, and what
  // it still sends arrives.
  void endSending();

  // The next data message the device sent (binary or text), or nullopt when
  // none came within timeout or the connection ended without one.
  std::optional<RelayMessage> nextMessage(std::chrono::milliseconds timeout);
  // Binary payloads, joined, until n bytes came; the sizes of the messages
  // taken are appended to sizes when given. nullopt on timeout or when the
  // connection ended first.
  std::optional<std::string> readBinary(std::size_t n, std::chrono::milliseconds timeout,
                                        std::vector<std::size_t>* sizes = nullptr);
  // The close frame the device sent, once it came.
  std::optional<RelayCloseFrame> waitForClose(std::chrono::milliseconds timeout);
  // True once the device's side of the connection has ended.
  bool waitForEnd(std::chrono::milliseconds timeout);
  bool ended() const;
  // Pings the device sent, once there were at least n; false when the
  // connection ended or the time passed first.
  bool waitForPings(int n, std::chrono::milliseconds timeout);
  int pings() const;
  // True once the device answered a ping with this payload; false when the
  // connection ended or the time passed first.
  bool waitForPong(std::string_view payload, std::chrono::milliseconds timeout);
  // Frames from the device that broke the client rules (unmasked, ...).
  int violations() const;

  // Stops reading and answering, as a hung relay process whose kernel still
  // acknowledges: the frame being read (if any) is taken, unanswered, and
  // whatever the device sends after it piles up in the socket buffers. The
  // device's end of the connection, or stop(), still ends it.
  void hang();
  // Hangs as hang() does as soon as the device's n-th ping has been read,
  // leaving that ping unanswered: what the relay has taken is then decided
  // by the relay, not by when the test calls hang(). Set before that ping.
  void hangAtPing(int n);

  // Behaviour, to be set before the device acts on it.
  void setAnswerPings(bool on);
  void setEchoClose(bool on);
  // Runs on the relay's reader thread when the device's close frame arrives,
  // before any echo.
  void setOnClose(std::function<void(const RelayCloseFrame&)> fn);

  // The relay's reader: runs on the connection's own thread until the
  // device's side ends. Not for tests.
  void serve();

 private:
  bool send(std::string_view bytes);
  void handleFrame(int opcode, bool fin, std::string payload);

  const int fd_;
  const RelayRequest request_;

  std::mutex writeMu_;  // one frame on the wire at a time
  bool gone_ = false;   // under writeMu_: the fd is no more to be used
  bool closeSent_ = false;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<RelayMessage> messages_;
  std::optional<RelayCloseFrame> close_;
  bool ended_ = false;
  int pings_ = 0;
  std::vector<std::string> pongs_;
  int violations_ = 0;
  bool answerPings_ = true;
  bool echoClose_ = true;
  bool hung_ = false;
  int hangAtPing_ = 0;  // 0: no ping hangs the relay
  std::function<void(const RelayCloseFrame&)> onClose_;

  // Reader state: the message being put together.
  int messageOpcode_ = 0;
  std::string messagePayload_;
};

class TestRelay {
 public:
  // status: 101 upgrades; any other status refuses with an empty body.
  explicit TestRelay(int status = 101);
  ~TestRelay();
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  // ws://127.0.0.1:PORT/tunnel?role=device&session=s1
  std::string url() const;
  std::string address() const { return server_->address(); }

  // The next upgraded connection, or null when none came within timeout.
  std::shared_ptr<RelayPeer> accept(std::chrono::milliseconds timeout);
  // The same, waiting until ctx ends.
  std::shared_ptr<RelayPeer> accept(const base::Context& ctx);
  // Every upgrade request so far, refused ones included.
  std::vector<RelayRequest> requests() const;

  // Stops accepting and ends every connection.
  void stop();

 private:
  void handle(int fd);

  const int status_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<RelayPeer>> pending_;
  std::vector<RelayRequest> requests_;
  std::unique_ptr<proxies::LoopbackServer> server_;
};

}  // namespace testsupport
