#pragma once

// A read of a relay connection's stream view kept running on a thread of its
// own, as the bridge's relay-to-adbd copy keeps one: the relay's control
// frames (pongs among them) are handled only while a frame read runs.

#include <future>
#include <memory>

#include "platform/base/error.h"
#include "platform/ws/relay_conn.h"
#include "platform/ws/stream_view.h"

namespace testsupport {

class ViewReader {
 public:
  // Starts reading at once, discarding what arrives, until a read fails.
  explicit ViewReader(std::shared_ptr<ws::RelayConn> conn);
  // Closes the view (closing handshake included) if the read still runs, and
  // waits for it.
  ~ViewReader();
  ViewReader(const ViewReader&) = delete;
  ViewReader& operator=(const ViewReader&) = delete;

  // The error that ended the read; waits for it.
  base::Error result();

 private:
  const std::shared_ptr<ws::RelayConn> conn_;
  ws::StreamView view_;
  std::future<base::Error> done_;
};

}  // namespace testsupport
