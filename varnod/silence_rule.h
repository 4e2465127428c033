#pragma once

// When the keep-alive takes the relay for gone: the judgement of unanswered
// pings from what the relay connection's socket shows of the link to its
// first hop (the relay, or a proxy between). It never looks at what the
// daemon's reader is doing, so an adbd that takes no data changes nothing.
//
// A link that moves bytes either way is alive, however slowly: bytes that
// arrive, or bytes of ours acknowledged while the ping still waits behind
// them. Two ways of silence count against the relay:
// - a mute relay: the ping reached the first hop within its bound, and
//   nothing at all came from it although no backlog of ours waited to go
//   and nothing of its own waited unread on our side (neither the ping nor
//   its answer could have been held up);
// - a dead path: nothing came, and nothing of ours was acknowledged while
//   bytes waited to go.
// One ping is not enough: a radio handover or a tunnel can silence a mobile
// link for several seconds, and TCP itself brings it back. The relay is taken
// for gone only when two pings in a row go unanswered and the silence holds
// from the first's start to the second's bound (a ping period and a bound,
// 30 s with the daemon's timings).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/base/context.h"
#include "platform/net/link_state.h"

namespace varnod {

// What the link showed over one unanswered ping.
struct UnansweredPing {
  net::LinkState atStart;  // as it began
  net::LinkState atBound;  // as its bound passed
  // The link's sent count once the ping frame was in the kernel; none when
  // it never got there (no turn on the wire within its bound).
  std::optional<std::uint64_t> frameSent;
};

class SilenceRule {
 public:
  // window: a ping period and a ping bound, the span that the rule judges;
  // it is named in the reason.
  explicit SilenceRule(base::Clock::duration window);

  // A ping was answered, or could not be judged: the next unanswered one
  // starts afresh.
  void clear() { suspect_.reset(); }

  // A ping went unanswered. Returns why the relay is taken for gone ("pings
  // delivered, nothing received for 30s", "nothing received or acknowledged
  // for 30s"); none while the pings are to go on.
  std::optional<std::string> unanswered(const UnansweredPing& ping);

 private:
  // An unanswered ping whose bound passed in silence, one way or the other.
  struct Suspicion {
    net::LinkState atStart;
    bool delivered;  // its frame reached the first hop within its bound
  };

  std::string window_;
  std::optional<Suspicion> suspect_;
};

}  // namespace varnod
