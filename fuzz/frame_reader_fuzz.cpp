// The relay connection's frame reader over an in-memory transport, read
// either message by message or through the stream view. The outcome (what
// was delivered, how reading ended, and every frame the client wrote back)
// must not depend on how the stream is cut into reads, and whatever the
// client writes back while it only reads must be a well-formed masked control
// frame: pongs and close frames (a close frame may be followed by pongs and by
// further close frames, as the closing handshake and protocol violations
// send them; never by data).
//
// One allowance: once the transport has ended, a failed read may have left a
// signal with the connection watchdog that ends a moment later (the bound of
// a control frame, the stream view's read signal at its close), and the
// watchdog then tears the connection down on its own thread. Whether a later
// step sees that teardown ("use of closed network connection") is thread
// timing, so error texts are compared only when neither run met the closed
// connection.
//
// Input: one byte choosing the piece size, one the mode and read limit, one
// the read buffer size, then the relay's bytes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/memory_conn.h"
#include "platform/base/context.h"
#include "platform/base/quote.h"
#include "platform/ws/close_payload.h"
#include "platform/ws/frame_header.h"
#include "platform/ws/relay_conn.h"
#include "platform/ws/stream_view.h"

namespace {

struct Outcome {
  std::string data;    // messages, bytes delivered, frames written back
  std::string errors;  // how reading ended, in order
  bool sawClosed = false;

