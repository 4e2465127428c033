/*
 * Serves the bridge's one connection on a loopback listener, as raw bytes or as a WebSocket
 * server, and drives each test from the relay's side. acceptBridge must run first: it creates
 * stream_, performs any TLS handshake and answers the upgrade. Incoming frames are parsed in place
 * in rbuf_, whose unread bytes lie between rpos_ and rlen_, and Frame payloads point into it until
 * the next fill. Outgoing frames are built in wbuf_, and pings_ accumulates across every test.
 */
#include "bench/loopback/relay.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>
#include <algorithm>
#include <chrono>
#include <cstring>

namespace loopback {

namespace {

// 256 KiB; readFrame accepts payloads up to half of this, 128 KiB.
constexpr std::size_t kReadBuffer = 1 << 18;

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// XORs the mask 8 bytes at a time with the key repeated twice as one word. Since 8 is a multiple
// of 4, byte i still meets key[i & 3]; the tail is done byte by byte.
void unmask(std::uint8_t* p, std::size_t n, const std::uint8_t key[4]) {
  std::uint8_t k8[8];
  for (int i = 0; i < 8; ++i) k8[i] = key[i & 3];
  std::uint64_t kw;
  std::memcpy(&kw, k8, 8);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    w ^= kw;
    std::memcpy(p + i, &w, 8);
  }
  for (; i < n; ++i) p[i] ^= key[i & 3];
}

// Computes Sec-WebSocket-Accept: the base64 of the SHA-1 of the client's key joined to the fixed
// WebSocket GUID. The 20 digest bytes encode to 28 characters.
std::string acceptKey(const std::string& key) {
  const std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

// Matches case-insensitively only at the start of a line after a CRLF, so the request line is
// never taken as a header. Leading spaces of the value are skipped, and an absent header gives an
// empty string.
std::string headerValue(const std::string& head, const char* name) {
  std::size_t pos = 0;
  const std::size_t len = std::strlen(name);
  while ((pos = head.find("\r\n", pos)) != std::string::npos) {
    pos += 2;
    if (head.size() - pos > len && strncasecmp(head.c_str() + pos, name, len) == 0 &&
        head[pos + len] == ':') {
      std::size_t start = head.find_first_not_of(' ', pos + len + 1);
      return head.substr(start, head.find("\r\n", start) - start);
    }
  }
  return "";
}

}  // namespace

Relay::Relay(bool websocket, SSL_CTX* tls)
    : websocket_(websocket), tls_(tls), listener_(listenLoopback()), rbuf_(kReadBuffer) {
  // sendFrame writes at most a 4-byte header, so this holds one full chunk with room to spare.
  wbuf_.resize(kChunk + 16);
}

Relay::~Relay() {
  stream_.reset();
  ::close(listener_.fd);
}

bool Relay::acceptBridge(int timeoutMs) {
  pollfd p{listener_.fd, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) != 1) return false;
  int fd = acceptOne(listener_);
  setTimeout(fd, 120);
  SSL* ssl = nullptr;
  if (tls_ != nullptr) {
    ssl = SSL_new(tls_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) fail("TLS handshake with the bridge");
  }
  stream_ = std::make_unique<Stream>(fd, ssl);
  if (!websocket_) return true;
  while (request_.find("\r\n\r\n") == std::string::npos) {
    char c[1024];
    // Byte by byte would be slow but exact; the client sends nothing behind
    // its request until the answer, so whole reads are exact too.
    std::size_t n = stream_->readSome(c, sizeof c);
    if (n == 0) fail("the bridge left during the upgrade");
    request_.append(c, n);
  }
  const std::string key = headerValue(request_, "Sec-WebSocket-Key");
  const std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      acceptKey(key) + "\r\n\r\n";
  stream_->writeAll(answer.data(), answer.size());
  return true;
}

// When need bytes cannot fit after rpos_, the unread tail first moves to the front. For example,
// with rpos_ 200000, rlen_ 200010 and need 65550, only 62144 bytes remain, so the 10 bytes move to
// 0 and reads append after them. This move invalidates earlier Frame payload pointers.
bool Relay::fill(std::size_t need) {
  if (rlen_ - rpos_ >= need) return true;
  if (rbuf_.size() - rpos_ < need) {
    std::memmove(rbuf_.data(), rbuf_.data() + rpos_, rlen_ - rpos_);
    rlen_ -= rpos_;
    rpos_ = 0;
  }
  while (rlen_ - rpos_ < need) {
    std::size_t n = stream_->readSome(rbuf_.data() + rlen_, rbuf_.size() - rlen_);
    if (n == 0) return false;
    rlen_ += n;
  }
  return true;
}

bool Relay::readFrame(Frame& f) {
  if (!fill(2)) return false;
  const std::uint8_t* h = rbuf_.data() + rpos_;
  // Frames from the client must carry no RSV bits and must be masked; any other frame stops the
  // benchmark.
  if ((h[0] & 0x70) != 0) fail("frame with RSV bits from the bridge");
  if ((h[1] & 0x80) == 0) fail("unmasked frame from the bridge");
  f.opcode = h[0] & 0x0F;
  std::size_t len = h[1] & 0x7F;
  std::size_t head = 2;
  if (len == 126) {
    head = 4;
  } else if (len == 127) {
    head = 10;
  }
  // Fetches the extended length and the 4-byte mask together; h is reloaded because fill may have
  // moved the buffer.
  if (!fill(head + 4)) return false;
  h = rbuf_.data() + rpos_;
  if (head == 4) len = (std::size_t{h[2]} << 8) | h[3];
  if (head == 10) {
    len = 0;
    for (int i = 2; i < 10; ++i) len = (len << 8) | h[i];
  }
  // The cap of half the buffer keeps header plus payload within rbuf_ after compaction.
  if (len > rbuf_.size() / 2) fail("frame too large for the relay stand-in");
  if (!fill(head + 4 + len)) return false;
  std::uint8_t* p = rbuf_.data() + rpos_;
  std::uint8_t key[4];
  std::memcpy(key, p + head, 4);
  f.payload = p + head + 4;
  f.length = len;
  unmask(f.payload, len, key);
  rpos_ += head + 4 + len;
  return true;
}

