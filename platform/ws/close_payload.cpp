/*
 * Builds and reads close-frame payloads, and names statuses, opcodes and message types for
 * messages. encodeClosePayload checks the reason length and then the status through
 * isValidWireStatus before writing two status bytes and the reason. decodeClosePayload reverses
 * this for received bytes, and both name a rejected status through statusText. CloseError carries
 * a received status and reason, with a message built from the same names.
 */
#include "platform/ws/close_payload.h"

#include "platform/base/quote.h"

namespace ws {

CloseError::CloseError(int status, std::string reason)
    : base::ErrorNode("status = " + statusText(status) + " and reason = " + base::quote(reason)),
      status_(status),
      reason_(std::move(reason)) {}

std::string statusText(int status) {
  switch (status) {
    case 1000:
      return "StatusNormalClosure";
    case 1001:
      return "StatusGoingAway";
    case 1002:
      return "StatusProtocolError";
    case 1003:
      return "StatusUnsupportedData";
    case 1004:
      return "statusReserved";
    case 1005:
      return "StatusNoStatusRcvd";
    case 1006:
      return "StatusAbnormalClosure";
    case 1007:
      return "StatusInvalidFramePayloadData";
    case 1008:
      return "StatusPolicyViolation";
    case 1009:
      return "StatusMessageTooBig";
    case 1010:
      return "StatusMandatoryExtension";
    case 1011:
      return "StatusInternalError";
    case 1012:
      return "StatusServiceRestart";
    case 1013:
      return "StatusTryAgainLater";
    case 1014:
      return "StatusBadGateway";
    case 1015:
      return "StatusTLSHandshake";
    default:
      // Any other number, negative ones included, is shown with its digits.
      return "StatusCode(" + std::to_string(status) + ")";
  }
}

std::string opcodeName(int opcode) {
  switch (opcode) {
    case 0:
      return "opContinuation";
    case 1:
      return "opText";
    case 2:
      return "opBinary";
    case 8:
      return "opClose";
    case 9:
      return "opPing";
    case 10:
      return "opPong";
    default:
      return "opcode(" + std::to_string(opcode) + ")";
  }
}

std::string messageTypeName(int type) {
  switch (type) {
    case 1:
      return "MessageText";
    case 2:
      return "MessageBinary";
    default:
      return "MessageType(" + std::to_string(type) + ")";
  }
}

// 1004 to 1006 and 1015 have names in statusText but are refused here, as are 1016 to 2999 and
// anything from 5000 up.
bool isValidWireStatus(int status) {
  return (status >= 1000 && status <= 1003) || (status >= 1007 && status <= 1014) ||
         (status >= 3000 && status <= 4999);
}

base::Result<std::string> encodeClosePayload(int status, std::string_view reason) {
  base::Error err;
  // The length is tested first, so when both the status and the reason are at fault, the length is
  // what gets reported.
  if (reason.size() > kMaxCloseReason) {
    err = base::newError("reason string max is " + std::to_string(kMaxCloseReason) + " but got " +
                         base::quote(reason) + " with length " + std::to_string(reason.size()));
  } else if (!isValidWireStatus(status)) {
    err = base::newError("status code " + statusText(status) + " cannot be set");
  }
  if (err) return base::wrapf("failed to marshal close frame: %w", err);
  std::string payload;
  payload.reserve(2 + reason.size());
  // High byte first: 1000 is 0x03E8, written as 0x03 then 0xE8.
  payload.push_back(static_cast<char>((status >> 8) & 0xFF));
  payload.push_back(static_cast<char>(status & 0xFF));
  payload.append(reason);
  return payload;
}

base::Result<ClosePayload> decodeClosePayload(std::span<const std::uint8_t> payload) {
  // An empty payload yields the ClosePayload defaults: status 1005 and no reason.
  if (payload.empty()) return ClosePayload{};
  if (payload.size() == 1) {
    std::string_view byte(reinterpret_cast<const char*>(payload.data()), 1);
    return base::newError("close payload " + base::quote(byte) +
                          " too small, cannot even contain the 2 byte status code");
  }
  // The bytes are unsigned, so the status runs from 0 to 65535; 0x03 0xE8 gives 1000.
  int status = (payload[0] << 8) | payload[1];
  if (!isValidWireStatus(status)) {
    return base::newError("invalid status code " + statusText(status));
  }
  // Everything after the two status bytes is the reason, taken as is.
  return ClosePayload{
      status, std::string(reinterpret_cast<const char*>(payload.data()) + 2, payload.size() - 2)};
}

}  // namespace ws
