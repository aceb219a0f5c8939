// The WinClipboard calls on the Win32 clipboard and global memory.
#include <windows.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/win32_error.h"
#include "platform/winclip.h"
#include "platform/winclip_windows.h"

namespace platform {

namespace {

HGLOBAL toHGlobal(GlobalHandle h) { return reinterpret_cast<HGLOBAL>(static_cast<uintptr_t>(h)); }
GlobalHandle fromHGlobal(HANDLE h) { return static_cast<GlobalHandle>(reinterpret_cast<uintptr_t>(h)); }

// The owner window of our clipboard content. EmptyClipboard makes the opener's window the
// owner; with no window SetClipboardData fails on Windows. The window lives on a thread of
// its own that answers the clipboard's messages (WM_DESTROYCLIPBOARD and the like), so
// that another program's EmptyClipboard never waits on a thread of ours that is busy.
class OwnerWindow {
 public:
  OwnerWindow() {
    thread_ = std::thread([this] { run(); });
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return ready_; });
  }
  ~OwnerWindow() {
    if (tid_ != 0) ::PostThreadMessageW(tid_, WM_QUIT, 0, 0);
    thread_.join();
  }
  HWND hwnd() const { return hwnd_; }
  // Why the window could not be made; 0 when it was.
  DWORD failure() const { return failure_; }

 private:
  void run() {
    HWND w = ::CreateWindowExW(0, L"STATIC", L"tandril clipboard", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                               ::GetModuleHandleW(nullptr), nullptr);
    const DWORD failure = w ? 0 : ::GetLastError();
    MSG msg;
    ::PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // the thread's message queue
    {
      std::lock_guard<std::mutex> l(mu_);
      hwnd_ = w;
      failure_ = failure;
      tid_ = ::GetCurrentThreadId();
      ready_ = true;
    }
    cv_.notify_all();
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    if (w) ::DestroyWindow(w);
  }

  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  HWND hwnd_ = nullptr;
  DWORD failure_ = 0;
  DWORD tid_ = 0;
};

class Win32Clipboard : public WinClipboard {
 public:
  ClipFormat RegisterClipboardFormatW(std::u16string_view name) override {
    if (name.empty()) return 0;
    const std::wstring w(name.begin(), name.end());
    return ::RegisterClipboardFormatW(w.c_str());
  }
  uint32_t GetClipboardSequenceNumber() override { return ::GetClipboardSequenceNumber(); }
  bool IsClipboardFormatAvailable(ClipFormat format) override { return ::IsClipboardFormatAvailable(format); }
  bool OpenClipboard() override { return ::OpenClipboard(owner_.hwnd()); }
  bool CloseClipboard() override { return ::CloseClipboard(); }
  bool EmptyClipboard() override { return ::EmptyClipboard(); }
  GlobalHandle GetClipboardData(ClipFormat format) override { return fromHGlobal(::GetClipboardData(format)); }
  GlobalHandle SetClipboardData(ClipFormat format, GlobalHandle mem) override {
    return fromHGlobal(::SetClipboardData(format, toHGlobal(mem)));
  }
  GlobalHandle GlobalAlloc(uint32_t flags, size_t bytes) override { return fromHGlobal(::GlobalAlloc(flags, bytes)); }
  uint8_t* GlobalLock(GlobalHandle mem) override { return static_cast<uint8_t*>(::GlobalLock(toHGlobal(mem))); }
  bool GlobalUnlock(GlobalHandle mem) override { return ::GlobalUnlock(toHGlobal(mem)); }
  size_t GlobalSize(GlobalHandle mem) override { return ::GlobalSize(toHGlobal(mem)); }
  GlobalHandle GlobalFree(GlobalHandle mem) override { return fromHGlobal(::GlobalFree(toHGlobal(mem))); }

  DWORD ownerFailure() const { return owner_.failure(); }

 private:
  OwnerWindow owner_;
};

}  // namespace

bool UnderWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::unique_ptr<WinClipboard> NewWin32Clipboard() { return std::make_unique<Win32Clipboard>(); }

std::unique_ptr<WinClipboard> NewSystemClipboard(std::function<void(const std::string&)> log) {
  auto clip = std::make_unique<Win32Clipboard>();
  // Without its window no content of ours is accepted: every write fails.
  if (const DWORD failure = clip->ownerFailure(); failure != 0 && log)
    log("剪贴板的窗口建不起来(" + Win32ErrorText(failure) + "),写不进剪贴板");
  return clip;
}

}  // namespace platform
