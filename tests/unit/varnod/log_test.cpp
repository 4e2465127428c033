/*
 * Tests the log stamp format and the Logger that writes prefix, stamp, message and a newline to a
 * file descriptor. formatStamp renders a WallTime in UTC as "YYYY/MM/DD HH:MM:SS " and drops
 * fractions of a second. Logger reads its injected clock once per line and formats values with %s
 * and %v. PipeCapture collects output through a pipe drained by its own thread, so finish() must
 * be called before its text is compared. Further tests cover concurrent lines, signal-interrupted
 * writes, failed writes, redirection of logLine by ScopedLoggerOverride, and logFatal's immediate
 * exit.
 */
#include "varnod/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <thread>
#include <vector>

namespace varnod {
namespace {

using namespace std::chrono_literals;

// Adds the clock fields to sys_days, so the result is pure UTC with no time zone lookup.
WallTime utc(int y, unsigned mo, unsigned d, std::chrono::hours h, std::chrono::minutes mi,
             std::chrono::seconds s, std::chrono::milliseconds ms = 0ms) {
  return std::chrono::sys_days{std::chrono::year{y} / mo / d} + h + mi + s + ms;
}

// A pipe whose read end is drained by a thread, so writers never stall.
class PipeCapture {
 public:
  PipeCapture() {
    EXPECT_EQ(::pipe(fds_), 0);
    // The drain thread starts at once, so writes larger than the pipe buffer, such as the 4 MiB
    // line below, never block the writer.
    reader_ = std::thread([this] {
      char buf[65536];
      for (;;) {
        ssize_t n = ::read(fds_[0], buf, sizeof buf);
        // A return of 0 is EOF, which only comes once the write end is closed; a negative return
        // also ends the loop.
        if (n <= 0) break;
        text_.append(buf, std::size_t(n));
      }
    });
  }
  ~PipeCapture() { finish(); }

  int fd() const { return fds_[1]; }

  // Closes the write end and returns everything written.
  const std::string& finish() {
    // The -1 guard makes finish() idempotent, so the destructor after an explicit finish() only
    // returns the text.
    if (fds_[1] >= 0) {
      ::close(fds_[1]);
      fds_[1] = -1;
      // The write end must be closed first, or the reader never sees EOF and join() hangs; joining
      // before returning means text_ no longer changes.
      reader_.join();
      ::close(fds_[0]);
    }
    return text_;
  }

