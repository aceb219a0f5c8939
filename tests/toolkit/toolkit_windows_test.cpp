// The toolkit on Win32: a GLFW window opened, drawn, resized and closed, text typed into
// an entry as an input method sends it, the tray driven by the shell's callback messages,
// notices as the tray's balloon where toasts cannot show, and a colour-scheme change followed.
#include <windows.h>

#include <gtest/gtest.h>

#include <cairo.h>
#include <shellapi.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "tests/toolkit/loop_until.h"
#include "tests/toolkit/win_menu_reader.h"
#include "toolkit/app.h"
#include "toolkit/appearance.h"
#include "toolkit/entry.h"
#include "toolkit/notify.h"
#include "toolkit/notifyicon_windows.h"
#include "toolkit/objects.h"
#include "toolkit/theme.h"
#include "toolkit/tray.h"
#include "toolkit/window.h"

namespace toolkit {
namespace {

using testing::LoopUntil;

HWND findWindow(const std::string& title) { return FindWindowW(nullptr, base::ToWide(title).c_str()); }

// The colour of a screen pixel (the window's GL drawing as the desktop shows it).
COLORREF screenPixel(int x, int y) {
  HDC dc = GetDC(nullptr);
  COLORREF c = GetPixel(dc, x, y);
  ReleaseDC(nullptr, dc);
  return c;
}

TEST(Win32Window, OpenedDrawnResizedAndClosed) {
  App app("tandril.test.window");
  ASSERT_TRUE(app.HasDisplay());
  // Per-monitor v2: the process takes each monitor's own scale.
  EXPECT_TRUE(AreDpiAwarenessContextsEqual(GetThreadDpiAwarenessContext(), DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2) ||
              GetAwarenessFromDpiAwarenessContext(GetThreadDpiAwarenessContext()) == DPI_AWARENESS_PER_MONITOR_AWARE);
  const std::string title = "Tandril 窗口 " + std::to_string(GetCurrentProcessId());
  auto w = app.NewWindow(title);
  auto fill = NewRectangle(Rgb(0x2F62E0));
  w->SetContent(fill);
  w->Resize({240, 160});
  w->Show();
  HWND h = nullptr;
  ASSERT_TRUE(LoopUntil(app, [&] { return (h = findWindow(title)) && IsWindowVisible(h); }));
  const float scale = w->GetCanvas().Scale();
  EXPECT_GT(scale, 0.f);
  RECT rc{};
  ASSERT_TRUE(LoopUntil(app, [&] {
    GetClientRect(h, &rc);
    return rc.right == LONG(std::lround(240 * scale)) && rc.bottom == LONG(std::lround(160 * scale));
  })) << rc.right << "×" << rc.bottom;

  // Drawn: the middle of the client area shows the rectangle's colour.
  POINT mid{rc.right / 2, rc.bottom / 2};
  ClientToScreen(h, &mid);
  COLORREF c = 0;
  EXPECT_TRUE(LoopUntil(app, [&] {
    c = screenPixel(mid.x, mid.y);
    return c == RGB(0x2F, 0x62, 0xE0);
  })) << std::hex << c;

  // Resized by the program, and by the user: the canvas follows the window.
  w->Resize({320, 200});
  EXPECT_TRUE(LoopUntil(app, [&] {
    GetClientRect(h, &rc);
    return rc.right == LONG(std::lround(320 * scale));
  }));
  SetWindowPos(h, nullptr, 0, 0, 400 + 16, 300 + 39, SWP_NOMOVE | SWP_NOZORDER);
  EXPECT_TRUE(LoopUntil(app, [&] {
    GetClientRect(h, &rc);
    return std::abs(w->GetSize().w * scale - float(rc.right)) <= 1 && rc.right != LONG(std::lround(320 * scale));
  })) << w->GetSize().w << " " << rc.right;

  // Closed by the user's close button.
  bool closed = false;
  w->SetOnClosed([&] { closed = true; });
  PostMessageW(h, WM_CLOSE, 0, 0);
  EXPECT_TRUE(LoopUntil(app, [&] { return closed && !findWindow(title); }));
}

TEST(Win32Window, TextFromAnInputMethodReachesTheEntry) {
  App app("tandril.test.ime");
  ASSERT_TRUE(app.HasDisplay());
  const std::string title = "Tandril 输入 " + std::to_string(GetCurrentProcessId());
  auto w = app.NewWindow(title);
  auto entry = NewEntry();
  w->SetContent(entry);
  w->Resize({300, 60});
  w->Show();
  HWND h = nullptr;
  ASSERT_TRUE(LoopUntil(app, [&] { return (h = findWindow(title)) && IsWindowVisible(h); }));
  w->GetCanvas().Focus(entry);
  // An input method's result comes as WM_IME_CHAR, which the system passes on as WM_CHAR;
  // characters outside the BMP as two WM_CHAR halves.
  for (wchar_t ch : std::wstring(L"剪贴板")) PostMessageW(h, WM_IME_CHAR, ch, 1);
  EXPECT_TRUE(LoopUntil(app, [&] { return entry->GetText() == "剪贴板"; })) << entry->GetText();
  PostMessageW(h, WM_CHAR, 0xD83D, 1);
  PostMessageW(h, WM_CHAR, 0xDE00, 1);
  PostMessageW(h, WM_CHAR, L'!', 1);
  EXPECT_TRUE(LoopUntil(app, [&] { return entry->GetText() == "剪贴板😀!"; })) << entry->GetText();
  w->Close();
}

// A 16 × 16 PNG of one colour.
ResourcePtr pngOf(uint32_t rgb) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 16, 16);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, (rgb >> 16 & 0xFF) / 255.0, (rgb >> 8 & 0xFF) / 255.0, (rgb & 0xFF) / 255.0);
  cairo_paint(cr);
  cairo_destroy(cr);
  std::string png;
  cairo_surface_write_to_png_stream(
      s,
      [](void* out, const unsigned char* data, unsigned int n) {
        static_cast<std::string*>(out)->append(reinterpret_cast<const char*>(data), n);
        return CAIRO_STATUS_SUCCESS;
      },
      &png);
  cairo_surface_destroy(s);
  return NewStaticResource("icon.png", png);
}

