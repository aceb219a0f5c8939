#pragma once
// A UI with the roles and account areas installed, on the fake clock.
#include "client/roles/ui_account.h"
#include "tests/client/roles/roles_fixture.h"

namespace tandril::rolestest {

class AccountFixture : public RolesFixture {
 protected:
  // The roles and account areas installed before the window is built.
  void makeAccount(Config cfg) {
    applyHotkeyLabels(cfg);
    ui = std::make_shared<UI>(*app, engine, notifier, cfg);
    pane = installRoles(*ui);
    area = installAccount(*ui);
    pane->voiceApply = [this](const std::string& m, const std::string& s, voiceProc::ExitCallback cb) {
      return helper.apply(m, s, std::move(cb));
    };
    pane->voiceError = [this] { return voiceLogReason; };
    ui->desk = &app->GetTray();
    ui->buildWindow();
    ui->buildTray();
  }

  void TearDown() override {
    if (area) {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (area->busy() && std::chrono::steady_clock::now() < end) {
        app->RunPending();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      app->RunPending();
    }
    area.reset();
    RolesFixture::TearDown();
  }

  // No account service: every client fails to be made.
  void offline() {
    area->accountClient = [](const std::string&) -> base::Result<AccountClient> { return base::Error("offline"); };
  }

  // The texts of the dialog on top of the window, empty when none is shown.
  static std::vector<std::string> dialogTexts(toolkit::Window& w) {
    auto top = w.GetCanvas().TopOverlay();
    return top ? texts(top) : std::vector<std::string>{};
  }

  std::shared_ptr<accountArea> area;
};

}  // namespace tandril::rolestest
