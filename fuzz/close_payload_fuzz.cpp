// Close payload decoding: what decodes encodes back to the same bytes; an
// empty payload is status 1005; anything else either decodes to a status that
// may appear on the wire or fails with a message.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "platform/base/quote.h"
#include "platform/ws/close_payload.h"
#include "platform/ws/frame_header.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  base::Result<ws::ClosePayload> decoded = ws::decodeClosePayload(std::span(data, size));
  if (!decoded.ok()) {
    if (decoded.error().message().empty()) fuzz::fail("decode failure without a message", input);
    if (size == 0) fuzz::fail("empty payload refused", input, decoded.error().message());
    return 0;
  }
  const ws::ClosePayload& p = decoded.value();
  (void)ws::statusText(p.status);
  (void)base::makeError<ws::CloseError>(p.status, p.reason).message();
  if (size == 0) {
    if (p.status != ws::kStatusNoStatusRcvd || !p.reason.empty()) {
      fuzz::fail("empty payload is not status 1005 without a reason", input);
    }
    return 0;
  }
  if (!ws::isValidWireStatus(p.status)) {
    fuzz::fail("decoded a status that may not appear on the wire", input,
               "status " + std::to_string(p.status));
  }
  // Only what fits a control frame can be sent again.
  if (size > ws::kMaxControlPayload) return 0;
  base::Result<std::string> encoded = ws::encodeClosePayload(p.status, p.reason);
  if (!encoded.ok()) {
    fuzz::fail("decoded payload does not encode", input, encoded.error().message());
  }
  if (encoded.value() != input) {
    fuzz::fail("decoded payload encodes to other bytes", input,
               "encoded: " + base::quote(encoded.value()));
  }
  return 0;
}
