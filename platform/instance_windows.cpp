// The Windows form: a named mutex in the session's namespace decides who holds the name; the
// holder keeps a hidden top-level window of class kInstanceWindowClass titled with the name,
// on a thread of its own, which takes the registered messages kRaiseMessage (a later start
// asks for the window) and kQuitMessage (another program asks the holder to end in order).
#include <windows.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "base/task.h"
#include "base/utf.h"
#include "platform/instance.h"
#include "platform/win32_error.h"

namespace platform {

namespace {

// A holder that has just made its mutex may not have its window yet.
constexpr int kFindTries = 60;
constexpr auto kFindPause = std::chrono::milliseconds(50);
constexpr UINT kAnswerTimeoutMs = 5000;

bool validName(const std::string& n) {
  if (n.empty() || n.size() > 64) return false;
  for (char c : n)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
          c == '-'))
      return false;
  return true;
}

base::Error lastError(const std::string& what) {
  const DWORD code = ::GetLastError();
  return base::Error(what + ": " + Win32ErrorText(code));
}

UINT raiseMessage() {
  static const UINT m = ::RegisterWindowMessageW(kRaiseMessage);
  return m;
}
UINT quitMessage() {
  static const UINT m = ::RegisterWindowMessageW(kQuitMessage);
  return m;
}

class winHold;

LRESULT CALLBACK holdProc(HWND w, UINT msg, WPARAM wp, LPARAM lp);

bool registerClass() {
  static const bool ok = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = holdProc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = kInstanceWindowClass;
    return ::RegisterClassExW(&wc) != 0 || ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  }();
  return ok;
}

class winHold : public InstanceHold {
 public:
  winHold(HANDLE mutex, std::wstring title, std::function<void()> onRaise)
      : mutex_(mutex), title_(std::move(title)), onRaise_(std::move(onRaise)) {}

  // Makes the window on the hold's thread; false with the error when it could not be made.
  base::Error Open() {
    std::promise<base::Error> made;
    auto madeF = made.get_future();
    task_ = base::Task("单实例", [this, &made] { serve(made); });
    base::Error err = madeF.get();
    if (err) task_.Join();
    return err;
  }

  ~winHold() override {
    if (const DWORD tid = tid_) ::PostThreadMessageW(tid, WM_QUIT, 0, 0);
    task_.Join();
    ::CloseHandle(mutex_);
  }

  void SetOnQuit(std::function<void()> onQuit) override {
    bool pending = false;
    {
      std::lock_guard<std::mutex> l(mu_);
      onQuit_ = onQuit;
      pending = quitAsked_;
      quitAsked_ = false;
    }
    if (pending && onQuit) onQuit();
  }

  LRESULT Handle(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == raiseMessage()) {
      if (onRaise_) onRaise_();
      return 1;
    }
    if (msg == quitMessage()) {
      std::function<void()> fn;
      {
        std::lock_guard<std::mutex> l(mu_);
        fn = onQuit_;
        if (!fn) quitAsked_ = true;
      }
      if (fn) fn();
      return 1;
    }
    // Only the hold ends its window: a WM_CLOSE from outside is not a quit.
    if (msg == WM_CLOSE) return 0;
    return ::DefWindowProcW(w, msg, wp, lp);
  }

 private:
  void serve(std::promise<base::Error>& made) {
    MSG msg;
    ::PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
    HWND w = nullptr;
    if (!registerClass() || !raiseMessage() || !quitMessage()) {
      made.set_value(lastError("register the instance window class"));
      return;
    }
    // A top-level window that is never shown, so that FindWindowW sees it (a message-only
    // window it would not).
    w = ::CreateWindowExW(WS_EX_TOOLWINDOW, kInstanceWindowClass, title_.c_str(), WS_POPUP, 0, 0, 0, 0, nullptr,
                          nullptr, ::GetModuleHandleW(nullptr), nullptr);
    if (!w) {
      made.set_value(lastError("create the instance window"));
      return;
    }
    ::SetWindowLongPtrW(w, GWLP_USERDATA, LONG_PTR(this));
    tid_ = ::GetCurrentThreadId();
    made.set_value(base::Error());
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    ::SetWindowLongPtrW(w, GWLP_USERDATA, 0);
    ::DestroyWindow(w);
  }

  HANDLE mutex_;
  std::wstring title_;
  std::function<void()> onRaise_;
  std::mutex mu_;
  std::function<void()> onQuit_;
  bool quitAsked_ = false;
  std::atomic<DWORD> tid_{0};
  base::Task task_;
};

LRESULT CALLBACK holdProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  auto* h = reinterpret_cast<winHold*>(::GetWindowLongPtrW(w, GWLP_USERDATA));
  if (h) return h->Handle(w, msg, wp, lp);
  return ::DefWindowProcW(w, msg, wp, lp);
}

class winInstances : public Instances {
 public:
  // The mutex is the session's: the profile's folder plays no part.
  base::Result<InstanceClaim> Claim(const std::string& name, std::function<void()> onRaise,
                                    const std::filesystem::path&) override {
    if (!validName(name)) return base::Error("instance name not usable: " + name);
    const std::wstring mutexName = L"Local\\Tandril." + base::ToWide(name);
    const std::wstring title = base::ToWide(name);
    base::Error last;
    for (int i = 0; i < kFindTries; i++) {
      if (i) std::this_thread::sleep_for(kFindPause);
      HANDLE m = ::CreateMutexW(nullptr, FALSE, mutexName.c_str());
      if (!m) return lastError("create the instance mutex");
      if (::GetLastError() != ERROR_ALREADY_EXISTS) {
        auto hold = std::make_unique<winHold>(m, title, std::move(onRaise));
        if (base::Error err = hold->Open()) return err;
        return InstanceClaim{std::move(hold)};
      }
      ::CloseHandle(m);
      HWND w = ::FindWindowW(kInstanceWindowClass, title.c_str());
      if (!w) {
        last = base::Error("the running instance has no window yet: " + name);
        continue;
      }
      // The holder may bring its window to the front: this start has the right to give it.
      DWORD pid = 0;
      ::GetWindowThreadProcessId(w, &pid);
      if (pid) ::AllowSetForegroundWindow(pid);
      DWORD_PTR answer = 0;
      if (!::SendMessageTimeoutW(w, raiseMessage(), 0, 0, SMTO_ABORTIFHUNG, kAnswerTimeoutMs, &answer) ||
          answer != 1) {
        // A holder that ended meanwhile leaves the name free for the next round.
        if (!::IsWindow(w)) continue;
        return base::Error("the running instance did not answer: " + name);
      }
      return InstanceClaim{};
    }
    return last;
  }
};

}  // namespace

Instances& Instances::System() {
  static winInstances s;
  return s;
}

}  // namespace platform
