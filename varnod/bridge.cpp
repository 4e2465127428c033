#include "varnod/bridge.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <thread>

#include "platform/base/result_queue.h"
#include "platform/net/abortable.h"
#include "varnod/expected_close.h"

namespace varnod {

namespace {

// A connection that breaks the read contract by delivering nothing and
// reporting nothing this many times in a row would otherwise spin the copy
// forever.
constexpr int kMaxEmptyReads = 100;

// How a copy ended, and whether on adbd's connection.
struct CopyEnd {
  base::Error err;
  bool atAdbd = false;
};

// Copies src to dst until either fails or src ends. End-of-stream reported
// as such (base::kEOF itself) is a clean end; anything else, an error that
// merely wraps end-of-stream included, is the copy's result.
CopyEnd copy(net::Conn& dst, net::Conn& src, bool srcIsAdbd) {
  auto buf = std::make_unique<std::uint8_t[]>(kBridgeChunkSize);
  const std::span<std::uint8_t> whole(buf.get(), kBridgeChunkSize);
  int emptyReads = 0;
  for (;;) {
    base::IoResult r = src.read(whole);
    if (r.n > whole.size()) return {base::newError("invalid read result"), srcIsAdbd};
    if (r.n > 0) {
      emptyReads = 0;
      // Bytes that came with an error still go out before the error counts.
      base::IoResult w = dst.write(whole.first(r.n));
      if (w.err) return {w.err, !srcIsAdbd};
      if (w.n > r.n) return {base::newError("invalid write result"), !srcIsAdbd};
      if (w.n < r.n) return {base::newError("short write"), !srcIsAdbd};
    }
    if (r.err) {
      if (r.err.sameAs(base::kEOF)) return {};
      return {r.err, srcIsAdbd};
    }
    if (r.n == 0 && ++emptyReads >= kMaxEmptyReads) {
      return {base::newError("multiple reads returned no data and no error"), srcIsAdbd};
    }
  }
}

}  // namespace

base::Error bridge(net::Conn& streamView, net::Conn& adbd, const base::Context& relayGone,
                   const std::function<bool()>& relayAbandoned) {
  // Room for both results: a copy that finishes while the other is still
  // being stopped never waits to report.
  base::ResultQueue<CopyEnd> results(2);

  std::thread toRelay;
  std::thread toAdbd;
  try {
    toRelay = std::thread([&] { (void)results.put(copy(streamView, adbd, true)); });
    toAdbd = std::thread([&] { (void)results.put(copy(adbd, streamView, false)); });
  } catch (const std::system_error& e) {
    // Out of threads: stop whatever copy did start before reporting.
    (void)streamView.close();
    (void)adbd.close();
    if (toRelay.joinable()) toRelay.join();
    return base::newError(std::string("start copy task: ") + e.what());
  }

  // With the relay connection gone, adbd serves no one; both copies may be
  // waiting on an adbd that takes or gives nothing, and would never see it.
  // A relay given up is a session that is over: adbd is reset, since an
  // orderly end would wait behind bytes it is not taking. Any other end
  // (the relay's close frame, the bridge's own close) lets adbd have what
  // it was sent.
  base::Registration relayWatch = relayGone.onDone([&] {
    if (relayAbandoned && relayAbandoned()) {
      (void)net::abortOrClose(adbd);
    } else {
      (void)adbd.close();
    }
  });

  CopyEnd first = results.take();
  // The view's close runs the relay's closing handshake; adbd stays open
  // until it is over.
  (void)streamView.close();
  (void)adbd.close();
  CopyEnd second = results.take();
  toRelay.join();
  toAdbd.join();

  // A copy that failed on adbd because adbd was closed for the relay's going
  // says nothing of how the session ended; the relay's side does. Only that
  // close can come before the first result: adbd reports the closed-
  // connection error for our own close alone.
  if (first.atAdbd && base::is(first.err, base::kClosed) && !second.atAdbd) {
    first = std::move(second);
  }
  if (isExpectedClose(first.err)) return base::Error();
  return first.err;
}

}  // namespace varnod
