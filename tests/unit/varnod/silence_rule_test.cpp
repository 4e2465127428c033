// When unanswered pings have the relay taken for gone, from what the link
// showed over each: a table of ping sequences with the daemon's timings
// (pings 20 s apart, 10 s bounds, so a window of 30 s).

#include "varnod/silence_rule.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace varnod {
namespace {

using namespace std::chrono_literals;

// The link's state: bytes sent and acknowledged, bytes unread, bytes that
// arrived all told, and of the bytes not acknowledged those not sent yet (a
// backlog, not bytes in flight).
net::LinkState link(std::uint64_t sent, std::uint64_t acked, std::uint64_t unread,
                    std::uint64_t arrived, std::uint64_t unsent = 0) {
  // The braces follow the order in which a LinkState takes its values, which puts the unsent
  // backlog third and the unread count last, unlike the parameter list. So link(50107, 2000, 0,
  // 50, 48107) stands for 50107 sent, 2000 acknowledged, 48107 not yet sent, 50 arrived and 0
  // unread.
  return {sent, acked, unsent, arrived, unread};
}

// The k-th ping (from 1) as the link showed it; none for an answered one.
struct Step {
  // Empty for an answered ping; the loop below treats such a step as a reset rather than feeding
  // it to the rule.
  std::optional<UnansweredPing> ping;
};
Step answered() { return {}; }
// frameSent is nullopt where the ping frame never went out on the wire, as in the case whose sent
// count stays at 9000 across both pings.
Step unanswered(net::LinkState atStart, net::LinkState atBound,
                std::optional<std::uint64_t> frameSent) {
  return {UnansweredPing{atStart, atBound, frameSent}};
}

struct Case {
  const char* name;
  std::vector<Step> steps;
  // nullopt means the relay is kept; otherwise this is the reason the rule gives, with its window
  // in seconds.
  std::optional<std::string> verdict;  // after the last step
};

TEST(SilenceRule, JudgesSequencesOfPings) {
  // Each case feeds its steps to a rule with a 30 s window, so every verdict string names 30s.
  const Case cases[] = {
      {"a relay that takes two pings and sends nothing is mute",
       {unanswered(link(100, 100, 0, 50), link(107, 107, 0, 50), 107),
        unanswered(link(107, 107, 0, 50), link(114, 114, 0, 50), 114)},
       "pings delivered, nothing received for 30s"},
      {"one unanswered ping is not enough",
       {unanswered(link(100, 100, 0, 50), link(107, 107, 0, 50), 107)},
       std::nullopt},
      {"nothing acknowledged while bytes wait is a dead path",
       {unanswered(link(100, 100, 0, 50), link(107, 100, 0, 50), 107),
        unanswered(link(107, 100, 0, 50), link(114, 100, 0, 50), 114)},
       "nothing received or acknowledged for 30s"},
      {"a ping no turn on the wire, nothing acknowledged",
       {unanswered(link(9000, 100, 0, 50), link(9000, 100, 0, 50), std::nullopt),
        unanswered(link(9000, 100, 0, 50), link(9000, 100, 0, 50), std::nullopt)},
       "nothing received or acknowledged for 30s"},
      {"a slow uplink: bytes acknowledged while the pings wait behind them",
       {unanswered(link(90000, 100, 0, 50), link(90000, 600, 0, 50), 90007),
        unanswered(link(90007, 700, 0, 50), link(90014, 1200, 0, 50), 90014)},
       std::nullopt},
      {"a link that stalls from the second ping on is judged from there",
       {unanswered(link(90000, 100, 0, 50), link(90000, 600, 0, 50), 90007),
        unanswered(link(90007, 600, 0, 50), link(90014, 600, 0, 50), 90014),
        unanswered(link(90014, 600, 0, 50), link(90021, 600, 0, 50), 90021)},
       "nothing received or acknowledged for 30s"},
      {"anything arriving within the window keeps the relay",
       {unanswered(link(100, 100, 0, 50), link(107, 107, 0, 50), 107),
        unanswered(link(107, 107, 0, 50), link(114, 114, 0, 60), 114)},
       std::nullopt},
      {"bytes arriving between the two pings keep the relay",
       {unanswered(link(100, 100, 0, 50), link(107, 107, 0, 50), 107),
        unanswered(link(107, 107, 0, 60), link(114, 114, 0, 60), 114)},
       std::nullopt},
      {"data waiting unread on our side: the relay may be held up by us",
       {unanswered(link(100, 100, 5000, 5050), link(107, 107, 5000, 5050), 107),
        unanswered(link(107, 107, 5000, 5050), link(114, 114, 5000, 5050), 114)},
       std::nullopt},
      {"an answered ping in between starts afresh",
       {unanswered(link(100, 100, 0, 50), link(107, 107, 0, 50), 107), answered(),
        unanswered(link(114, 114, 0, 50), link(121, 121, 0, 50), 121)},
       std::nullopt},
      {"a ping taken, then a path that dies: still nothing came",
       {unanswered(link(100, 100, 0, 50), link(107, 107, 0, 50), 107),
        unanswered(link(107, 107, 0, 50), link(114, 107, 0, 50), 114)},
       "pings delivered, nothing received for 30s"},
      {"a first hop that took the pings early holds our bytes for a slow link beyond",
       {unanswered(link(100, 100, 0, 50), link(50107, 2000, 0, 50, 48107), 107),
        unanswered(link(50107, 2000, 0, 50, 48107), link(50114, 2107, 0, 50, 48007), 107)},
       std::nullopt},
      {"a hung relay while a trickle of ours is in flight at the bounds",
       {unanswered(link(100, 100, 0, 50), link(150, 140, 0, 50), 107),
        unanswered(link(150, 140, 0, 50), link(200, 190, 0, 50), 157)},
       "pings delivered, nothing received for 30s"},
      {"an outage that TCP recovers from within the window",
       {unanswered(link(100, 100, 0, 50), link(107, 100, 0, 50), 107),
        unanswered(link(107, 100, 0, 50), link(114, 107, 0, 50), 114)},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh rule per case, so that no state from an earlier case carries over.
    SilenceRule rule(30s);
    std::optional<std::string> verdict;
    for (const Step& s : c.steps) {
      // An answered ping clears the rule and forgets any verdict, so the next unanswered ping
      // counts as a first one again; this is how the answered-in-between case ends with no
      // verdict.
      if (!s.ping) {
        rule.clear();
        verdict.reset();
        continue;
      }
      verdict = rule.unanswered(*s.ping);
      // Only the last step may bring a verdict. An earlier one would mean the rule judged too
      // soon, for example after a single unanswered ping.
      if (&s != &c.steps.back()) {
        EXPECT_FALSE(verdict) << "too soon: " << *verdict;
      }
    }
    // Checked after the last step, so a case can also prove that the rule keeps the relay.
    EXPECT_EQ(verdict, c.verdict);
  }
}

TEST(SilenceRule, NamesItsWindowInWholeSeconds) {
  // A 1500 ms window shows up as 1s in the message, so a window is named in whole seconds with the
  // fraction dropped.
  SilenceRule rule(1500ms);
  // The first unanswered ping alone never decides, even with nothing acknowledged while the sent
  // count grows from 100 to 107.
  ASSERT_FALSE(rule.unanswered({link(100, 100, 0, 50), link(107, 100, 0, 50), 107}));
  // Acknowledged bytes stay at 100 while the sent count climbs to 114 and nothing arrives, which
  // gives the dead-path verdict rather than the pings-delivered one.
  EXPECT_EQ(rule.unanswered({link(107, 100, 0, 50), link(114, 100, 0, 50), 114}),
            "nothing received or acknowledged for 1s");
}

}  // namespace
}  // namespace varnod
