#include "audio/pump.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/context.h"

namespace {

std::vector<int16_t> Samples(int16_t v) { return std::vector<int16_t>(160, v); }

TEST(SendPump, FullQueueDropsTheNewestAndKeepsOrder) {
  // The queue holds four frames besides the one being sent.
  auto pump = voice::NewSendPump(160);
  auto ctx = base::Context::WithCancel(base::Context());
  base::Chan<int16_t> sent(16);
  base::Chan<bool> release(1);
  base::Chan<bool> entered(1);
  std::thread runner([&] {
    pump->Run(ctx, [&](std::span<const int16_t> f) {
      if (f[0] == 1) {
        entered.TryPush(true);
        release.Pop();
      }
      sent.TryPush(f[0]);
      return base::Error();
    });
  });
  pump->Offer(Samples(1));
  ASSERT_TRUE(entered.PopFor(std::chrono::seconds(5)));  // the first frame is in a slow send
  for (int16_t i = 2; i <= 6; i++) pump->Offer(Samples(i));
  EXPECT_EQ(pump->Dropped(), 1u);
  release.TryPush(true);
  for (int16_t want = 1; want <= 5; want++) EXPECT_EQ(sent.PopFor(std::chrono::seconds(5)).value_or(-1), want);
  ctx.Cancel();
  runner.join();
  EXPECT_EQ(sent.Size(), 0u) << "frame 6 was dropped";
}

TEST(SendPump, FramesBeforeRunErrorsAndTheEnd) {
  auto pump = voice::NewSendPump(4, 160);
  pump->Offer(Samples(1));
  pump->Offer(Samples(2));
  auto ctx = base::Context::WithCancel(base::Context());
  base::Chan<int16_t> sent(16);
  base::Chan<std::string> errors(16);
  std::thread runner([&] {
    pump->Run(
        ctx,
        [&](std::span<const int16_t> f) {
          sent.TryPush(f[0]);
          return f[0] == 1 ? base::Error("link down") : base::Error();
        },
        [&](const base::Error& e) { errors.TryPush(e.Text()); });
  });
  EXPECT_EQ(sent.PopFor(std::chrono::seconds(5)).value_or(-1), 1);
  EXPECT_EQ(errors.PopFor(std::chrono::seconds(5)).value_or(""), "link down");
  EXPECT_EQ(sent.PopFor(std::chrono::seconds(5)).value_or(-1), 2) << "the pump goes on after a failed send";
  ctx.Cancel();
  runner.join();
  pump->Offer(Samples(3));  // after the end: queued, never sent, never blocks
  EXPECT_EQ(sent.Size(), 0u);
  EXPECT_EQ(errors.Size(), 0u);

  // A cancelled context ends Run at once, queued frames or not.
  auto done = base::Context::WithCancel(base::Context());
  done.Cancel();
  pump->Run(done, [&](std::span<const int16_t> f) {
    sent.TryPush(f[0]);
    return base::Error();
  });
  EXPECT_EQ(sent.Size(), 0u);
}

// Offer wakes the waiting Run with the pump's lock released: while the wake-up runs,
// another task's call that takes the lock (Dropped) is answered. Were the lock still held,
// that call would wait until the wake-up gave up on it.
TEST(SendPump, WakesRunWithTheLockReleased) {
  auto pump = voice::NewSendPump(160);
  int wakes = 0, unanswered = 0;
  std::vector<std::future<uint64_t>> asked;  // joined at the end, after Offer has returned
  pump->SetWakeHookForTest([&] {
    wakes++;
    asked.push_back(std::async(std::launch::async, [&] { return pump->Dropped(); }));
    if (asked.back().wait_for(std::chrono::seconds(2)) != std::future_status::ready) unanswered++;
  });
  auto ctx = base::Context::WithCancel(base::Context());
  base::Chan<int16_t> sent(16);
  std::thread runner([&] {
    pump->Run(ctx, [&](std::span<const int16_t> f) {
      sent.TryPush(f[0]);
      return base::Error();
    });
  });
  pump->Offer(Samples(1));
  ASSERT_EQ(sent.PopFor(std::chrono::seconds(5)).value_or(-1), 1);  // Run is running
  pump->Offer(Samples(2));
  EXPECT_EQ(sent.PopFor(std::chrono::seconds(5)).value_or(-1), 2);
  ctx.Cancel();
  runner.join();
  EXPECT_GE(wakes, 1);
  EXPECT_EQ(unanswered, 0) << "the pump's lock was held while waking Run";
}

// Run may end while Offer is waking it: Run can still take the lock to leave, and the
// wake-up that follows reaches a waiter that is still there.
TEST(SendPump, RunMayEndDuringAWakeUp) {
  auto pump = voice::NewSendPump(160);
  auto ctx = base::Context::WithCancel(base::Context());
  base::Chan<int16_t> sent(16);
  std::promise<void> ended;
  std::future<void> runEnded = ended.get_future();
  std::thread runner([&] {
    pump->Run(ctx, [&](std::span<const int16_t> f) {
      sent.TryPush(f[0]);
      return base::Error();
    });
    ended.set_value();
  });
  pump->Offer(Samples(1));
  ASSERT_EQ(sent.PopFor(std::chrono::seconds(5)).value_or(-1), 1);  // Run is running
  bool endedInTime = false;
  pump->SetWakeHookForTest([&] {
    ctx.Cancel();
    endedInTime = runEnded.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  });
  pump->Offer(Samples(2));
  runner.join();
  EXPECT_TRUE(endedInTime) << "Run could not leave while Offer was waking it";
}

}  // namespace
