#pragma once

// A connection that can be ended at once, dropping what it still holds to
// send: the peer sees a reset instead of an orderly end queued behind bytes
// that it may never take, and nothing is left behind in the kernel to deliver
// them.

#include "platform/base/error.h"
#include "platform/net/conn.h"

namespace net {

class Abortable {
 public:
  virtual ~Abortable() = default;
  // close(), but the peer sees a reset; what waited to go is dropped.
  virtual base::Error abort() = 0;
};

// conn's abort() when it offers one, its close() otherwise.
inline base::Error abortOrClose(Conn& conn) {
  auto* a = dynamic_cast<Abortable*>(&conn);
  return a != nullptr ? a->abort() : conn.close();
}

}  // namespace net