  void error(std::string_view what, const base::Error& err) {
    errors += std::string(what) + ": " + err.message() + "\n";
    sawClosed = sawClosed || base::is(err, base::kClosed);
  }
};

struct Setup {
  std::size_t piece;
  bool streamView;
  std::optional<std::int64_t> limit;
  std::size_t bufSize;
};

// Checks the client's frames: masked, final, no reserved bits, control
// opcodes only, payloads that fit, a close payload that decodes. Returns them
// unmasked, one per line.
std::string checkClientFrames(std::string_view input, const std::string& w) {
  std::string out;
  std::size_t at = 0;
  auto bad = [&](std::string_view what) {
    fuzz::fail(what, input, "client wrote: " + base::quote(w));
  };
  while (at < w.size()) {
    if (w.size() - at < 2) bad("client wrote a truncated frame header");
    const std::uint8_t b0 = static_cast<std::uint8_t>(w[at]);
    const std::uint8_t b1 = static_cast<std::uint8_t>(w[at + 1]);
    at += 2;
    const int opcode = b0 & 0x0F;
    if ((b0 & 0x80) == 0 || (b0 & 0x70) != 0) bad("client frame not final or with rsv bits");
    if (opcode != ws::kOpPong && opcode != ws::kOpClose) {
      bad("client wrote a data frame while only reading");
    }
    if ((b1 & 0x80) == 0) bad("client frame not masked");
    const std::size_t len = b1 & 0x7F;
    if (len > ws::kMaxControlPayload) bad("client control frame too long");
    if (w.size() - at < 4 + len) bad("client wrote a truncated frame");
    std::string payload = w.substr(at + 4, len);
    for (std::size_t i = 0; i < len; ++i)
      payload[i] = static_cast<char>(payload[i] ^ w[at + i % 4]);
    at += 4 + len;
    if (opcode == ws::kOpClose) {
      base::Result<ws::ClosePayload> p = ws::decodeClosePayload(
          std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
      if (!p.ok()) bad("client close frame does not decode: " + p.error().message());
    }
    out += ws::opcodeName(opcode) + " " + base::quote(payload) + "\n";
  }
  return out;
}

base::Error fixedKey(std::span<std::uint8_t> buf) {
  for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<std::uint8_t>(0x5A + i);
  return {};
}

Outcome readMessages(std::string_view input, ws::RelayConn& conn, const Setup& s) {
  const base::Context ctx = base::Context::background();
  std::vector<std::uint8_t> buf(s.bufSize);
  Outcome out;
  for (;;) {
    base::Result<int> type = conn.nextMessage(ctx);
    if (!type.ok()) {
      out.error("next", type.error());
      return out;
    }
    out.data += "message " + ws::messageTypeName(type.value()) + ": ";
    for (;;) {
      ws::MessageRead r = conn.readMessage(buf, ctx);
      if (r.n > buf.size()) fuzz::fail("read delivered more than the buffer holds", input);
      out.data += base::quote(std::string_view(reinterpret_cast<const char*>(buf.data()), r.n));
      if (r.err) {
        out.error("read", r.err);
        // Reading on after a failure (which the daemon never does) may find
        // anything, the rest of a frame read as a header included, but must
        // not hang or crash.
        base::Result<int> next = conn.nextMessage(ctx);
        if (next.ok()) {
          out.data += "\nthen " + ws::messageTypeName(next.value());
        } else {
          out.error("then", next.error());
        }
        return out;
      }
      if (r.end) break;
      if (r.n == 0) fuzz::fail("empty read without end or error", input, out.data);
    }
    out.data += "\n";
  }
}

// Reads through the stream view, then closes it. What the close brings is
// only checked for well-formed frames, not compared: the close ends the
// view's read signal, which a failed read may have left with the watchdog.
Outcome readView(std::string_view input, fuzz::MemoryConn& mem, std::shared_ptr<ws::RelayConn> conn,
                 const Setup& s) {
  ws::StreamView view(base::Context::background(), std::move(conn));
  std::vector<std::uint8_t> buf(s.bufSize);
  Outcome out;
  std::string delivered;
  for (;;) {
    base::IoResult r = view.read(buf);
    if (r.n > buf.size()) fuzz::fail("read delivered more than the buffer holds", input);
    delivered.append(reinterpret_cast<const char*>(buf.data()), r.n);
    if (r.err) {
      out.error("read", r.err);
      break;
    }
    if (r.n == 0) fuzz::fail("empty read without an error", input, delivered);
  }
  out.data = base::quote(delivered) + "\n" + checkClientFrames(input, mem.written());
  (void)view.close();
  (void)checkClientFrames(input, mem.written());
  return out;
}

Outcome run(std::string_view input, const std::string& stream, const Setup& s) {
  auto transport = std::make_unique<fuzz::MemoryConn>(stream, s.piece);
  fuzz::MemoryConn* mem = transport.get();
  ws::ConnOptions opts;
  opts.random = fixedKey;
  std::shared_ptr<ws::RelayConn> conn = ws::RelayConn::make(std::move(transport), "", opts);
  conn->setReadLimit(s.limit);
  if (s.streamView) return readView(input, *mem, std::move(conn), s);
  Outcome out = readMessages(input, *conn, s);
  out.data += checkClientFrames(input, mem->written());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Setup s;
  s.piece = 1 + data[0] % 32;
  s.streamView = (data[1] & 1) != 0;
  switch ((data[1] >> 1) & 3) {
    case 0:
      s.limit = ws::kDefaultReadLimit;
      break;
    case 1:
      s.limit = std::nullopt;
      break;
    case 2:
      s.limit = 0;
      break;
    default:
      s.limit = data[1] >> 3;
      break;
  }
  s.bufSize = 1 + data[2] % 64;
  const std::string stream(input.substr(3));

  const Outcome inPieces = run(input, stream, s);
  Setup whole = s;
  whole.piece = stream.size();
  const Outcome atOnce = run(input, stream, whole);
  if (inPieces.data != atOnce.data ||
      (!inPieces.sawClosed && !atOnce.sawClosed && inPieces.errors != atOnce.errors)) {
    fuzz::fail("the outcome depends on how the stream is cut", input,
               "in pieces of " + std::to_string(s.piece) + ":\n" + inPieces.data + inPieces.errors +
                   "  whole:\n" + atOnce.data + atOnce.errors);
  }
  return 0;
}
