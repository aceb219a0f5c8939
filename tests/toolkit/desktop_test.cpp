/*
 * Exercises the tray, the notices and the D-Bus worker against fake desktop services on a private
 * bus. The fakes play the other side: they read the published menu and icons, send clicks and
 * collect notices. Tray actions are queued for the GUI thread, so nothing a click triggers happens
 * until LoopUntil runs the app's loop. The bus must be up before a fake or an app connects. Later
 * tests take the bus away or point the environment at a missing one and expect errors instead of
 * crashes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "toolkit/app.h"
#include "toolkit/dbus_worker.h"
#include "toolkit/notify.h"
#include "toolkit/testing/fake_desktop.h"
#include "toolkit/tray.h"
#include "toolkit/window.h"
#include "loop_until.h"

namespace toolkit {
namespace {

using std::chrono::milliseconds;
using testing::FakeNoticeServer;
using testing::FakeTrayHost;
using testing::LoopUntil;

// Each test gets a bus of its own, so parallel test processes never meet.
#define PRIVATE_BUS()                                                   \
  auto bus = testing::PrivateSessionBus::Start();                       \
  if (!bus.ok()) GTEST_SKIP() << "no dbus-daemon: " << bus.error().Text()

TEST(Tray, MenuShowsOnTheHostAndClicksArriveOnTheGuiThread) {
  PRIVATE_BUS();
  auto host = FakeTrayHost::Start();
  ASSERT_TRUE(host.ok()) << host.error().Text();
  App app("test.tray");
  std::vector<std::string> clicked;
  auto pause = NewMenu("", {NewMenuItem("1 hour", [&] { clicked.push_back("hour"); })});
  auto status = NewMenuItem("已连接 · 2 台在线", [&] { clicked.push_back("disabled"); });
  status->disabled = true;
  auto separator = NewMenuItemSeparator();
  // The separator is given an action, as is the disabled item, so that a click wrongly let through
  // would show up in clicked.
  separator->action = [&] { clicked.push_back("separator"); };
  auto both = NewMenuItem("双端 · 互相同步", [&] { clicked.push_back("both"); });
  both->checked = true;
  auto pauseItem = NewMenuItem("暂停同步", nullptr);
  pauseItem->child = pause;
  auto quit = NewMenuItem("Quit_Tandril", [&] { clicked.push_back("quit"); });
  quit->is_quit = true;
  Tray& tray = app.GetTray();
  tray.SetMenu(NewMenu("Tandril", {status, separator, both, pauseItem, quit}));
  // An error converts to true, so ASSERT_FALSE on a call here means that it succeeded.
  ASSERT_FALSE(tray.Status()) << tray.Status().Text();
  ASSERT_EQ((*host)->WaitForItem(milliseconds(5000)), tray.ServiceName());
  EXPECT_TRUE(tray.HostRegistered());
  // The title comes from the menu's label; the app itself is called test.tray.
  EXPECT_EQ(*(*host)->Title(), "Tandril");

  auto menu = (*host)->ReadMenu();
  ASSERT_TRUE(menu.ok()) << menu.error().Text();
  // The two pause entries are not siblings: 1 hour sits below pauseItem, so the top level counts
  // five.
  ASSERT_EQ(menu->children.size(), 5u);
  EXPECT_FALSE(menu->children[0].enabled);
  EXPECT_TRUE(menu->children[1].separator);
  EXPECT_TRUE(menu->children[2].checked);
  EXPECT_FALSE(menu->children[4].checked);
  // Menu systems can take an underscore as an access-key mark, so the label has to arrive with it
  // intact.
  EXPECT_EQ(menu->children[4].label, "Quit_Tandril");
  const auto* hour = menu->Find("1 hour");
  ASSERT_NE(hour, nullptr);
  // Clicks on the disabled item and the separator run nothing.
  ASSERT_FALSE((*host)->Click(menu->children[0].id));
  ASSERT_FALSE((*host)->Click(menu->children[1].id));
  ASSERT_FALSE((*host)->Click(hour->id));
  ASSERT_FALSE((*host)->Click(menu->children[2].id));
  // The disabled item and the separator were clicked first, so their entries would come ahead of
  // hour and both if they had run.
  EXPECT_TRUE(LoopUntil(app, [&] { return clicked.size() == 2; }));
  EXPECT_EQ(clicked, (std::vector<std::string>{"hour", "both"}));

  // A rebuilt menu gets a new revision; a click on an item of the old menu does nothing.
  uint32_t before = (*host)->Revision();
  // The tray shares this item, but the host sees the new label only after RefreshMenu publishes
  // the menu again.
  status->label = "已暂停";
  tray.RefreshMenu();
  auto again = (*host)->ReadMenu();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->children[0].label, "已暂停");
  EXPECT_GT((*host)->Revision(), before);
  // This id belongs to the old menu's both item. If it still worked, both would be the third entry
  // in clicked, ahead of quit.
  ASSERT_FALSE((*host)->Click(menu->children[2].id));
  ASSERT_FALSE((*host)->Click(again->children[4].id));
  EXPECT_TRUE(LoopUntil(app, [&] { return clicked.size() == 3; }));
  EXPECT_EQ(clicked.back(), "quit");
}

TEST(Tray, ActivatingTheIconShowsItsWindowAndIconsArePublished) {
  PRIVATE_BUS();
  auto host = FakeTrayHost::Start();
  ASSERT_TRUE(host.ok()) << host.error().Text();
  App app("test.tray.activate");
  auto w = app.NewWindow("main");
  Tray& tray = app.GetTray();
  tray.SetMenu(NewMenu("Tandril", {NewMenuItem("Show", nullptr)}));
  // A 2 × 2 PNG icon, drawn here.
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 2, 2);
  std::string png;
  // Cairo hands over the PNG in pieces, so the callback appends each one to the string passed as
  // its closure. It captures nothing, as a C function pointer requires.
  cairo_surface_write_to_png_stream(
      s,
      [](void* c, const unsigned char* d, unsigned int n) {
        static_cast<std::string*>(c)->append(reinterpret_cast<const char*>(d), n);
        return CAIRO_STATUS_SUCCESS;
      },
      &png);
  cairo_surface_destroy(s);
  tray.SetIcon(NewStaticResource("icon.png", png));
  tray.SetWindow(w);
  ASSERT_FALSE((*host)->WaitForItem(milliseconds(5000)).empty());
  auto sizes = (*host)->IconSizes();
  ASSERT_TRUE(sizes.ok());
  // One small source image is published in four sizes.
  EXPECT_EQ(*sizes, (std::vector<int>{22, 32, 48, 64}));
  ASSERT_FALSE((*host)->Activate());
  EXPECT_TRUE(LoopUntil(app, [&] { return w->Visible(); }));
}

TEST(Tray, WorksWithoutATrayHost) {
  PRIVATE_BUS();
  App app("test.tray.nohost");
  Tray& tray = app.GetTray();
  tray.SetMenu(NewMenu("Tandril", {NewMenuItem("Quit", nullptr)}));
  // A missing host is no error: the bus works, and only HostRegistered tells the difference.
  EXPECT_FALSE(tray.Status());
  EXPECT_FALSE(tray.HostRegistered());
}

TEST(Notices, BodiesAreEscapedAndReachTheServer) {
  PRIVATE_BUS();
  auto server = FakeNoticeServer::Start();
  ASSERT_TRUE(server.ok()) << server.error().Text();
  Notices n("Tandril");
  ASSERT_FALSE(n.SendSync("收到 a<b>.png", "x < y & <b>z</b>"));
  n.Send("second", "body");
  // Send does not wait for the server, so the test waits until both notices are in. SendSync has
  // already returned by then, which fixes their order.
  ASSERT_TRUE((*server)->WaitFor(2, milliseconds(5000)));
  auto got = (*server)->Notices();
  EXPECT_EQ(got[0].app, "Tandril");
  EXPECT_EQ(got[0].title, "收到 a<b>.png");
  // Notification servers may read markup in the body, so it is escaped, while the title goes out
  // as it is.
  EXPECT_EQ(got[0].body, "x &lt; y &amp; &lt;b&gt;z&lt;/b&gt;");
  EXPECT_EQ(got[1].title, "second");
}

TEST(DBusWorker, AJobWhoseCallerGaveUpBeforeItBeganNeverRuns) {
  PRIVATE_BUS();
  auto w = DBusWorker::Session();
  ASSERT_TRUE(w.ok()) << w.error().Text();
  // The worker is busy until released.
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  (*w)->Post([gate](sdbus::IConnection&) { gate.wait(); });
  // The job holds its own reference to the flag, so the flag lives as long as the job does.
  auto ran = std::make_shared<std::atomic<bool>>(false);
  // The gate is still closed, so the 20 ms run out while this job waits behind the first one, and
  // the caller gets an error. Releasing the gate earlier would let the job run.
  EXPECT_TRUE((*w)->Call([ran](sdbus::IConnection&) { *ran = true; }, milliseconds(20)));
  release.set_value();
  // Jobs run in order: once a later call has its answer, the dropped one had its turn.
  EXPECT_FALSE((*w)->Call([](sdbus::IConnection&) {}));
  EXPECT_FALSE(*ran);
  // Errors thrown by a job come back to its caller.
  base::Error err = (*w)->Call([](sdbus::IConnection&) { throw sdbus::Error("org.example.Failed", "no"); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "org.example.Failed: no");
}

TEST(Desktop, SessionBusThatGoesAwayIsReportedNotFatal) {
  PRIVATE_BUS();
  auto w = DBusWorker::Session();
  ASSERT_TRUE(w.ok()) << w.error().Text();
  // Shows that the connection works first, so that the later error can be put down to the lost
  // bus.
  EXPECT_FALSE((*w)->Call([](sdbus::IConnection& c) { (void)c.getUniqueName(); }, milliseconds(2000)));
  bus->reset();
  // The worker keeps running jobs; calls on the dead connection fail with an error.
  base::Error err;
  // The loss may not be noticed at once. Up to 20 tries with 50 ms between them are made, ending
  // at the first error.
  for (int i = 0; i < 20 && !err; i++) {
    err = (*w)->Call(
        [](sdbus::IConnection& c) {
          auto p = sdbus::createProxy(c, "org.freedesktop.DBus", "/org/freedesktop/DBus");
          p->callMethod("GetId").onInterface("org.freedesktop.DBus");
        },
        milliseconds(2000));
    if (!err) std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_TRUE(err);
  // Destroying the worker must also work while its connection is dead.
  w->reset();
}

TEST(Desktop, WithoutASessionBusTrayAndNoticesReportIt) {
  // The values are copied because setenv can invalidate the pointers getenv returns, and null is
  // replaced because std::string cannot be built from it.
  std::string saved = std::getenv("DBUS_SESSION_BUS_ADDRESS") ? std::getenv("DBUS_SESSION_BUS_ADDRESS") : "";
  std::string runtime = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  setenv("XDG_RUNTIME_DIR", "/nonexistent", 1);
  {
    // The inner block destroys the app and the notices while the broken environment is still in
    // place.
    App app("test.nobus");
    Tray& tray = app.GetTray();
    tray.SetMenu(NewMenu("Tandril", {NewMenuItem("Quit", nullptr)}));
    EXPECT_TRUE(tray.Status());
    Notices n("Tandril");
    EXPECT_TRUE(n.SendSync("t", "b"));
    n.Send("t", "b");  // dropped, never throws
    // Send has no result to return, so its failure is kept for LastError.
    EXPECT_TRUE(n.LastError());
  }
  // An empty saved string stands for an unset variable, so the variable is removed again.
  if (saved.empty())
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  else
    setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  if (runtime.empty())
    unsetenv("XDG_RUNTIME_DIR");
  else
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
}

}  // namespace
}  // namespace toolkit

#undef PRIVATE_BUS
