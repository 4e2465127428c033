/*
 * Plays the relay end of a WebSocket tunnel on loopback for tests. TestRelay's LoopbackServer runs
 * handle on each connection's thread: it reads the HTTP head and records the request, then either
 * refuses with the configured status or answers 101 and hands the socket to a new RelayPeer, which
 * is queued for accept while its serve loop occupies that same thread. serve decodes the device's
 * frames and handleFrame updates mu_-guarded state (messages, pings, pongs, close frame, end),
 * which the test's wait methods block on through cv_. Writes from the test thread and the reader
 * thread both pass through writeMu_, which also guards gone_, so nothing is written once serve has
 * finished.
 */
#include "tests/support/test_relay.h"

#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

namespace testsupport {

namespace {

// The fixed suffix the WebSocket handshake appends to the client's key before hashing.
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string acceptKey(std::string_view key) {
  std::string input(key);
  input += kAcceptGuid;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha1(), nullptr);
  // Base64 size: a 20-byte SHA-1 digest gives 4*((20+2)/3) = 28 characters, plus one for the NUL
  // that EVP_EncodeBlock writes; resizing to its return value drops the NUL.
  std::string out(4 * ((len + 2) / 3) + 1, '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(len));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Casting to unsigned char keeps tolower defined for bytes above 127; the comparison is ASCII
    // case folding only.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

RelayRequest parseRequest(std::string_view head) {
  RelayRequest req;
  std::size_t at = head.find("\r\n");
  // Without any CRLF, at is npos, the whole head becomes the request line and the loop below never
  // runs.
  req.requestLine = std::string(head.substr(0, at));
  while (at != std::string_view::npos) {
    std::size_t start = at + 2;
    at = head.find("\r\n", start);
    // On the last line at is npos, which as a length takes the rest of head.
    std::string_view line = head.substr(start, at == std::string_view::npos ? at : at - start);
    if (line.empty()) continue;
    std::size_t colon = line.find(':');
    // Lines without a colon are dropped; repeated names stay as separate entries, which count
    // relies on.
    if (colon == std::string_view::npos) continue;
    req.fields.emplace_back(std::string(line.substr(0, colon)),
                            std::string(trim(line.substr(colon + 1))));
  }
  return req;
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    default:
      // Statuses not listed still get a phrase, so the status line always has three parts.
      return "Status";
  }
}

template <class Pred>
bool waitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
               std::chrono::milliseconds timeout, Pred pred) {
  // Returns the predicate's value when it wakes, so a condition met exactly at the timeout still
  // counts as true.
  return cv.wait_for(lk, timeout, pred);
}

}  // namespace

std::string encodeServerFrame(bool fin, int opcode, std::string_view payload) {
  std::string f;
  // FIN is bit 0x80 and the opcode fills the low four bits; server frames carry no mask bit.
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | (opcode & 0x0f)));
  std::uint64_t n = payload.size();
  // Lengths under 126 fit in the second byte; 126 announces a 16-bit length and 127 a 64-bit one,
  // both big-endian, e.g. 300 bytes gives 0x7e 0x01 0x2c.
  if (n < 126) {
    f.push_back(static_cast<char>(n));
  } else if (n <= 0xffff) {
    f.push_back(static_cast<char>(126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xff));
  } else {
    f.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8)
      f.push_back(static_cast<char>((n >> shift) & 0xff));
  }
  f.append(payload);
  return f;
}

std::string closePayload(int status, std::string_view reason) {
  std::string p;
  // E.g. status 1000 gives bytes 0x03 0xe8.
  p.push_back(static_cast<char>((status >> 8) & 0xff));
  p.push_back(static_cast<char>(status & 0xff));
  p.append(reason);
  return p;
}

std::string RelayRequest::header(std::string_view name) const {
  for (const auto& [k, v] : fields) {
    // The first match wins; an absent field and an empty value both give "".
    if (equalFold(k, name)) return v;
  }
  return {};
}

int RelayRequest::count(std::string_view name) const {
  int n = 0;
  for (const auto& f : fields) n += equalFold(f.first, name) ? 1 : 0;
  return n;
}

// --- RelayPeer ---

bool RelayPeer::send(std::string_view bytes) {
  std::lock_guard<std::mutex> g(writeMu_);
  // gone_ is read under writeMu_, so no write can start after serve has marked the fd finished,
  // and the lock keeps frames from the test thread and the reader's pong answers from
  // interleaving.
  if (gone_) return false;
  return proxies::sendAll(fd_, bytes);
}

bool RelayPeer::sendBinary(std::string_view payload) {
  return send(encodeServerFrame(true, 2, payload));
}