TEST(Win32Tray, TheToolkitsMenuWholeAndItsActions) {
  App app("tandril.test.tray");
  AppMetadata meta;
  meta.name = "Tandril";
  app.SetMetadata(meta);
  Notices& notices = app.GetNotices();
  ::testing::internal::CaptureStderr();
  // No toasts under Wine, and no tray icon yet: nowhere to show a notice.
  EXPECT_TRUE(notices.SendSync("Tandril", "x"));

  Tray& tray = app.GetTray();
  std::vector<std::string> ran;
  auto item = [&](std::string label) {
    return NewMenuItem(label, [&ran, label] { ran.push_back(label); });
  };
  auto status = NewMenuItem("已连接 · 2 台在线", nullptr);
  status->disabled = true;
  auto sender = item("发射端 · 发给别的电脑");
  sender->checked = true;
  auto pause = NewMenuItem("暂停", nullptr);
  pause->child = NewMenu("", {item("一小时"), item("直到恢复")});
  auto quit = item("退出");
  quit->is_quit = true;
  auto off = item("接收端");
  off->disabled = true;  // its action never runs
  tray.SetMenu(NewMenu("Tandril", {status, NewMenuItemSeparator(), sender, off, pause, item("显示窗口"),
                                   NewMenuItemSeparator(), quit}));
  tray.SetIcon(pngOf(0x2F62E0));
  tray.SetIcon(pngOf(0x2F62E0));  // another resource: decoded again
  auto same = pngOf(0xD93A30);
  tray.SetIcon(same);
  tray.SetIcon(same);
  EXPECT_EQ(tray.IconDecodes(), 3);
  ASSERT_FALSE(tray.Status()) << tray.Status().Text();
  EXPECT_TRUE(tray.HostRegistered());
  auto icon = win::NoticeIcon();
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->Tip(), "Tandril");

  using wintest::MenuReader;
  const HWND owner = icon->Window();
  const UINT msg = win::NotifyIcon::kCallbackMessage;
  ASSERT_EQ(MenuReader::Send(owner, msg, icon->IconID(), WM_CONTEXTMENU), 1);
  auto& shown = MenuReader::Shown();
  ASSERT_EQ(shown.size(), 10u);
  EXPECT_EQ(shown[0], "已连接 · 2 台在线 [grey] #256");
  EXPECT_EQ(shown[1], "---");
  EXPECT_EQ(shown[2], "发射端 · 发给别的电脑 [checked] #258");
  EXPECT_EQ(shown[3], "接收端 [grey] #259");
  EXPECT_EQ(shown[4], "暂停");
  EXPECT_EQ(shown[5], "  一小时 #261");
  EXPECT_EQ(shown[9], "退出 #265");

  // Choosing items runs their actions on the GUI thread; a disabled one runs nothing.
  for (UINT id : {261u, 259u, 265u}) SendMessageW(owner, WM_COMMAND, MAKEWPARAM(id, 0), 0);
  app.RunPending();
  EXPECT_EQ(ran, (std::vector<std::string>{"一小时", "退出"}));

  // A rebuilt menu has new ids: a command from the old one finds nothing.
  tray.SetMenu(NewMenu("Tandril · 已暂停", {item("恢复")}));
  SendMessageW(owner, WM_COMMAND, MAKEWPARAM(258, 0), 0);
  app.RunPending();
  EXPECT_EQ(ran.size(), 2u);
  EXPECT_EQ(icon->Tip(), "Tandril · 已暂停");
  // Without a window to show, a left click opens the menu.
  ASSERT_EQ(MenuReader::Send(owner, msg, icon->IconID(), NIN_SELECT), 1);
  EXPECT_EQ(shown, (std::vector<std::string>{"恢复 #266"}));

  // Notices are the icon's balloon, their texts whole, an untitled one under the
  // application's name; the missing toasts were logged once.
  EXPECT_FALSE(notices.SendSync("收到 报告 & 数据.docx", "已收到图片 · 1.2 MB"));
  EXPECT_EQ(icon->LastBalloon(), std::make_pair(std::string("收到 报告 & 数据.docx"), std::string("已收到图片 · 1.2 MB")));
  base::Error failed;
  notices.Send("", "已复制到剪贴板", [&](const base::Error& e) { failed = e; });
  EXPECT_FALSE(failed) << failed.Text();
  EXPECT_FALSE(notices.LastError());
  EXPECT_EQ(icon->LastBalloon(), std::make_pair(std::string("Tandril"), std::string("已复制到剪贴板")));
  const std::string log = ::testing::internal::GetCapturedStderr();
  size_t logged = 0;
  for (size_t at = log.find("toast not shown"); at != std::string::npos; at = log.find("toast not shown", at + 1)) logged++;
  EXPECT_EQ(logged, 1u) << log;
}

