// The program's start-up, in its fixed order, and its end.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "client/core/crashlog.h"
#include "client/core/i18n.h"
#include "client/core/version.h"
#include "client/engine/engine_files.h"
#include "client/engine/engine_relay.h"
#include "client/engine/engine_sync.h"
#include "client/roles/ui_account.h"
#include "client/roles/ui_roles.h"
#include "client/services/voice.h"
#include "client/transfers/transfers.h"
#include "client/shell/ui.h"
#include "client/ui/theme.h"
#include "platform/folderdialog.h"
#include "toolkit/app.h"
#include "toolkit/appearance.h"
#include "toolkit/theme.h"
#include "toolkit/tray.h"
#include "platform/winclip.h"

namespace tandril {

// The relay connection, then the clipboard, collector and receive path.
static void installEngine(Engine& e) {
  installRelay(e);
  installSync(e);
}

EngineOps engineOps(std::weak_ptr<Engine> engine) {
  EngineOps ops;
  ops.resend = [engine](uint64_t id, const DeviceIDs& devices) {
    auto e = engine.lock();
    return e ? e->Resend(id, devices) : base::Error(T("folder.notrunning"));
  };
  ops.recent = [engine] {
    std::vector<trayRecent> out;
    auto e = engine.lock();
    if (!e) return out;
    base::Clock& clock = e->clock();
    const base::TimePoint now = clock.Now();
    const base::WallTime wallNow = clock.WallNow();
    for (const RecentItem& it : e->Recent())
      out.push_back({it.ID, it.Kind, it.Name, it.Sent,
                     wallNow - std::chrono::duration_cast<base::WallTime::duration>(now - it.At)});
    return out;
  };
  // Saving a copy may take a while: the tray calls it on a task.
  ops.recopy = [engine](uint64_t id) {
    auto e = engine.lock();
    return e && Recopy(*e, id);
  };
  return ops;
}

// Ends the program in order on an interrupt or terminate request (Ctrl-C in a terminal).
static void quitOnSignals(toolkit::App& app, std::weak_ptr<UI> weak) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  std::thread([set, &app, weak] {
    int sig = 0;
    while (sigwait(&set, &sig) == 0) {
      const std::string why = sig == SIGTERM ? "收到结束请求(SIGTERM)" : "收到中断(SIGINT)";
      app.RunOnMain([weak, why] {
        if (auto ui = weak.lock()) ui->quit(why);
      });
    }
  }).detach();
}

int runMain(int, char**) {
  // Every thread made from here on leaves these two to the signal thread.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  InitLog(VersionLine());

  toolkit::App app{std::string(kAppID)};
  app.SetMetadata({std::string(kAppID), std::string(kAppName), std::string(kVersionNumber), kAppBuild, appIcon(512),
                   true});
  toolkit::SetTheme(std::make_shared<zephraTheme>());
  app.SetIcon(appIcon(1024));

  Config cfg = LoadConfig();
  if (cfg.PickMode == kPickAsk) {
    cfg.SetPickMode(kPickFixed);
    cfg.ManualSync = true;
    (void)SaveConfig(cfg);
  }
  SetLang(cfg.Lang);
  applyHotkeyLabels(cfg);

  // The desktop's clipboard when there is a display; before anything reads the clipboard.
  platform::SetSystemClipboard(platform::NewSystemClipboard([](const std::string& line) { LogLine(line); }));
  std::shared_ptr<Engine> engine = NewEngine();
  if (base::Error e = engine->finished.Open(ConfigDir() / "received-ids", engine->clock().WallNow())) LogLine(e.Text());
  installEngine(*engine);
  std::shared_ptr<Notifier> notify = NewNotifier(app, cfg.Notify);

  auto ui = std::make_shared<UI>(app, engine, notify, cfg);
  ui->ops = engineOps(engine);
  installRoles(*ui);
  installAccount(*ui);
  installTransfers(*ui);
  ui->icon = app.Icon();
  ui->voice = &voiceHelper();
  ui->folderDialog = platform::FolderDialog::System();
  if (!app.GetTray().Start()) ui->desk = &app.GetTray();
  std::weak_ptr<UI> weak = ui;
  ui->scheme_ = toolkit::DesktopScheme::Follow(app, [weak](toolkit::Variant) {
    if (auto u = weak.lock()) u->rebuildAll();
  });

  quitOnSignals(app, weak);
  ui->setUp();
  app.SetOnStarted([ui] { ui->onStarted(); });
  app.Run();

  LogExit("主循环结束");
  // Endless tasks still run: end here, before static destruction can race them.
  std::fflush(nullptr);
  ::_exit(0);
}

}  // namespace tandril