bool RelayPeer::sendText(std::string_view payload) {
  return send(encodeServerFrame(true, 1, payload));
}

bool RelayPeer::sendPing(std::string_view payload) {
  return send(encodeServerFrame(true, 9, payload));
}

bool RelayPeer::sendClose(int status, std::string_view reason) {
  std::lock_guard<std::mutex> g(writeMu_);
  if (gone_) return false;
  // Marking closeSent_ keeps a later close from the device from being echoed, and makes
  // handleFrame end sending once that close arrives.
  closeSent_ = true;
  return proxies::sendAll(fd_, encodeServerFrame(true, 8, closePayload(status, reason)));
}

bool RelayPeer::sendCloseWithoutStatus() {
  std::lock_guard<std::mutex> g(writeMu_);
  if (gone_) return false;
  closeSent_ = true;
  // An empty close payload carries no status, so the device sees a close without a code.
  return proxies::sendAll(fd_, encodeServerFrame(true, 8, ""));
}

bool RelayPeer::sendRaw(std::string_view bytes) { return send(bytes); }

void RelayPeer::closeTransport() {
  std::lock_guard<std::mutex> g(writeMu_);
  // The fd stays open: shutting down both ways makes this socket's own reads see end of stream, so
  // serve leaves its loop and marks the peer gone.
  if (!gone_) ::shutdown(fd_, SHUT_RDWR);
}

void RelayPeer::endSending() {
  std::lock_guard<std::mutex> g(writeMu_);
  // Half-close: the device reads end of stream while the reader keeps taking what it still sends.
  if (!gone_) ::shutdown(fd_, SHUT_WR);
}

std::optional<RelayMessage> RelayPeer::nextMessage(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(mu_);
  // Messages queued before the end are still returned after ended_ is set; only an empty queue
  // gives nullopt.
  waitUntil(lk, cv_, timeout, [&] { return !messages_.empty() || ended_; });
  if (messages_.empty()) return std::nullopt;
  RelayMessage m = std::move(messages_.front());
  messages_.pop_front();
  return m;
}

std::optional<std::string> RelayPeer::readBinary(std::size_t n, std::chrono::milliseconds timeout,
                                                 std::vector<std::size_t>* sizes) {
  // One deadline for all messages, so several slow messages cannot stretch the total wait past
  // timeout.
  const auto until = std::chrono::steady_clock::now() + timeout;
  std::string got;
  // Stops once at least n bytes arrived, e.g. n = 10 with messages of 4 and 8 bytes returns 12
  // bytes and sizes {4, 8}.
  while (got.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() < 0) return std::nullopt;
    std::optional<RelayMessage> m = nextMessage(left);
    if (!m) return std::nullopt;
    // A text message ends the read with nullopt, and the message has already been taken from the
    // queue.
    if (m->opcode != 2) return std::nullopt;
    if (sizes != nullptr) sizes->push_back(m->payload.size());
    got += m->payload;
  }
  return got;
}

std::optional<RelayCloseFrame> RelayPeer::waitForClose(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(mu_);
  // Unlike the other waits, the end of the connection does not cut this one short; close_ keeps
  // only the first close frame.
  if (!waitUntil(lk, cv_, timeout, [&] { return close_.has_value(); })) return std::nullopt;
  return close_;
}

bool RelayPeer::waitForEnd(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(mu_);
  return waitUntil(lk, cv_, timeout, [&] { return ended_; });
}

bool RelayPeer::ended() const {
  std::lock_guard<std::mutex> g(mu_);
  return ended_;
}

bool RelayPeer::waitForPings(int n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(mu_);
  waitUntil(lk, cv_, timeout, [&] { return pings_ >= n || ended_; });
  // Rechecked after the wait, so pings counted before the connection ended still give true.
  return pings_ >= n;
}

int RelayPeer::pings() const {
  std::lock_guard<std::mutex> g(mu_);
  return pings_;
}

bool RelayPeer::waitForPong(std::string_view payload, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(mu_);
  // pongs_ keeps every pong payload received, so a pong that came before this call also counts.
  auto answered = [&] { return std::find(pongs_.begin(), pongs_.end(), payload) != pongs_.end(); };
  waitUntil(lk, cv_, timeout, [&] { return answered() || ended_; });
  return answered();
}

int RelayPeer::violations() const {
  std::lock_guard<std::mutex> g(mu_);
  return violations_;
}

void RelayPeer::hang() {
  std::lock_guard<std::mutex> g(mu_);
  hung_ = true;
  // Turning off ping answers and the close echo keeps the frame still being read from being
  // answered before serve sees hung_.
  answerPings_ = false;
  echoClose_ = false;
}

