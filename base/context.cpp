/*
 * Keeps a tree of states in which cancelling one also cancels its descendants with the same error.
 * Handles own their state, while parent and child refer to each other weakly, so an abandoned
 * branch can go away. Each state's mutex guards its own fields, and cancelState holds one such
 * lock at a time. A default context has no state and never ends.
 */
#include "base/context.h"

#include <mutex>
#include <vector>

namespace base {

struct Context::State {
  std::mutex m;
  bool done = false;
  Error err;
  std::optional<TimePoint> deadline;
  std::vector<std::weak_ptr<State>> children;
  std::weak_ptr<State> parent;
  std::shared_ptr<TimerHandle> timer;
  WaitList waiters;
};

namespace {

void cancelState(const std::shared_ptr<Context::State>& s, const Error& err) {
  std::vector<std::weak_ptr<Context::State>> kids;
  std::shared_ptr<TimerHandle> timer;
  std::shared_ptr<Context::State> parent;
  {
    std::lock_guard<std::mutex> l(s->m);
    // The first cancellation wins; a later one leaves the error as it is.
    if (s->done) return;
    s->done = true;
    s->err = err;
    // Taken out so that the children are cancelled after this lock is released. Each child locks
    // its parent below to remove itself, which would deadlock if the lock were still held.
    kids.swap(s->children);
    timer.swap(s->timer);
    parent = s->parent.lock();
    s->waiters.NotifyAll();
  }
  if (timer) timer->Stop();
  for (auto& w : kids)
    if (auto k = w.lock()) cancelState(k, err);
  if (parent) {
    std::lock_guard<std::mutex> l(parent->m);
    auto& c = parent->children;
    for (size_t i = 0; i < c.size(); i++) {
      auto p = c[i].lock();
      if (!p || p == s) {
        c[i] = c.back();
        c.pop_back();
        i--;
      }
    }
  }
}

}  // namespace

Context::Context() = default;

Context Context::WithCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  if (parent.s_) {
    Error perr;
    {
      std::lock_guard<std::mutex> l(parent.s_->m);
      s->deadline = parent.s_->deadline;
      if (parent.s_->done) {
        perr = parent.s_->err;
      } else {
        auto& c = parent.s_->children;
        // Drop children whose handles are all gone.
        for (size_t i = 0; i < c.size(); i++)
          if (c[i].expired()) {
            c[i] = c.back();
            c.pop_back();
            i--;
          }
        c.push_back(s);
        s->parent = parent.s_;
      }
    }
    // The parent had already ended, so it will not pass a cancellation on; the new state takes
    // over its error at once.
    if (perr) cancelState(s, perr);
  }
  return Context(s);
}

Context Context::WithDeadline(const Context& parent, TimePoint deadline, Clock& clock) {
  Context c = WithCancel(parent);
  {
    std::lock_guard<std::mutex> l(c.s_->m);
    // No timer of its own is needed: with the parent due at 5 s and 8 s asked for, the parent's
    // cancellation arrives first.
    if (c.s_->deadline && *c.s_->deadline <= deadline) return c;  // parent ends sooner
    c.s_->deadline = deadline;
  }
  Duration left = deadline - clock.Now();
  if (left <= Duration::zero()) {
    cancelState(c.s_, kDeadlineExceeded);
    return c;
  }
  std::weak_ptr<State> w = c.s_;
  auto h = clock.AfterFunc(left, [w] {
    if (auto s = w.lock()) cancelState(s, kDeadlineExceeded);
  });
  bool done;
  {
    std::lock_guard<std::mutex> l(c.s_->m);
    // A cancellation may have come between arming the timer and this lock. It found no timer to
    // stop, so that is done here.
    done = c.s_->done;
    if (!done) c.s_->timer = h;
  }
  if (done) h->Stop();
  return c;
}

Context Context::WithTimeout(const Context& parent, Duration d, Clock& clock) {
  return WithDeadline(parent, clock.Now() + d, clock);
}

void Context::Cancel(const Error& reason) const {
  if (!s_) return;
  Error err = kCanceled;
  if (reason && !reason.Is(kCanceled) && !reason.Is(kDeadlineExceeded))
    err = Error::Wrap(reason.Text(), kCanceled);
  else if (reason)
    err = reason;
  cancelState(s_, err);
}

bool Context::Done() const {
  if (!s_) return false;
  std::lock_guard<std::mutex> l(s_->m);
  return s_->done;
}

Error Context::Err() const {
  if (!s_) return Error();
  std::lock_guard<std::mutex> l(s_->m);
  return s_->err;
}

std::optional<TimePoint> Context::Deadline() const {
  if (!s_) return std::nullopt;
  std::lock_guard<std::mutex> l(s_->m);
  return s_->deadline;
}

void Context::AddWaiter(Waiter* w) const {
  if (!s_) return;
  std::lock_guard<std::mutex> l(s_->m);
  s_->waiters.Add(w);
  // The waiters were notified when the state ended; one added later would sleep on without this.
  if (s_->done) w->Notify();
}

void Context::RemoveWaiter(Waiter* w) const {
  if (!s_) return;
  std::lock_guard<std::mutex> l(s_->m);
  s_->waiters.Remove(w);
}

void Context::Wait() const {
  if (!s_) {
    Waiter forever;
    forever.Wait();
  }
  Waiter w;
  AddWaiter(&w);
  while (!Done()) w.Wait();
  RemoveWaiter(&w);
}

bool Context::WaitFor(Duration d) const {
  if (!s_) {
    Waiter w;
    w.WaitUntil(std::chrono::steady_clock::now() + d);
    return false;
  }
  Waiter w;
  AddWaiter(&w);
  auto until = std::chrono::steady_clock::now() + d;
  bool done = Done();
  while (!done) {
    if (!w.WaitUntil(until)) {
      // The context may have ended just as the time ran out, so it is asked once more.
      done = Done();
      break;
    }
    done = Done();
  }
  RemoveWaiter(&w);
  return done;
}

}  // namespace base
