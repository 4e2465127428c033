/*
 * Keeps a StreamView read loop running on an async thread, discarding data so control frames get
 * processed; the destructor closes the view to end the loop, then waits.
 */
#include "tests/support/view_reader.h"

#include <cstdint>
#include <utility>

namespace testsupport {

ViewReader::ViewReader(std::shared_ptr<ws::RelayConn> conn)
    : conn_(std::move(conn)), view_(base::Context::background(), conn_) {
  done_ = std::async(std::launch::async, [this] {
    std::uint8_t buf[1024];
    for (;;) {
      base::IoResult r = view_.read(buf);
      if (r.err) return r.err;
    }
  });
}

ViewReader::~ViewReader() {
  if (!done_.valid()) return;
  (void)view_.close();
  done_.wait();
}

base::Error ViewReader::result() { return done_.get(); }

}  // namespace testsupport
