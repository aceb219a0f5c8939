#pragma once
// A UI with the roles panes installed, on a fake clock, with a fake voice helper and helpers
// for snapshots, online maps and background outcomes.
#include <chrono>
#include <mutex>
#include <thread>

#include "client/roles/ui_roles.h"
#include "tests/client/shell/ui_fixture.h"

namespace tandril::rolestest {

using namespace tandril::shelltest;

// Stands in for the voice controller: records each apply and keeps the exit callback.
struct fakeHelper {
  struct call {
    std::string mode, secret;
  };
  std::mutex mu;
  std::vector<call> calls;
  voiceProc::ExitCallback onExit;
  base::Error failWith;
  std::string running;  // the configuration now running, empty when none
  // Runs first in each apply, outside the lock; an error it gives is that apply's answer.
  std::function<base::Error(const std::string& mode)> before;

  base::Result<bool> apply(const std::string& mode, const std::string& secret, voiceProc::ExitCallback exit) {
    if (before)
      if (base::Error e = before(mode)) {
        std::lock_guard<std::mutex> l(mu);
        calls.push_back({mode, secret});
        return e;
      }
    std::lock_guard<std::mutex> l(mu);
    calls.push_back({mode, secret});
    if (failWith) return failWith;
    const std::string want = mode.empty() ? "" : mode + "|" + secret;
    const bool started = !want.empty() && want != running;
    running = want;
    onExit = std::move(exit);
    return started;
  }
  // The helper ends by itself after runTime.
  void exit(base::Duration runTime) {
    voiceProc::ExitCallback cb;
    {
      std::lock_guard<std::mutex> l(mu);
      running.clear();
      cb = onExit;
    }
    if (cb) cb(runTime);
  }
  bool isRunning() {
    std::lock_guard<std::mutex> l(mu);
    return !running.empty();
  }
  size_t count() {
    std::lock_guard<std::mutex> l(mu);
    return calls.size();
  }
  call last() {
    std::lock_guard<std::mutex> l(mu);
    return calls.empty() ? call{} : calls.back();
  }
};

inline DeviceInfo dev(int64_t id, const std::string& name, int64_t lastSeen = 0, bool online = false,
                      const std::string& code = "", bool isThis = false) {
  DeviceInfo d;
  d.ID = id;
  d.Name = name;
  d.LastSeen = lastSeen;
  d.Online = online;
  d.CodeShort = code;
  d.IsThis = isThis;
  d.Platform = "windows";
  return d;
}

class RolesFixture : public UIFixture {
 protected:
  // A UI with this area installed before its window is built.
  void makeRoles(Config cfg) {
    applyHotkeyLabels(cfg);
    ui = std::make_shared<UI>(*app, engine, notifier, cfg);
    pane = installRoles(*ui);
    pane->voiceApply = [this](const std::string& m, const std::string& s, voiceProc::ExitCallback cb) {
      return helper.apply(m, s, std::move(cb));
    };
    pane->voiceError = [this] { return voiceLogReason; };
    ui->desk = &app->GetTray();
    ui->buildWindow();
    ui->buildTray();
  }

  // A snapshot of these devices; this device is me.
  void snapshot(std::vector<DeviceInfo> devs, int64_t me, int64_t serverTime = 1'000'000) {
    auto info = std::make_shared<AccountInfo>();
    info->DeviceID = me;
    info->Devices = std::move(devs);
    info->ServerTime = serverTime;
    ui->acctInfo = info;
  }

  void online(std::vector<int64_t> ids) { presence(ids); }

  // Runs the GUI thread's queue until pred holds (background tasks post to it), at most limit.
  bool pump(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      app->RunPending();
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    app->RunPending();
    return pred();
  }

  // Background tasks end before the UI and the app go.
  void TearDown() override {
    if (pane) {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (pane->busy() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      app->RunPending();
    }
    pane.reset();
    UIFixture::TearDown();
  }

  std::vector<std::string> cardTexts() const { return texts(pane->rolesBody); }
  // Whether the card shows the text, wrapped over lines or not (blanks are ignored).
  bool cardShows(const std::string& text) const {
    auto squeeze = [](std::string s) {
      std::erase(s, ' ');
      return s;
    };
    std::string all;
    for (const auto& t : cardTexts()) all += t;
    return squeeze(all).find(squeeze(text)) != std::string::npos;
  }

  std::shared_ptr<rolesPane> pane;
  fakeHelper helper;
  std::string voiceLogReason;
};

}  // namespace tandril::rolestest
