#include "tests/support/view_reader.h"

#include <chrono>
#include <cstdint>
#include <thread>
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

bool ViewReader::waitListening() {
  for (;;) {
    if ((conn_->readMark().value & 1) != 0) return true;
    if (done_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return false;
    std::this_thread::yield();
  }
}

base::Error ViewReader::result() { return done_.get(); }

}  // namespace testsupport
