#include "varnod/silence_rule.h"

#include "varnod/log.h"

namespace varnod {

namespace {

// Anything at all came from the first hop since then, read or not.
bool heardSince(const net::LinkState& then, const net::LinkState& now) {
  return now.arrived != then.arrived;
}

// Bytes wait to go, and none has been acknowledged since then.
bool stalledSince(const net::LinkState& then, const net::LinkState& now) {
  return now.acked == then.acked && now.sent > now.acked;
}

// The relay could have spoken and did not: the first hop took the ping, no
// backlog of ours waits to go (a first hop that took the ping early may hold
// it behind such a backlog, for a slow link beyond it; bytes merely in
// flight do not count), and nothing of the relay's waits unread on our side
// (it is not held up by us).
bool mute(bool delivered, const net::LinkState& now) {
  return delivered && now.unsent == 0 && now.unread == 0;
}

}  // namespace

// The reason ends up in a log line: its duration is written as log lines
// write them.
SilenceRule::SilenceRule(base::Clock::duration window) : window_(logArgText(window)) {}

std::optional<std::string> SilenceRule::unanswered(const UnansweredPing& ping) {
  if (suspect_ && !heardSince(suspect_->atStart, ping.atBound)) {
    // Nothing came since the earlier ping began.
    if (mute(suspect_->delivered, ping.atBound)) {
      return "pings delivered, nothing received for " + window_;
    }
    if (stalledSince(suspect_->atStart, ping.atBound)) {
      return "nothing received or acknowledged for " + window_;
    }
  }
  suspect_.reset();
  if (heardSince(ping.atStart, ping.atBound)) return std::nullopt;
  const bool delivered = ping.frameSent && ping.atBound.acked >= *ping.frameSent;
  if (mute(delivered, ping.atBound) || stalledSince(ping.atStart, ping.atBound)) {
    suspect_ = Suspicion{ping.atStart, delivered};
  }
  return std::nullopt;
}

}  // namespace varnod
