#pragma once

// Whether a copy task's result is a clean end of a tunnel session: no error,
// end-of-stream, a connection already closed, or a close frame from the
// relay (any status). Looks through the whole chain, by identity for the
// sentinels and by kind for the close frame; the message text plays no part.

#include "platform/base/error.h"

namespace varnod {

bool isExpectedClose(const base::Error& err);

}  // namespace varnod
