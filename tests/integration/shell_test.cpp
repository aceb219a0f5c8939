// The real tandril program under the test's X display, with a private session bus holding a
// fake tray host and notice server, against the devservice.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "base/process.h"
#include "client/core/i18n.h"
#include "tests/integration/devservice_fixture.h"
#include "tests/platform/xvfb.h"
#include "tests/toolkit/x_events.h"
#include "toolkit/testing/fake_desktop.h"

namespace tandril {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using toolkit::testing::FakeNoticeServer;
using toolkit::testing::FakeTrayHost;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A profile folder of one client: its configuration (and log) under config/Tandril.
struct Profile {
  testing::TempDir dir;
  fs::path cfgDir() const { return dir.path() / "config" / "Tandril"; }
  fs::path cfg() const { return cfgDir() / "config.json"; }
  fs::path log() const { return cfgDir() / "tandril.log"; }
  void write(const std::string& config) {
    fs::create_directories(cfgDir());
    std::ofstream(cfg(), std::ios::binary) << config;
  }
};

class ShellProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // A display of its own: other suites' windows have the same title.
    xvfb = testhelper::Xvfb::Start();
    if (!xvfb) GTEST_SKIP() << "no Xvfb";
    setenv("DISPLAY", xvfb->Name().c_str(), 1);
    auto b = toolkit::testing::PrivateSessionBus::Start();
    if (!b.ok()) GTEST_SKIP() << "no dbus-daemon: " << b.error().Text();
    bus = std::move(b).value();
    auto h = FakeTrayHost::Start();
    ASSERT_TRUE(h.ok()) << h.error().Text();
    host = std::move(h).value();
    auto n = FakeNoticeServer::Start();
    ASSERT_TRUE(n.ok()) << n.error().Text();
    notices = std::move(n).value();
    auto s = testing::Devservice::Start();
    ASSERT_TRUE(s.ok()) << s.error().Text();
    svc = std::move(s).value();
  }
  void TearDown() override {
    for (auto& p : procs) p.Kill();
  }

  std::unique_ptr<testhelper::Xvfb> xvfb;

  // Starts tandril on the profile; without a bus of its own it has no tray and no notices.
  // runtime: its XDG_RUNTIME_DIR (none: the test's).
  base::Process start(const Profile& p, bool withBus = true, std::optional<std::string> runtime = std::nullopt,
                      base::Output err = base::Output::Stdout()) {
    base::Command c;
    c.args = {TANDRIL_PROGRAM_PATH};
    c.env = {{"XDG_CONFIG_HOME", (p.dir.path() / "config").string()},
             {"XDG_DATA_HOME", (p.dir.path() / "data").string()},
             {"XDG_CACHE_HOME", (p.dir.path() / "cache").string()},
             {"TANDRIL_ENTRANCES", svc->RelayURL()}};
    if (!withBus) c.env.push_back({"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"});
    if (runtime) c.env.push_back({"XDG_RUNTIME_DIR", *runtime});
    c.out = base::Output::File((p.dir.path() / "out.txt").string(), false);
    c.err = std::move(err);
    auto r = base::Process::Start(c);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    procs.push_back(*r);
    return *r;
  }

  // The tray's first line, polled until pred holds (or `limit` passes); every label seen is kept.
  bool statusUntil(const std::function<bool(const std::string&)>& pred, base::Duration limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto m = host->ReadMenu();
      if (m.ok() && !m->children.empty()) {
        const std::string& l = m->children[0].label;
        if (seen.empty() || seen.back() != l) seen.push_back(l);
        if (pred(l)) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Polls the profile's log until it holds text.
  static bool logUntil(const Profile& p, const std::string& text, base::Duration limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (slurp(p.log()).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  static void expectExitMarkers(const fs::path& log, const std::string& why) {
    std::string text = slurp(log);
    const size_t user = text.rfind("退出:" + why);
    const size_t loop = text.rfind("退出:主循环结束");
    ASSERT_NE(user, std::string::npos) << text;
    ASSERT_NE(loop, std::string::npos) << text;
    EXPECT_LT(user, loop);
    EXPECT_EQ(text.find('\n', loop), text.size() - 1) << "lines after the last marker:\n" << text.substr(loop);
  }

  std::unique_ptr<toolkit::testing::PrivateSessionBus> bus;
  std::unique_ptr<FakeTrayHost> host;
  std::unique_ptr<FakeNoticeServer> notices;
  std::unique_ptr<testing::Devservice> svc;
  std::vector<base::Process> procs;
  std::vector<std::string> seen;
};

TEST_F(ShellProgram, PairsByCodeGoesOnlineAndQuitsFromTheTray) {
  SetLang("zh");
  Profile one, two;
  const std::string cfg = "{\n  \"code\": \"246810\",\n  \"lang\": \"zh\"\n}\n";
  one.write(cfg);
  two.write(cfg);
  base::Process p1 = start(one);
  ASSERT_FALSE(host->WaitForItem(10000ms).empty()) << slurp(one.log());
  ASSERT_TRUE(statusUntil([](const std::string&) { return true; }, 5s));
  auto menu = host->ReadMenu();
  ASSERT_TRUE(menu.ok()) << menu.error().Text();
  ASSERT_NE(menu->Find(T("ui.quit")), nullptr);
  ASSERT_NE(menu->Find(T("ui.showwindow")), nullptr);

  // Logged out, the tray's first line asks for a login; the connection shows in the log.
  ASSERT_TRUE(statusUntil([](const std::string& l) { return l == T("acct.needlogin"); }, 5s))
      << ::testing::PrintToString(seen);
  ASSERT_TRUE(logUntil(one, "[状态] " + T("status.waiting"), 30s)) << slurp(one.log());
  const std::string log = slurp(one.log());
  EXPECT_LT(log.find("[状态] " + T("status.connecting")), log.find("[状态] " + T("status.waiting"))) << log;
  // Started with a tray host, it lives in the tray: its window went away.
  auto x = toolkit::testing::XEvents::Open();
  ASSERT_TRUE(x);
  const unsigned long w1 = x->Find("Tandril");
  ASSERT_NE(w1, 0u) << "no main window";
  EXPECT_FALSE(x->Shown(w1));

  base::Process p2 = start(two, false);
  ASSERT_TRUE(logUntil(one, "[状态] " + T("status.online"), 30s)) << slurp(one.log()) << "\n" << slurp(two.log());

  // A status change republishes the menu under new ids: a click on the menu read just
  // before it finds nothing, so it is read and clicked again until the quit has begun.
  auto asked = std::chrono::steady_clock::now();
  bool quitting = false;
  for (int i = 0; i < 5 && !quitting; i++) {
    menu = host->ReadMenu();
    ASSERT_TRUE(menu.ok());
    const auto* quit = menu->Find(T("ui.quit"));
    ASSERT_NE(quit, nullptr);
    asked = std::chrono::steady_clock::now();
    ASSERT_FALSE(host->Click(quit->id));
    quitting = logUntil(one, "退出:用户点了托盘退出", 500ms);
  }
  ASSERT_TRUE(quitting) << slurp(one.log());
  auto st = p1.Wait(3s);
  ASSERT_TRUE(st.has_value()) << "still running 3 s after quit";
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
  EXPECT_TRUE(st->Success()) << st->Text();
  expectExitMarkers(one.log(), "用户点了托盘退出");

  // The second one ends in order on a terminate request.
  ASSERT_TRUE(p2.Terminate());
  auto st2 = p2.Wait(5s);
  ASSERT_TRUE(st2.has_value());
  EXPECT_TRUE(st2->Success()) << st2->Text();
  // The log says why it ended.
  expectExitMarkers(two.log(), "收到结束请求(SIGTERM)");
  EXPECT_EQ(slurp(two.log()).find("用户点了托盘退出"), std::string::npos) << slurp(two.log());
}

// Without a tray host on its session bus the client would be left in a tray that nobody
// shows: once started, its window stays up and the log says why.
// One client per profile whatever the session: a start with a private runtime folder and a
// later one without (ssh, cron, sudo) find each other; the later one brings the first
// forward and ends, and the profile has one writer.
TEST_F(ShellProgram, ALaterStartWithoutTheRuntimeFolderLeavesTheProfileToTheFirst) {
  Profile p;
  p.write("{\n  \"code\": \"135791\"\n}\n");
  testing::TempDir run;
  fs::permissions(run.path(), fs::perms::owner_all);
  base::Process first = start(p, true, run.path().string());
  ASSERT_FALSE(host->WaitForItem(10000ms).empty()) << slurp(p.log());
  for (const std::string& runtime : {std::string(), run.path().string()}) {
    SCOPED_TRACE("runtime folder \"" + runtime + "\"");
    base::Process later = start(p, true, runtime, base::Output::Capture());
    auto st = later.Wait(20s);
    ASSERT_TRUE(st) << "a second client runs on the profile";
    EXPECT_EQ(st->code, 0);
    EXPECT_NE(later.Err().find("already running; its window was brought forward"), std::string::npos) << later.Err();
    EXPECT_TRUE(first.Running());
  }
}

TEST_F(ShellProgram, WithoutATrayHostTheWindowStaysShownAndTheLogSaysWhy) {
  Profile p;
  p.write("{\n  \"code\": \"135791\"\n}\n");
  start(p, false);
  ASSERT_TRUE(logUntil(p, "没有 StatusNotifier 托盘宿主", 30s)) << slurp(p.log());
  auto x = toolkit::testing::XEvents::Open();
  ASSERT_TRUE(x);
  const unsigned long w = x->Find("Tandril");
  ASSERT_NE(w, 0u) << "no main window";
  EXPECT_TRUE(x->Shown(w));
}

TEST_F(ShellProgram, CloseHidesWithOneNoticeAndADamagedConfigKeepsItsCopy) {
  SetLang("auto");
  Profile p;
  const std::string damaged = "{\"code\": \"13579\", \"lang\": ";
  p.write(damaged);
  base::Process proc = start(p);
  ASSERT_FALSE(host->WaitForItem(10000ms).empty()) << slurp(p.log());
  EXPECT_EQ(slurp(p.cfgDir() / "config.json.bad"), damaged);
  EXPECT_NE(slurp(p.cfg()), damaged) << "replaced at once";
  // Defaults: no code, so nothing connects and the window stays shown.
  ASSERT_TRUE(statusUntil([](const std::string& l) { return l == T("acct.needlogin"); }, 10s))
      << ::testing::PrintToString(seen);

  auto x = toolkit::testing::XEvents::Open();
  ASSERT_TRUE(x);
  unsigned long w = 0;
  for (int i = 0; i < 500 && !w; i++) {
    w = x->Find("Tandril");
    if (!w) std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(w, 0u) << "no main window";
  x->CloseRequest(w);
  ASSERT_TRUE(notices->WaitFor(1, 5000ms));
  EXPECT_EQ(notices->Notices()[0].title, T("notify.hidden.title"));

  // Shown again from the tray and closed again: no second notice.
  auto menu = host->ReadMenu();
  ASSERT_TRUE(menu.ok());
  ASSERT_FALSE(host->Click(menu->Find(T("ui.showwindow"))->id));
  w = 0;
  for (int i = 0; i < 500 && !w; i++) {
    w = x->Find("Tandril");
    if (!w) std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(w, 0u);
  x->CloseRequest(w);
  EXPECT_FALSE(notices->WaitFor(2, 500ms));
  EXPECT_NE(slurp(p.cfg()).find("\"hint_shown\": true"), std::string::npos) << slurp(p.cfg());

  // The settings window opens from the tray.
  menu = host->ReadMenu();
  ASSERT_TRUE(menu.ok());
  const auto* settings = menu->Find(T("ui.settings") + "…");
  ASSERT_NE(settings, nullptr);
  ASSERT_FALSE(host->Click(settings->id));
  unsigned long sw = 0;
  for (int i = 0; i < 500 && !sw; i++) {
    sw = x->Find(T("ui.settings"));
    if (!sw) std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(sw, 0u) << "no settings window";

  ASSERT_TRUE(proc.Terminate());
  auto st = proc.Wait(5s);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->Success()) << st->Text();
  expectExitMarkers(p.log(), "收到结束请求(SIGTERM)");
}

// A settings file cut in half: the program keeps this installation's id (from the copy a
// save keeps beside) and the pairing code the half still holds, writes the settings back at
// once, logs it once and keeps its window up for the notice; the next start reads the
// settings written back, says nothing and goes to the tray.
TEST_F(ShellProgram, AConfigCutInHalfKeepsTheDeviceAndIsToldOnce) {
  SetLang("auto");
  Profile p;
  const std::string id = "0123456789abcdef0123456789abcdef";
  const std::string good = "{\n  \"server_url\": \"" + svc->RelayURL() +
                           "\",\n  \"code\": \"135791\",\n  \"sync_images\": false,\n  \"ask_over_mb\": 30,\n"
                           "  \"compress_images\": false,\n  \"lang\": \"en\",\n  \"hint_shown\": true,\n"
                           "  \"prefs_rev\": 4,\n  \"device_id\": \"" + id + "\",\n  \"device_name\": \"Desk\",\n"
                           "  \"stats\": {\n    \"sent_n\": 3\n  }\n}";
  const std::string half = good.substr(0, good.size() / 2);
  ASSERT_EQ(half.find(id), std::string::npos) << "the id is in the lost half";
  ASSERT_NE(half.find("\"135791\","), std::string::npos);
  p.write(half);
  std::ofstream(p.cfgDir() / "device-id", std::ios::binary) << id << "\n";

  base::Process first = start(p);
  ASSERT_FALSE(host->WaitForItem(10000ms).empty()) << slurp(p.log());
  ASSERT_TRUE(logUntil(p, "[状态] " + T("status.waiting"), 30s)) << slurp(p.log());
  EXPECT_EQ(slurp(p.cfgDir() / "config.json.bad"), half);
  const std::string written = slurp(p.cfg());
  EXPECT_NE(written.find("\"device_id\": \"" + id + "\""), std::string::npos) << written;
  EXPECT_NE(written.find("\"server_url\": \"" + svc->RelayURL() + "\""), std::string::npos) << written;
  EXPECT_NE(written.find("\"sync_images\": true"), std::string::npos) << "the other settings are reset\n" << written;
  auto x = toolkit::testing::XEvents::Open();
  ASSERT_TRUE(x);
  unsigned long w = x->Find("Tandril");
  ASSERT_NE(w, 0u) << "no main window";
  EXPECT_TRUE(x->Shown(w)) << "paired by code with a tray host, only the notice keeps the window up";
  ASSERT_TRUE(first.Terminate());
  ASSERT_TRUE(first.Wait(5s).has_value());

  auto count = [&p](const std::string& text) {
    const std::string log = slurp(p.log());
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) n++;
    return n;
  };
  base::Process second = start(p);
  const std::string waiting = "[状态] " + T("status.waiting");
  for (int i = 0; i < 1500 && count(waiting) < 2; i++) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(count(waiting), 2u) << slurp(p.log());
  w = x->Find("Tandril");
  ASSERT_NE(w, 0u) << "no main window";
  for (int i = 0; i < 250 && x->Shown(w); i++) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(x->Shown(w)) << "the second start has nothing to tell: to the tray";
  EXPECT_EQ(slurp(p.cfg()), written) << "read back as written";
  const std::string log = slurp(p.log());
  EXPECT_EQ(count("配置文件无法解析"), 1u) << log;
  EXPECT_NE(log.find("设置已重置并写回(本机标识保留，登录保留)；原文件已另存为 "), std::string::npos) << log;
  ASSERT_TRUE(second.Terminate());
  ASSERT_TRUE(second.Wait(5s).has_value());
}

}  // namespace
}  // namespace tandril
