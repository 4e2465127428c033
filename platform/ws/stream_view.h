#pragma once

// The relay connection seen as a plain two-way byte stream: each write is
// one binary message in one frame; reads deliver the payloads of the relay's
// binary messages in order as one stream, skipping empty ones.
//
// A close frame with status 1000 or 1001 between messages reads as
// base::kEOF, and so does every read after it. Any other close frame reads
// as an error holding a CloseError. A text message fails the read and closes
// the connection with status 1003. close() cancels a pending read and write
// and runs the closing handshake with status 1000.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/net/conn.h"
#include "platform/ws/relay_conn.h"

namespace ws {

class StreamView : public net::Conn {
 public:
  // Lifts the connection's limit on incoming message size. Reads and writes
  // end when ctx ends, when the view is closed or when the connection ends.
  StreamView(const base::Context& ctx, std::shared_ptr<RelayConn> conn);
  // Dropping the view cancels its signals but does not close the connection.
  ~StreamView() override = default;

  base::IoResult read(std::span<std::uint8_t> buf) override;
  base::IoResult write(std::span<const std::uint8_t> buf) override;
  base::Error close() override;

 private:
  const std::shared_ptr<RelayConn> conn_;
  base::Derived writeSig_;
  base::Derived readSig_;
  std::mutex readMu_;  // one read at a time; guards the two below
  bool eof_ = false;
  bool inMessage_ = false;
  std::mutex writeMu_;  // one write at a time
};

}  // namespace ws