TEST(Win32Scheme, DarkModeFollowedWhenTheSettingChanges) {
  const wchar_t* key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
  auto set = [&](DWORD v) { RegSetKeyValueW(HKEY_CURRENT_USER, key, L"AppsUseLightTheme", REG_DWORD, &v, sizeof v); };
  set(1);
  App app("tandril.test.scheme");
  std::vector<Variant> seen;
  auto scheme = DesktopScheme::Follow(app, [&](Variant v) { seen.push_back(v); });
  EXPECT_EQ(scheme->Current(), kVariantLight);
  EXPECT_EQ(CurrentVariant(), kVariantLight);

  // An open window shows the theme's background, and shows it again in the new variant.
  const std::string title = "Tandril 主题 " + std::to_string(GetCurrentProcessId());
  auto w = app.NewWindow(title);
  w->Resize({120, 80});
  w->Show();
  HWND h = nullptr;
  ASSERT_TRUE(LoopUntil(app, [&] { return (h = findWindow(title)) && IsWindowVisible(h); }));
  RECT rc{};
  GetClientRect(h, &rc);
  POINT mid{rc.right / 2, rc.bottom / 2};
  ClientToScreen(h, &mid);
  auto shows = [&](Color c) { return screenPixel(mid.x, mid.y) == RGB(c.r, c.g, c.b); };
  const Color light = ThemeColor("background");
  EXPECT_TRUE(LoopUntil(app, [&] { return shows(light); })) << std::hex << screenPixel(mid.x, mid.y);

  set(0);
  DWORD_PTR result = 0;
  SendMessageTimeoutW(HWND_BROADCAST, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(L"ImmersiveColorSet"),
                      SMTO_ABORTIFHUNG, 2000, &result);
  EXPECT_EQ(scheme->Current(), kVariantDark);
  EXPECT_EQ(CurrentVariant(), kVariantDark);
  EXPECT_EQ(seen, std::vector<Variant>{kVariantDark});
  const Color dark = ThemeColor("background");
  EXPECT_NE(dark, light);
  EXPECT_TRUE(LoopUntil(app, [&] { return shows(dark); })) << std::hex << screenPixel(mid.x, mid.y);
  w->Close();
  RegDeleteKeyValueW(HKEY_CURRENT_USER, key, L"AppsUseLightTheme");
  SetVariant(kVariantLight);
}

}  // namespace
}  // namespace toolkit
