#pragma once
// Bounded, closable queues (Go channels with a buffer), a one-slot "newest wins"
// holder, and Select to wait on several queues, timers and a context at once.
#include <cassert>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/waiter.h"

namespace base {

enum class PushStatus { Ok, Full, Closed, Canceled, TimedOut };

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity) : cap_(capacity) { assert(capacity > 0); }
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  size_t Cap() const { return cap_; }
  size_t Size() const {
    std::lock_guard<std::mutex> l(m_);
    return q_.size();
  }
  bool Closed() const {
    std::lock_guard<std::mutex> l(m_);
    return closed_;
  }

  // Never blocks.
  PushStatus TryPush(T v) { return TryPushUpTo(std::move(v), cap_); }

  // Never blocks; takes the value while fewer than limit are queued, past the capacity:
  // for values that must not be lost to a burst, where the caller bounds how many come.
  PushStatus TryPushUpTo(T v, size_t limit) {
    std::lock_guard<std::mutex> l(m_);
    if (closed_) return PushStatus::Closed;
    if (q_.size() >= limit) return PushStatus::Full;
    q_.push_back(std::move(v));
    waiters_.NotifyAll();
    return PushStatus::Ok;
  }

  // Blocks while full, until the context ends (Canceled) or the queue closes.
  PushStatus Push(T v, const Context& ctx = Context()) { return pushUntil(std::move(v), ctx, nullptr); }

  // Blocks at most `d` of real time.
  PushStatus PushFor(T v, Duration d, const Context& ctx = Context()) {
    auto until = std::chrono::steady_clock::now() + d;
    return pushUntil(std::move(v), ctx, &until);
  }

  std::optional<T> TryPop() {
    std::lock_guard<std::mutex> l(m_);
    return popLocked();
  }

  // Blocks until a value arrives; nullopt once closed and drained, or when ctx ends.
  std::optional<T> Pop(const Context& ctx = Context()) { return popUntil(ctx, nullptr); }

  std::optional<T> PopFor(Duration d, const Context& ctx = Context()) {
    auto until = std::chrono::steady_clock::now() + d;
    return popUntil(ctx, &until);
  }

  // Further pushes fail; queued values can still be popped.
  void Close() {
    std::lock_guard<std::mutex> l(m_);
    closed_ = true;
    waiters_.NotifyAll();
  }

  // Select support: true and the value (or nullopt when closed) when a pop is possible.
  bool selectPop(std::optional<T>& out) {
    std::lock_guard<std::mutex> l(m_);
    if (!q_.empty()) {
      out = popLocked();
      return true;
    }
    if (closed_) {
      out.reset();
      return true;
    }
    return false;
  }
  void AddWaiter(Waiter* w) {
    std::lock_guard<std::mutex> l(m_);
    waiters_.Add(w);
  }
  void RemoveWaiter(Waiter* w) {
    std::lock_guard<std::mutex> l(m_);
    waiters_.Remove(w);
  }

 private:
  std::optional<T> popLocked() {
    if (q_.empty()) return std::nullopt;
    std::optional<T> v(std::move(q_.front()));
    q_.pop_front();
    // Only a blocked pusher waits on a pop, and only the one that makes room frees it.
    if (q_.size() + 1 == cap_) waiters_.NotifyAll();
    return v;
  }

  PushStatus pushUntil(T v, const Context& ctx, const std::chrono::steady_clock::time_point* until) {
    Waiter w;
    AddWaiter(&w);
    ctx.AddWaiter(&w);
    PushStatus st;
    for (;;) {
      {
        std::lock_guard<std::mutex> l(m_);
        if (closed_) {
          st = PushStatus::Closed;
          break;
        }
        if (q_.size() < cap_) {
          q_.push_back(std::move(v));
          waiters_.NotifyAll();
          st = PushStatus::Ok;
          break;
        }
      }
      if (ctx.Done()) {
        st = PushStatus::Canceled;
        break;
      }
      if (until) {
        if (!w.WaitUntil(*until) && std::chrono::steady_clock::now() >= *until) {
          st = PushStatus::TimedOut;
          std::lock_guard<std::mutex> l(m_);
          if (!closed_ && q_.size() < cap_) {
            q_.push_back(std::move(v));
            waiters_.NotifyAll();
            st = PushStatus::Ok;
          }
          break;
        }
      } else {
        w.Wait();
      }
    }
    ctx.RemoveWaiter(&w);
    RemoveWaiter(&w);
    return st;
  }

  std::optional<T> popUntil(const Context& ctx, const std::chrono::steady_clock::time_point* until) {
    Waiter w;
    AddWaiter(&w);
    ctx.AddWaiter(&w);
    std::optional<T> out;
    for (;;) {
      {
        std::lock_guard<std::mutex> l(m_);
        if (!q_.empty()) {
          out = popLocked();
          break;
        }
        if (closed_) break;
      }
      if (ctx.Done()) break;
      if (until) {
        if (!w.WaitUntil(*until) && std::chrono::steady_clock::now() >= *until) {
          std::lock_guard<std::mutex> l(m_);
          out = popLocked();
          break;
        }
      } else {
        w.Wait();
      }
    }
    ctx.RemoveWaiter(&w);
    RemoveWaiter(&w);
    return out;
  }

  mutable std::mutex m_;
  std::deque<T> q_;
  size_t cap_;
  bool closed_ = false;
  WaitList waiters_;
};

