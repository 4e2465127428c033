// When unanswered pings have the relay taken for gone, from what the link
// showed over each: a table of ping sequences with the daemon's timings
// (pings 20 s apart, 10 s bounds).

#include "varnod/silence_rule.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace varnod {
namespace {

using namespace std::chrono_literals;

const base::Clock::time_point kT0 = base::Clock::time_point() + 1000h;

// The link's state: bytes sent and acknowledged, bytes unread, the second
// (from kT0) in which data last arrived, and of the bytes not acknowledged
// those not sent yet (a backlog, not bytes in flight).
net::LinkState link(std::uint64_t sent, std::uint64_t acked, std::uint64_t unread,
                    base::Clock::duration arrived, std::uint64_t unsent = 0) {
  return {sent, acked, unsent, unread, kT0 + arrived};
}

// The k-th ping (from 1) as the link showed it; none for an answered one.
struct Step {
  std::optional<UnansweredPing> ping;
};
Step answered() { return {}; }
Step unanswered(int k, net::LinkState atStart, net::LinkState atBound,
                std::optional<std::uint64_t> frameSent) {
  return {UnansweredPing{kT0 + k * 20s, atStart, atBound, frameSent}};
}

struct Case {
  const char* name;
  std::vector<Step> steps;
  std::optional<std::string> verdict;  // after the last step
};

TEST(SilenceRule, JudgesSequencesOfPings) {
  const Case cases[] = {
      {"a relay that takes two pings and sends nothing is mute",
       {unanswered(1, link(100, 100, 0, 5s), link(107, 107, 0, 5s), 107),
        unanswered(2, link(107, 107, 0, 5s), link(114, 114, 0, 5s), 114)},
       "pings delivered, nothing received for 30s"},
      {"one unanswered ping is not enough",
       {unanswered(1, link(100, 100, 0, 5s), link(107, 107, 0, 5s), 107)},
       std::nullopt},
      {"nothing acknowledged while bytes wait is a dead path",
       {unanswered(1, link(100, 100, 0, 5s), link(107, 100, 0, 5s), 107),
        unanswered(2, link(107, 100, 0, 5s), link(114, 100, 0, 5s), 114)},
       "nothing received or acknowledged for 30s"},
      {"a ping no turn on the wire, nothing acknowledged",
       {unanswered(1, link(9000, 100, 0, 5s), link(9000, 100, 0, 5s), std::nullopt),
        unanswered(2, link(9000, 100, 0, 5s), link(9000, 100, 0, 5s), std::nullopt)},
       "nothing received or acknowledged for 30s"},
      {"a slow uplink: bytes acknowledged while the pings wait behind them",
       {unanswered(1, link(90000, 100, 0, 5s), link(90000, 600, 0, 5s), 90007),
        unanswered(2, link(90007, 700, 0, 5s), link(90014, 1200, 0, 5s), 90014)},
       std::nullopt},
      {"a link that stalls from the second ping on is judged from there",
       {unanswered(1, link(90000, 100, 0, 5s), link(90000, 600, 0, 5s), 90007),
        unanswered(2, link(90007, 600, 0, 5s), link(90014, 600, 0, 5s), 90014),
        unanswered(3, link(90014, 600, 0, 5s), link(90021, 600, 0, 5s), 90021)},
       "nothing received or acknowledged for 30s"},
      {"anything arriving within the window keeps the relay",
       {unanswered(1, link(100, 100, 0, 5s), link(107, 107, 0, 5s), 107),
        unanswered(2, link(107, 107, 0, 5s), link(114, 114, 0, 45s), 114)},
       std::nullopt},
      {"bytes arriving between the two pings keep the relay",
       {unanswered(1, link(100, 100, 0, 5s), link(107, 107, 0, 5s), 107),
        unanswered(2, link(107, 107, 0, 35s), link(114, 114, 0, 35s), 114)},
       std::nullopt},
      {"data waiting unread on our side: the relay may be held up by us",
       {unanswered(1, link(100, 100, 5000, 5s), link(107, 107, 5000, 5s), 107),
        unanswered(2, link(107, 107, 5000, 5s), link(114, 114, 5000, 5s), 114)},
       std::nullopt},
      {"an answered ping in between starts afresh",
       {unanswered(1, link(100, 100, 0, 5s), link(107, 107, 0, 5s), 107), answered(),
        unanswered(3, link(114, 114, 0, 5s), link(121, 121, 0, 5s), 121)},
       std::nullopt},
      {"a ping taken, then a path that dies: still nothing came",
       {unanswered(1, link(100, 100, 0, 5s), link(107, 107, 0, 5s), 107),
        unanswered(2, link(107, 107, 0, 5s), link(114, 107, 0, 5s), 114)},
       "pings delivered, nothing received for 30s"},
      {"a first hop that took the pings early holds our bytes for a slow link beyond",
       {unanswered(1, link(100, 100, 0, 5s), link(50107, 2000, 0, 5s, 48107), 107),
        unanswered(2, link(50107, 2000, 0, 5s, 48107), link(50114, 2107, 0, 5s, 48007), 107)},
       std::nullopt},
      {"a hung relay while a trickle of ours is in flight at the bounds",
       {unanswered(1, link(100, 100, 0, 5s), link(150, 140, 0, 5s), 107),
        unanswered(2, link(150, 140, 0, 5s), link(200, 190, 0, 5s), 157)},
       "pings delivered, nothing received for 30s"},
      {"an outage that TCP recovers from within the window",
       {unanswered(1, link(100, 100, 0, 5s), link(107, 100, 0, 5s), 107),
        unanswered(2, link(107, 100, 0, 5s), link(114, 107, 0, 5s), 114)},
       std::nullopt},
      {"data that came as the ping began counts, to the kernel's tick",
       {unanswered(1, link(100, 100, 0, 20s - 10ms), link(107, 107, 0, 20s - 10ms), 107),
        unanswered(2, link(107, 107, 0, 20s - 10ms), link(114, 114, 0, 20s - 10ms), 114)},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SilenceRule rule(30s);
    std::optional<std::string> verdict;
    for (const Step& s : c.steps) {
      if (!s.ping) {
        rule.clear();
        verdict.reset();
        continue;
      }
      verdict = rule.unanswered(*s.ping);
      if (&s != &c.steps.back()) {
        EXPECT_FALSE(verdict) << "too soon: " << *verdict;
      }
    }
    EXPECT_EQ(verdict, c.verdict);
  }
}

TEST(SilenceRule, NamesItsWindowInWholeSeconds) {
  SilenceRule rule(1500ms);
  ASSERT_FALSE(rule.unanswered({kT0 + 1s, link(100, 100, 0, 0s), link(107, 100, 0, 0s), 107}));
  EXPECT_EQ(rule.unanswered({kT0 + 2s, link(107, 100, 0, 0s), link(114, 100, 0, 0s), 114}),
            "nothing received or acknowledged for 1s");
}

}  // namespace
}  // namespace varnod
