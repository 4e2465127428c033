#include "platform/base/context.h"

#include <atomic>
#include <map>
#include <thread>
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
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t nextId = 1;
  bool running = false;  // callbacks are being run by `runner`
  std::thread::id runner;
  Registration parentLink;    // unregistered when this signal ends
  std::uint64_t timerId = 0;  // deadline timer, 0 when none
};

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
    timers_.emplace(Key{when, id}, std::move(s));
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    cv_.notify_one();
    return id;
  }

  void remove(Clock::time_point when, std::uint64_t id) {
    std::lock_guard<std::mutex> g(mu_);
    timers_.erase(Key{when, id});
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
    s->err = why;
    s->doneFlag.store(true, std::memory_order_release);
    callbacks.swap(s->callbacks);
    parentLink = std::move(s->parentLink);
    timerId = s->timerId;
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
  if (timerId != 0) TimerService::get().remove(*s->deadline, timerId);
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
    if (state_->callbacks.erase(id_) == 0 && state_->running &&
        state_->runner != std::this_thread::get_id()) {
      state_->cv.wait(lk, [this] { return !state_->running; });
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

bool Context::done() const noexcept { return state_->doneFlag.load(std::memory_order_acquire); }

Error Context::err() const {
  if (!done()) return Error();
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->err;
}

std::optional<Clock::time_point> Context::deadline() const { return state_->deadline; }

Registration Context::onDone(std::function<void()> fn) const {
  if (!state_->cancellable) return Registration();
  {
    std::lock_guard<std::mutex> g(state_->mu);
    if (!state_->doneFlag.load(std::memory_order_relaxed)) {
      std::uint64_t id = state_->nextId++;
      state_->callbacks.emplace(id, std::move(fn));
      return Registration(state_, id);
    }
  }
  fn();
  return Registration();
}

void Context::wait() const {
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
  if (armTimer && deadline && !s->doneFlag.load(std::memory_order_acquire)) {
    if (*deadline <= Clock::now()) {
      detail::end(s, kDeadlineExceeded);
    } else {
      std::uint64_t id = detail::TimerService::get().add(*deadline, weak);
      std::lock_guard<std::mutex> g(s->mu);
      s->timerId = id;
    }
  }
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
