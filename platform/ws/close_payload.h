#pragma once

// The close frame's payload (RFC 6455 section 5.5.1), its statuses, and the
// names by which messages show statuses, opcodes and message types.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace ws {

// Statuses the system itself uses or tests for.
inline constexpr int kStatusNormalClosure = 1000;
inline constexpr int kStatusGoingAway = 1001;
inline constexpr int kStatusProtocolError = 1002;
inline constexpr int kStatusUnsupportedData = 1003;
inline constexpr int kStatusNoStatusRcvd = 1005;
inline constexpr int kStatusMessageTooBig = 1009;

// Longest reason that fits a close frame beside the 2-byte status.
inline constexpr std::size_t kMaxCloseReason = 123;

// A close frame received from the peer. Found through a chain with
// base::as<CloseError>; message "status = <status text> and reason = <quoted reason>".
class CloseError : public base::ErrorNode {
 public:
  CloseError(int status, std::string reason);
  int status() const { return status_; }
  const std::string& reason() const { return reason_; }

 private:
  int status_;
  std::string reason_;
};

// "StatusNormalClosure", ..., "StatusCode(<n>)" for statuses without a name.
std::string statusText(int status);

// "opContinuation", "opText", ..., "opcode(<n>)" for unknown opcodes.
std::string opcodeName(int opcode);

// "MessageText", "MessageBinary", "MessageType(<n>)" otherwise.
std::string messageTypeName(int type);

// True for 1000-1003, 1007-1014 and 3000-4999: the statuses that may appear
// in a close frame.
bool isValidWireStatus(int status);

// The payload for status and reason: the status big-endian, then the reason
// unchanged. Fails, under "failed to marshal close frame: %w", for a reason
// over 123 bytes (tested first) or a status not valid on the wire.
base::Result<std::string> encodeClosePayload(int status, std::string_view reason);

struct ClosePayload {
  int status = kStatusNoStatusRcvd;
  std::string reason;
};

// Reads a received payload: empty gives 1005 and no reason; a single byte or
// a status not valid on the wire fails.
base::Result<ClosePayload> decodeClosePayload(std::span<const std::uint8_t> payload);

}  // namespace ws
