// Hotkeys on Win32: RegisterHotKey on the port's thread, its message queue, SendInput.
#include <windows.h>

#include <vector>

#include "platform/hotkey.h"
#include "platform/win32_error.h"

namespace platform {

namespace {

class Win32HotkeyPort : public HotkeyPort {
 public:
  Win32HotkeyPort() : tid_(::GetCurrentThreadId()) {
    MSG msg;
    // Makes the thread's message queue, so that messages posted before the first read land.
    ::PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
  }
  ~Win32HotkeyPort() override {
    for (int id : ids_) ::UnregisterHotKey(nullptr, id);
  }

  uint32_t ThreadID() const override { return tid_; }

  HotkeyStatus RegisterHotKey(int id, uint32_t modifiers, uint32_t vk) override {
    if (::RegisterHotKey(nullptr, id, modifiers, vk)) {
      ids_.push_back(id);
      return {true, 0, {}};
    }
    const DWORD code = ::GetLastError();
    return {false, int(code), Win32ErrorText(code)};
  }

  bool UnregisterHotKey(int id) override {
    std::erase(ids_, id);
    return ::UnregisterHotKey(nullptr, id);
  }

  int GetMessageW(HotkeyMsg& out) override {
    MSG msg;
    const BOOL r = ::GetMessageW(&msg, nullptr, 0, 0);
    if (r == -1) return -1;
    out = {msg.message, uint64_t(msg.wParam), int64_t(msg.lParam)};
    return r == 0 ? 0 : 1;
  }

  bool PostThreadMessageW(uint32_t threadID, uint32_t message, uint64_t wparam, int64_t lparam) override {
    if (threadID != tid_) return false;
    return ::PostThreadMessageW(threadID, message, WPARAM(wparam), LPARAM(lparam));
  }

  uint32_t SendInput(std::span<const KeyInput> inputs) override {
    if (inputs.empty()) return 0;
    std::vector<INPUT> in(inputs.size());
    for (size_t i = 0; i < inputs.size(); i++) {
      in[i].type = INPUT_KEYBOARD;
      in[i].ki.wVk = inputs[i].wVk;
      in[i].ki.dwFlags = inputs[i].dwFlags;
    }
    return ::SendInput(UINT(in.size()), in.data(), sizeof(INPUT));
  }

 private:
  const DWORD tid_;
  std::vector<int> ids_;
};

}  // namespace

base::Result<std::unique_ptr<HotkeyPort>> OpenSystemHotkeys() {
  return std::unique_ptr<HotkeyPort>(new Win32HotkeyPort());
}

}  // namespace platform
