#include "platform/base/context.h"

#include <atomic>
#include <map>
#include <thread>
#include <utility>
#include <vector>

namespace base {
namespace detail {

struct ContextState {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> doneFlag{false};
  bool cancellable = true;  // false only for the background signal
  Error err;                // set once, under mu
  std::optional<Clock::time_point> deadline;
  // The deadline that this signal enforces itself, as opposed to one that
  // reaches it through its parent's end. Fixed before the signal is shared.
  // Its timer is armed only while someone waits on the signal (a callback is
  // registered): a deadline nobody waits for costs no wake-up, and done()
  // and err() judge it by the clock.
  std::optional<Clock::time_point> ownDeadline;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t nextId = 1;
  bool running = false;  // callbacks are being run by `runner`
  std::thread::id runner;
  Registration parentLink;    // unregistered when this signal ends
  std::uint64_t timerId = 0;  // armed deadline timer, 0 when none; under mu
};

bool expired(const ContextState& s) { return s.ownDeadline && Clock::now() >= *s.ownDeadline; }

void end(const std::shared_ptr<ContextState>& s, const Error& why);

// One thread for the whole process fires deadlines, so a signal with a
// deadline costs no thread of its own.
class TimerService {
 public:
  static TimerService& get() {
    static TimerService* service = new TimerService();  // lives until exit
    return *service;
  }

  std::uint64_t add(Clock::time_point when, std::weak_ptr<ContextState> s) {
    std::lock_guard<std::mutex> g(mu_);
    std::uint64_t id = nextId_++;
    auto it = timers_.emplace(Key{when, id}, std::move(s)).first;
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    // The thread sleeps until the first deadline: only a new first one
    // changes that.
    if (it == timers_.begin()) cv_.notify_one();
    return id;
  }

  void remove(Clock::time_point when, std::uint64_t id) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = timers_.find(Key{when, id});
    if (it == timers_.end()) return;
    const bool first = it == timers_.begin();
    timers_.erase(it);
    // The thread sleeps until the first deadline; once that is gone it must
    // not wake for it (a ping's bound, say, once the pong is in).
    if (first) cv_.notify_one();
  }

 private:
  struct Key {
    Clock::time_point when;
    std::uint64_t id;
    bool operator<(const Key& o) const { return when != o.when ? when < o.when : id < o.id; }
  };

