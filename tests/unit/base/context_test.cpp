#include "platform/base/context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/event.h"
#include "platform/base/result_queue.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::background();
  EXPECT_FALSE(bg.done());
  EXPECT_TRUE(bg.err().ok());
  EXPECT_FALSE(bg.deadline().has_value());
  bool ran = false;
  Registration r = bg.onDone([&] { ran = true; });
  EXPECT_FALSE(ran);
}

TEST(Context, CancelEndsWithCanceledAndRunsCallbacksOnce) {
  auto [ctx, cancel] = withCancel(Context::background());
  int runs = 0;
  Registration r = ctx.onDone([&] { ++runs; });
  EXPECT_FALSE(ctx.done());
  cancel.cancel();
  cancel.cancel();
  EXPECT_TRUE(ctx.done());
  EXPECT_TRUE(ctx.err().sameAs(kCanceled));
  EXPECT_EQ(runs, 1);
  bool late = false;
  Registration r2 = ctx.onDone([&] { late = true; });
  EXPECT_TRUE(late) << "registering on an ended signal runs the callback at once";
}

TEST(Context, ReleasedRegistrationDoesNotRun) {
  auto [ctx, cancel] = withCancel(Context::background());
  bool ran = false;
  {
    Registration r = ctx.onDone([&] { ran = true; });
  }
  cancel.cancel();
  EXPECT_FALSE(ran);
}

TEST(Context, DeadlineEndsWithDeadlineExceeded) {
  auto [ctx, cancel] = withTimeout(Context::background(), 5ms);
  ctx.wait();
  EXPECT_TRUE(ctx.err().sameAs(kDeadlineExceeded));
  cancel.cancel();
  EXPECT_TRUE(ctx.err().sameAs(kDeadlineExceeded)) << "the first reason stays";
}

TEST(Context, PastDeadlineEndsAtOnce) {
  auto [ctx, cancel] = withDeadline(Context::background(), Clock::now() - 1s);
  EXPECT_TRUE(ctx.done());
  EXPECT_TRUE(ctx.err().sameAs(kDeadlineExceeded));
}

TEST(Context, ParentEndReachesChildrenWithParentsReason) {
  auto [parent, cancelParent] = withTimeout(Context::background(), 1h);
  auto [child, cancelChild] = withCancel(parent);
  auto [grandchild, cancelGrandchild] = withTimeout(child, 2h);
  EXPECT_EQ(grandchild.deadline(), parent.deadline()) << "the earlier deadline wins";
  cancelParent.cancel();
  EXPECT_TRUE(child.err().sameAs(kCanceled));
  EXPECT_TRUE(grandchild.err().sameAs(kCanceled));
}

TEST(Context, ChildEndDoesNotReachParent) {
  auto [parent, cancelParent] = withCancel(Context::background());
  { auto [child, cancelChild] = withCancel(parent); }  // released by its scope
  EXPECT_FALSE(parent.done());
}

TEST(Context, ChildOfEndedParentIsEnded) {
  auto [parent, cancelParent] = withCancel(Context::background());
  cancelParent.cancel();
  auto [child, cancelChild] = withTimeout(parent, 1h);
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(child.err().sameAs(kCanceled));
}

TEST(Context, WaitForWakesOnPredicateOrSignal) {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  {
    auto [ctx, cancel] = withCancel(Context::background());
    std::thread t([&] {
      std::lock_guard<std::mutex> g(mu);
      ready = true;
      cv.notify_all();
    });
    std::unique_lock<std::mutex> lk(mu);
    EXPECT_TRUE(waitFor(lk, cv, ctx, [&] { return ready; }));
    lk.unlock();
    t.join();
  }
  {
    auto [ctx, cancel] = withCancel(Context::background());
    std::thread t([&cancel = cancel] { cancel.cancel(); });
    std::unique_lock<std::mutex> lk(mu);
    EXPECT_FALSE(waitFor(lk, cv, ctx, [] { return false; }));
    lk.unlock();
    t.join();
  }
}

// Many waiters, cancellations and releases racing: for ThreadSanitizer.
TEST(Context, ConcurrentCancelAndRelease) {
  for (int round = 0; round < 50; ++round) {
    auto [root, cancelRoot] = withCancel(Context::background());
    std::vector<std::thread> threads;
    std::atomic<int> woken{0};
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        auto [ctx, cancel] = i % 2 ? withTimeout(root, 1ms) : withCancel(root);
        std::mutex mu;
        std::condition_variable cv;
        std::unique_lock<std::mutex> lk(mu);
        if (!waitFor(lk, cv, ctx, [] { return false; })) woken++;
      });
    }
    cancelRoot.cancel();
    for (auto& t : threads) t.join();
    EXPECT_EQ(woken.load(), 4);
  }
}

