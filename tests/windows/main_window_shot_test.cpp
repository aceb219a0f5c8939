// The main window of a logged-in client as Wine shows it, in Chinese and in English: the
// screen's picture of the window is kept beside the test program (main-window-zh.png,
// main-window-en.png), it shows the window's content rather than an empty frame, and every
// text in it fits by the render tests' rules.
#include <set>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "client/clip/hotkey.h"
#include "client/core/i18n.h"
#include "client/engine/engine_route.h"
#include "client/roles/ui_account.h"
#include "client/roles/ui_roles.h"
#include "client/shell/notify.h"
#include "client/shell/ui.h"
#include "client/transfers/transfers.h"
#include "client/transfers/ui_transfer.h"
#include "client/ui/theme.h"
#include "client/ui/ui_layout.h"
#include "tests/client/shell/ui_settle.h"
#include "tests/client/ui/texts_fit.h"
#include "tests/toolkit/loop_until.h"
#include "toolkit/app.h"
#include "toolkit/resource.h"
#include "toolkit/theme.h"
#include "toolkit/widgets.h"

// After the client's headers, whose names its macros would take.
#include <cairo.h>
#include <windows.h>

namespace tandril {
namespace {

using namespace std::chrono_literals;

// The screen's pixels under the window: what Wine shows of it.
struct shot {
  int w = 0, h = 0;
  std::vector<uint32_t> pix;  // 0x00RRGGBB
};

std::optional<shot> capture(HWND h) {
  RECT r{};
  if (!GetWindowRect(h, &r)) return std::nullopt;
  shot s;
  s.w = r.right - r.left;
  s.h = r.bottom - r.top;
  if (s.w <= 0 || s.h <= 0) return std::nullopt;
  HDC screen = GetDC(nullptr), mem = CreateCompatibleDC(screen);
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = s.w;
  bi.bmiHeader.biHeight = -s.h;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HBITMAP bmp = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = SelectObject(mem, bmp);
  const bool ok = BitBlt(mem, 0, 0, s.w, s.h, screen, r.left, r.top, SRCCOPY);
  GdiFlush();
  if (ok) {
    const auto* p = static_cast<const uint32_t*>(bits);
    s.pix.assign(p, p + size_t(s.w) * size_t(s.h));
    for (auto& v : s.pix) v &= 0xFFFFFF;
  }
  SelectObject(mem, old);
  DeleteObject(bmp);
  DeleteDC(mem);
  ReleaseDC(nullptr, screen);
  if (!ok) return std::nullopt;
  return s;
}

bool writePNG(const shot& s, const std::string& path) {
  cairo_surface_t* c = cairo_image_surface_create(CAIRO_FORMAT_RGB24, s.w, s.h);
  cairo_surface_flush(c);
  unsigned char* dst = cairo_image_surface_get_data(c);
  const int stride = cairo_image_surface_get_stride(c);
  for (int y = 0; y < s.h; y++)
    std::memcpy(dst + size_t(y) * size_t(stride), s.pix.data() + size_t(y) * size_t(s.w), size_t(s.w) * 4);
  cairo_surface_mark_dirty(c);
  const bool ok = toolkit::WritePNG(c, path);
  cairo_surface_destroy(c);
  return ok;
}

Event event(EventKind k, uint64_t id, int64_t bytes, std::string name) {
  Event e;
  e.Kind = k;
  e.ID = id;
  e.ItemKind = KindFile;
  e.Bytes = bytes;
  e.Text = std::move(name);
  e.Targets = {2, 3};
  return e;
}

DeviceInfo device(int64_t id, const std::string& name, bool online, bool me = false) {
  DeviceInfo d;
  d.ID = id;
  d.Name = name;
  d.Online = online;
  d.LastSeen = 1'000'000;
  d.IsThis = me;
  d.Platform = "windows";
  return d;
}

// Every text below o, in tree order; a shortened one whole.
void textsOf(const toolkit::ObjectPtr& o, std::vector<std::string>& out) {
  if (!o || !o->Visible()) return;
  if (auto f = std::dynamic_pointer_cast<fitText>(o)) {
    out.push_back(f->full);
    return;
  }
  if (auto t = std::dynamic_pointer_cast<toolkit::Text>(o); t && !t->text.empty()) out.push_back(t->text);
  for (const auto& c : o->Children()) textsOf(c, out);
}

class MainWindowShot : public ::testing::Test {
 protected:
  void SetUp() override { app = std::make_unique<toolkit::App>("test.main.shot", clock); }
  void TearDown() override {
    drop();
    app.reset();
    SetLang("en");
  }
  // The client built last, gone with its window and tasks.
  void drop() {
    if (engine) engine->Stop();
    if (ui) {
      if (ui->win) ui->win->Close();
      EXPECT_TRUE(shelltest::settleUIs(*app, {ui}));
    }
    roles.reset();
    ui.reset();
  }
  // The GUI queue runs until pred holds, at most limit.
  bool pump(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      app->RunPending();
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
  }
  // A whole client as the program makes it, logged in as Desk and sending to Laptop and
  // Den, both online: a file on its way and one that both received.
  void build() {
    drop();
    engine = NewEngine(clock);
    auto notifier = std::make_shared<Notifier>([](const std::string&, const std::string&) {}, true, clock);
    Config cfg = DefaultConfig();
    cfg.Token = "tok";
    cfg.E2EKey = std::string(64, 'a');
    cfg.Phone = "13800000000";
    cfg.DeviceName = "Desk";
    cfg.ServerDevID = 1;
    applyHotkeyLabels(cfg);
    ui = std::make_shared<UI>(*app, engine, notifier, cfg);
    roles = installRoles(*ui);
    installAccount(*ui);
    installTransfers(*ui);
    ui->desk = &app->GetTray();
    ui->buildWindow();
    ui->buildTray();
    engine->SetMyDevice(1);
    auto info = std::make_shared<AccountInfo>();
    info->DeviceID = 1;
    info->Devices = {device(1, "Desk", true, true), device(2, "Laptop", true), device(3, "Den", true)};
    info->ServerTime = 1'000'000;
    ui->acctInfo = info;
    {
      std::lock_guard<std::mutex> l(engine->onlineMu);
      engine->onlineIDs.clear();
      for (int64_t id : {1, 2, 3}) engine->onlineIDs[id] = true;
    }
    Roles r;
    r.SenderIDs = {1};
    r.ReceiverIDs = {2, 3};
    ui->roles = r.Normalize();
    engine->SetRolesMulti({1}, {2, 3});
    ui->pageMode = pageSender;
    roles->refreshRolesCard();
    ui->setStatus(StatusOnline);
    xferApply(*ui, event(EvSendStart, 1, 12 << 20, "季度报告 final.pdf"));
    xferApply(*ui, event(EvSendStart, 2, 300 << 10, "minutes.docx"));
    xferApply(*ui, event(EvSent, 2, 300 << 10, "minutes.docx"));
    SendResult res;
    res.ID = 2;
    res.Kind = KindFile;
    res.Bytes = 300 << 10;
    res.Name = "minutes.docx";
    res.Targets = {2, 3};
    res.Results = {{2, StateDelivered, ""}, {3, StateDelivered, ""}};
    Event done = event(EvSendResult, 2, 300 << 10, "minutes.docx");
    done.Result = std::make_shared<const SendResult>(res);
    ui->apply(done);
    ui->showWindow();
  }