 private:
  int fds_[2] = {-1, -1};
  std::thread reader_;
  std::string text_;
};

TEST(LogStamp, FormatsUTCDateAndTime) {
  struct Case {
    WallTime t;
    const char* want;
  };
  const Case cases[] = {
      {WallTime{}, "1970/01/01 00:00:00 "},
      {utc(2024, 5, 6, 7h, 8min, 9s, 750ms), "2024/05/06 07:08:09 "},
      // Fractions are dropped, never rounded up into the next second.
      {utc(2023, 12, 31, 23h, 59min, 59s, 999ms), "2023/12/31 23:59:59 "},
      {utc(2024, 2, 29, 12h, 0min, 0s, 999ms), "2024/02/29 12:00:00 "},
      // Before 1970 the second still truncates towards the past.
      {utc(1969, 12, 31, 23h, 59min, 59s, 500ms), "1969/12/31 23:59:59 "},
      // Years below 1000 are zero-filled to four digits; later ones grow.
      {utc(999, 1, 2, 3h, 4min, 5s), "0999/01/02 03:04:05 "},
      {utc(7, 1, 1, 0h, 0min, 0s), "0007/01/01 00:00:00 "},
      {utc(10000, 1, 1, 0h, 0min, 0s), "10000/01/01 00:00:00 "},
  };
  for (const Case& c : cases) EXPECT_EQ(formatStamp(c.t), c.want);
}

// Kiritimati is UTC+14, so a local-time rendering would show 2024/05/07 13:30:00 instead of the
// expected UTC value.
TEST(LogStamp, IgnoresTheTimeZone) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  ::setenv("TZ", "Pacific/Kiritimati", 1);  // UTC+14
  ::tzset();
  std::string got = formatStamp(utc(2024, 5, 6, 23h, 30min, 0s));
  // TZ is restored before asserting, so a failure here cannot leave the zone set for later tests.
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  EXPECT_EQ(got, "2024/05/06 23:30:00 ");
}

struct LineCase {
  const char* name;
  std::function<void(Logger&)> log;
  std::string wantMessage;  // what follows "varnod <stamp>"
};

TEST(Logger, WritesPrefixStampMessageAndNewline) {
  const auto at = utc(2024, 5, 6, 7h, 8min, 9s, 750ms);
  const std::string head = "varnod 2024/05/06 07:08:09 ";
  const LineCase cases[] = {
      {"plain", [](Logger& l) { l.line("tunnel closed cleanly"); }, "tunnel closed cleanly\n"},
      {"no second newline", [](Logger& l) { l.line("ends\n"); }, "ends\n"},
      {"newline inside stays bare",
       [](Logger& l) { l.line("tunnel ended: %v", base::newError("a\nb")); },
       "tunnel ended: a\nb\n"},
      {"empty message", [](Logger& l) { l.line(""); }, "\n"},
      {"strings in order",
       [](Logger& l) {
         // std::string, std::string_view and const char* are all accepted for %s.
         l.line("starting: relay=%s session=%s local=%s", std::string("wss://h/t"),
                std::string_view("s 1"), "127.0.0.1:5555");
       },
       "starting: relay=wss://h/t session=s 1 local=127.0.0.1:5555\n"},
      {"empty string argument",
       [](Logger& l) { l.line("starting: relay=%s session=%s", std::string(), std::string("x")); },
       "starting: relay= session=x\n"},
      {"values are not quoted or escaped",
       [](Logger& l) { l.line("%s", std::string("a \"b\" %s \\ \t")); }, "a \"b\" %s \\ \t\n"},
      {"whole seconds", [](Logger& l) { l.line("reconnecting in %s", std::chrono::seconds(30)); },
       "reconnecting in 30s\n"},
      {"sub-second durations truncate",
       [](Logger& l) { l.line("reconnecting in %s", std::chrono::milliseconds(1999)); },
       "reconnecting in 1s\n"},
      {"error message", [](Logger& l) { l.line("config error: %v", base::newError("x: y")); },
       "config error: x: y\n"},
      {"literal percent", [](Logger& l) { l.line("100%% done"); }, "100% done\n"},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    PipeCapture out;
    // A fixed clock makes the stamp in head predictable.
    Logger logger(out.fd(), "varnod ", [&] { return at; });
    c.log(logger);
    EXPECT_EQ(out.finish(), head + c.wantMessage);
  }
}

TEST(Logger, StampsEachLineWithTheClockReadingOfThatLine) {
  PipeCapture out;
  std::vector<WallTime> readings = {utc(2024, 1, 1, 0h, 0min, 1s), utc(987, 6, 5, 4h, 3min, 2s)};
  std::size_t next = 0;
  // at() with a post-increment means any extra clock read per line would shift the second stamp or
  // throw out_of_range.
  Logger logger(out.fd(), "varnod ", [&] { return readings.at(next++); });
  logger.line("one");
  logger.line("two");
  EXPECT_EQ(out.finish(),
            "varnod 2024/01/01 00:00:01 one\n"
            "varnod 0987/06/05 04:03:02 two\n");
}

TEST(Logger, TakesASystemClockReading) {
  PipeCapture out;
  Logger logger(out.fd(), "varnod ",
                [] { return std::chrono::system_clock::time_point{} + 86399999999999ns; });
  logger.line("x");
  EXPECT_EQ(out.finish(), "varnod 1970/01/01 23:59:59 x\n");
}

TEST(Logger, FailedWriteIsIgnored) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  ::close(fds[1]);  // fds[1] is now a closed descriptor: every write fails with EBADF
  Logger logger(fds[1], "varnod ", [] { return WallTime{}; });
  logger.line("lost");
  logger.line("lost too");
  // Reaching this point without a crash or exception is the pass condition.
  SUCCEED();
}