// A deadline that nobody waits on arms no timer: done() and err() judge it by
// the clock, and whoever comes to wait after it has passed ends the signal on
// the spot. These cases watch the signal only by the clock (the clock is what
// is under test, so spinning on it is the synchronisation).

void spinPast(Clock::time_point t) {
  while (Clock::now() < t) std::this_thread::yield();
}

// Runs the callbacks it hands out and tells when a given number has run, with
// when and on which thread each ran.
class CallbackLog {
 public:
  std::function<void()> callback(int id) {
    return [this, id] {
      std::lock_guard<std::mutex> g(mu_);
      runs_.push_back({id, Clock::now(), std::this_thread::get_id()});
      cv_.notify_all();
    };
  }
  // False when fewer than n have run within the bound (a timer that never
  // fires); the bound only keeps a broken build from hanging.
  bool waitFor(std::size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return runs_.size() >= n; });
  }
  struct Run {
    int id;
    Clock::time_point at;
    std::thread::id thread;
  };
  std::vector<Run> runs() {
    std::lock_guard<std::mutex> g(mu_);
    return runs_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Run> runs_;
};

TEST(ContextDeadline, UnwatchedDeadlineIsJudgedByTheClock) {
  auto [cancelParent, cancelParentHandle] = withCancel(Context::background());
  auto [longParent, longParentHandle] = withTimeout(Context::background(), 1h);
  struct Case {
    const char* what;
    Context parent;
  };
  const Case cases[] = {
      {"background parent", Context::background()},
      {"cancellable parent", cancelParent},
      {"parent with a later deadline", longParent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto [ctx, cancel] = withTimeout(c.parent, 30ms);
    const Clock::time_point deadline = *ctx.deadline();
    const bool early = ctx.done();
    const Error earlyErr = ctx.err();
    if (Clock::now() < deadline) {
      EXPECT_FALSE(early);
      EXPECT_TRUE(earlyErr.ok()) << earlyErr.message();
    }
    spinPast(deadline);
    EXPECT_TRUE(ctx.done()) << "a passed deadline counts without a timer";
    EXPECT_TRUE(ctx.err().sameAs(kDeadlineExceeded)) << ctx.err().message();
    EXPECT_FALSE(c.parent.done()) << "the child's deadline is not the parent's";
  }
}

TEST(ContextDeadline, WaitingAfterAnUnwatchedLapseEndsTheSignalAtOnce) {
  auto [ctx, cancel] = withTimeout(Context::background(), 20ms);
  spinPast(*ctx.deadline());
  bool ran = false;
  Registration r = ctx.onDone([&] { ran = true; });
  EXPECT_TRUE(ran) << "runs at once, on this thread";
  EXPECT_TRUE(ctx.err().sameAs(kDeadlineExceeded)) << ctx.err().message();
  bool late = false;
  Registration r2 = ctx.onDone([&] { late = true; });
  EXPECT_TRUE(late);
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lk(mu);
  EXPECT_FALSE(waitFor(lk, cv, ctx, [] { return false; }));
  cancel.cancel();
  EXPECT_TRUE(ctx.err().sameAs(kDeadlineExceeded)) << "the first reason stays";
}

// Registrations released before the deadline disarm its timer; whoever
// registers next arms it again, and the timer thread (not the registering
// one) runs the callbacks that are still registered, not before the deadline.
TEST(ContextDeadline, TimerArmedDisarmedAndArmedAgainStillFires) {
  struct Case {
    const char* what;
    int registrations;          // made first, ids 0..n-1
    std::vector<int> released;  // released in this order before the deadline
  };
  const Case cases[] = {
      {"registered, released, registered again", 1, {0}},
      {"one of two released", 2, {0}},
      {"all of three released out of order, then registered again", 3, {2, 0, 1}},
      {"nothing released", 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CallbackLog log;
    auto [ctx, cancel] = withTimeout(Context::background(), 150ms);
    const Clock::time_point deadline = *ctx.deadline();
    std::vector<Registration> regs;
    for (int i = 0; i < c.registrations; ++i) regs.push_back(ctx.onDone(log.callback(i)));
    for (int i : c.released) regs[static_cast<std::size_t>(i)].reset();
    Registration again = ctx.onDone(log.callback(100));
    if (Clock::now() >= deadline) GTEST_SKIP() << "this machine was too slow for the deadline";
    const std::size_t expected = static_cast<std::size_t>(c.registrations) - c.released.size() + 1;
    ASSERT_TRUE(log.waitFor(expected)) << "the deadline's timer never fired";
    EXPECT_TRUE(ctx.done());
    EXPECT_TRUE(ctx.err().sameAs(kDeadlineExceeded)) << ctx.err().message();
    std::vector<int> ran;
    for (const auto& run : log.runs()) {
      ran.push_back(run.id);
      EXPECT_GE(run.at, deadline) << "callback " << run.id << " ran early";
      EXPECT_NE(run.thread, std::this_thread::get_id()) << "the timer ends the signal";
    }
    for (int i : c.released) {
      EXPECT_EQ(std::count(ran.begin(), ran.end(), i), 0) << "released callback " << i << " ran";
    }
    EXPECT_EQ(std::count(ran.begin(), ran.end(), 100), 1);
  }
}

TEST(ContextDeadline, WaitReturnsOnTimeoutOnlySignals) {
  struct Case {
    const char* what;
    bool lapseFirst;  // the deadline passes unwatched before the wait
    int depth;  // 0: the signal itself; 1: a cancellable child; 2: a later-deadline grandchild
  };
  const Case cases[] = {
      {"wait before the deadline", false, 0},
      {"wait after an unwatched lapse", true, 0},
      {"child without a deadline of its own", false, 1},
      {"grandchild whose later deadline gives way", false, 2},
      {"grandchild made after the lapse", true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto [root, cancelRoot] = withTimeout(Context::background(), 30ms);
    const Clock::time_point deadline = *root.deadline();
    if (c.lapseFirst) spinPast(deadline);
    // Made only where waited on: a child's link is itself a wait on the root.
    std::vector<Derived> chain;
    Context waited = root;
    for (int i = 0; i < c.depth; ++i) {
      chain.push_back(i == 0 ? withCancel(waited) : withTimeout(waited, 1h));
      waited = chain.back().ctx;
    }
    EXPECT_EQ(waited.deadline(), deadline);
    waited.wait();
    EXPECT_GE(Clock::now(), deadline);
    EXPECT_TRUE(waited.done());
    EXPECT_TRUE(waited.err().sameAs(kDeadlineExceeded)) << waited.err().message();
  }
}

TEST(ContextDeadline, ChildrenEndWithTheParentsLapsedDeadline) {
  // Made before the lapse: their link to the parent is a wait on it, so the
  // parent's timer ends them although nobody waits on the parent itself.
  {
    CallbackLog log;
    auto [parent, cancelParent] = withTimeout(Context::background(), 30ms);
    auto [child, cancelChild] = withCancel(parent);
    auto [grandchild, cancelGrandchild] = withTimeout(child, 1h);
    Registration r = grandchild.onDone(log.callback(1));
    ASSERT_TRUE(log.waitFor(1)) << "the parent's timer never fired";
    EXPECT_GE(log.runs()[0].at, *parent.deadline());
    EXPECT_TRUE(child.done());
    EXPECT_TRUE(child.err().sameAs(kDeadlineExceeded)) << child.err().message();
    EXPECT_TRUE(grandchild.err().sameAs(kDeadlineExceeded)) << grandchild.err().message();
  }
  // Made after the lapse (once with the parent observed by the clock, once
  // with a child that watched it released before): ended at birth.
  for (bool releasedWatcher : {false, true}) {
    SCOPED_TRACE(releasedWatcher ? "watcher released" : "never watched");
    auto [parent, cancelParent] = withTimeout(Context::background(), 30ms);
    if (releasedWatcher) {
      auto [watcher, cancelWatcher] = withCancel(parent);
    }
    spinPast(*parent.deadline());
    EXPECT_TRUE(parent.done());
    auto [child, cancelChild] = withCancel(parent);
    EXPECT_TRUE(child.done());
    EXPECT_TRUE(child.err().sameAs(kDeadlineExceeded)) << child.err().message();
    auto [grandchild, cancelGrandchild] = withTimeout(child, 1h);
    EXPECT_TRUE(grandchild.err().sameAs(kDeadlineExceeded)) << grandchild.err().message();
    bool ran = false;
    Registration r = child.onDone([&] { ran = true; });
    EXPECT_TRUE(ran);
  }
}

// The reason is fixed by what came first: a cancel before the deadline stays
// kCanceled; one after a deadline that passed unwatched (already reported by
// done() and err()) is kDeadlineExceeded, for the signal and for its children.
TEST(ContextDeadline, CancelAfterAnUnwatchedLapse) {
  struct Case {
    const char* what;
    bool cancelParent;  // cancel the parent instead of the signal
    bool lapseFirst;
    const Error* want;
  };
  const Case cases[] = {
      {"cancel before the deadline", false, false, &kCanceled},
      {"cancel after the lapse", false, true, &kDeadlineExceeded},
      {"parent cancelled before the child's deadline", true, false, &kCanceled},
      {"parent cancelled after the child's lapse", true, true, &kDeadlineExceeded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto [parent, cancelParent] = withCancel(Context::background());
    auto [ctx, cancel] = withTimeout(parent, 30ms);
    auto [child, cancelChild] = withCancel(ctx);
    if (c.lapseFirst) spinPast(*ctx.deadline());
    if (c.cancelParent) {
      cancelParent.cancel();
    } else {
      cancel.cancel();
    }
    if (!c.lapseFirst && Clock::now() >= *ctx.deadline()) {
      GTEST_SKIP() << "this machine was too slow for the deadline";
    }
    EXPECT_TRUE(ctx.err().sameAs(*c.want)) << ctx.err().message();
    EXPECT_TRUE(child.err().sameAs(*c.want)) << child.err().message();
    spinPast(*ctx.deadline());
    EXPECT_TRUE(ctx.err().sameAs(*c.want)) << "the first reason stays";
  }
}

// The timer thread sleeps until the earliest armed deadline; one armed later
// but due sooner must wake it.
TEST(ContextDeadline, EarlierDeadlineArmedLaterFiresFirst) {
  auto [later, cancelLater] = withTimeout(Context::background(), 1h);
  Registration watchLater = later.onDone([] {});
  auto [sooner, cancelSooner] = withTimeout(Context::background(), 20ms);
  CallbackLog log;
  Registration watchSooner = sooner.onDone(log.callback(1));
  ASSERT_TRUE(log.waitFor(1)) << "the timer thread slept through the earlier deadline";
  EXPECT_FALSE(later.done());
  // Released while first in line, the later one must not hold up a third.
  watchLater.reset();
  auto [third, cancelThird] = withTimeout(Context::background(), 20ms);
  Registration watchThird = third.onDone(log.callback(2));
  ASSERT_TRUE(log.waitFor(2));
}

// Registering and releasing while deadlines fire, and done() polled from
// other threads: for ThreadSanitizer. A released callback must never run
// after its release returned (it touches the stack of the round).
TEST(ContextDeadline, ConcurrentArmDisarmAndFire) {
  for (int round = 0; round < 200; ++round) {
    auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::microseconds(200 + round));
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
      threads.emplace_back([&ctx = ctx] {
        while (!ctx.done()) {
          int touched = 0;
          Registration r = ctx.onDone([&touched] { ++touched; });
          r.reset();
          touched = -1;  // a late run would race with this write
        }
        ctx.wait();
        EXPECT_TRUE(ctx.err().sameAs(kDeadlineExceeded)) << ctx.err().message();
      });
    }
    for (auto& t : threads) t.join();
  }
}

TEST(Event, SetOnceWakesWaiters) {
  Event ev;
  std::thread t([&] { ev.set(); });
  EXPECT_TRUE(ev.wait(Context::background()));
  t.join();
  ev.set();
  EXPECT_TRUE(ev.isSet());
  auto [ctx, cancel] = withCancel(Context::background());
  Event never;
  cancel.cancel();
  EXPECT_FALSE(never.wait(ctx));
}

TEST(ResultQueue, PutNeverWaitsTakeWaits) {
  ResultQueue<int> q(2);
  std::thread a([&] { EXPECT_TRUE(q.put(1)); });
  std::thread b([&] { EXPECT_TRUE(q.put(2)); });
  int sum = q.take() + q.take();
  a.join();
  b.join();
  EXPECT_EQ(sum, 3);
  EXPECT_TRUE(q.put(3));
  EXPECT_TRUE(q.put(4));
  EXPECT_FALSE(q.put(5)) << "full";
}

}  // namespace
}  // namespace base