void RelayPeer::hangAtPing(int n) {
  std::lock_guard<std::mutex> g(mu_);
  // Pings are counted from 1 over the whole connection; 0 turns this off.
  hangAtPing_ = n;
}

void RelayPeer::setAnswerPings(bool on) {
  std::lock_guard<std::mutex> g(mu_);
  answerPings_ = on;
}

void RelayPeer::setEchoClose(bool on) {
  std::lock_guard<std::mutex> g(mu_);
  echoClose_ = on;
}

void RelayPeer::setOnClose(std::function<void(const RelayCloseFrame&)> fn) {
  std::lock_guard<std::mutex> g(mu_);
  onClose_ = std::move(fn);
}

void RelayPeer::serve() {
  for (;;) {
    // Copied under mu_ and then used unlocked; handleFrame, which can set hung_, runs on this same
    // thread.
    bool hung;
    {
      std::lock_guard<std::mutex> g(mu_);
      hung = hung_;
    }
    if (hung) {
      // Reads nothing more: only the connection's end (or stop()) wakes it.
      pollfd p{fd_, POLLRDHUP, 0};
      // Infinite timeout with EINTR retried; the wait ends when the device hangs up, or on an
      // error or hang-up that poll always reports.
      while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
      break;
    }
    std::string head;
    // Any short read ends the loop, which then marks the peer gone and ended.
    if (!proxies::recvExactly(fd_, 2, head)) break;
    const auto b0 = static_cast<unsigned char>(head[0]);
    const auto b1 = static_cast<unsigned char>(head[1]);
    const bool fin = (b0 & 0x80) != 0;
    const int opcode = b0 & 0x0f;
    const bool masked = (b1 & 0x80) != 0;
    // The low seven bits are the length, or 126/127 announcing a 2- or 8-byte big-endian length
    // that follows.
    std::uint64_t len = b1 & 0x7f;
    std::string ext;
    if (len == 126) {
      if (!proxies::recvExactly(fd_, 2, ext)) break;
      len = (static_cast<std::uint64_t>(static_cast<unsigned char>(ext[0])) << 8) |
            static_cast<unsigned char>(ext[1]);
    } else if (len == 127) {
      if (!proxies::recvExactly(fd_, 8, ext)) break;
      len = 0;
      for (char c : ext) len = (len << 8) | static_cast<unsigned char>(c);
    }
    std::string key;
    if (masked && !proxies::recvExactly(fd_, 4, key)) break;
    std::string payload;
    if (!proxies::recvExactly(fd_, static_cast<std::size_t>(len), payload)) break;
    // Client frames must be masked and must leave the RSV bits in 0x70 clear; such a frame is
    // counted but still handled.
    if (!masked || (b0 & 0x70) != 0) {
      std::lock_guard<std::mutex> g(mu_);
      ++violations_;
    }
    if (masked) {
      // Unmasking XORs byte i with key byte i % 4.
      for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= key[i % 4];
    }
    handleFrame(opcode, fin, std::move(payload));
  }
  {
    // gone_ is set before ended_, so once a waiter sees the end, sends already return false.
    std::lock_guard<std::mutex> g(writeMu_);
    gone_ = true;
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    ended_ = true;
  }
  cv_.notify_all();
}

