/*
 * Runs delayed calls in order of due time, on one background thread for the real clock and inside
 * Advance for the fake one. Both keep waiting calls in a map, mark an entry done once it is run or
 * stopped, and run it with the clock's lock released, so that it may schedule or stop others.
 * Timer and Ticker build on AfterFunc: their call pushes the time into a one-slot queue, and
 * Ticker's then arms the next. These calls hold the queue weakly but the clock by plain pointer,
 * so the clock must outlive them.
 */
#include "base/clock.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>

#include "base/chan.h"

namespace base {

namespace {

// The real clock: one background thread runs scheduled calls in time order.
class RealClock : public Clock {
 public:
  RealClock() : th_([this] { loop(); }) {}
  ~RealClock() override {
    {
      std::lock_guard<std::mutex> l(m_);
      stop_ = true;
    }
    cv_.notify_all();
    th_.join();
  }
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() const override { return std::chrono::system_clock::now(); }

  std::shared_ptr<TimerHandle> AfterFunc(Duration d, std::function<void()> fn) override {
    auto e = std::make_shared<Entry>();
    e->fn = std::move(fn);
    e->owner = this;
    bool first;
    {
      std::lock_guard<std::mutex> l(m_);
      // The sequence number makes calls with the same due time run in the order they were
      // scheduled. It also makes each key unique, so Stop can erase by key without removing
      // another call.
      e->key = {Now() + d, seq_++};
      auto it = q_.emplace(e->key, e);
      first = it == q_.begin();
    }
    // The loop waits for the earliest entry only: a later one needs no wake-up.
    if (first) cv_.notify_all();
    return std::make_shared<Handle>(e);
  }

 private:
  struct Entry {
    std::function<void()> fn;
    std::pair<TimePoint, uint64_t> key;
    RealClock* owner;
    bool done = false;  // guarded by owner->m_
  };
  class Handle : public TimerHandle {
   public:
    explicit Handle(std::shared_ptr<Entry> e) : e_(std::move(e)) {}
    bool Stop() override {
      RealClock* c = e_->owner;
      std::lock_guard<std::mutex> l(c->m_);
      // Set by the loop or by an earlier Stop; either way the entry has already left the queue.
      if (e_->done) return false;
      e_->done = true;
      c->q_.erase(e_->key);
      return true;
    }

   private:
    std::shared_ptr<Entry> e_;
  };

  void loop() {
    std::unique_lock<std::mutex> l(m_);
    while (!stop_) {
      if (q_.empty()) {
        cv_.wait(l);
        continue;
      }
      auto it = q_.begin();
      const TimePoint due = it->first.first;  // the entry may be erased while we wait
      if (due > Now()) {
        // Any wake-up goes back to the top, because shutdown, an earlier call or a Stop may have
        // changed what comes next.
        cv_.wait_until(l, due);
        continue;
      }
      auto e = it->second;
      q_.erase(it);
      // Marked under the lock, so a Stop from here on returns false even though fn may still be
      // running.
      e->done = true;
      auto fn = std::move(e->fn);
      l.unlock();
      fn();
      l.lock();
    }
  }

  mutable std::mutex m_;
  std::condition_variable cv_;
  std::multimap<std::pair<TimePoint, uint64_t>, std::shared_ptr<Entry>> q_;
  uint64_t seq_ = 0;
  bool stop_ = false;
  // Declared last so that the queue, mutex and flag exist before the thread starts using them.
  std::thread th_;
};

}  // namespace

Clock& Clock::Real() {
  // Never destroyed: timers may still be stopped from static destructors.
  static RealClock* c = new RealClock();
  return *c;
}

// ---- Timer ----

Timer::Timer(Clock& clock, Duration d) : clock_(clock), c_(std::make_shared<Chan<TimePoint>>(1)) { Reset(d); }

Timer::~Timer() { Stop(); }

bool Timer::Stop() {
  if (!h_) return false;
  bool stopped = h_->Stop();
  h_.reset();
  return stopped;
}

void Timer::Reset(Duration d) {
  Stop();
  // An unread fire time would fill the one-slot queue, and the reader would take it for the new
  // one.
  c_->TryPop();
  // Weak, so a pending call does not keep the queue alive once the Timer is gone.
  std::weak_ptr<Chan<TimePoint>> w = c_;
  Clock* clk = &clock_;
  h_ = clock_.AfterFunc(d, [w, clk] {
    if (auto c = w.lock()) c->TryPush(clk->Now());
  });
}

// ---- Ticker ----

struct Ticker::State {
  std::mutex m;
  std::shared_ptr<TimerHandle> h;
  Duration period{};
  uint64_t gen = 0;
  bool stopped = false;
};

namespace {
void armTick(Clock* clk, std::weak_ptr<Ticker::State> ws, std::weak_ptr<Chan<TimePoint>> wc, uint64_t gen);
}

Ticker::Ticker(Clock& clock, Duration period)
    : clock_(clock), c_(std::make_shared<Chan<TimePoint>>(1)), st_(std::make_shared<State>()) {
  Reset(period);
}

Ticker::~Ticker() { Stop(); }

void Ticker::Stop() {
  std::shared_ptr<TimerHandle> h;
  {
    std::lock_guard<std::mutex> l(st_->m);
    st_->stopped = true;
    // Outdates the chain of ticks now running. The stopped flag alone would not do, since Reset
    // clears it and an old chain could then go on beside the new one.
    st_->gen++;
    h.swap(st_->h);
  }
  if (h) h->Stop();
}

void Ticker::Reset(Duration period) {
  // Each tick re-arms the next: a period of zero would never let go of the clock.
  if (period <= Duration::zero()) throw std::invalid_argument("base::Ticker: non-positive period");
  Stop();
  uint64_t gen;
  {
    std::lock_guard<std::mutex> l(st_->m);
    st_->stopped = false;
    st_->period = period;
    gen = st_->gen;
  }
  armTick(&clock_, st_, c_, gen);
}

namespace {
void armTick(Clock* clk, std::weak_ptr<Ticker::State> ws, std::weak_ptr<Chan<TimePoint>> wc, uint64_t gen) {
  auto st = ws.lock();
  if (!st) return;
  Duration period;
  {
    std::lock_guard<std::mutex> l(st->m);
    if (st->stopped || st->gen != gen) return;
    period = st->period;
  }
  auto h = clk->AfterFunc(period, [clk, ws, wc, gen] {
    if (auto c = wc.lock()) c->TryPush(clk->Now());
    armTick(clk, ws, wc, gen);
  });
  std::lock_guard<std::mutex> l(st->m);
  // Stop or Reset may have run since the check above. The handle is then cancelled here instead of
  // replacing the one that belongs to the newer chain.
  if (st->gen == gen && !st->stopped)
    st->h = h;
  else
    h->Stop();
}
}  // namespace

// ---- FakeClock ----

struct FakeClock::Entry {
  std::function<void()> fn;
  std::pair<TimePoint, uint64_t> key;
  bool done = false;
};

class FakeClock::Handle : public TimerHandle {
 public:
  Handle(FakeClock* c, std::shared_ptr<Entry> e) : c_(c), e_(std::move(e)) {}
  bool Stop() override {
    std::lock_guard<std::mutex> l(c_->m_);
    if (e_->done) return false;
    e_->done = true;
    c_->q_.erase(e_->key);
    c_->cv_.notify_all();
    return true;
  }

