#pragma once

// The relay connection: the one WebSocket client connection (RFC 6455, no
// extensions, no compression) of a tunnel session, from the hand-over of the
// opening handshake until its teardown.
//
// A frame read, a data write and a ping may run at once from different
// threads, and a closing handshake may come from yet another while they are
// blocked. Each operation takes its locks "with a signal": it waits until the
// lock is free, its signal ends or the connection is closed. While a frame is
// read or written, the operation's signal is with the connection watchdog,
// which tears the connection down (no close frame) if that signal ends.
//
// The relay's control frames are handled only while a frame read runs: pings
// are answered with pongs, pongs are matched against the waiting pings, and
// a close frame is echoed and ends the connection.
//
// Failures are base::Error chains. A received close frame is a CloseError
// (see close_payload.h) under "received close frame: %w"; a connection that
// has been torn down reports base::kClosed; the transport ending between
// frames reports base::kEOF.
//
// The source file for each group of operations: frame_writer.cpp,
// frame_reader.cpp, control_frames.cpp, ping.cpp, closing_handshake.cpp;
// the teardown and the rest in relay_conn.cpp.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/net/conn.h"
#include "platform/net/link_state.h"
#include "platform/net/random.h"
#include "platform/ws/close_payload.h"
#include "platform/ws/frame_header.h"
#include "platform/ws/read_buffer.h"
#include "platform/ws/signal_lock.h"
#include "platform/ws/timing.h"
#include "platform/ws/watchdog.h"
#include "platform/ws/write_buffer.h"

namespace ws {

struct ConnOptions {
  // Source of the 4-byte masking key of every frame.
  net::RandomSource random = net::secureRandom;
  Timing timing;
};

// Limit on an incoming message's size when a connection is made.
inline constexpr std::int64_t kDefaultReadLimit = 32768;

// What reading from the current message gives.
struct MessageRead {
  std::size_t n = 0;  // bytes delivered; may come with err
  bool end = false;   // the message has ended (n is 0, no error)
  base::Error err;
};

class RelayConn : public std::enable_shared_from_this<RelayConn> {
  struct Private {};

 public:
  // Made at hand-over: transport is the byte stream on which the 101
  // response came; buffered holds bytes that arrived behind the response
  // head, which are read first. Starts the connection watchdog.
  static std::shared_ptr<RelayConn> make(net::ConnPtr transport, std::string buffered,
                                         const ConnOptions& opts);

  RelayConn(Private, net::ConnPtr transport, std::string buffered, const ConnOptions& opts);
  // Tears the connection down if it is still open (no close frame) and
  // waits for the watchdog.
  ~RelayConn();
  RelayConn(const RelayConn&) = delete;
  RelayConn& operator=(const RelayConn&) = delete;

  // Limit on the size of an incoming message, from the next message on;
  // none lifts it. A read past the limit fails with "read limited at %v
  // bytes" and sends a close frame with status 1009.
  void setReadLimit(std::optional<std::int64_t> limit);

  // Sends a ping numbered 1, 2, 3, ... and waits for the matching pong (seen
  // by a frame read running on another thread), the end of ctx, or the
  // connection's close. Failures come under "failed to ping: %w". When
  // frameSent is given, it is set to the link's sent count (LinkState::sent)
  // once the ping frame is in the kernel: the ping has reached the first hop
  // when that many bytes are acknowledged. It is left as it is when the frame
  // did not get that far or the count could not be had.
  base::Error ping(const base::Context& ctx, std::optional<std::uint64_t>* frameSent = nullptr);

  // The closing handshake: sends a close frame with status and reason, waits
  // for the relay's close frame (answering pings, discarding data), tears the
  // connection down and waits for the watchdog to end. Succeeds when the
  // relay answered with the same status, or when the connection had already
  // been torn down. A later call sends nothing, waits until the first has
  // closed the connection, and fails with base::kClosed. Failures come under
  // "failed to close WebSocket: %w".
  base::Error close(int status, std::string_view reason);

  // Writes one final frame (masked, fresh key). Returns the payload size or
  // an error; under "failed to write frame: %w" once the frame has begun.
  base::IoResult writeFrame(int opcode, std::span<const std::uint8_t> payload,
                            const base::Context& ctx);

  // Writes one binary message as one frame, under the message lock.
  base::IoResult writeMessage(std::span<const std::uint8_t> payload, const base::Context& ctx);

  // Starts the next incoming message, handling control frames on the way.
  // Returns its type (kOpText or kOpBinary); failures come under "failed to
  // get reader".
  base::Result<int> nextMessage(const base::Context& ctx);

  // Reads from the current message into buf (not empty): the bytes of one
  // frame, at most buf.size(), or the message's end. Failures come under
  // "failed to read: %w". When the transport ends before any byte of what is
  // awaited, the message is reported as ended, short.
  MessageRead readMessage(std::span<std::uint8_t> buf, const base::Context& ctx);

  const Timing& timing() const { return timing_; }

  // True once the connection has been torn down.
  bool isClosed() const;
  // Waits until the connection has been torn down (true) or ctx ends.
  bool waitClosed(const base::Context& ctx);

  // What the transport's socket tells of the link to the first hop (the
  // relay, or a proxy between): see net::LinkState. None when the transport
  // has no socket beneath it or the connection is torn down. A few system
  // calls; the socket's own byte counts make it exact.
  std::optional<net::LinkState> linkState() const;