  base::FakeClock clock;
  std::unique_ptr<toolkit::App> app;
  std::shared_ptr<Engine> engine;
  std::shared_ptr<UI> ui;
  std::shared_ptr<rolesPane> roles;
};

TEST_F(MainWindowShot, LoggedInInBothLanguagesAsWineShowsIt) {
  std::filesystem::create_directories(TANDRIL_ARTIFACT_DIR);
  toolkit::SetTheme(std::make_shared<zephraTheme>());
  for (const std::string lang : {"zh", "en"}) {
    SCOPED_TRACE(lang);
    SetLang(lang);
    build();
    ASSERT_TRUE(ui->win);
    HWND h = nullptr;
    // Shown, then a few turns of the loop for the first paint to reach the screen.
    int turns = 0;
    ASSERT_TRUE(toolkit::testing::LoopUntil(*app, [&] {
      h = FindWindowW(nullptr, L"Tandril");
      return h && IsWindowVisible(h) && ++turns > 60;
    }));
    auto s = capture(h);
    ASSERT_TRUE(s);
    ASSERT_TRUE(writePNG(*s, std::string(TANDRIL_ARTIFACT_DIR) + "/main-window-" + lang + ".png"));
    // The canvas reached the screen: texts and icons in many shades, not a blank frame.
    std::set<uint32_t> shades(s->pix.begin(), s->pix.end());
    EXPECT_GT(shades.size(), 50u) << "the screen shows " << shades.size() << " colours in the window";

    auto faults = testhelper::textsThatDoNotFit(*ui->win);
    EXPECT_TRUE(faults.empty()) << testhelper::describe(faults);
    // The row with its receipt is on the window.
    std::vector<std::string> shown;
    textsOf(ui->win->GetCanvas().Content(), shown);
    const std::string got = "minutes.docx · " + Tn("xfer.alldone", 2);
    EXPECT_TRUE(std::find(shown.begin(), shown.end(), got) != shown.end())
        << got << " not in " << ::testing::PrintToString(shown);
  }
}

}  // namespace
}  // namespace tandril
