// Every window and pane rendered under a private X display in both languages and both theme
// variants, with each text checked: its ink stays in the box it was laid out in, inside the
// areas that clip it, and off other texts and controls. The PNGs stay in the build folder.
#include <filesystem>
#include <fstream>
#include <future>

#include "client/engine/engine_files.h"
#include "client/roles/ui_account.h"
#include "tests/client/transfers/dialogs_fixture.h"
#include "tests/client/transfers/xfer_fixture.h"
#include "tests/client/ui/render_fixture.h"
#include "tests/client/ui/texts_fit.h"
#include "toolkit/theme.h"

namespace tandril::dialogtest {
namespace {

using namespace std::chrono_literals;

class TextsFit : public testhelper::RenderedOnXvfb<DialogFixture> {
 protected:
  void TearDown() override {
    closeAll();
    DialogFixture::TearDown();
    toolkit::SetVariant(toolkit::kVariantLight);
  }
  void closeAll() {
    if (engine) engine->Stop();
    if (!ui) return;
    if (pendingAnswer.valid()) {
      // The send confirmation waits for an answer: Escape gives it.
      ui->win->GetCanvas().KeyDown({"Escape"});
      EXPECT_TRUE(pump([&] { return pendingAnswer.wait_for(0s) == std::future_status::ready; }));
      pendingAnswer.get();
    }
    for (auto& w : app->Windows())
      if (w != ui->win) w->Close();
    ui->closeSettings();
    if (ui->win) {
      // The become-sender question is answered no.
      if (auto top = ui->win->GetCanvas().TopOverlay())
        for (const auto& b : all<toolkit::Button>(top))
          if (b->GetText() == T("ui.ask.no")) b->Tapped({});
      dismissDialogs(*ui->win);
    }
    app->RunPending();
  }

