/*
 * Accepts no error, end-of-stream, a closed connection or any relay close frame as a clean session
 * end.
 */
#include "varnod/expected_close.h"

#include "platform/ws/close_payload.h"

namespace varnod {

bool isExpectedClose(const base::Error& err) {
  if (!err) return true;
  if (base::is(err, base::kEOF)) return true;
  if (base::is(err, base::kClosed)) return true;
  return base::as<ws::CloseError>(err) != nullptr;
}

}  // namespace varnod
