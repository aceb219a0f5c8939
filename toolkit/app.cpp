#include "toolkit/app.h"

#include <GLFW/glfw3.h>

#include <cstdio>

#include "base/process.h"
#include "base/task.h"
#include "toolkit/notify.h"
#include "toolkit/tray.h"
#include "toolkit/window.h"

namespace toolkit {

#ifdef _WIN32
// The shell's default program for a URL or file, and the DPI awareness (app_windows.cpp).
base::Error shellOpen(const std::string& url);
void setPerMonitorDpiAware();
#endif

namespace {
std::atomic<App*> current_app{nullptr};

void GlfwError(int code, const char* text) { std::fprintf(stderr, "toolkit: glfw error %d: %s\n", code, text); }

// A timer whose call runs on the GUI thread; Stop wins unless the call has begun.
class GuiTimer : public base::TimerHandle {
 public:
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<base::TimerHandle> inner;
  bool Stop() override {
    bool was = done->exchange(true);
    if (inner) inner->Stop();
    return !was;
  }
};
}  // namespace

App::App(std::string id, base::Clock& clock) : id_(std::move(id)), clock_(clock) {
  App* none = nullptr;
  current_app.compare_exchange_strong(none, this);
  meta_.id = id_;
}

App::~App() {
  for (auto& w : std::vector<std::shared_ptr<Window>>(windows_)) w->Close();
  windows_.clear();
  DestroyClosed();
  self_.reset();
  tray_.reset();
  notices_.reset();
  {
    // GLFW stays initialised for the process: the GL driver it loads is not unloaded
    // while the process may still make another application (tests do).
    std::lock_guard<std::mutex> l(mq_->mu);
    mq_->glfw_ready = false;
  }
  App* self = this;
  current_app.compare_exchange_strong(self, nullptr);
}

App* App::Current() { return current_app.load(); }

void App::SetMetadata(AppMetadata m) {
  meta_ = std::move(m);
  if (meta_.id.empty()) meta_.id = id_;
  if (meta_.icon && !icon_) icon_ = meta_.icon;
}

void App::SetIcon(ResourcePtr icon) { icon_ = std::move(icon); }

bool App::HasDisplay() {
  {
    std::lock_guard<std::mutex> l(mq_->mu);
    if (glfw_tried_) return mq_->glfw_ready;
    glfw_tried_ = true;
  }
#ifdef _WIN32
  const bool desktop = true;  // a Windows session always has one
#else
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const bool desktop = (display && *display) || (wayland && *wayland);
#endif
  bool ok = false;
  if (desktop) {
#ifdef _WIN32
    setPerMonitorDpiAware();
#endif
    glfwSetErrorCallback(GlfwError);
    ok = glfwInit() == GLFW_TRUE;
  }
  if (!ok) std::fprintf(stderr, "toolkit: no display; windows are drawn offscreen only\n");
  std::lock_guard<std::mutex> l(mq_->mu);
  mq_->glfw_ready = ok;
  return ok;
}

std::shared_ptr<Window> App::NewWindow(std::string title) {
  auto w = std::make_shared<Window>(this, std::move(title));
  windows_.push_back(w);
  return w;
}

std::shared_ptr<Window> App::NewSplashWindow() {
  auto w = NewWindow("");
  w->SetDecorated(false);
  return w;
}

void App::WindowClosed(Window* w) {
  for (auto it = windows_.begin(); it != windows_.end(); ++it) {
    if (it->get() == w) {
      // Kept alive past this call (the caller may be inside it) until the loop runs again.
      closing_.push_back(*it);
      windows_.erase(it);
      Wake();
      return;
    }
  }
}

void App::DestroyClosed() {
  std::vector<std::shared_ptr<Window>> batch;
  batch.swap(closing_);
  for (auto& w : batch) w->Destroy();
}

void App::Wake() {
  std::lock_guard<std::mutex> l(mq_->mu);
  if (mq_->glfw_ready) glfwPostEmptyEvent();
  mq_->cv.notify_all();
}

void App::MainQueue::Push(std::function<void()> fn) {
  if (!fn) return;
  {
    std::lock_guard<std::mutex> l(mu);
    queue.push_back(std::move(fn));
    if (glfw_ready) glfwPostEmptyEvent();
  }
  cv.notify_all();
}

void App::RunOnMain(std::function<void()> fn) { mq_->Push(std::move(fn)); }

std::shared_ptr<base::TimerHandle> App::AfterFunc(base::Duration d, std::function<void()> fn) {
  auto t = std::make_shared<GuiTimer>();
  auto done = t->done;
  auto call = std::make_shared<std::function<void()>>(std::move(fn));
  std::weak_ptr<MainQueue> mq = mq_;
  t->inner = clock_.AfterFunc(d, [mq, done, call] {
    if (auto q = mq.lock())
      q->Push([done, call] {
        if (!done->exchange(true)) (*call)();
      });
  });
  return t;
}

bool App::OnMainThread() const { return started_.load() && std::this_thread::get_id() == main_thread_; }

size_t App::RunPending() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard<std::mutex> l(mq_->mu);
    batch.swap(mq_->queue);
  }
  for (auto& fn : batch) fn();
  return batch.size();
}

void App::PaintWindows() {
  for (auto& w : std::vector<std::shared_ptr<Window>>(windows_)) w->PaintIfDirty();
}

void App::Run() {
  main_thread_ = std::this_thread::get_id();
  bool display = HasDisplay();
  started_.store(true);
  if (on_started_) on_started_();
  for (;;) {
    DestroyClosed();
    RunPending();
    {
      std::lock_guard<std::mutex> l(mq_->mu);
      if (mq_->quit) break;
    }
    PaintWindows();
    if (display) {
      glfwWaitEvents();
    } else {
      std::unique_lock<std::mutex> l(mq_->mu);
      mq_->cv.wait(l, [this] { return mq_->quit || !mq_->queue.empty(); });
    }
  }
  std::lock_guard<std::mutex> l(mq_->mu);
  mq_->quit = false;
}

void App::Quit() {
  std::lock_guard<std::mutex> l(mq_->mu);
  mq_->quit = true;
  if (mq_->glfw_ready) glfwPostEmptyEvent();
  mq_->cv.notify_all();
}

Tray& App::GetTray() {
  if (!tray_) tray_ = std::make_unique<Tray>(*this);
  return *tray_;
}

Notices& App::GetNotices() {
  if (!notices_) notices_ = std::make_unique<Notices>(meta_.name.empty() ? id_ : meta_.name, id_);
  return *notices_;
}

base::Error App::OpenURL(const std::string& url, std::function<void(const base::Error&)> failed) {
  // The target is one argument of xdg-open; one that looks like an option is refused.
  if (url.empty() || url[0] == '-') return base::Error("refusing to open " + url);
#ifdef _WIN32
  // The shell says at once whether anything opens it: nothing fails later.
  (void)failed;
  return shellOpen(url);
#else
  base::Command cmd;
  cmd.args = {"xdg-open", url};
  auto p = base::Process::Start(cmd);
  if (!p.ok()) return p.error();
  if (failed)
    base::Go("打开网址", [proc = *p, failed = std::move(failed)] {
      // An opener that finds no program ends at once; one that found it may live on.
      auto st = proc.Wait(std::chrono::seconds(3));
      if (st && !st->Success()) failed(base::Error("xdg-open: " + st->Text()));
    });
  return {};
#endif
}

}  // namespace toolkit
