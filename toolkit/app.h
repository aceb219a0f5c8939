#pragma once
// The application: one GUI thread running an event loop that sleeps until something happens,
// windows, run-on-GUI-thread from any thread, one-shot timers, the started callback and quit.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "toolkit/resource.h"

namespace toolkit {

class Window;
class Tray;
class Notices;

struct AppMetadata {
  std::string id;
  std::string name;
  std::string version;
  int build = 0;
  ResourcePtr icon;
  bool release = true;
};

class App {
 public:
  // The first App made is the current one.
  explicit App(std::string id, base::Clock& clock = base::Clock::Real());
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  static App* Current();

  const std::string& ID() const { return id_; }
  void SetMetadata(AppMetadata m);
  const AppMetadata& Metadata() const { return meta_; }
  void SetIcon(ResourcePtr icon);
  const ResourcePtr& Icon() const { return icon_; }
  base::Clock& Clock() { return clock_; }

  // GUI thread.
  std::shared_ptr<Window> NewWindow(std::string title);
  // A borderless window (for splash screens and full-screen overlays).
  std::shared_ptr<Window> NewSplashWindow();
  std::vector<std::shared_ptr<Window>> Windows() const { return windows_; }

  // Queues fn for the GUI thread; callable from any thread, before or while the loop runs.
  // Calls run in the order they were queued.
  void RunOnMain(std::function<void()> fn);
  // Runs fn once on the GUI thread after d (on the app's clock); Stop cancels it.
  std::shared_ptr<base::TimerHandle> AfterFunc(base::Duration d, std::function<void()> fn);
  // Runs once on the GUI thread when the loop has started, before anything queued.
  void SetOnStarted(std::function<void()> fn) { on_started_ = std::move(fn); }
  // Runs the loop on the calling thread (which becomes the GUI thread) until Quit.
  void Run();
  // Ends the loop; callable from any thread.
  void Quit();
  bool Started() const { return started_.load(); }
  bool OnMainThread() const;
  // Runs what is queued for the GUI thread now (for tests driving the app without a loop);
  // returns how many calls ran.
  size_t RunPending();

  // A screen is available (windows are real); false under no display, where windows
  // still lay out and render offscreen.
  bool HasDisplay();

  // The system tray (StatusNotifierItem); made on first use.
  Tray& GetTray();
  // Desktop notices through the session bus.
  Notices& GetNotices();
  // Opens a URL or a file with the desktop's default program (xdg-open). When given,
  // `failed` runs later on a task of its own should the opener end unsuccessfully within
  // its first seconds (no program for the address).
  base::Error OpenURL(const std::string& url, std::function<void(const base::Error&)> failed = nullptr);

  // Internal: the loop repaints windows that changed.
  void WindowClosed(Window* w);
  void Wake();
  // Internal: empties when the app goes, so windows kept longer never reach it.
  std::weak_ptr<App*> Handle() const { return self_; }

 private:
  void PaintWindows();
  // Destroys the screen windows of closed windows (outside any window callback).
  void DestroyClosed();
  std::string id_;
  base::Clock& clock_;
  AppMetadata meta_;
  ResourcePtr icon_;
  std::vector<std::shared_ptr<Window>> windows_;
  // Closed windows, kept until the loop has destroyed their screen windows.
  std::vector<std::shared_ptr<Window>> closing_;
  std::shared_ptr<App*> self_ = std::make_shared<App*>(this);
  std::function<void()> on_started_;
  // Work for the GUI thread; timers hold it weakly, so a late timer never reaches a gone app.
  struct MainQueue {
    std::mutex mu;  // guards the fields below
    std::condition_variable cv;
    std::deque<std::function<void()>> queue;
    bool quit = false;
    bool glfw_ready = false;
    void Push(std::function<void()> fn);
  };
  std::shared_ptr<MainQueue> mq_ = std::make_shared<MainQueue>();
  bool glfw_tried_ = false;
  std::atomic<bool> started_{false};
  std::thread::id main_thread_;
  std::unique_ptr<Tray> tray_;
  std::unique_ptr<Notices> notices_;
};

}  // namespace toolkit