  void run() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (timers_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto first = timers_.begin();
      const Clock::time_point when = first->first.when;  // the entry may go while we wait
      if (Clock::now() < when) {
        cv_.wait_until(lk, when);
        continue;
      }
      std::weak_ptr<ContextState> weak = std::move(first->second);
      timers_.erase(first);
      lk.unlock();
      if (auto s = weak.lock()) end(s, kDeadlineExceeded);
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::weak_ptr<ContextState>> timers_;
  std::uint64_t nextId_ = 1;
  bool started_ = false;
};

void end(const std::shared_ptr<ContextState>& s, const Error& why) {
  std::map<std::uint64_t, std::function<void()>> callbacks;
  Registration parentLink;
  std::uint64_t timerId;
  {
    std::lock_guard<std::mutex> g(s->mu);
    if (s->doneFlag.load(std::memory_order_relaxed) || !s->cancellable) return;
    // A deadline that has passed is the reason, as if its timer had been
    // first, whether or not it was armed.
    s->err = expired(*s) ? kDeadlineExceeded : why;
    s->doneFlag.store(true, std::memory_order_release);
    callbacks.swap(s->callbacks);
    parentLink = std::move(s->parentLink);
    timerId = std::exchange(s->timerId, 0);
    s->running = true;
    s->runner = std::this_thread::get_id();
  }
  s->cv.notify_all();
  for (auto& [id, fn] : callbacks) fn();
  {
    std::lock_guard<std::mutex> g(s->mu);
    s->running = false;
    s->runner = {};
  }
  s->cv.notify_all();
  parentLink.reset();
  if (timerId != 0) TimerService::get().remove(*s->ownDeadline, timerId);
}

// Arms the deadline timer for a signal that someone now waits on. Under
// s->mu, which is taken before the timer service's lock.
void armTimer(const std::shared_ptr<ContextState>& s) {
  if (s->ownDeadline && s->timerId == 0) {
    s->timerId = TimerService::get().add(*s->ownDeadline, s);
  }
}

// Disarms it once nobody waits any more. Under s->mu.
void disarmTimer(ContextState& s) {
  if (s.timerId != 0 && s.callbacks.empty()) {
    TimerService::get().remove(*s.ownDeadline, s.timerId);
    s.timerId = 0;
  }
}

}  // namespace detail

using detail::ContextState;

Registration& Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

void Registration::reset() {
  if (!state_) return;
  {
    std::unique_lock<std::mutex> lk(state_->mu);
    if (state_->callbacks.erase(id_) == 0) {
      if (state_->running && state_->runner != std::this_thread::get_id()) {
        state_->cv.wait(lk, [this] { return !state_->running; });
      }
    } else {
      detail::disarmTimer(*state_);
    }
  }
  state_.reset();
  id_ = 0;
}

namespace {
const std::shared_ptr<ContextState>& backgroundState() {
  static const std::shared_ptr<ContextState>* s = [] {
    auto* p = new std::shared_ptr<ContextState>(std::make_shared<ContextState>());
    (*p)->cancellable = false;
    return p;
  }();
  return *s;
}
}  // namespace

Context Context::background() { return Context(backgroundState()); }
Context::Context() : state_(backgroundState()) {}

bool Context::done() const noexcept {
  // A passed deadline counts even before its timer (if armed at all) has
  // ended the signal; the end itself, with its callbacks, stays with the
  // timer thread, since the caller may hold locks that callbacks take.
  return state_->doneFlag.load(std::memory_order_acquire) || detail::expired(*state_);
}

Error Context::err() const {
  if (!done()) return Error();
  std::lock_guard<std::mutex> g(state_->mu);
  if (!state_->doneFlag.load(std::memory_order_relaxed)) return kDeadlineExceeded;
  return state_->err;
}

std::optional<Clock::time_point> Context::deadline() const { return state_->deadline; }

Registration Context::onDone(std::function<void()> fn) const {
  if (!state_->cancellable) return Registration();
  bool lapsed = false;
  {
    std::lock_guard<std::mutex> g(state_->mu);
    if (!state_->doneFlag.load(std::memory_order_relaxed)) {
      lapsed = detail::expired(*state_);
      if (!lapsed) {
        std::uint64_t id = state_->nextId++;
        state_->callbacks.emplace(id, std::move(fn));
        detail::armTimer(state_);
        return Registration(state_, id);
      }
    }
  }
  // A deadline that passed unwatched ends the signal now, on this thread,
  // as an ended signal runs a new callback at once.
  if (lapsed) detail::end(state_, kDeadlineExceeded);
  fn();
  return Registration();
}

void Context::wait() const {
  // The registration arms the deadline timer, whose end wakes the wait.
  Registration watching = onDone([] {});
  std::unique_lock<std::mutex> lk(state_->mu);
  state_->cv.wait(lk, [this] { return state_->doneFlag.load(std::memory_order_relaxed); });
}

CancelHandle& CancelHandle::operator=(CancelHandle&& other) noexcept {
  if (this != &other) {
    cancel();
    state_ = std::move(other.state_);
  }
  return *this;
}

void CancelHandle::cancel() {
  if (state_) detail::end(state_, kCanceled);
}

namespace {
// armTimer is false when the deadline is the parent's own: the parent's end
// reaches the child anyway.
Derived derive(const Context& parent, std::optional<Clock::time_point> deadline, bool armTimer) {
  auto s = std::make_shared<ContextState>();
  s->deadline = deadline;
  if (armTimer) s->ownDeadline = deadline;
  std::weak_ptr<ContextState> weak = s;
  // The parent runs this while it is alive, so a plain pointer to it is safe.
  ContextState* p = parent.state().get();
  Registration link = parent.onDone([weak, p] {
    Error why;
    {
      std::lock_guard<std::mutex> g(p->mu);
      why = p->err;
    }
    if (auto child = weak.lock()) detail::end(child, why);
  });
  {
    std::lock_guard<std::mutex> g(s->mu);
    if (!s->doneFlag.load(std::memory_order_relaxed)) s->parentLink = std::move(link);
  }
  link.reset();
  // The timer itself is armed by the first wait on the signal.
  if (armTimer && deadline && *deadline <= Clock::now()) detail::end(s, kDeadlineExceeded);
  return Derived{Context(s), CancelHandle(s)};
}
}  // namespace

Derived withCancel(const Context& parent) { return derive(parent, parent.deadline(), false); }

Derived withDeadline(const Context& parent, Clock::time_point deadline) {
  auto pd = parent.deadline();
  if (pd && *pd <= deadline) return derive(parent, pd, false);
  return derive(parent, deadline, true);
}

Derived withTimeout(const Context& parent, Clock::duration timeout) {
  return withDeadline(parent, Clock::now() + timeout);
}

}  // namespace base
