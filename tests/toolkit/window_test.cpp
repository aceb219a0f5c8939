// Real input reaching real windows: X events through GLFW's callbacks (needs an X display).
#include "toolkit/window.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "toolkit/app.h"
#include "toolkit/entry.h"
#include "loop_until.h"
#include "x_events.h"

namespace toolkit {
namespace {

using testing::LoopUntil;
using testing::XEvents;

std::string UniqueTitle(const char* what) { return std::string(what) + "-" + std::to_string(getpid()); }

// A shown window with a focused entry that records what is typed.
struct Shown {
  std::shared_ptr<Window> w;
  std::shared_ptr<Entry> entry = NewEntry();
  unsigned long xid = 0;
  Shown(App& app, XEvents& x, const std::string& title) : w(app.NewWindow(title)) {
    w->SetContent(entry);
    w->Show();
    w->GetCanvas().Focus(entry);
    // The server may see the new window a moment later.
    for (int i = 0; i < 500 && !(xid = x.Find(title)); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
};

#define X_DISPLAY(app)                                          \
  auto x = XEvents::Open();                                     \
  if (!x || !(app).HasDisplay()) GTEST_SKIP() << "no display";

TEST(WindowInput, ClosingFromInsideAnInputCallbackIsSafe) {
  struct Case {
    const char* name;
    std::function<void(XEvents&, unsigned long)> send;
  };
  const Case cases[] = {
      // The press that closes the window also types its character.
      {"key", [](XEvents& x, unsigned long id) { x.Press(id, "a"); }},
      // No intercept: the request closes the window.
      {"close-request", [](XEvents& x, unsigned long id) { x.CloseRequest(id); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    App app("test.window.input");
    X_DISPLAY(app);
    std::string title = UniqueTitle(c.name);
    Shown s(app, *x, title);
    ASSERT_NE(s.xid, 0u);
    int closed = 0;
    s.w->SetOnClosed([&] { closed++; });
    s.w->GetCanvas().SetOnKeyDown([&](const KeyEvent& e) {
      if (e.name == "A") s.w->Close();
    });
    c.send(*x, s.xid);
    EXPECT_TRUE(LoopUntil(app, [&] { return s.w->Closed() && !s.w->OnScreen(); }));
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(s.entry->GetText(), "");  // nothing reaches a closed window
    EXPECT_TRUE(app.Windows().empty());
    EXPECT_TRUE(x->WaitGone(title));
  }
}

TEST(WindowInput, AWindowClosedLastAndKeptPastItsAppIsDestroyedAndHarmless) {
  auto x = XEvents::Open();
  std::shared_ptr<Window> kept;
  std::string title = UniqueTitle("kept");
  {
    auto app = std::make_unique<App>("test.window.kept");
    if (!x || !app->HasDisplay()) GTEST_SKIP() << "no display";
    Shown s(*app, *x, title);
    ASSERT_NE(s.xid, 0u);
    kept = s.w;
    // The key closes the window and ends the loop at once.
    s.w->GetCanvas().SetOnKeyDown([&](const KeyEvent&) {
      s.w->Close();
      app->Quit();
    });
    x->Press(s.xid, "b");
    app->Run();
    EXPECT_TRUE(s.w->Closed());
  }
  EXPECT_TRUE(x->WaitGone(title));
  // Changes to the canvas of a window whose app is gone go nowhere.
  kept->GetCanvas().LayoutAll();
  cairo_surface_destroy(kept->GetCanvas().RenderSurface());
  kept->SetContent(NewEntry());
  kept->Show();
  EXPECT_FALSE(kept->OnScreen());
}

TEST(WindowInput, KeysAreNamed) {
  App app("test.window.keys");
  X_DISPLAY(app);
  std::string title = UniqueTitle("keys");
  Shown s(app, *x, title);
  ASSERT_NE(s.xid, 0u);
  std::vector<std::string> names;
  s.w->GetCanvas().SetOnKeyDown([&](const KeyEvent& e) { names.push_back(e.name); });
  const std::pair<const char*, const char*> keys[] = {
      {"Return", "Return"}, {"KP_Enter", "KP_Enter"}, {"Escape", "Escape"}, {"KP_5", "5"}};
  std::vector<std::string> want;
  for (auto& [sym, name] : keys) {
    x->Press(s.xid, sym);
    want.push_back(name);
  }
  EXPECT_TRUE(LoopUntil(app, [&] { return names.size() >= want.size(); }));
  EXPECT_EQ(names, want);
  s.w->Close();
}

// The window manager is asked to keep a fixed-size window at its size: the limits follow the
// size the program sets and go when the window may be resized again.
// A place asked for before the window shows is where it shows; hidden and shown again, it
// stands where it stood.
TEST(WindowInput, AWindowShowsWhereItWasPut) {
  App app("test.window.place");
  X_DISPLAY(app);
  auto w = app.NewWindow(UniqueTitle("place"));
  w->Resize({300, 200});
  w->CenterOnScreen();
  w->MoveTo(40, 50);
  w->Show();
  const auto at = std::make_optional(std::make_pair(40, 50));
  EXPECT_TRUE(LoopUntil(app, [&] { return w->ScreenPos() == at; }));
  w->Hide();
  EXPECT_EQ(w->ScreenPos(), at);
  w->Show();
  EXPECT_TRUE(LoopUntil(app, [&] { return w->ScreenPos() == at; }));
  w->MoveTo(70, 90);
  EXPECT_TRUE(LoopUntil(app, [&] { return w->ScreenPos() == std::make_optional(std::make_pair(70, 90)); }));
}

TEST(WindowInput, FixedSizeWindowsAskTheWindowManagerForOneSize) {
  App app("test.window.fixed");
  X_DISPLAY(app);
  std::string title = UniqueTitle("fixed");
  auto w = app.NewWindow(title);
  w->Resize({520, 340});
  w->SetFixedSize(true);
  w->Show();
  unsigned long id = 0;
  for (int i = 0; i < 500 && !(id = x->Find(title)); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(id, 0u);
  auto lim = x->Limits(id);
  EXPECT_EQ(lim.min_w, 520);
  EXPECT_EQ(lim.max_w, 520);
  EXPECT_EQ(lim.min_h, 340);
  EXPECT_EQ(lim.max_h, 340);

  w->Resize({380, 188});  // the program may still size it
  // Another connection reads the hints: the server may not have taken the change yet.
  EXPECT_TRUE(LoopUntil(app, [&] {
    lim = x->Limits(id);
    return lim.min_w == 380 && lim.max_w == 380 && lim.max_h == 188;
  })) << lim.min_w << " " << lim.max_w << " " << lim.max_h;
  EXPECT_EQ(w->GetSize(), (Size{380, 188}));

  // The change reaches the server when the loop runs.
  w->SetFixedSize(false);
  EXPECT_TRUE(LoopUntil(app, [&] { return x->Limits(id).max_w == 0; }));
  EXPECT_EQ(x->Limits(id).max_h, 0);
  EXPECT_FALSE(w->FixedSize());
  w->SetFixedSize(true);
  EXPECT_TRUE(LoopUntil(app, [&] { return x->Limits(id).max_w == 380; }));

  // An ordinary window has no limits.
  std::string plain = UniqueTitle("plain");
  auto p = app.NewWindow(plain);
  p->Show();
  unsigned long pid = 0;
  for (int i = 0; i < 500 && !(pid = x->Find(plain)); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(pid, 0u);
  EXPECT_EQ(x->Limits(pid).max_w, 0);
  w->Close();
  p->Close();
}

}  // namespace
}  // namespace toolkit

#undef X_DISPLAY