void RelayPeer::handleFrame(int opcode, bool fin, std::string payload) {
  switch (opcode) {
    case 9: {  // ping
      bool answer;
      {
        std::lock_guard<std::mutex> g(mu_);
        ++pings_;
        // E.g. hangAtPing(3): the third ping sets hung_ and clears answerPings_, so answer is
        // false and that ping goes unanswered; serve stops reading on its next turn.
        if (hangAtPing_ > 0 && pings_ >= hangAtPing_) {
          hung_ = true;
          answerPings_ = false;
          echoClose_ = false;
        }
        answer = answerPings_;
      }
      cv_.notify_all();
      // send takes only writeMu_, so the pong, which carries the ping's payload, goes out after
      // mu_ has been released.
      if (answer) (void)send(encodeServerFrame(true, 10, payload));
      return;
    }
    case 10: {  // pong
      {
        std::lock_guard<std::mutex> g(mu_);
        pongs_.push_back(std::move(payload));
      }
      cv_.notify_all();
      return;
    }
    case 8: {  // close
      RelayCloseFrame cf;
      // A payload under two bytes leaves hasStatus false; otherwise the first two bytes are a
      // big-endian status, e.g. 0x03 0xe8 gives 1000.
      if (payload.size() >= 2) {
        cf.hasStatus = true;
        cf.status =
            (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
        cf.reason = payload.substr(2);
      }
      std::function<void(const RelayCloseFrame&)> onClose;
      bool echo;
      {
        std::lock_guard<std::mutex> g(mu_);
        if (!close_) close_ = cf;
        onClose = onClose_;
        echo = echoClose_;
      }
      // Runs with neither lock held, so the callback may call this peer's send and query methods.
      if (onClose) onClose(cf);
      cv_.notify_all();
      std::lock_guard<std::mutex> g(writeMu_);
      if (gone_) return;
      // The echo returns the device's payload unchanged, so its status and reason come back as
      // sent.
      if (echo && !closeSent_) {
        closeSent_ = true;
        (void)proxies::sendAll(fd_, encodeServerFrame(true, 8, payload));
      }
      // The closing handshake is over on the relay's side: it ends the TCP
      // connection first, as a server does.
      if (echo || closeSent_) ::shutdown(fd_, SHUT_WR);
      return;
    }
    case 1:
    case 2:
      // Text and binary frames start a new message; continuation frames append, and control frames
      // between fragments leave messagePayload_ alone.
      messageOpcode_ = opcode;
      messagePayload_ = std::move(payload);
      break;
    case 0:
      messagePayload_ += payload;
      break;
    // Opcodes not handled above are counted as violations and dropped.
    default: {
      std::lock_guard<std::mutex> g(mu_);
      ++violations_;
      return;
    }
  }
  // A non-final fragment waits for its continuations before anything is queued.
  if (!fin) return;
  {
    std::lock_guard<std::mutex> g(mu_);
    messages_.push_back({messageOpcode_, std::move(messagePayload_)});
  }
  // The moved-from string is cleared so the next continuation starts from empty.
  messagePayload_.clear();
  cv_.notify_all();
}

// --- TestRelay ---

TestRelay::TestRelay(int status) : status_(status) {
  // The handler runs on each connection's own thread, and for an upgraded connection it stays
  // there until serve returns.
  server_ = std::make_unique<proxies::LoopbackServer>([this](int fd) { handle(fd); });
}

TestRelay::~TestRelay() { stop(); }

void TestRelay::stop() { server_->stop(); }

std::string TestRelay::url() const {
  // Fixed path and query; only the address varies.
  return "ws://" + server_->address() + "/tunnel?role=device&session=s1";
}

std::shared_ptr<RelayPeer> TestRelay::accept(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(mu_);
  // Peers come out in the order their upgrades completed.
  if (!cv_.wait_for(lk, timeout, [&] { return !pending_.empty(); })) return nullptr;
  std::shared_ptr<RelayPeer> p = std::move(pending_.front());
  pending_.pop_front();
  return p;
}

std::shared_ptr<RelayPeer> TestRelay::accept(const base::Context& ctx) {
  std::unique_lock<std::mutex> lk(mu_);
  if (!base::waitFor(lk, cv_, ctx, [&] { return !pending_.empty(); })) return nullptr;
  std::shared_ptr<RelayPeer> p = std::move(pending_.front());
  pending_.pop_front();
  return p;
}

std::vector<RelayRequest> TestRelay::requests() const {
  std::lock_guard<std::mutex> g(mu_);
  return requests_;
}

void TestRelay::handle(int fd) {
  std::string head;
  // A head that never completes drops the connection without recording a request.
  if (!proxies::recvUntil(fd, "\r\n\r\n", head)) return;
  RelayRequest req = parseRequest(head);
  {
    std::lock_guard<std::mutex> g(mu_);
    requests_.push_back(req);
  }
  if (status_ != 101) {
    (void)proxies::sendAll(fd, "HTTP/1.1 " + std::to_string(status_) + " " + reasonPhrase(status_) +
                                   "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    ::shutdown(fd, SHUT_WR);
    proxies::drainUntilClosed(fd);
    return;
  }
  const std::string response =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      acceptKey(req.header("Sec-WebSocket-Key")) + "\r\n\r\n";
  if (!proxies::sendAll(fd, response)) return;
  // Queued before serve starts, so a test can accept the peer while serve reads on this thread;
  // the shared_ptr keeps it alive for both.
  auto peer = std::make_shared<RelayPeer>(fd, std::move(req));
  {
    std::lock_guard<std::mutex> g(mu_);
    pending_.push_back(peer);
  }
  cv_.notify_all();
  // handle, and with it this connection's thread, returns only when serve sees the connection end.
  peer->serve();
}

}  // namespace testsupport