// One slot that always holds the newest value (a Go channel of capacity 1 where the
// writer replaces an unread value).
template <class T>
class Latest {
 public:
  void Set(T v) {
    std::lock_guard<std::mutex> l(m_);
    v_ = std::move(v);
    waiters_.NotifyAll();
  }
  std::optional<T> TryPop() {
    std::lock_guard<std::mutex> l(m_);
    std::optional<T> out;
    out.swap(v_);
    return out;
  }
  // Blocks until a value is there or ctx ends.
  std::optional<T> Pop(const Context& ctx = Context()) {
    Waiter w;
    AddWaiter(&w);
    ctx.AddWaiter(&w);
    std::optional<T> out;
    for (;;) {
      out = TryPop();
      if (out || ctx.Done()) break;
      w.Wait();
    }
    ctx.RemoveWaiter(&w);
    RemoveWaiter(&w);
    return out;
  }
  bool selectPop(std::optional<T>& out) {
    out = TryPop();
    return out.has_value();
  }
  void AddWaiter(Waiter* w) {
    std::lock_guard<std::mutex> l(m_);
    waiters_.Add(w);
  }
  void RemoveWaiter(Waiter* w) {
    std::lock_guard<std::mutex> l(m_);
    waiters_.Remove(w);
  }

 private:
  std::mutex m_;
  std::optional<T> v_;
  WaitList waiters_;
};

// Waits on several sources at once. Cases are tried in the order they were added;
// the first ready one runs its handler. Example:
//   Select()
//     .Recv(ctrl, [&](std::optional<Msg> m) { ... })   // nullopt: queue closed
//     .Recv(ticker.C(), [&](std::optional<TimePoint>) { ... })
//     .Done(ctx, [&] { ... })
//     .Wait();
class Select {
 public:
  template <class Q, class F>
  Select& Recv(Q& q, F on) {
    using T = typename std::decay_t<decltype(*q.TryPop())>;
    cases_.push_back(Case{
        [&q, on = std::move(on)]() mutable {
          std::optional<T> v;
          if (!q.selectPop(v)) return false;
          on(std::move(v));
          return true;
        },
        [&q](Waiter* w) { q.AddWaiter(w); }, [&q](Waiter* w) { q.RemoveWaiter(w); }});
    return *this;
  }
  template <class F>
  Select& Done(const Context& ctx, F on) {
    cases_.push_back(Case{
        [ctx, on = std::move(on)]() mutable {
          if (!ctx.Done()) return false;
          on();
          return true;
        },
        [ctx](Waiter* w) { ctx.AddWaiter(w); }, [ctx](Waiter* w) { ctx.RemoveWaiter(w); }});
    return *this;
  }

  // Runs the first ready case; -1 when none is ready.
  int Try() {
    for (size_t i = 0; i < cases_.size(); i++)
      if (cases_[i].attempt()) return int(i);
    return -1;
  }

  // Blocks until one case has run; returns its index.
  int Wait() {
    int i = Try();
    if (i >= 0) return i;
    Waiter w;
    for (auto& c : cases_) c.add(&w);
    for (;;) {
      i = Try();
      if (i >= 0) break;
      w.Wait();
    }
    for (auto& c : cases_) c.remove(&w);
    return i;
  }

  // Like Wait, but gives up after `d` of real time (-1).
  int WaitFor(Duration d) {
    int i = Try();
    if (i >= 0) return i;
    auto until = std::chrono::steady_clock::now() + d;
    Waiter w;
    for (auto& c : cases_) c.add(&w);
    for (;;) {
      i = Try();
      if (i >= 0) break;
      if (!w.WaitUntil(until) && std::chrono::steady_clock::now() >= until) {
        i = Try();
        break;
      }
    }
    for (auto& c : cases_) c.remove(&w);
    return i;
  }

 private:
  struct Case {
    std::function<bool()> attempt;
    std::function<void(Waiter*)> add;
    std::function<void(Waiter*)> remove;
  };
  std::vector<Case> cases_;
};

}  // namespace base
