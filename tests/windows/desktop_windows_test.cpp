// The Win32 hotkey port, screen and shell execution on the system itself.
#include <windows.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/hotkey.h"
#include "platform/screen.h"
#include "platform/shellexec.h"

namespace platform {
namespace {

// Keys pressed and released in order, modifiers first.
std::vector<KeyInput> chord(std::initializer_list<uint16_t> keys) {
  std::vector<KeyInput> in;
  for (uint16_t k : keys) in.push_back({k, 0});
  for (auto it = std::rbegin(keys); it != std::rend(keys); ++it) in.push_back({*it, KEYEVENTF_KEYUP});
  return in;
}

// A hotkey registered on the port's thread fires for injected keys; messages posted from
// another thread reach the same loop; WM_QUIT ends it.
TEST(Win32Hotkeys, RegisteredKeyFiresForInjectedInput) {
  auto port = OpenSystemHotkeys();
  ASSERT_TRUE(port) << port.error().Text();
  HotkeyPort& p = **port;
  const HotkeyStatus st = p.RegisterHotKey(7, MOD_CONTROL | MOD_ALT | MOD_NOREPEAT, 'K');
  ASSERT_TRUE(st.ok) << st.code << " " << st.text;

  EXPECT_EQ(p.SendInput(chord({VK_CONTROL, VK_MENU, 'K'})), 6u);
  HotkeyMsg m;
  ASSERT_EQ(p.GetMessageW(m), 1);
  EXPECT_EQ(m.message, uint32_t(WM_HOTKEY));
  EXPECT_EQ(m.wparam, 7u);

  const uint32_t tid = p.ThreadID();
  EXPECT_FALSE(p.PostThreadMessageW(tid + 1, WM_APP + 1, 0, 0));
  std::thread([&] { EXPECT_TRUE(p.PostThreadMessageW(tid, WM_APP + 1, 42, -3)); }).join();
  ASSERT_EQ(p.GetMessageW(m), 1);
  EXPECT_EQ(m.message, uint32_t(WM_APP + 1));
  EXPECT_EQ(m.wparam, 42u);
  EXPECT_EQ(m.lparam, -3);
  ASSERT_TRUE(p.PostThreadMessageW(tid, WM_QUIT, 0, 0));
  EXPECT_EQ(p.GetMessageW(m), 0);
  EXPECT_TRUE(p.UnregisterHotKey(7));
}

// A combination another program holds is refused with the system's error and its text.
TEST(Win32Hotkeys, TakenHotkeyIsReported) {
  std::promise<void> registered, done;
  std::thread holder([&] {
    auto port = OpenSystemHotkeys();
    ASSERT_TRUE(port);
    EXPECT_TRUE((*port)->RegisterHotKey(1, MOD_CONTROL | MOD_SHIFT, VK_F12).ok);
    registered.set_value();
    done.get_future().wait();
  });
  registered.get_future().wait();
  auto port = OpenSystemHotkeys();
  ASSERT_TRUE(port);
  const HotkeyStatus st = (*port)->RegisterHotKey(2, MOD_CONTROL | MOD_SHIFT | MOD_NOREPEAT, VK_F12);
  EXPECT_FALSE(st.ok);
  EXPECT_EQ(st.code, ERROR_HOTKEY_ALREADY_REGISTERED);
  EXPECT_FALSE(st.text.empty());
  done.set_value();
  holder.join();
}

LRESULT CALLBACK plainWindow(HWND w, UINT msg, WPARAM wp, LPARAM lp) { return ::DefWindowProcW(w, msg, wp, lp); }

// A window of a known colour, captured off the screen.
TEST(Win32Screen, CapturesAWindowsPixels) {
  auto screen = OpenSystemScreen();
  ASSERT_TRUE(screen);
  ASSERT_GE((*screen)->NumActiveDisplays(), 1);
  const ScreenRect d = (*screen)->DisplayBounds(0);
  EXPECT_FALSE(d.Empty());
  EXPECT_TRUE((*screen)->DisplayBounds((*screen)->NumActiveDisplays()).Empty());

  WNDCLASSW wc{};
  wc.lpfnWndProc = plainWindow;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.hbrBackground = ::CreateSolidBrush(RGB(200, 30, 60));
  wc.lpszClassName = L"TandrilCaptureTest";
  ASSERT_TRUE(::RegisterClassW(&wc));
  HWND w = ::CreateWindowExW(WS_EX_TOPMOST, wc.lpszClassName, L"capture", WS_POPUP | WS_VISIBLE, 100, 120, 80, 60,
                             nullptr, nullptr, wc.hInstance, nullptr);
  ASSERT_NE(w, nullptr);
  ::UpdateWindow(w);

  // The window reaches the screen once its messages are handled.
  const ScreenRect r{110, 130, 60, 40};
  bool painted = false;
  for (int i = 0; i < 200 && !painted; i++) {
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&msg);
    auto img = (*screen)->Capture(r);
    ASSERT_TRUE(img) << img.error().Text();
    ASSERT_EQ(img->bounds, r);
    ASSERT_EQ(img->pix.size(), size_t(r.w * r.h * 4));
    painted = true;
    for (size_t p = 0; p < img->pix.size(); p += 4)
      if (img->pix[p] != 200 || img->pix[p + 1] != 30 || img->pix[p + 2] != 60 || img->pix[p + 3] != 255) painted = false;
    if (!painted) ::Sleep(10);
  }
  EXPECT_TRUE(painted);

  // Clipped to the desktop; nothing of it on the desktop is an error.
  auto edge = (*screen)->Capture({d.x + d.w - 10, d.y, 50, 5});
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->bounds.w, 10);
  EXPECT_FALSE((*screen)->Capture({d.x + d.w + 10, d.y, 5, 5}));
  ::DestroyWindow(w);
}

TEST(Win32ShellExec, OpensProgramsAndReportsMissingFiles) {
  ShellExec& s = ShellExec::System();
  const ShellExecResult ok = s.Open("open", "cmd.exe", "/c exit 0", 0);
  EXPECT_GT(ok.result, 32) << ok.systemError << " " << ok.systemText;
  const ShellExecResult missing = s.Open("open", "C:\\no such folder\\setup.exe", "", kSwShowNormal);
  EXPECT_LE(missing.result, 32);
  EXPECT_NE(missing.systemError, 0);
  EXPECT_FALSE(missing.systemText.empty());
}

}  // namespace
}  // namespace platform