// Pongs are skipped. A close is answered with at most its 2-byte status and ends the stream. Every
// other opcode counts as data.
bool Relay::readDataFrame(Frame& f) {
  for (;;) {
    if (!readFrame(f)) return false;
    switch (f.opcode) {
      case 9:  // ping
        ++pings_;
        sendFrame(10, f.payload, f.length);
        continue;
      case 10:
        continue;
      case 8:
        sendFrame(8, f.payload, std::min<std::size_t>(f.length, 2));
        return false;
      default:
        return true;
    }
  }
}

// Server frames are sent unmasked with FIN set; only 7-bit and 16-bit lengths are written, so
// callers keep n at most kChunk.
void Relay::sendFrame(int opcode, const void* payload, std::size_t n) {
  std::uint8_t* w = wbuf_.data();
  std::size_t head = 2;
  w[0] = static_cast<std::uint8_t>(0x80 | opcode);
  if (n <= 125) {
    w[1] = static_cast<std::uint8_t>(n);
  } else {
    w[1] = 126;
    w[2] = static_cast<std::uint8_t>(n >> 8);
    w[3] = static_cast<std::uint8_t>(n);
    head = 4;
  }
  std::memcpy(w + head, payload, n);
  stream_->writeAll(w, head + n);
}

void Relay::sendFirstByte() {
  if (websocket_) {
    sendFrame(2, &kFirstByte, 1);
  } else {
    stream_->writeAll(&kFirstByte, 1);
  }
}

// The clock covers the first byte, every chunk and the ack; each chunk goes out as its own binary
// frame when framed.
RelayResult Relay::download(std::uint64_t n) {
  RelayResult r;
  const double start = now();
  sendFirstByte();
  for (std::uint64_t off = 0; off < n; off += kChunk) {
    const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, n - off));
    if (websocket_) {
      sendFrame(2, pattern(off), len);
    } else {
      stream_->writeAll(pattern(off), len);
    }
  }
  if (websocket_) {
    Frame f;
    if (!readDataFrame(f) || f.length != 1) fail("no acknowledgement from adbd");
  } else {
    std::uint8_t ack;
    if (!stream_->readFull(&ack, 1)) fail("no acknowledgement from adbd");
  }
  r.secs = now() - start;
  r.pings = pings_;
  return r;
}

RelayResult Relay::upload(std::uint64_t n) {
  RelayResult r;
  const double start = now();
  sendFirstByte();
  std::uint64_t got = 0;
  std::vector<std::uint8_t> raw(websocket_ ? 0 : kChunk);
  while (got < n) {
    const std::uint8_t* p;
    std::size_t len;
    if (websocket_) {
      Frame f;
      if (!readDataFrame(f)) fail("upload: the bridge ended early");
      p = f.payload;
      len = f.length;
      ++r.frames;
    } else {
      len = stream_->readSome(raw.data(), raw.size());
      if (len == 0) fail("upload: the bridge ended early");
      p = raw.data();
    }
    // Data must arrive in order and never run past n, whatever the frame sizes.
    if (len > n - got || std::memcmp(p, pattern(got), len) != 0) fail("upload: corrupt data");
    got += len;
  }
  r.secs = now() - start;
  r.pings = pings_;
  return r;
}

RelayResult Relay::pingPong(int warm, int n) {
  RelayResult r;
  const double start = now();
  for (int i = 0; i < warm + n; ++i) {
    // Trip 0 carries kFirstByte, which download and upload also send first. Later trips send i,
    // wrapping at 256, and only trips from index warm on are timed.
    const std::uint8_t b = i == 0 ? kFirstByte : static_cast<std::uint8_t>(i);
    const double t0 = now();
    std::uint8_t back = 0;
    if (websocket_) {
      sendFrame(2, &b, 1);
      Frame f;
      if (!readDataFrame(f) || f.length != 1) fail("ping-pong: no answer");
      back = f.payload[0];
    } else {
      stream_->writeAll(&b, 1);
      if (!stream_->readFull(&back, 1)) fail("ping-pong: no answer");
    }
    if (back != b) fail("ping-pong: wrong answer");
    if (i >= warm) r.rttMicros.push_back((now() - t0) * 1e6);
  }
  r.secs = now() - start;
  r.pings = pings_;
  return r;
}

RelayResult Relay::idle(double secs) {
  RelayResult r;
  const double end = now() + secs;
  for (;;) {
    const double left = end - now();
    if (left <= 0) break;
    // Polls only when neither TLS nor rbuf_ holds unread bytes, for the time left plus 1 ms; a
    // timeout goes back to the deadline check.
    if (!stream_->pending() && rlen_ == rpos_) {
      pollfd p{stream_->fd(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left * 1000) + 1) == 0) continue;
    }
    Frame f;
    if (!readFrame(f)) fail("idle: the bridge left");
    // Frames other than pings are read and dropped.
    if (f.opcode == 9) {
      ++pings_;
      sendFrame(10, f.payload, f.length);
    }
  }
  r.secs = secs;
  r.pings = pings_;
  return r;
}

}  // namespace loopback