  // A whole client as the program makes it: every pane installed before the window.
  void makeAll(Config cfg) {
    closeAll();
    if (ui && ui->win) ui->win->Close();
    applyHotkeyLabels(cfg);
    ui = std::make_shared<UI>(*app, engine, notifier, cfg);
    pane = installRoles(*ui);
    installAccount(*ui);
    installTransfers(*ui);
    pane->voiceApply = [this](const std::string& m, const std::string& s, voiceProc::ExitCallback cb) {
      return helper.apply(m, s, std::move(cb));
    };
    ui->desk = &app->GetTray();
    ui->buildWindow();
    ui->buildTray();
    engine->SetMyDevice(1);
    // Syncing, as the program is after its start (a rebuild keeps what a running engine shows).
    if (cfg.LoggedIn() || isPairingCode(cfg.Code)) {
      engine->seams.derive = [](const std::string&) -> base::Result<DerivedKeys> {
        return DerivedKeys{"abcdef0123456789", base::Bytes(32, 1)};
      };
      EXPECT_FALSE(engine->Start(cfg));
      ui->setRunning(true);
    }
  }
  Config loggedIn() {
    Config c = loggedInConfig();
    c.ServerDevID = 1;
    c.AskOverMB = 10;
    return c;
  }
  // Runs the case in both languages and both variants; show returns the window to check.
  // Each look is also reached by a live switch: the case is built in the other language and
  // variant, switched while shown, and must then look as the fresh build does (texts and
  // colours); sameTexts off checks a case whose texts may differ after the switch for fit
  // only.
  void eachLook(const std::string& name, const std::function<toolkit::Window*()>& show, bool sameTexts = true) {
    for (const std::string lang : {"en", "zh"})
      for (toolkit::Variant v : {toolkit::kVariantLight, toolkit::kVariantDark}) {
        const std::string look = lang + (v == toolkit::kVariantDark ? "-dark" : "-light");
        SCOPED_TRACE(name + " " + look);
        SetLang(lang);
        toolkit::SetVariant(v);
        engine = NewEngine(clock);
        toolkit::Window* w = show();
        ASSERT_NE(w, nullptr);
        keepPNG(*w, name + "-" + look);
        auto faults = testhelper::textsThatDoNotFit(*w);
        EXPECT_TRUE(faults.empty()) << testhelper::describe(faults);
        const std::vector<std::string> fresh = testhelper::looksOf(*w);
        closeAll();

        SCOPED_TRACE("after a live switch from the other language and variant");
        SetLang(lang == "en" ? "zh" : "en");
        toolkit::SetVariant(v == toolkit::kVariantDark ? toolkit::kVariantLight : toolkit::kVariantDark);
        engine = NewEngine(clock);
        toolkit::Window* before = show();
        ASSERT_NE(before, nullptr);
        toolkit::Window* after = switchLook(lang, v, before);
        ASSERT_NE(after, nullptr);
        keepPNG(*after, name + "-" + look + "-switched");
        faults = testhelper::textsThatDoNotFit(*after);
        EXPECT_TRUE(faults.empty()) << testhelper::describe(faults);
        if (sameTexts) {
          const std::vector<std::string> switched = testhelper::looksOf(*after);
          EXPECT_EQ(switched, fresh) << testhelper::lookDiff(fresh, switched);
        }
        closeAll();
      }
  }
  // What the program does on a language change and on the desktop's theme change: the new
  // language and variant, then everything rebuilt; the window now showing the same thing.
  toolkit::Window* switchLook(const std::string& lang, toolkit::Variant v, toolkit::Window* shown) {
    const bool settings = ui->settingsWin && shown == ui->settingsWin.get();
    SetLang(lang);
    toolkit::SetVariant(v);
    ui->rebuildAll();
    app->RunPending();
    return settings ? ui->settingsWin.get() : shown;
  }
  toolkit::Window* settingsPage(int page) {
    makeAll(loggedIn());
    devices(2, {2});
    ui->showSettings();
    ui->settingsSelect(page);
    return ui->settingsWin.get();
  }
  void receiver() {
    Roles r;
    r.SenderIDs = {2};
    r.ReceiverIDs = {1};
    ui->roles = r.Normalize();
    ui->pageMode = pageReceiver;
    pane->refreshRolesCard();
  }
  void sender() {
    Roles r;
    r.SenderIDs = {1};
    r.ReceiverIDs = {2, 3};
    ui->roles = r.Normalize();
    engine->SetRolesMulti({1}, {2, 3});
    ui->pageMode = pageSender;
    pane->refreshRolesCard();
    ui->setStatus(StatusOnline);
  }
  void feed(const Event& e) { xferApply(*ui, e); }
  std::future<std::pair<DeviceIDs, bool>> pendingAnswer;
};

TEST_F(TextsFit, MainWindowSending) {
  eachLook("main-sending", [&] {
    makeAll(loggedIn());
    devices(3, {2});
    sender();
    feed(xfertest::event(EvSendStart, 1, KindFile, 30 << 20, "季度报告-final-version-2.pdf"));
    Event p = xfertest::event(EvSendProgress, 1, KindFile, 0, "");
    p.Percent = 40;
    feed(p);
    Event img = xfertest::event(EvSendStart, 2, KindImage, 300 << 10, "");
    feed(img);
    Event meta = xfertest::event(EvSendStart, 2, KindImage, 300 << 10, "");
    meta.Width = 1920;
    meta.Height = 1080;
    CompressInfo c;
    c.OrigBytes = 3 << 20;
    c.OrigW = 3840;
    c.OrigH = 2160;
    c.Why = compDone;
    meta.Comp = std::make_shared<const CompressInfo>(c);
    ui->panes.xferMeta(meta);
    feed(xfertest::event(EvSent, 2, KindImage, 300 << 10, ""));
    ui->showWindow();
    return ui->win.get();
  });
}

TEST_F(TextsFit, MainWindowPaused) {
  eachLook("main-paused", [&] {
    makeAll(loggedIn());
    devices(1, {});
    sender();
    ui->togglePause();
    ui->showWindow();
    return ui->win.get();
  });
}

// With many devices every part of the main page stays within reach: the Recent list, its
// rows shown, ends inside the window once the areas around it are scrolled to their end.
TEST_F(TextsFit, MainWindowWithManyDevices) {
  for (int others : {5, 7}) {
    SCOPED_TRACE(others);
    eachLook("main-devices-" + std::to_string(others), [&, others] {
      makeAll(loggedIn());
      std::vector<int64_t> on;
      for (int i = 0; i < others; i += 2) on.push_back(i + 2);
      devices(others, on);
      sender();
      feed(xfertest::event(EvSendStart, 1, KindFile, 30 << 20, "季度报告-final.pdf"));
      feed(xfertest::event(EvSendStart, 2, KindFile, 3 << 20, "notes.txt"));
      feed(xfertest::event(EvSendStart, 3, KindFile, 8 << 20, "photos.zip"));
      ui->showWindow();
      auto& canvas = ui->win->GetCanvas();
      canvas.LayoutAll();
      const float windowH = canvas.GetSize().h;
      // Every scroll area around the list at its end.
      for (auto* p = ui->xferCard->Parent(); p; p = p->Parent())
        if (auto* s = dynamic_cast<toolkit::Scroll*>(p)) s->ScrollToBottom();
      canvas.LayoutAll();
      const float top = ui->xferCard->AbsolutePos().y, h = ui->xferCard->GetSize().h;
      EXPECT_GE(h, 120) << "the Recent list has no room for its rows";
      EXPECT_LE(top + h, windowH + 0.5f) << "the Recent list ends below the window";
      EXPECT_GE(top, 0);
      keepPNG(*ui->win, "main-devices-" + std::to_string(others) + "-" + CurrentLang() +
                            (toolkit::CurrentVariant() == toolkit::kVariantDark ? "-dark" : "-light") + "-end");
      for (auto* p = ui->xferCard->Parent(); p; p = p->Parent())
        if (auto* s = dynamic_cast<toolkit::Scroll*>(p)) s->ScrollToTop();
      canvas.LayoutAll();
      return ui->win.get();
    });
  }
}

TEST_F(TextsFit, MainWindowReceiving) {
  eachLook("main-receiving", [&] {
    makeAll(loggedIn());
    devices(1, {2});
    receiver();
    ui->setStatus(StatusOnline);
    feed(xfertest::event(EvRecvStart, 5, KindFile, 8 << 20, "holiday-photos-2024.zip"));
    // Its folder takes no file.
    Event failed = xfertest::event(EvError, 5, KindFile, 8 << 20, "");
    failed.Reason = "mkdir /home/me/Downloads/Tandril: permission denied";
    failed.Text = Tf("engine.filesavefail", failed.Reason);
    failed.Preview = "holiday-photos-2024.zip";
    failed.Path = "/home/me/Downloads/Tandril";
    feed(failed);
    Event got = xfertest::event(EvRecvFile, 6, KindFile, 2 << 20, "minutes.docx");
    got.Path = "/home/me/Downloads/Tandril/minutes.docx";
    feed(got);
    ui->apply(got);
    ui->showWindow();
    return ui->win.get();
  });
}

// Paired by a code, without an account, the program syncs: its window is the main page,
// without the account's roles, listing what it sends and what it receives.
TEST_F(TextsFit, MainWindowPairedByCode) {
  eachLook("main-code", [&] {
    Config c = DefaultConfig();
    c.Code = "246810";
    c.DeviceName = "Desk";
    makeAll(c);
    // The other device is there: the relay's presence notice, the engine online.
    presence({});
    ui->setStatus(StatusOnline);
    feed(xfertest::event(EvSendStart, 7, KindFile, 12 << 20, "budget.xlsx"));
    Event p = xfertest::event(EvSendProgress, 7, KindFile, 0, "");
    p.Percent = 60;
    feed(p);
    Event got = xfertest::event(EvRecvFile, 8, KindFile, 2 << 20, "minutes.docx");
    got.Path = (home->root() / "Downloads" / "Tandril" / "minutes.docx").string();
    ui->apply(got);
    // A small picture it sent gets its row as a file does.
    ui->apply(xfertest::event(EvSendStart, 9, KindImage, 90 << 10, "PNG"));
    ui->apply(xfertest::event(EvSent, 9, KindImage, 90 << 10, "PNG"));
    ui->showWindow();
    EXPECT_EQ(ui->phoneEntry, nullptr) << "the login page is shown";
    const auto t = fullTexts(ui->win->Content());
    for (const char* k : {"unset.send.title", "unset.both.title", "unset.send.nosender", "unset.sub.alone",
                          "roles.sender", "roles.receiver", "roles.both", "unset.hint"})
      EXPECT_FALSE(has(t, T(k))) << k << " " << ::testing::PrintToString(t);
    EXPECT_TRUE(has(t, "Desk")) << ::testing::PrintToString(t);
    EXPECT_TRUE(has(t, T("hero.pill.peeron"))) << ::testing::PrintToString(t);
    EXPECT_TRUE(has(t, T("xfer.title"))) << ::testing::PrintToString(t);
    EXPECT_TRUE(has(t, "budget.xlsx")) << ::testing::PrintToString(t);
    EXPECT_TRUE(has(t, "minutes.docx")) << ::testing::PrintToString(t);
    EXPECT_TRUE(std::any_of(t.begin(), t.end(), [](const std::string& s) { return s.starts_with(T("kind.image")); }))
        << ::testing::PrintToString(t);
    return ui->win.get();
  });
}

// A refusal the desktop could not show as a notice stays in the main page, drawn anew in
// the language switched to: the engine's warning, as the program gets it, on a desktop
// that shows no notice.
TEST_F(TextsFit, MainWindowWithAnUnshownNotice) {
  const std::filesystem::path video = home->root() / "holiday-video-4k.mp4", photos = home->root() / "Photos 2024";
  std::ofstream(video).close();
  std::filesystem::resize_file(video, 200 << 20);
  std::filesystem::create_directories(photos);
  eachLook("main-notice", [&] {
    notifier = std::make_shared<Notifier>(
        Notifier::reportsFailures{},
        [](const std::string&, const std::string&, std::function<void()> failed) {
          if (failed) failed();
        },
        true, clock);
    makeAll(loggedIn());
    notifier->SetUnshown([w = std::weak_ptr<UI>(ui)](const Notice& n) {
      if (auto u = w.lock()) u->showUnshown(n);
    });
    devices(1, {2});
    sender();
    while (engine->Events.TryPop()) {
    }
    sendFiles(*engine, base::Context::Background(), nullptr, {video.string(), photos.string()}, nullptr, false);
    std::optional<Event> warned;
    while (auto ev = engine->Events.TryPop())
      if (ev->Kind == EvWarn) warned = std::move(ev);
    EXPECT_TRUE(warned);
    if (warned) ui->apply(std::move(*warned));
    EXPECT_TRUE(ui->unshown);
    ui->showWindow();
    return ui->win.get();
  });
}

TEST_F(TextsFit, Login) {
  eachLook("login", [&] {
    makeAll(DefaultConfig());
    ui->showWindow();
    return ui->win.get();
  });
}

TEST_F(TextsFit, SettingsSync) {
  eachLook("settings-sync", [&] { return settingsPage(0); });
}
TEST_F(TextsFit, SettingsAccount) {
  eachLook("settings-account", [&] { return settingsPage(1); });
}
TEST_F(TextsFit, SettingsAccountLoggedOut) {
  eachLook("settings-account-out", [&] {
    makeAll(DefaultConfig());
    ui->showSettings();
    ui->settingsSelect(1);
    return ui->settingsWin.get();
  });
}
TEST_F(TextsFit, SettingsFiles) {
  eachLook("settings-files", [&] { return settingsPage(2); });
}
TEST_F(TextsFit, SettingsGeneral) {
  eachLook("settings-general", [&] { return settingsPage(3); });
}
TEST_F(TextsFit, SettingsAbout) {
  eachLook("settings-about", [&] { return settingsPage(4); });
}

TEST_F(TextsFit, ResultWindow) {
  eachLook("result", [&]() -> toolkit::Window* {
    makeAll(loggedIn());
    devices(3, {2, 4});
    SendResult r;
    r.ID = 5;
    r.Kind = KindFile;
    r.Name = "photos-of-the-whole-trip.zip";
    r.Targets = {2, 3, 4};
    r.Results = {{2, StateDelivered, ""}, {3, StateOffline, ""}, {4, StateFailed, "save"}};
    r.Resendable = true;
    auto fb = feedbackPaneOf(*ui);
    fb->showResultWindow(r.Name, r);
    return fb->resultWin.get();
  });
}

TEST_F(TextsFit, JoinedWindow) {
  eachLook("joined", [&]() -> toolkit::Window* {
    makeAll(loggedIn());
    devices(3, {2, 4});
    auto w = feedbackPaneOf(*ui)->showJoinedWindow(3, "Den");
    return w.get();
  });
}

TEST_F(TextsFit, QuickPick) {
  eachLook("quickpick", [&]() -> toolkit::Window* {
    makeAll(loggedIn());
    devices(4, {2, 4});
    auto picker = quickPickPaneOf(*ui);
    picker->pickTargetsWindow(true, [](const PickResult&) {}, pickFor(threeFilesAsk()));
    return picker->pickWin.get();
  });
}

TEST_F(TextsFit, Confirmation) {
  eachLook("confirm", [&]() -> toolkit::Window* {
    makeAll(loggedIn());
    devices(3, {2, 4});
    ui->showWindow();
    const SendAsk a = threeFilesAsk();
    auto hook = ui->panes.confirmSend;
    auto answered = std::async(std::launch::async, [hook, a] { return hook(base::Context::Background(), a); });
    EXPECT_TRUE(pump([&] { return ui->win->GetCanvas().TopOverlay() != nullptr; }));
    // Checked while the card is up; closeAll answers it.
    pendingAnswer = std::move(answered);
    return ui->win.get();
  });
}

// Settings reset at start: the notice over the login page that a lost login leaves. Made
// before a switch, its text keeps its language.
TEST_F(TextsFit, SettingsResetNotice) {
  eachLook(
      "settings-reset",
      [&] {
        Config c = DefaultConfig();
        c.DeviceName = "Desk";
        makeAll(c);
        ui->resetCopy = ConfigPath().string() + ".bad";
        ui->showWindow();
        EXPECT_NE(ui->tellConfigReset(), nullptr);
        return ui->win.get();
      },
      false);
}

TEST_F(TextsFit, BecomeSenderDialog) {
  eachLook("become-sender", [&] {
    makeAll(loggedIn());
    devices(1, {2});
    receiver();
    ui->showWindow();
    pane->confirmBecomeSender([] {});
    return ui->win.get();
  });
}

}  // namespace
}  // namespace tandril::dialogtest
