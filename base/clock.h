#pragma once
// Injectable time. Every duration and clock read in the programs goes through a Clock,
// so tests can drive 3 s, 60 s or 180 s rules with FakeClock::Advance.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace base {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

template <class T>
class Chan;

// A scheduled call; Stop cancels it if it has not run yet.
class TimerHandle {
 public:
  virtual ~TimerHandle() = default;
  // True when the call was cancelled before it ran.
  virtual bool Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  virtual WallTime WallNow() const = 0;
  // Runs fn once after d. fn runs on the clock's own thread (real clock) or inside
  // Advance (fake clock); it must be short and must not block.
  virtual std::shared_ptr<TimerHandle> AfterFunc(Duration d, std::function<void()> fn) = 0;

  Duration Since(TimePoint t) const { return Now() - t; }

  // The process-wide real clock.
  static Clock& Real();
};

// A one-shot timer whose channel receives the fire time (like Go's time.Timer).
class Timer {
 public:
  Timer(Clock& clock, Duration d);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  Chan<TimePoint>& C() { return *c_; }
  // True when the timer was stopped before it fired.
  bool Stop();
  // Stops, drains and restarts the timer for d.
  void Reset(Duration d);

 private:
  Clock& clock_;
  std::shared_ptr<Chan<TimePoint>> c_;
  std::shared_ptr<TimerHandle> h_;
};

// Delivers ticks every period; a tick is dropped while the previous one is unread.
// A period of zero or less throws std::invalid_argument.
class Ticker {
 public:
  Ticker(Clock& clock, Duration period);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  Chan<TimePoint>& C() { return *c_; }
  void Stop();
  void Reset(Duration period);

  struct State;

 private:
  Clock& clock_;
  std::shared_ptr<Chan<TimePoint>> c_;
  std::shared_ptr<State> st_;
};

// A clock that moves only when a test says so.
class FakeClock : public Clock {
 public:
  FakeClock();
  ~FakeClock() override;
  TimePoint Now() const override;
  WallTime WallNow() const override;
  // d <= 0 runs fn at once, on the calling thread.
  std::shared_ptr<TimerHandle> AfterFunc(Duration d, std::function<void()> fn) override;

  // Moves time forward by d, running every call that falls due, in time order,
  // each at its own due time (calls scheduled meanwhile are included).
  void Advance(Duration d);
  // Number of scheduled calls that have not run.
  size_t Pending() const;
  // Waits (in real time, up to `limit`) until at least n calls are scheduled:
  // lets a test wait for a background task to arm its timer before advancing.
  bool BlockUntil(size_t n, Duration limit = std::chrono::seconds(10)) const;
  // Advances in steps of `step` until pred() holds or `limit` of fake time has passed.
  // After a step that ran calls, it waits (in real time, briefly) until a woken task arms
  // its next call or pred() holds, so a slow machine does not outrun background tasks.
  bool AdvanceUntil(const std::function<bool()>& pred, Duration step, Duration limit);

 private:
  struct Entry;
  class Handle;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  TimePoint now_;
  WallTime wall0_;
  TimePoint start_;
  uint64_t seq_ = 0;
  uint64_t fired_ = 0;
  std::multimap<std::pair<TimePoint, uint64_t>, std::shared_ptr<Entry>> q_;
};

}  // namespace base
