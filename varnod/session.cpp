#include "varnod/session.h"

#include <cstdint>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/http/header.h"
#include "platform/net/tcp.h"
#include "platform/net/tls.h"
#include "platform/ws/close_payload.h"
#include "platform/ws/relay_conn.h"
#include "platform/ws/stream_view.h"
#include "varnod/bridge.h"
#include "varnod/keepalive.h"
#include "varnod/log.h"

namespace varnod {

namespace {

// Runs an action when the scope is left, whichever way. Declared in the
// order things are acquired, so they are released latest first.
template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

// Starts keepAlive on a thread of its own that the session never waits for.
// The thread holds its own references to the connection and the stop
// signal, so it may end after the session without touching anything the
// session has released. Its reference to the connection goes with the call,
// so a connection that the session has already let go of is destroyed
// before the task counts as ended.
void startKeepAlive(const base::Context& stop, const std::shared_ptr<ws::RelayConn>& conn,
                    const std::shared_ptr<base::Event>& ended) {
  try {
    std::thread([stop = base::Context(stop), conn = conn, ended]() mutable {
      keepAlive(stop, std::move(conn));
      stop = base::Context();
      net::releaseThreadState();
      if (ended) ended->set();
    }).detach();
  } catch (const std::system_error&) {
    // Without a thread to spare the session goes on without pings.
    if (ended) ended->set();
  }
}

// A relay connection abandoned for its unanswered pings ended the session,
// whatever the reads and writes made of its teardown (the bridge takes a
// closed connection for a clean end): the session reports that.
base::Error orAbandoned(const ws::RelayConn& relay, base::Error result) {
  if (base::Error why = relay.abandonedFor()) {
    return base::wrapf("relay stopped answering pings: %w", why);
  }
  return result;
}

}  // namespace

base::Error runOnce(const base::Context& caller, const std::string& tunnelURL, const config& cfg,
                    const SessionOptions& opts) {
  const Timing& timing = opts.timing;

  // The dial signal bounds the relay dial alone, but lives as long as the
  // session does. Everything below is released by scope-exit actions, the
  // latest acquired first, before the result reaches the caller.
  base::Derived dial = base::withTimeout(caller, timing.relayDial);
  ScopeExit releaseDial([&] { dial.cancel.cancel(); });

  // The token goes into this header and nowhere else; the header is gone
  // once the dial has used it.
  std::shared_ptr<ws::RelayConn> relay;
  {
    ws::DialOptions dialOpts = opts.dial;
    dialOpts.conn.timing = timing.relay;
    base::Result<std::shared_ptr<ws::RelayConn>> dialed = ws::dial(
        dial.ctx, tunnelURL, http::Header{{"Authorization", {"Bearer " + cfg.token}}}, dialOpts);
    if (!dialed.ok()) {
      // No keep-alive was started: none is left to wait for.
      if (opts.keepAliveEnded) opts.keepAliveEnded->set();
      return base::wrapf("relay dial: %w", dialed.error());
    }
    relay = std::move(dialed).value();
  }

  // Normal closure with an empty reason; after the bridge, or after the
  // relay's own close, this finds the connection closed and sends nothing.
  ScopeExit closeRelay([&] { (void)relay->close(ws::kStatusNormalClosure, ""); });

  // adb messages of any size come through.
  relay->setReadLimit(std::nullopt);

  // A child of the caller's signal, not of the dial signal, which ends at
  // the dial's deadline. Cancelled before the relay connection is closed.
  base::Derived stop = base::withCancel(caller);
  ScopeExit stopKeepAlive([&] { stop.cancel.cancel(); });

  startKeepAlive(stop.ctx, relay, opts.keepAliveEnded);

  // Not tied to the dial signal either. Only the bridge closes the view; a
  // way out before the bridge just drops it.
  ws::StreamView view(caller, relay);
  net::Conn& viewConn = view;

  logLine("connected to relay, waiting for desktop peer");

  // No time limit: the desktop peer may take as long as it likes. Exactly
  // one byte, so the rest of its first message stays in the view for the
  // bridge; a byte that comes with an error is dropped.
  std::uint8_t first = 0;
  {
    base::IoResult r = viewConn.read(std::span<std::uint8_t>(&first, 1));
    if (r.err) return orAbandoned(*relay, base::wrapf("waiting for peer: %w", r.err));
  }

  // adbd is reached only once a peer is there. The dial has a bound of its
  // own, not the caller's.
  net::ConnPtr adbd;
  {
    base::Derived bound = base::withTimeout(base::Context::background(), timing.adbdDial);
    base::Result<net::ConnPtr> dialed = net::dialTCP(bound.ctx, cfg.localAddr);
    if (!dialed.ok()) {
      return base::wrapf("dial adbd " + cfg.localAddr + " (is `adb tcpip 5555` active?): %w",
                         dialed.error());
    }
    adbd = std::move(dialed).value();
  }

  // The bridge closes it too; a second close changes nothing.
  ScopeExit closeAdbd([&] { (void)adbd->close(); });

  logLine("peer connected, bridging to %s", cfg.localAddr);

  {
    base::IoResult w = adbd->write(std::span<const std::uint8_t>(&first, 1));
    if (w.err) return base::wrapf("write to adbd: %w", w.err);
  }

  // The bridge's result goes up as it is, it has classified the end; unless
  // the relay was found silent.
  const ws::RelayConn& conn = *relay;
  return orAbandoned(conn, bridge(viewConn, *adbd, conn.closedSignal(),
                                  [&conn] { return static_cast<bool>(conn.abandonedFor()); }));
}

}  // namespace varnod
