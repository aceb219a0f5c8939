#pragma once
// Shared by the relay tests: transfers built from a payload, and fake time that moves
// only as far as a test allows while it waits.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "client/engine/engine.h"
#include "client/engine/protocol.h"

namespace tandril::testing {

// An image transfer of size bytes, byte i being i * mul + add.
inline std::shared_ptr<transfer> imageTransferOf(const Box& box, uint64_t id, size_t size, uint8_t mul, uint8_t add,
                                                 std::optional<DeviceIDs> targets) {
  auto payload = std::make_shared<base::Bytes>(size);
  for (size_t i = 0; i < size; i++) (*payload)[i] = uint8_t(i * mul + add);
  auto t = std::make_shared<transfer>();
  t->id = id;
  t->kind = KindImage;
  t->flags = targets ? flagRouted : 0;
  auto f = BuildFramesFlags(box, KindImage, t->flags, id, *payload);
  EXPECT_TRUE(f.ok());
  t->frames = std::move(f).value();
  t->bytes = int64_t(size);
  t->name = "PNG";
  t->targets = std::move(targets);
  t->payload = payload;
  return t;
}

// Moves the fake clock by at most maxFake while waiting (in real time) for pred: slow
// tasks cannot make more fake time pass than that.
inline bool advanceFor(base::FakeClock& clock, const std::function<bool()>& pred, base::Duration maxFake) {
  using std::chrono::milliseconds;
  base::Duration moved{};
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20); std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    if (moved < maxFake) {
      clock.Advance(milliseconds(50));
      moved += milliseconds(50);
    }
    std::this_thread::sleep_for(milliseconds(2));
  }
  return pred();
}

// A fake clock that counts the timers armed on it by length, so that a test can wait
// until a task has armed the timer of a rule (a back-off of 4 s, say) before moving time.
class timerCountingClock : public base::FakeClock {
 public:
  std::shared_ptr<base::TimerHandle> AfterFunc(base::Duration d, std::function<void()> fn) override {
    // Counted once queued: the timer's due time is fixed when a waiting test sees it.
    auto h = FakeClock::AfterFunc(d, std::move(fn));
    {
      std::lock_guard<std::mutex> l(countMu_);
      armed_[d]++;
    }
    countCv_.notify_all();
    return h;
  }
  // Timers of length d armed so far.
  size_t armed(base::Duration d) const {
    std::lock_guard<std::mutex> l(countMu_);
    auto it = armed_.find(d);
    return it == armed_.end() ? 0 : it->second;
  }
  // Waits (in real time, up to limit) until n timers of length d have been armed in all.
  bool waitArmed(base::Duration d, size_t n, base::Duration limit = std::chrono::seconds(10)) const {
    std::unique_lock<std::mutex> l(countMu_);
    return countCv_.wait_for(l, limit, [&] {
      auto it = armed_.find(d);
      return it != armed_.end() && it->second >= n;
    });
  }

 private:
  mutable std::mutex countMu_;
  mutable std::condition_variable countCv_;
  std::map<base::Duration, size_t> armed_;
};

}  // namespace tandril::testing