// Lines far longer than the pipe's atomic-write size, from several threads at
// once: each must arrive whole, never mixed with another.
TEST(Logger, LinesFromSeveralThreadsNeverInterleave) {
  constexpr int kThreads = 6;
  constexpr int kLinesEach = 40;
  // 20000 bytes is far above PIPE_BUF, so a single write is not atomic and the Logger itself must
  // keep lines from mixing.
  constexpr std::size_t kBody = 20000;
  PipeCapture out;
  Logger logger(out.fd(), "varnod ", [] { return WallTime{}; });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&logger, t] {
      std::string body(kBody, char('a' + t));
      for (int i = 0; i < kLinesEach; ++i) logger.line("%s", body);
    });
  }
  for (std::thread& th : threads) th.join();
  std::string all = out.finish();

  std::map<char, int> counts;
  std::size_t pos = 0;
  const std::string head = "varnod 1970/01/01 00:00:00 ";
  while (pos < all.size()) {
    auto nl = all.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    std::string_view line(all.data() + pos, nl - pos);
    // An exact length rejects both truncated lines and lines merged with another thread's.
    ASSERT_EQ(line.size(), head.size() + kBody);
    ASSERT_EQ(line.substr(0, head.size()), head);
    char c = line[head.size()];
    // Every body byte must be the same thread's letter, so foreign bytes inside a line are caught.
    ASSERT_EQ(line.find_first_not_of(c, head.size()), std::string_view::npos);
    ++counts[c];
    pos = nl + 1;
  }
  // One letter per thread, each seen exactly kLinesEach times, proves no line was lost or
  // duplicated.
  ASSERT_EQ(counts.size(), std::size_t(kThreads));
  for (auto& [c, n] : counts) EXPECT_EQ(n, kLinesEach) << c;
}

// A global is used because a signal handler cannot capture state; relaxed ordering is enough for a
// plain count.
std::atomic<int> interruptions{0};
void countInterruption(int) { interruptions.fetch_add(1, std::memory_order_relaxed); }

// Signals without SA_RESTART make a blocked write return early, with part of
// the line written or with EINTR; the rest must still follow.
TEST(Logger, LineSurvivesInterruptedWrites) {
  struct sigaction sa {
  }, old{};
  sa.sa_handler = countInterruption;
  sigemptyset(&sa.sa_mask);
  // Leaving out SA_RESTART makes a blocked write return early instead of restarting inside the
  // kernel.
  sa.sa_flags = 0;
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);

  PipeCapture out;
  Logger logger(out.fd(), "varnod ", [] { return WallTime{}; });
  std::string body(4 << 20, 'x');
  // Scattered marker letters mean a skipped or repeated chunk changes the text compared at the
  // end.
  for (std::size_t i = 0; i < body.size(); i += 4093) body[i] = char('a' + i % 26);

  std::atomic<bool> done{false};
  std::thread writer([&] {
    logger.line("%s", body);
    done.store(true);
  });
  pthread_t target = writer.native_handle();
  // Signals keep coming until the line is written, so the write is interrupted as often as
  // possible.
  while (!done.load()) {
    pthread_kill(target, SIGUSR1);
    std::this_thread::yield();
  }
  writer.join();
  ::sigaction(SIGUSR1, &old, nullptr);

  EXPECT_EQ(out.finish(), "varnod 1970/01/01 00:00:00 " + body + "\n");
}

TEST(Logger, OverrideRedirectsLogLine) {
  PipeCapture out;
  Logger logger(out.fd(), "varnod ", [] { return utc(2024, 5, 6, 1h, 2min, 3s); });
  {
    // The override lasts for this scope only; afterwards currentLogger() is processLogger() again.
    ScopedLoggerOverride redirect(logger);
    EXPECT_EQ(&currentLogger(), &logger);
    logLine("tunnel ended: %v", base::newError("boom"));
  }
  EXPECT_EQ(&currentLogger(), &processLogger());
  EXPECT_EQ(out.finish(), "varnod 2024/05/06 01:02:03 tunnel ended: boom\n");
}

void announceExitHandler() { (void)!::write(STDERR_FILENO, "exit handler ran\n", 17); }

// EXPECT_EXIT matches stderr, so the process logger writes there with the "varnod " prefix. The
// anchored regex requires the whole output to be exactly that one line. The absent handler text
// shows that atexit handlers are skipped.
TEST(LogFatalDeathTest, WritesTheLineAndExitsWithStatusOneAtOnce) {
  EXPECT_EXIT(
      {
        std::atexit(announceExitHandler);
        logFatal("config error: %v", base::newError("token is required (-token / RELAY_TOKEN)"));
      },
      testing::ExitedWithCode(1),
      testing::AllOf(testing::ContainsRegex("^varnod [0-9]{4}/[0-9]{2}/[0-9]{2} "
                                            "[0-9]{2}:[0-9]{2}:[0-9]{2} config error: token is "
                                            "required \\(-token / RELAY_TOKEN\\)\n$"),
                     testing::Not(testing::HasSubstr("exit handler ran"))));
}

}  // namespace
}  // namespace varnod
