#include "varnod/reconnect.h"

#include <unistd.h>

#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "varnod/log.h"

namespace varnod {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A run of the loop on a clock that only moves when told to: each attempt
// lasts what its script says, each sleep moves the clock by its length, and
// the log lines land in a file read back afterwards.
class LoopRun {
 public:
  struct Attempt {
    base::Clock::duration lasted;
    base::Error result;
  };

  LoopRun()
      : file_(std::tmpfile()),
        logger_(::fileno(file_), "",
                [this] {
                  // A line is being written: it may take a while.
                  now_ += lineCost_;
                  events_.push_back("log");
                  return std::chrono::system_clock::time_point{};
                }),
        override_(logger_) {}
  ~LoopRun() { std::fclose(file_); }

  void setLineCost(base::Clock::duration d) { lineCost_ = d; }

  void run(std::vector<Attempt> script, Backoff backoff = Backoff(Timing{})) {
    std::deque<Attempt> left(script.begin(), script.end());
    LoopHooks hooks{
        .attempt =
            [&] {
              events_.push_back("attempt");
              Attempt a = left.front();
              left.pop_front();
              now_ += a.lasted;
              return a.result;
            },
        .now =
            [&] {
              events_.push_back("now");
              return now_;
            },
        .sleep =
            [&](Backoff::Duration d) {
              events_.push_back("sleep");
              slept_.push_back(d);
              now_ += d;
            },
    };
    runLoop(hooks, backoff, script.size());
  }

  std::vector<std::string> lines() const {
    std::string text;
    char buf[4096];
    for (off_t at = 0;;) {
      ssize_t n = ::pread(::fileno(file_), buf, sizeof buf, at);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    std::vector<std::string> out;
    for (std::size_t start = 0; start < text.size();) {
      std::size_t end = text.find('\n', start);
      // Stamps are from a clock stopped at the epoch.
      std::string line = text.substr(start, end - start);
      const std::string stamp = "1970/01/01 00:00:00 ";
      if (line.rfind(stamp, 0) == 0) line.erase(0, stamp.size());
      out.push_back(line);
      start = end + 1;
    }
    return out;
  }

  const std::vector<Backoff::Duration>& slept() const { return slept_; }
  const std::vector<std::string>& events() const { return events_; }

 private:
  std::FILE* file_;
  base::Clock::time_point now_{};
  base::Clock::duration lineCost_{};
  std::vector<std::string> events_;
  std::vector<Backoff::Duration> slept_;
  Logger logger_;
  ScopedLoggerOverride override_;
};

TEST(Backoff, DefaultsAreTheDaemons) {
  Timing t;
  EXPECT_EQ(t.firstBackoff, 1s);
  EXPECT_EQ(t.maxBackoff, 30s);
  EXPECT_EQ(t.longAttempt, 60s);
  EXPECT_EQ(Backoff(t).current(), 1s);
}

TEST(ReconnectLoop, BackoffFollowsAttemptLengths) {
  struct Row {
    base::Clock::duration lasted;
    seconds slept;
  };
  const std::vector<Row> rows = {
      {2s, 1s},        {2s, 2s}, {2s, 4s}, {2s, 8s}, {2s, 16s}, {2s, 30s},  // 32 s capped
      {2s, 30s},                                                            // stays at the cap
      {10min, 1s},  // a long attempt starts over, even from the cap
      {40s, 2s},    // the next short one doubles as usual
      {61s, 1s},    // just long enough to start over
      {60s, 2s},    // exactly the threshold is not long
      {60s + 1ns, 1s},
  };
  std::vector<LoopRun::Attempt> script;
  std::vector<std::string> want;
  for (const Row& r : rows) {
    script.push_back({r.lasted, base::newError("boom")});
    want.push_back("tunnel ended: boom");
    want.push_back("reconnecting in " + std::to_string(r.slept.count()) + "s");
  }
  LoopRun run;

  run.run(script);

  std::vector<Backoff::Duration> wantSlept;
  for (const Row& r : rows) wantSlept.push_back(r.slept);
  EXPECT_EQ(run.slept(), wantSlept);
  EXPECT_EQ(run.lines(), want);
}

TEST(ReconnectLoop, CleanEndsAndErrorsAreTreatedAlike) {
  LoopRun run;

  run.run({{3s, base::Error()},
           {2s, base::wrapf("relay dial: %w", base::newError("refused"))},
           {2s, base::Error()}});

  EXPECT_EQ(run.lines(), (std::vector<std::string>{
                             "tunnel closed cleanly",
                             "reconnecting in 1s",
                             "tunnel ended: relay dial: refused",
                             "reconnecting in 2s",
                             "tunnel closed cleanly",
                             "reconnecting in 4s",
                         }));
}

TEST(ReconnectLoop, AttemptIsMeasuredAfterItsOutcomeLine) {
  LoopRun run;
  // 58 s of session and 3 s to get the outcome line out: a long attempt.
  run.setLineCost(3s);
  run.run({{2s, base::Error()}, {2s, base::Error()}, {58s, base::Error()}});

  EXPECT_EQ(run.slept(), (std::vector<Backoff::Duration>{1s, 2s, 1s}));
  EXPECT_EQ(run.events(),
            (std::vector<std::string>{"now", "attempt", "log", "now", "log", "sleep",  //
                                      "now", "attempt", "log", "now", "log", "sleep",  //
                                      "now", "attempt", "log", "now", "log", "sleep"}));
}

TEST(ReconnectLoop, ShortBackoffsFromTiming) {
  Timing t;
  t.firstBackoff = 10ms;
  t.maxBackoff = 25ms;
  t.longAttempt = 100ms;
  LoopRun run;

  run.run({{1ms, {}}, {1ms, {}}, {1ms, {}}, {101ms, {}}}, Backoff(t));

  EXPECT_EQ(run.slept(), (std::vector<Backoff::Duration>{10ms, 20ms, 25ms, 10ms}));
}

}  // namespace
}  // namespace varnod
