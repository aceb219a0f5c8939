#pragma once
// System-wide hotkeys and injected keystrokes, with the Win32 shape the client expects:
// hotkeys registered by the thread that reads them (RegisterHotKey), a blocking message
// read on that thread (GetMessageW), messages posted to it from any thread
// (PostThreadMessageW) and keyboard input injected into the focused program (SendInput).
//
// One HotkeyPort belongs to one hotkey thread. The X11 form has its own X connection:
// a passive key grab on the root window per hotkey, detectable auto-repeat for MOD_NOREPEAT,
// a wake descriptor for posted messages and XTest for injected keys. The Win32 form
// (hotkey_windows.cpp) makes the calls themselves on the port's thread. FakeHotkeyPort is an
// in-process stand-in for tests.
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"

namespace platform {

// windows.h has the flags, messages, keys and the error below as macros.
#ifndef WM_HOTKEY
// Modifier flags of RegisterHotKey.
inline constexpr uint32_t MOD_ALT = 0x0001;
inline constexpr uint32_t MOD_CONTROL = 0x0002;
inline constexpr uint32_t MOD_SHIFT = 0x0004;
inline constexpr uint32_t MOD_WIN = 0x0008;
inline constexpr uint32_t MOD_NOREPEAT = 0x4000;

// Messages.
inline constexpr uint32_t WM_QUIT = 0x0012;
inline constexpr uint32_t WM_HOTKEY = 0x0312;
inline constexpr uint32_t WM_APP = 0x8000;

// Virtual keys used by injected input.
inline constexpr uint16_t VK_SHIFT = 0x10;
inline constexpr uint16_t VK_CONTROL = 0x11;
inline constexpr uint16_t VK_MENU = 0x12;
inline constexpr uint16_t VK_LWIN = 0x5B;
inline constexpr uint16_t VK_F1 = 0x70;
inline constexpr uint16_t VK_F12 = 0x7B;

inline constexpr uint32_t KEYEVENTF_KEYUP = 0x0002;
#endif

// The system error of a hotkey that another program has registered.
#ifndef ERROR_HOTKEY_ALREADY_REGISTERED
inline constexpr int ERROR_HOTKEY_ALREADY_REGISTERED = 1409;
#endif

struct HotkeyMsg {
  uint32_t message = 0;
  uint64_t wparam = 0;
  int64_t lparam = 0;
};

// One keyboard input of SendInput.
struct KeyInput {
  uint16_t wVk = 0;
  uint32_t dwFlags = 0;  // KEYEVENTF_KEYUP for a release
};

// The outcome of RegisterHotKey: ok, or the system error number and its text.
struct HotkeyStatus {
  bool ok = false;
  int code = 0;
  std::string text;
};

class HotkeyPort {
 public:
  virtual ~HotkeyPort() = default;
  // The id PostThreadMessageW takes for this port's thread; never 0.
  virtual uint32_t ThreadID() const = 0;
  // On the port's thread. Modifiers are MOD_* flags; vk is "0"-"9", "A"-"Z" or VK_F1-VK_F12.
  virtual HotkeyStatus RegisterHotKey(int id, uint32_t modifiers, uint32_t vk) = 0;
  virtual bool UnregisterHotKey(int id) = 0;
  // On the port's thread: waits for the next message. Above 0: a message; 0: WM_QUIT;
  // -1: the connection failed.
  virtual int GetMessageW(HotkeyMsg& out) = 0;
  // From any thread; false when the thread id is not this port's.
  virtual bool PostThreadMessageW(uint32_t threadID, uint32_t message, uint64_t wparam, int64_t lparam) = 0;
  // On the port's thread: injects the inputs in order; the number injected.
  virtual uint32_t SendInput(std::span<const KeyInput> inputs) = 0;
};

// The port on the desktop's X display ($DISPLAY). Without one: an error that says so.
base::Result<std::unique_ptr<HotkeyPort>> OpenSystemHotkeys();

}  // namespace platform