  // A signal that ends when the connection is torn down, for whoever must
  // stop with it.
  const base::Context& closedSignal() const { return closedSignal_.ctx; }

  // Tears the connection down (no close frame) because the relay is taken
  // to be gone, and keeps why: the failure of the ping that showed it. A
  // connection torn down already is left as it is and keeps no reason.
  void abandon(base::Error why);
  // Why the connection was abandoned; no error when it was not. Besides
  // abandon(), a ping frame that the transport did not take within its bound,
  // or whose writing failed, abandons the connection with the ping's failure
  // as the watchdog tears it down, since it shows a relay that takes nothing.
  base::Error abandonedFor() const;

 private:
  // A ping waiting for its pong. ponged is guarded by guard_.mu.
  struct PingWaiter {
    bool ponged = false;
  };

  // --- frame_writer.cpp
  base::Error writeFrameLocked(int opcode, std::span<const std::uint8_t> payload);
  base::Error nextMaskKey(MaskKey& key);
  base::Error frameWriteFailure(const base::Context& ctx, const base::Error& err) const;

  // --- frame_reader.cpp
  // Reads frame headers until a data frame's, handling control frames.
  base::Result<FrameHeader> readDataFrameHeader(const base::Context& ctx, detail::LockHold& hold);
  base::Error readHeaderFields(FrameHeader& h);
  // Reads exactly dst.size() payload bytes with ctx handed to the watchdog.
  base::IoResult readPayload(std::span<std::uint8_t> dst, const base::Context& ctx);
  // Discards the rest of the current frame's payload.
  base::Error discardPayload(const base::Context& ctx);
  // The signal's reason, the closed-connection error, or err, for a failed
  // frame read; hands the watchdog a never-ending signal unless ctx has
  // ended.
  base::Error readFailure(const base::Context& ctx, const base::Error& err);

  // --- control_frames.cpp
  base::Error handleControlFrame(const FrameHeader& h, const base::Context& readCtx,
                                 detail::LockHold& hold);
  // "failed to write control frame %s: %w" with the opcode's name.
  static base::Error controlFrameFailure(int opcode, const base::Error& err);
  base::Error writeControlFrame(const base::Context& ctx, int opcode,
                                std::span<const std::uint8_t> payload);
  base::Error writeCloseFrame(int status, std::string_view reason);
  base::Error protocolViolation(base::Error violation);

  // --- ping.cpp
  void matchPong(std::span<const std::uint8_t> payload);
  static base::Error pingFailure(const base::Error& err);
  // Notes the signal that a ping frame is written under, and the failure
  // of that write once there is one, for the watchdog's teardown.
  void notePingWrite(const base::Context& signal, base::Error failed);
  // Why the relay is given up when the watchdog tears the connection down
  // because ended did; no error unless ended was a ping frame's.
  base::Error teardownReason(const base::Context& ended) const;

  // --- closing_handshake.cpp
  base::Error closeWait(int sentStatus);
  base::Error waitFinished();

  // --- relay_conn.cpp
  // why, when given, is kept as the reason the connection was abandoned.
  base::Error teardown(base::Error why = {});
  base::Error teardownOnce(base::Error why);

  mutable detail::ConnGuard guard_;
  detail::SignalLock readLock_{guard_};   // one reader of frames
  detail::SignalLock writeLock_{guard_};  // one frame on the wire
  detail::SignalLock msgLock_{guard_};    // one outgoing data message
  std::condition_variable pongCv_;        // pings and waitClosed wait on it, under guard_.mu

  std::mutex closeMu_;     // held by the teardown; guards closing_
  bool closing_ = false;   // set by the first closing handshake
  base::Error abandoned_;  // guarded by guard_.mu; set by the teardown
  // The latest ping frame's write, guarded by guard_.mu.
  struct PingWrite {
    base::Context signal;
    base::Error failed;
  } pingWrite_;

  const net::ConnPtr transport_;
  const net::RandomSource random_;
  const Timing timing_;

  // Under the frame-write lock.
  detail::WriteBuffer writer_;
  // Masking keys drawn from random_ ahead, many at a time: one call to the
  // source costs about as much for 4 bytes as for 256. Bytes [keyPos_, end)
  // are unused; each is used once.
  std::array<std::uint8_t, 64 * sizeof(MaskKey)> keyPool_{};
  std::size_t keyPos_ = keyPool_.size();

  // Under the connection read lock: the read buffer, the incoming message
  // state and the control-frame buffer.
  detail::ReadBuffer reader_;
  bool finalFrame_ = true;                    // the current frame is its message's last
  std::int64_t frameRemaining_ = 0;           // payload bytes of the current frame left
  std::optional<std::int64_t> messageLimit_;  // the limit when the message began
  std::optional<std::int64_t> budget_;        // bytes the message may still deliver
  std::array<std::uint8_t, kMaxControlPayload> controlBuf_{};

  std::atomic<std::int64_t> readLimit_{kDefaultReadLimit};  // < 0: none

  std::atomic<std::int32_t> pingCounter_{0};
  std::mutex pingsMu_;  // held only to add, remove or look up one entry
  std::map<std::string, std::shared_ptr<PingWaiter>, std::less<>> pings_;

  // Ended by the teardown.
  base::Derived closedSignal_ = base::withCancel(base::Context::background());

  // Last: it runs teardown() on this object, so it must stop first.
  detail::Watchdog watchdog_{guard_};
};

}  // namespace ws
