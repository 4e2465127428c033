#include "platform/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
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