 private:
  FakeClock* c_;
  std::shared_ptr<Entry> e_;
};

// start_ copies now_, which works because now_ is declared before it. WallNow adds the fake time
// passed since start_ to the real wall time taken here.
FakeClock::FakeClock()
    : now_(std::chrono::steady_clock::time_point() + std::chrono::hours(24 * 365)),
      wall0_(std::chrono::system_clock::now()),
      start_(now_) {}

FakeClock::~FakeClock() = default;

TimePoint FakeClock::Now() const {
  std::lock_guard<std::mutex> l(m_);
  return now_;
}

WallTime FakeClock::WallNow() const {
  std::lock_guard<std::mutex> l(m_);
  return wall0_ + std::chrono::duration_cast<WallTime::duration>(now_ - start_);
}

std::shared_ptr<TimerHandle> FakeClock::AfterFunc(Duration d, std::function<void()> fn) {
  auto e = std::make_shared<Entry>();
  if (d <= Duration::zero()) {
    // The call never enters the queue, so its handle must already count as done and Stop returns
    // false.
    e->done = true;
    fn();
    return std::make_shared<Handle>(this, e);
  }
  e->fn = std::move(fn);
  {
    std::lock_guard<std::mutex> l(m_);
    e->key = {now_ + d, seq_++};
    q_.emplace(e->key, e);
  }
  cv_.notify_all();
  return std::make_shared<Handle>(this, e);
}

void FakeClock::Advance(Duration d) {
  TimePoint target;
  {
    std::lock_guard<std::mutex> l(m_);
    target = now_ + d;
  }
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> l(m_);
      auto it = q_.begin();
      if (it == q_.end() || it->first.first > target) {
        now_ = target;
        break;
      }
      // Time moves to each call's due time before it runs. With a 3 s ticker, Advance by 10 s from
      // zero runs calls at 3, 6 and 9 s, each arming the next while this loop goes on, and then
      // leaves now_ at 10 s.
      if (it->first.first > now_) now_ = it->first.first;
      auto e = it->second;
      q_.erase(it);
      e->done = true;
      fired_++;
      fn = std::move(e->fn);
    }
    cv_.notify_all();
    fn();
  }
  cv_.notify_all();
}

size_t FakeClock::Pending() const {
  std::lock_guard<std::mutex> l(m_);
  return q_.size();
}

bool FakeClock::BlockUntil(size_t n, Duration limit) const {
  std::unique_lock<std::mutex> l(m_);
  return cv_.wait_for(l, limit, [&] { return q_.size() >= n; });
}

bool FakeClock::AdvanceUntil(const std::function<bool()>& pred, Duration step, Duration limit) {
  // Long enough for a loaded machine (or Wine) to schedule the woken task.
  constexpr auto kSettle = std::chrono::milliseconds(250);
  Duration done{};
  while (!pred()) {
    // The limit is checked between whole steps, so the last one may pass it: a limit of 10 s in
    // steps of 3 s can end at 12 s.
    if (done >= limit) return pred();
    uint64_t fired = 0, armed = 0;
    {
      std::lock_guard<std::mutex> l(m_);
      fired = fired_;
    }
    Advance(step);
    done += step;
    bool ran = false;
    {
      std::lock_guard<std::mutex> l(m_);
      ran = fired_ != fired;
      // Read after Advance, so calls armed inside it, such as a ticker's next tick, are not
      // mistaken for the woken task's answer.
      armed = seq_;
    }
    if (!ran) {
      // Nothing fired, but background threads still need a little real time to run.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    // A call ran: give the task it woke time to act before time moves on. A new call
    // wakes this wait at once; pred is looked at between slices, outside the lock.
    const auto until = std::chrono::steady_clock::now() + kSettle;
    for (;;) {
      {
        std::unique_lock<std::mutex> l(m_);
        const auto slice = std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
        if (cv_.wait_until(l, slice, [&] { return seq_ != armed; })) break;
      }
      if (pred() || std::chrono::steady_clock::now() >= until) break;
    }
  }
  return true;
}

}  // namespace base
