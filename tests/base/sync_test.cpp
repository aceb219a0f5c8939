// Contexts, queues, Select and the fake clock working together.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/task.h"

using namespace std::chrono_literals;

namespace base {

// A frame of its own with a name the program exports.
std::string StackOfTandrilTestFrame() {
  std::string s = CurrentStack();
  asm volatile("" : : "r"(&s) : "memory");  // not a tail call: this frame stays
  return s;
}

namespace {

TEST(Context, ChildEndsWithParentAndKeepsReason) {
  Context root = Context::WithCancel(Context::Background());
  Context child = Context::WithCancel(root);
  Context grandchild = Context::WithCancel(child);
  EXPECT_FALSE(grandchild.Done());
  root.Cancel(Error("engine stopped"));
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(grandchild.Err().Is(kCanceled));
  EXPECT_EQ(grandchild.Err().Text(), "engine stopped");
  // A child made after the parent ended is born ended.
  EXPECT_TRUE(Context::WithCancel(root).Done());
  // Cancelling a child leaves the parent alone.
  Context p2 = Context::WithCancel(Context::Background());
  Context c2 = Context::WithCancel(p2);
  c2.Cancel();
  EXPECT_FALSE(p2.Done());
  EXPECT_FALSE(Context::Background().Done());
}

TEST(Context, DeadlineFollowsFakeClock) {
  FakeClock clk;
  Context ctx = Context::WithTimeout(Context::Background(), 8s, clk);
  clk.Advance(7999ms);
  EXPECT_FALSE(ctx.Done());
  clk.Advance(1ms);
  ASSERT_TRUE(ctx.Done());
  EXPECT_TRUE(ctx.Err().Is(kDeadlineExceeded));
  // A later deadline than the parent's keeps the parent's.
  Context p = Context::WithTimeout(Context::Background(), 1s, clk);
  Context c = Context::WithTimeout(p, 10s, clk);
  EXPECT_EQ(*c.Deadline(), *p.Deadline());
  clk.Advance(1s);
  EXPECT_TRUE(c.Done());
  // Cancelling stops the timer.
  Context t = Context::WithTimeout(Context::Background(), 5s, clk);
  size_t before = clk.Pending();
  t.Cancel();
  EXPECT_EQ(clk.Pending(), before - 1);
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  Context ctx = Context::WithCancel(Context::Background());
  std::thread t([&] {
    std::this_thread::sleep_for(5ms);
    ctx.Cancel();
  });
  ctx.Wait();
  EXPECT_TRUE(ctx.Done());
  t.join();
  EXPECT_FALSE(Context::WithCancel(Context::Background()).WaitFor(1ms));
}

TEST(Chan, TryPushPopAndClose) {
  Chan<int> c(2);
  EXPECT_EQ(c.TryPush(1), PushStatus::Ok);
  EXPECT_EQ(c.TryPush(2), PushStatus::Ok);
  EXPECT_EQ(c.TryPush(3), PushStatus::Full);
  c.Close();
  EXPECT_EQ(c.TryPush(4), PushStatus::Closed);
  // Values queued before the close are still delivered, in order.
  EXPECT_EQ(c.Pop(), 1);
  EXPECT_EQ(c.Pop(), 2);
  EXPECT_EQ(c.Pop(), std::nullopt);
}

TEST(Chan, BlockedPushEndsWithItsContext) {
  Chan<int> c(1);
  ASSERT_EQ(c.TryPush(1), PushStatus::Ok);
  Context ctx = Context::WithCancel(Context::Background());
  std::atomic<bool> returned{false};
  PushStatus st = PushStatus::Ok;
  std::thread t([&] {
    st = c.Push(2, ctx);
    returned = true;
  });
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(returned);
  ctx.Cancel();
  t.join();
  EXPECT_EQ(st, PushStatus::Canceled);
  EXPECT_EQ(c.Size(), 1u);
}

TEST(Chan, BlockedPushCompletesWhenSpaceFrees) {
  Chan<int> c(1);
  c.TryPush(1);
  std::thread t([&] { EXPECT_EQ(c.Push(2), PushStatus::Ok); });
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(c.Pop(), 1);
  t.join();
  EXPECT_EQ(c.TryPop(), 2);
}

TEST(Chan, TimedOperations) {
  Chan<int> c(1);
  EXPECT_EQ(c.PopFor(5ms), std::nullopt);
  c.TryPush(1);
  EXPECT_EQ(c.PushFor(2, 5ms), PushStatus::TimedOut);
  EXPECT_EQ(c.PopFor(5ms), 1);
}

TEST(Chan, PopEndsOnCloseFromAnotherThread) {
  Chan<std::string> c(4);
  std::thread t([&] {
    std::this_thread::sleep_for(5ms);
    c.Close();
  });
  EXPECT_EQ(c.Pop(), std::nullopt);
  t.join();
}

TEST(Latest, NewestWins) {
  Latest<int> l;
  l.Set(1);
  l.Set(2);
  EXPECT_EQ(l.TryPop(), 2);
  EXPECT_EQ(l.TryPop(), std::nullopt);
  Context ctx = Context::WithCancel(Context::Background());
  ctx.Cancel();
  EXPECT_EQ(l.Pop(ctx), std::nullopt);
}

TEST(Select, PriorityOrderAndClosedQueue) {
  Chan<int> a(4), b(4);
  a.TryPush(1);
  b.TryPush(2);
  std::vector<int> got;
  auto sel = [&] {
    return Select()
        .Recv(a, [&](std::optional<int> v) { got.push_back(v ? *v : -1); })
        .Recv(b, [&](std::optional<int> v) { got.push_back(v ? *v : -2); })
        .Try();
  };
  EXPECT_EQ(sel(), 0);
  EXPECT_EQ(sel(), 1);
  EXPECT_EQ(sel(), -1);
  a.Close();
  EXPECT_EQ(sel(), 0);  // a closed queue is always ready
  EXPECT_EQ(got, (std::vector<int>{1, 2, -1}));
}

TEST(Select, WakesOnTimerQueueOrContext) {
  FakeClock clk;
  Chan<int> q(1);
  Timer timer(clk, 30s);
  Context ctx = Context::WithCancel(Context::Background());

  std::atomic<int> which{-1};
  auto run = [&] {
    which = Select()
                .Recv(q, [](std::optional<int>) {})
                .Recv(timer.C(), [](std::optional<TimePoint>) {})
                .Done(ctx, [] {})
                .Wait();
  };
  std::thread t1(run);
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(which, -1);
  clk.Advance(29s);
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(which, -1) << "timer fired before the fake clock reached it";
  clk.Advance(1s);
  t1.join();
  EXPECT_EQ(which, 1);

  std::thread t2(run);
  q.TryPush(7);
  t2.join();
  EXPECT_EQ(which, 0);

  std::thread t3(run);
  ctx.Cancel();
  t3.join();
  EXPECT_EQ(which, 2);
}

TEST(FakeClock, TimersFireInOrderAtTheirOwnTime) {
  FakeClock clk;
  std::vector<std::pair<int, Duration>> fired;
  TimePoint t0 = clk.Now();
  clk.AfterFunc(3s, [&] { fired.push_back({3, clk.Now() - t0}); });
  clk.AfterFunc(1s, [&] {
    fired.push_back({1, clk.Now() - t0});
    // Scheduled during Advance and due within it: runs too.
    clk.AfterFunc(1s, [&] { fired.push_back({2, clk.Now() - t0}); });
  });
  auto h = clk.AfterFunc(2500ms, [&] { fired.push_back({99, clk.Now() - t0}); });
  EXPECT_TRUE(h->Stop());
  EXPECT_FALSE(h->Stop());
  clk.Advance(10s);
  ASSERT_EQ(fired.size(), 3u);
  EXPECT_EQ(fired[0], (std::pair<int, Duration>{1, 1s}));
  EXPECT_EQ(fired[1], (std::pair<int, Duration>{2, 2s}));
  EXPECT_EQ(fired[2], (std::pair<int, Duration>{3, 3s}));
  EXPECT_EQ(clk.Now() - t0, 10s);
}

TEST(FakeClock, TickerDropsUnreadTicksAndResetRearms) {
  FakeClock clk;
  Ticker tk(clk, 30s);
  clk.Advance(95s);  // three ticks due, one slot
  EXPECT_TRUE(tk.C().TryPop().has_value());
  EXPECT_FALSE(tk.C().TryPop().has_value());
  clk.Advance(5s);  // 100s: the 4th tick at 120s
  EXPECT_FALSE(tk.C().TryPop().has_value());
  clk.Advance(20s);
  EXPECT_TRUE(tk.C().TryPop().has_value());
  tk.Stop();
  clk.Advance(100s);
  EXPECT_FALSE(tk.C().TryPop().has_value());
  EXPECT_EQ(clk.Pending(), 0u);
}

TEST(FakeClock, TickerRefusesANonPositivePeriod) {
  FakeClock clk;
  EXPECT_THROW(Ticker(clk, 0s), std::invalid_argument);
  Ticker t(clk, 1s);
  EXPECT_THROW(t.Reset(-1s), std::invalid_argument);
}

TEST(FakeClock, TimerResetAndBlockUntil) {
  FakeClock clk;
  Timer t(clk, 10s);
  clk.Advance(9s);
  t.Reset(10s);
  clk.Advance(9s);
  EXPECT_FALSE(t.C().TryPop().has_value());
  clk.Advance(1s);
  EXPECT_TRUE(t.C().TryPop().has_value());

  std::thread bg([&] { clk.AfterFunc(1s, [] {}); });
  EXPECT_TRUE(clk.BlockUntil(1));
  bg.join();
}

// A retry loop that is slow to wake still gets each of its timers fired: AdvanceUntil waits
// for the woken task to arm its next one instead of running ahead of it.
TEST(FakeClock, AdvanceUntilKeepsPaceWithASlowTask) {
  FakeClock clk;
  std::atomic<int> tries{0};
  std::thread bg([&] {
    for (int i = 0; i < 8; i++) {
      Timer t(clk, 15ms);
      t.C().Pop();
      std::this_thread::sleep_for(5ms);  // work between tries, in real time
      tries++;
    }
  });
  ASSERT_TRUE(clk.BlockUntil(1));
  EXPECT_TRUE(clk.AdvanceUntil([&] { return tries == 8; }, 15ms, 8 * 15ms));
  // After a failure the task still waits for its timers: let it finish rather than hang.
  for (int i = 0; i < 1000 && tries < 8; i++) {
    clk.Advance(15ms);
    std::this_thread::sleep_for(5ms);
  }
  bg.join();
  EXPECT_EQ(tries, 8);
}

TEST(RealClock, AfterFuncRuns) {
  Chan<int> c(1);
  Clock::Real().AfterFunc(1ms, [&] { c.TryPush(1); });
  EXPECT_EQ(c.PopFor(2s), 1);
  auto h = Clock::Real().AfterFunc(1h, [] {});
  // Its thread waits for the hour: a call due sooner wakes it, one due later does not delay it.
  auto later = Clock::Real().AfterFunc(2h, [] {});
  Clock::Real().AfterFunc(1ms, [&] { c.TryPush(2); });
  EXPECT_EQ(c.PopFor(2s), 2);
  EXPECT_TRUE(h->Stop());
  EXPECT_TRUE(later->Stop());
}

TEST(Task, GuardCatchesFaultAndJoin) {
  std::string seen_label, seen_what;
  SetGuardHook([&](const std::string& label, const std::function<void()>& body) {
    try {
      body();
    } catch (...) {
      seen_label = label;
      seen_what = CurrentExceptionText();
    }
  });
  {
    Task t("同步主循环", [] { throw std::runtime_error("boom"); });
    t.Join();
  }
  SetGuardHook(nullptr);
  EXPECT_EQ(seen_label, "同步主循环");
  EXPECT_EQ(seen_what, "boom");
}

// Each frame a line, the first the caller's, named.
TEST(Task, CurrentStackNamesTheFrames) {
  const std::string stack = StackOfTandrilTestFrame();
  const std::string first = stack.substr(0, stack.find('\n'));
  EXPECT_NE(first.find("base::StackOfTandrilTestFrame"), std::string::npos) << stack;
  EXPECT_NE(stack.find("\n    "), std::string::npos) << stack;
}

}  // namespace
}  // namespace base
