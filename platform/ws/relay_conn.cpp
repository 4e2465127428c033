#include "platform/ws/relay_conn.h"

#include <utility>

namespace ws {

std::shared_ptr<RelayConn> RelayConn::make(net::ConnPtr transport, std::string buffered,
                                           const ConnOptions& opts) {
  auto conn =
      std::make_shared<RelayConn>(Private{}, std::move(transport), std::move(buffered), opts);
  // The watchdog holds no reference: the connection's owner decides its
  // lifetime, and the destructor stops the watchdog.
  RelayConn* self = conn.get();
  conn->watchdog_.start(
      [self](const base::Context& ended) { (void)self->teardown(self->teardownReason(ended)); });
  return conn;
}

RelayConn::RelayConn(Private, net::ConnPtr transport, std::string buffered, const ConnOptions& opts)
    : transport_(std::move(transport)),
      random_(opts.random),
      timing_(opts.timing),
      writer_(*transport_),
      reader_(*transport_, buffered) {}

RelayConn::~RelayConn() {
  (void)teardown();
  watchdog_.stop();
}

void RelayConn::setReadLimit(std::optional<std::int64_t> limit) {
  readLimit_.store(limit ? *limit : -1, std::memory_order_relaxed);
}

bool RelayConn::isClosed() const {
  std::lock_guard<std::mutex> g(guard_.mu);
  return guard_.closed;
}

bool RelayConn::waitClosed(const base::Context& ctx) {
  std::unique_lock<std::mutex> lk(guard_.mu);
  return base::waitFor(lk, pongCv_, ctx, [this] { return guard_.closed; });
}

std::optional<net::LinkState> RelayConn::linkState() const { return net::linkStateOf(*transport_); }

void RelayConn::abandon(base::Error why) { (void)teardown(std::move(why)); }

base::Error RelayConn::abandonedFor() const {
  std::lock_guard<std::mutex> g(guard_.mu);
  return abandoned_;
}

// The teardown: closes the transport at once, without a close frame, and
// ends every wait on the connection. Runs once; later calls fail with
// base::kClosed.
base::Error RelayConn::teardown(base::Error why) {
  base::Error err = teardownOnce(std::move(why));
  // Outside the connection's locks, so that those told may close what they
  // like; a later call finds it ended.
  closedSignal_.cancel.cancel();
  return err;
}

base::Error RelayConn::teardownOnce(base::Error why) {
  std::lock_guard<std::mutex> closeLock(closeMu_);
  {
    std::lock_guard<std::mutex> g(guard_.mu);
    if (guard_.closed) return base::kClosed;
    guard_.closed = true;
    // Set with the closed state, so that whoever sees the connection closed
    // sees why too.
    abandoned_ = std::move(why);
    readLock_.wakeAll();
    writeLock_.wakeAll();
    msgLock_.wakeAll();
    watchdog_.wakeAll();
    pongCv_.notify_all();
  }
  // Ends a frame read or write that is under way on the transport.
  base::Error err = transport_->close();
  // Nobody can take these locks any more; wait for their holders to finish
  // with the buffers.
  writeLock_.seize();
  writer_.release();
  readLock_.seize();
  reader_.release();
  return err;
}

}  // namespace ws
