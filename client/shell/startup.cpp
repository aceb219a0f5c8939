// The program's start-up, in its fixed order, and its end.
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>

#include "base/format.h"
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
#include "client/shell/startup_os.h"
#include "client/shell/ui.h"
#include "client/ui/theme.h"
#include "platform/folderdialog.h"
#include "platform/instance.h"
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

// The name one profile's running program holds: a second start with the same configuration
// folder brings that program's window forward instead of running beside it.
static std::string instanceName() {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : ConfigDir().lexically_normal().string()) h = (h ^ c) * 1099511628211ull;
  return base::Sprintf("tandril-%016x", h);
}

// Where a later start's request goes: the window once the UI exists, remembered until then.
struct raiseTarget {
  std::mutex mu;
  std::function<void()> show;
  bool asked = false;
  void raise() {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> l(mu);
      asked = !show;
      fn = show;
    }
    if (fn) fn();
  }
  void set(std::function<void()> fn) {
    bool was = false;
    {
      std::lock_guard<std::mutex> l(mu);
      show = fn;
      was = asked;
    }
    if (was) fn();
  }
};

int runMain(int, char**) {
  prepareProcess();

  // Before the log: a second start writes nothing there.
  auto raise = std::make_shared<raiseTarget>();
  base::Result<platform::InstanceClaim> claim =
      platform::Instances::System().Claim(instanceName(), [raise] { raise->raise(); }, ConfigDir());
  if (claim.ok() && !claim->hold) {
    tellUser("tandril: already running; its window was brought forward\n");
    return 0;
  }
  // Another start holds the profile and did not answer: a second one would write the same
  // settings.
  if (!claim.ok() && claim.error().Is(platform::kInstanceUnreachable)) {
    tellUser("tandril: already running on this profile; " + claim.error().Text() + "\n");
    return 1;
  }

  InitLog(VersionLine());
  if (!claim.ok()) Logf("[单实例] 无法确认只有一个 Tandril 在运行,照常启动: %s", claim.error().Text());

  toolkit::App app{std::string(kAppID)};
  app.SetMetadata({std::string(kAppID), std::string(kAppName), std::string(kVersionNumber), kAppBuild, appIcon(512),
                   true});
  toolkit::SetTheme(std::make_shared<zephraTheme>());
  app.SetIcon(appIcon(1024));

  ConfigReset reset;
  Config cfg = LoadConfig(&reset);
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
  ui->resetCopy = reset.badCopy;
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

  quitOnSystemRequests(app, weak);
  toolkit::App* appp = &app;
  // Another program's request to end this one (an installer's) quits as the tray does.
  if (claim.ok() && claim->hold)
    claim->hold->SetOnQuit([appp, weak] {
      appp->RunOnMain([weak] {
        if (auto u = weak.lock()) u->quit("收到退出请求(另一个程序)");
      });
    });
  raise->set([appp, weak] {
    appp->RunOnMain([weak] {
      if (auto u = weak.lock()) u->showWindow();
    });
  });
  ui->setUp();
  app.SetOnStarted([ui] { ui->onStarted(); });
  app.Run();

  LogExit("主循环结束");
  // Endless tasks still run: end here, before static destruction can race them.
  endProcess(0);
}

}  // namespace tandril
