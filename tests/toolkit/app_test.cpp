/*
 * Drives the app's main loop and its windows from one test thread. Work handed to RunOnMain or
 * AfterFunc waits in the app until Run or RunPending takes it, so the loop tests queue their steps
 * first and have the last of them call Quit, without which Run would not return. Timers read a
 * fake clock that moves only when a test advances it. Two of the window tests skip without a
 * display, while the drop test injects its event into a window that is not shown.
 */
#include "toolkit/app.h"

#include <gtest/gtest.h>

#include <thread>

#include "toolkit/window.h"

namespace toolkit {
namespace {

TEST(AppLoop, QueuedWorkRunsInOrderAfterTheStartedCallback) {
  base::FakeClock clock;
  App app("test.loop", clock);
  std::vector<std::string> order;
  // Both calls are queued before Run, yet the started callback comes first and they follow in
  // posting order.
  app.RunOnMain([&] { order.push_back("before-1"); });
  app.RunOnMain([&] { order.push_back("before-2"); });
  app.SetOnStarted([&] {
    order.push_back("started");
    EXPECT_TRUE(app.OnMainThread());
    // Work posted from other threads, in their order, then the quit.
    std::thread t([&] {
      for (int i = 0; i < 3; i++) app.RunOnMain([&order, i] { order.push_back("thread-" + std::to_string(i)); });
      app.RunOnMain([&] { app.Quit(); });
    });
    // Joining here blocks the GUI thread, which works because RunOnMain only queues the call and
    // does not wait for it. The quit is posted last, so the three thread entries run before the
    // loop ends.
    t.join();
  });
  app.Run();
  EXPECT_EQ(order, (std::vector<std::string>{"started", "before-1", "before-2", "thread-0", "thread-1", "thread-2"}));
}

TEST(AppLoop, TimersRunOnTheGuiThreadAndCanBeCancelled) {
  base::FakeClock clock;
  App app("test.timers", clock);
  std::vector<std::string> fired;
  std::shared_ptr<base::TimerHandle> keep, cancel;
  std::thread mover;
  app.SetOnStarted([&] {
    keep = app.AfterFunc(std::chrono::hours(1), [&] {
      EXPECT_TRUE(app.OnMainThread());
      fired.push_back("hour");
      app.Quit();
    });
    cancel = app.AfterFunc(std::chrono::minutes(10), [&] { fired.push_back("ten"); });
    // Stop tells whether it prevented the call: true while the timer is pending, false once it has
    // been stopped or has run.
    EXPECT_TRUE(cancel->Stop());
    EXPECT_FALSE(cancel->Stop());
    // The clock is moved from another thread while the loop sleeps.
    // Joined before the clock goes out of scope.
    mover = std::thread([&] { clock.Advance(std::chrono::hours(2)); });
  });
  app.Run();
  mover.join();
  EXPECT_EQ(fired, (std::vector<std::string>{"hour"}));
  EXPECT_FALSE(keep->Stop());  // already ran
}

TEST(AppLoop, StoppingATimerAfterItsCallWasQueuedStillCancelsIt) {
  base::FakeClock clock;
  App app("test.race", clock);
  bool ran = false;
  auto t = app.AfterFunc(std::chrono::seconds(1), [&] { ran = true; });
  // Two seconds pass a timer of one second, but the advance happens outside the loop, so the
  // callback is left in the queue and Stop can still win.
  clock.Advance(std::chrono::seconds(2));  // queued for the GUI thread, not run yet
  EXPECT_TRUE(t->Stop());
  app.RunPending();
  EXPECT_FALSE(ran);
}

TEST(AppLoop, ATimerOutlivingItsAppDoesNothing) {
  // Declared outside the block so that the clock outlives the app and can still reach the timer's
  // due time.
  base::FakeClock clock;
  bool ran = false;
  {
    App app("test.gone", clock);
    app.AfterFunc(std::chrono::seconds(1), [&] { ran = true; });
  }
  clock.Advance(std::chrono::seconds(2));
  EXPECT_FALSE(ran);
}

TEST(AppLoop, OpenURLRefusesOptionLikeTargets) {
  App app("test.open");
  EXPECT_TRUE(app.OpenURL("--help"));
  EXPECT_TRUE(app.OpenURL(""));
}

// Window tests need an X display (scripts/test starts Xvfb).
bool HaveDisplay(App& app) {
  const char* d = std::getenv("DISPLAY");
  // An unset or empty DISPLAY gives false before the app is asked.
  return d && *d && app.HasDisplay();
}

TEST(Windows, OpenShowPaintAndClose) {
  App app("test.window");
  if (!HaveDisplay(app)) GTEST_SKIP() << "no display";
  auto w = app.NewWindow("Tandril");
  w->Resize({420, 760});
  w->SetContent(NewRectangle(Rgb(0xEDEFF5)));
  int intercepted = 0, closed = 0;
  w->SetCloseIntercept([&] {
    intercepted++;
    w->Hide();
  });
  w->SetOnClosed([&] { closed++; });
  w->CenterOnScreen();
  w->Show();
  ASSERT_TRUE(w->OnScreen());
  EXPECT_TRUE(w->Visible());
  EXPECT_EQ(w->GetSize(), (Size{420, 760}));
  app.SetOnStarted([&] {
    // A user's close request is intercepted: the window hides and stays open.
    w->InjectCloseRequest();
    app.RunOnMain([&] {
      EXPECT_EQ(intercepted, 1);
      EXPECT_FALSE(w->Closed());
      EXPECT_FALSE(w->Visible());
      w->Show();
      app.RunOnMain([&] {
        // Close from code ends in a closed window although the intercept would only hide it.
        w->Close();
        app.Quit();
      });
    });
  });
  app.Run();
  EXPECT_TRUE(w->Closed());
  EXPECT_EQ(closed, 1);
  EXPECT_FALSE(w->OnScreen());
  EXPECT_TRUE(app.Windows().empty());
}

TEST(Windows, BorderlessFullScreen) {
  App app("test.fullscreen");
  if (!HaveDisplay(app)) GTEST_SKIP() << "no display";
  auto w = app.NewSplashWindow();
  w->SetContent(NewRectangle(Rgb(0x000000, 120)));
  w->Resize({300, 200});
  w->SetFullScreen(true);
  w->Show();
  ASSERT_TRUE(w->OnScreen());
  // The whole display (at least the smallest test screen).
  EXPECT_GE(w->GetSize().w, 640);
  EXPECT_GE(w->GetSize().h, 480);
  w->Close();
}

TEST(Windows, DroppedFilesReachTheHandler) {
  App app("test.drop");
  auto w = app.NewWindow("drop");
  std::vector<std::string> got;
  w->SetOnDropped([&](Position, const std::vector<std::string>& paths) { got = paths; });
  w->InjectDrop({10, 10}, {"/tmp/a b.png", "/tmp/c"});
  EXPECT_EQ(got, (std::vector<std::string>{"/tmp/a b.png", "/tmp/c"}));
}

}  // namespace
}  // namespace toolkit
