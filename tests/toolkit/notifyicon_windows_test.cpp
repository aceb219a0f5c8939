// The Win32 tray icon, its menu and balloon, toasts, and the colour settings, driven as the
// shell and the system drive them: callback messages, the TaskbarCreated broadcast, the
// ImmersiveColorSet setting change.
#include <windows.h>

#include <gtest/gtest.h>

#include <shellapi.h>

#include <string>
#include <vector>

#include "base/utf.h"
#include "tests/toolkit/win_menu_reader.h"
#include "toolkit/notifyicon_windows.h"
#include "toolkit/toast_windows.h"
#include "toolkit/wintheme_windows.h"

namespace toolkit::win {
namespace {

int sendEvent(NotifyIcon& icon, UINT event) {
  return wintest::MenuReader::Send(icon.Window(), NotifyIcon::kCallbackMessage, icon.IconID(), event);
}
const std::vector<std::string>& shown() { return wintest::MenuReader::Shown(); }

NotifyMenuItem item(UINT id, std::string label, bool disabled = false, bool checked = false) {
  NotifyMenuItem it;
  it.id = id, it.label = std::move(label), it.disabled = disabled, it.checked = checked;
  return it;
}
NotifyMenuItem separator() {
  NotifyMenuItem it;
  it.separator = true;
  return it;
}

std::vector<NotifyMenuItem> trayMenu() {
  NotifyMenuItem pause = item(0, "暂停");
  pause.children = {item(0x102, "一小时"), item(0x103, "直到恢复")};
  return {item(0, "已连接 · 2 台在线", true), separator(), item(0x100, "发射端 · Sends & receives", false, true),
          item(0x101, "Receiver", true), separator(), pause, item(0x104, "显示窗口")};
}

TEST(Win32Tray, CallbackMessagesOpenTheWholeMenuAndRunItsItems) {
  int activations = 0;
  std::vector<UINT> commands;
  auto made = NotifyIcon::Create("Tandril", {[&] { return ++activations > 0; }, [&](UINT id) { commands.push_back(id); }});
  ASSERT_TRUE(made.ok()) << made.error().Text();
  NotifyIcon& icon = **made;
  EXPECT_TRUE(icon.Added());
  icon.SetMenu(trayMenu());

  // A left click shows the window; its button messages alone do nothing.
  EXPECT_EQ(sendEvent(icon, WM_LBUTTONDOWN), 0);
  EXPECT_EQ(sendEvent(icon, WM_LBUTTONUP), 0);
  EXPECT_EQ(sendEvent(icon, NIN_SELECT), 0);
  EXPECT_EQ(activations, 1);
  EXPECT_EQ(sendEvent(icon, NIN_KEYSELECT), 0);
  EXPECT_EQ(activations, 2);

  // A right click opens the menu once: the shell follows the button's up with WM_CONTEXTMENU.
  EXPECT_EQ(sendEvent(icon, WM_RBUTTONDOWN), 0);
  EXPECT_EQ(sendEvent(icon, WM_RBUTTONUP), 0);
  EXPECT_EQ(sendEvent(icon, WM_CONTEXTMENU), 1);
  const std::vector<std::string> want = {
      "已连接 · 2 台在线 [grey] #0",
      "---",
      "发射端 · Sends && receives [checked] #256",
      "Receiver [grey] #257",
      "---",
      "暂停",
      "  一小时 #258",
      "  直到恢复 #259",
      "显示窗口 #260",
  };
  EXPECT_EQ(shown(), want);
  EXPECT_EQ(activations, 2);

  // Choosing an item sends its command to the owner window.
  SendMessageW(icon.Window(), WM_COMMAND, MAKEWPARAM(0x104, 0), 0);
  EXPECT_EQ(commands, std::vector<UINT>{0x104});

  // A rebuilt menu is what the next opening shows.
  auto menu = trayMenu();
  menu[0].label = "已暂停";
  icon.SetMenu(menu);
  EXPECT_EQ(sendEvent(icon, WM_CONTEXTMENU), 1);
  ASSERT_FALSE(shown().empty());
  EXPECT_EQ(shown()[0], "已暂停 [grey] #0");
}

TEST(Win32Tray, WithoutAWindowALeftClickOpensTheMenu) {
  auto made = NotifyIcon::Create("Tandril", {});
  ASSERT_TRUE(made.ok()) << made.error().Text();
  (*made)->SetMenu(trayMenu());
  EXPECT_EQ(sendEvent(**made, NIN_SELECT), 1);
  EXPECT_EQ(shown().size(), 9u);
}

TEST(Win32Tray, TipIconAndTheTaskbarRestarting) {
  auto made = NotifyIcon::Create("Tandril", {});
  ASSERT_TRUE(made.ok()) << made.error().Text();
  NotifyIcon& icon = **made;
  ASSERT_TRUE(icon.Added());
  EXPECT_EQ(icon.Adds(), 1);
  icon.SetTip("Tandril · 已连接");
  EXPECT_EQ(icon.Tip(), "Tandril · 已连接");
  std::vector<uint8_t> px(32 * 32 * 4, 0);
  for (size_t i = 0; i < px.size(); i += 4) px[i] = 0xD9, px[i + 3] = 0xFF;
  icon.SetIcon(px, 32, 32);
  EXPECT_TRUE(icon.Added());
  // A new taskbar broadcasts TaskbarCreated to top-level windows: the icon is added again.
  DWORD_PTR result = 0;
  SendMessageTimeoutW(HWND_BROADCAST, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0, SMTO_ABORTIFHUNG, 2000, &result);
  EXPECT_EQ(icon.Adds(), 2);
  EXPECT_TRUE(icon.Added());
  // The balloon, the notice that shows where toasts cannot: its texts reach the shell whole.
  EXPECT_FALSE(icon.Balloon("收到 报告.docx", "已收到图片 · 1.2 MB 😀"));
  EXPECT_EQ(icon.LastBalloon(), std::make_pair(std::string("收到 报告.docx"), std::string("已收到图片 · 1.2 MB 😀")));
  EXPECT_FALSE(icon.Balloon("Tandril", ""));
}

// Wine draws its menus, tips and balloons in its UI font; two different Chinese characters
// that come out alike are both the missing-glyph box (the test prefix links that font to
// Noto CJK).
TEST(Win32Tray, TheShellsUIFontsDrawChinese) {
  NONCLIENTMETRICSW m{};
  m.cbSize = sizeof m;
  ASSERT_TRUE(SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof m, &m, 0));
  auto draw = [](const LOGFONTW& lf, const wchar_t* text) {
    constexpr int kW = 32, kH = 32;
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = kW;
    bi.bmiHeader.biHeight = -kH;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HDC dc = CreateCompatibleDC(nullptr);
    HBITMAP bmp = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    HFONT font = CreateFontIndirectW(&lf);
    HGDIOBJ oldBmp = SelectObject(dc, bmp), oldFont = SelectObject(dc, font);
    RECT r{0, 0, kW, kH};
    FillRect(dc, &r, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    SetBkMode(dc, TRANSPARENT);
    DrawTextW(dc, text, -1, &r, DT_LEFT | DT_TOP | DT_NOPREFIX);
    GdiFlush();
    std::vector<uint32_t> px(static_cast<uint32_t*>(bits), static_cast<uint32_t*>(bits) + kW * kH);
    SelectObject(dc, oldFont);
    SelectObject(dc, oldBmp);
    DeleteObject(font);
    DeleteObject(bmp);
    DeleteDC(dc);
    return px;
  };
  for (const LOGFONTW* lf : {&m.lfMenuFont, &m.lfStatusFont, &m.lfMessageFont}) {
    SCOPED_TRACE(base::FromWide(lf->lfFaceName));
    EXPECT_NE(draw(*lf, L"剪"), draw(*lf, L"贴"));
  }
}

// ---- toasts ----

TEST(Win32Toast, TheDocumentCarriesOutsideTextAsText) {
  auto doc = [](std::string texts) {
    return "<toast><visual><binding template=\"ToastGeneric\">" + texts + "</binding></visual></toast>";
  };
  struct Case {
    std::string title, body, want;
  } cases[] = {
      {"Tandril", "", doc("<text>Tandril</text>")},
      {"已送到 2 / 3 台", "书房的电脑\n客厅 😀", doc("<text>已送到 2 / 3 台</text><text>书房的电脑\n客厅 😀</text>")},
      // A file name that tries to add elements of its own stays text.
      {"收到 a&b.txt",
       "</text></binding><actions><action content='x' arguments=\"file:///c:/x.exe\" activationType=\"protocol\"/>",
       doc("<text>收到 a&amp;b.txt</text><text>&lt;/text&gt;&lt;/binding&gt;&lt;actions&gt;&lt;action content=&apos;x&apos; "
           "arguments=&quot;file:///c:/x.exe&quot; activationType=&quot;protocol&quot;/&gt;</text>")},
      // What XML cannot carry becomes a space; tabs and line ends stay; a bad byte is U+FFFD.
      {std::string("a\0b", 3), "c\x01" "d\x0B\x1F" "e\tf\r\ng\xEF\xBF\xBEh\xFFi",
       doc("<text>a b</text><text>c d  e\tf\r\ng h\xEF\xBF\xBDi</text>")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(ToastXml(c.title, c.body), c.want);
  }
}

bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

TEST(Win32Toast, ASystemWithoutTheNotificationClassesHasNoToasts) {
  if (!underWine()) GTEST_SKIP() << "Windows has toasts";
  base::Error err = ShowToast("app.tandril.test", ToastXml("Tandril", "x"));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(kNoToasts)) << err.Text();
  EXPECT_NE(err.Text().find("toast not shown"), std::string::npos) << err.Text();
}

TEST(Win32Tray, TextsAreCutToTheShellsFieldsAtACharacterBoundary) {
  struct Case {
    std::string in;
    size_t units, want;
  } cases[] = {
      {"Tandril", 127, 7},
      {std::string(200, 'a'), 127, 127},
      {"同步", 1, 1},
      // 😀 is a surrogate pair: the cut never leaves half of one.
      {"ab😀", 3, 2},
      {"ab😀", 4, 4},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::wstring got = NotifyIcon::Fit(c.in, c.units);
    EXPECT_EQ(got.size(), c.want);
    EXPECT_EQ(base::FromWide(got), base::FromWide(base::ToWide(c.in).substr(0, c.want)));
  }
}

// ---- colour settings ----

constexpr wchar_t kPersonalize[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
constexpr wchar_t kDwm[] = L"Software\\Microsoft\\Windows\\DWM";

void setDword(const wchar_t* key, const wchar_t* name, DWORD v) {
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, key, name, REG_DWORD, &v, sizeof v), ERROR_SUCCESS);
}
void removeValue(const wchar_t* key, const wchar_t* name) { RegDeleteKeyValueW(HKEY_CURRENT_USER, key, name); }

TEST(Win32ColorPrefs, DarkModeAndAccentFromTheRegistryFollowedLive) {
  removeValue(kPersonalize, L"AppsUseLightTheme");
  removeValue(kDwm, L"AccentColor");
  EXPECT_EQ(ReadColorPrefs(), (ColorPrefs{true, std::nullopt}));

  int changes = 0;
  auto made = ColorPrefsWatcher::Create([&] { changes++; });
  ASSERT_TRUE(made.ok()) << made.error().Text();
  auto broadcast = [](const wchar_t* what) {
    DWORD_PTR result = 0;
    SendMessageTimeoutW(HWND_BROADCAST, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(what), SMTO_ABORTIFHUNG, 2000,
                        &result);
  };

  setDword(kPersonalize, L"AppsUseLightTheme", 0);
  setDword(kDwm, L"AccentColor", 0xFF3C2C1A);  // AABBGGRR
  broadcast(L"ImmersiveColorSet");
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(ReadColorPrefs(), (ColorPrefs{false, 0x1A2C3Cu}));

  // Other settings are not the colours.
  broadcast(L"Policy");
  SendMessageW((*made)->Window(), WM_SETTINGCHANGE, 0, 0);
  EXPECT_EQ(changes, 1);

  setDword(kPersonalize, L"AppsUseLightTheme", 1);
  broadcast(L"ImmersiveColorSet");
  EXPECT_EQ(changes, 2);
  EXPECT_TRUE(ReadColorPrefs().light);
  removeValue(kPersonalize, L"AppsUseLightTheme");
  removeValue(kDwm, L"AccentColor");
}

}  // namespace
}  // namespace toolkit::win
