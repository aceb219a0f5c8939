// The tray menu, rebuilt whole from the current state after every change it shows: the
// status and role lines, the role choices, screenshot and trigger, the partner or the
// receivers, recent items, pause, the window, the settings and quit.
#include <algorithm>
#include <ctime>

#include "client/core/i18n.h"
#include "client/engine/protocol.h"
#include "client/shell/ui.h"
#include "toolkit/app.h"
#include "toolkit/tray.h"

namespace tandril {

namespace {
// A greyed line without an action, for the captions and status texts of the menu.
toolkit::MenuItemPtr infoItem(const std::string& label) {
  auto it = toolkit::NewMenuItem(label, nullptr);
  it->disabled = true;
  return it;
}

// Local time on the 24-hour clock: five past nine in the morning gives "09:05", which with its end
// mark fits the buffer of eight. localtime_r fills the tm given to it, where localtime would use
// storage shared between callers.
std::string clockTime(base::WallTime t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d:%02d", tm.tm_hour, tm.tm_min);
  return buf;
}

// An item without a name goes by the name of its kind.
std::string recentName(const trayRecent& item) { return item.Name.empty() ? kindName(item.Kind) : item.Name; }
}  // namespace

// Without a login the engine is not asked. "compat" equals none of the role names this file
// compares with, so no role wording can follow from it.
std::string UI::meRole() const { return cfg.LoggedIn() ? engine->SelfRole() : std::string("compat"); }

// The first test that holds decides, so the order is a ranking: a missing login hides a pause, and
// a pause hides the connection state. A paused client that is also retrying shows the paused text.
std::string UI::trayStatusText() const {
  if (!cfg.LoggedIn()) return T("acct.needlogin");
  if (engine->Paused()) return T("status.paused");
  switch (lastStatus) {
    case StatusOff:
      return T("status.off");
    case StatusDeriving:
    case StatusConnecting:
      return T("status.connecting");
    case StatusRetrying:
      return T("status.unreachable");
    // The remaining states go on to the role texts below.
    default:
      break;
  }
  // Connected, but not yet told who is online.
  if (!presenceKnown()) return String(lastStatus);
  const std::string conn = T("status.connected") + " · ";
  const std::string mode = meRole();
  const auto [onlineRecv, allRecv, senderOnline] = peerSummary();
  // A device that is "both" without Duplex falls through to the receiver count at the end, as a
  // sender does.
  if (roles.Duplex && mode == "both") {
    const int64_t partner = roles.Partner(myDevID());
    return conn + T(peerOnline(partner) ? "hero.pill.peeron" : "hero.pill.peeroff");
  }
  if (mode == "none") return conn + T("status.notpart");
  if (mode == "recv") return conn + T(senderOnline ? "status.senderon" : "status.senderoff");
  // With no receivers a count of online ones would say nothing, so the plain state is shown. With
  // three receivers, two of them online, the line below gets 2.
  if (allRecv == 0) return String(lastStatus);
  return conn + Tf("status.nonline", onlineRecv);
}

std::string UI::traySubline() const {
  if (!cfg.LoggedIn()) return "";
  const std::string& name = cfg.DeviceName;
  const std::string mode = meRole();
  const Roles r = shownRoles();
  if (r.Duplex && mode == "both") return Tf("tray.me.both", name, devName(r.Partner(myDevID())));
  if (mode == "recv") return Tf("tray.me.recv", name, devNames(r.SenderIDs));
  if (mode == "send" || mode == "both") return Tf("tray.me.send", name, int(r.ReceiverIDs.size()));
  if (mode == "none") return Tf("tray.me.none", name);
  return "";
}

// Direction, name and time: a file received at 14:05 reads "↓ plan.pdf  14:05". A text's name goes
// through its own message.
std::string UI::recentLine(const trayRecent& item) const {
  std::string name = recentName(item);
  if (item.Kind == KindText)
    name = Tf("tray.recent.text", name);
  else if (item.Kind == KindImage)
    name = kindName(KindImage) + " " + name;
  return std::string(item.Sent ? "↑" : "↓") + " " + name + "  " + clockTime(item.At);
}

// Without a tray there is nothing to build. The actions hold the UI weakly: the UI holds trayMenu,
// whose items hold the actions, so a strong reference would close a ring and keep the UI alive for
// good.
void UI::buildTray() {
  if (!desk) return;
  auto w = weak();
  auto act = [w](std::function<void(UI&)> fn) {
    return [w, fn = std::move(fn)] {
      if (auto ui = w.lock()) fn(*ui);
    };
  };
  // The member pointer is resolved at the click, not here: a pane hook set or replaced after the
  // menu was built is the one that runs, and an unset one does nothing.
  auto hook = [&act](std::function<void()> PaneHooks::*h) {
    return act([h](UI& ui) {
      if (ui.panes.*h) (ui.panes.*h)();
    });
  };
  auto choice = [](std::string label, std::function<void()> fn, bool checked) {
    auto it = toolkit::NewMenuItem(std::move(label), std::move(fn));
    it->checked = checked;
    return it;
  };

  std::vector<toolkit::MenuItemPtr> items;
  trayStatus = infoItem(trayStatusText());
  items.push_back(trayStatus);
  if (std::string sub = traySubline(); !sub.empty()) items.push_back(infoItem(sub));
  if (panes.xferCurrentText)
    if (std::string cur = panes.xferCurrentText(); !cur.empty()) items.push_back(infoItem(cur));
  items.push_back(toolkit::NewMenuItemSeparator());

  const bool loggedIn = cfg.LoggedIn();
  const int64_t me = myDevID();
  const Roles r = shownRoles();
  const bool inPair = r.Duplex && r.InPair(me);
  // Id 0 stands for an unknown device, so it must not be looked up among the senders.
  const bool sender = me != 0 && r.HasSender(me);
  if (loggedIn) {
    items.push_back(infoItem(T("tray.role")));
    // In a duplex pair this device both sends and receives. The !inPair tests here and at the
    // receiver choice leave the mark to the duplex choice alone.
    items.push_back(choice(T("roles.sender") + " · " + T("roles.sender.sub"),
                           hook(&PaneHooks::takeOver), !inPair && sender));
    items.push_back(choice(T("roles.both") + " · " + T("roles.both.sub"), hook(&PaneHooks::becomeDuplex),
                           inPair));
    const bool receiver = std::find(r.ReceiverIDs.begin(), r.ReceiverIDs.end(), me) != r.ReceiverIDs.end();
    items.push_back(choice(T("roles.receiver") + " · " + T("roles.receiver.sub"),
                           hook(&PaneHooks::becomeReceiver), !inPair && receiver));
    items.push_back(toolkit::NewMenuItemSeparator());
  }
  // Screenshot and trigger concern sending, so a device that just receives gets neither.
  if (loggedIn && (inPair || sender)) {
    const auto [copyLabel, shotLabel] = hotkeyLabels();
    items.push_back(toolkit::NewMenuItem(T("set.hotkey.shot") + "  " + shotLabel, act([](UI& ui) {
                                           if (ui.ops.startSnip)
                                             ui.ops.startSnip();
                                           else
                                             ui.engine->StartSnip();
                                         })));
    items.push_back(toolkit::NewMenuItemSeparator());
    items.push_back(infoItem(T("tray.when")));
    // Trigger 0 is automatic and 1 is by hotkey; cfg.ManualSync decides which of the two carries
    // the mark.
    auto trigger = [&act](int i) {
      return act([i](UI& ui) {
        if (ui.panes.onTriggerPick) ui.panes.onTriggerPick(i);
      });
    };
    items.push_back(choice(T("roles.trigger.auto"), trigger(0), !cfg.ManualSync));
    items.push_back(choice(T("roles.trigger.hotkey") + "  " + shotLabel + " / " + copyLabel, trigger(1),
                           cfg.ManualSync));
    items.push_back(toolkit::NewMenuItemSeparator());
  }
  auto devLabel = [](const deviceOpt& d) {
    return d.Online ? d.Name : d.Name + " · " + T("acct.dev.offline");
  };
  // The pair is tested before the sender, so a pair member that also counts as a sender gets the
  // partner list and not the receiver list.
  if (loggedIn && inPair) {
    items.push_back(infoItem(T("hero.syncwith")));
    const int64_t partner = r.Partner(me);
    for (const auto& d : roleOpts) {
      // Either test is enough to leave this device out of its own partner list.
      if (d.IsMe || d.ID == me) continue;
      // Copied by value: the action outlives this loop, and roleOpts may have been replaced by the
      // time of the click.
      const int64_t id = d.ID;
      items.push_back(choice(devLabel(d), act([id](UI& ui) {
                               if (ui.panes.setPartner) ui.panes.setPartner(id);
                             }),
                             id == partner));
    }
    items.push_back(toolkit::NewMenuItemSeparator());
  } else if (loggedIn && sender) {
    items.push_back(infoItem(Tf("tray.sendto", int(r.ReceiverIDs.size()), 5)));
    for (const auto& d : roleOpts) {
      // Senders, this device among them, cannot be picked as a receiver here.
      if (r.HasSender(d.ID)) continue;
      const int64_t id = d.ID;
      const bool isRecv = std::find(r.ReceiverIDs.begin(), r.ReceiverIDs.end(), id) != r.ReceiverIDs.end();
      std::function<void()> fn;
      // A click on a device that already receives gets an empty action, so it neither sets the
      // receiver again nor removes it.
      if (!isRecv)
        fn = act([id](UI& ui) {
          if (ui.panes.setReceiver) ui.panes.setReceiver(id);
        });
      else
        fn = [] {};
      items.push_back(choice(devLabel(d), std::move(fn), isRecv));
    }
    items.push_back(toolkit::NewMenuItemSeparator());
  }

  std::vector<trayRecent> recent = ops.recent ? ops.recent() : std::vector<trayRecent>{};
  if (!recent.empty()) {
    items.push_back(infoItem(T("tray.recent")));
    for (const auto& it : recent) {
      // The list is local to this call, so the action takes its own copies of id and name.
      const uint64_t id = it.ID;
      const std::string name = recentName(it);
      items.push_back(toolkit::NewMenuItem(recentLine(it), act([id, name](UI& ui) {
                                             // Saving a copy may take a while: not on the GUI thread.
                                             auto fn = ui.ops.recopy;
                                             if (!fn) return;
                                             // The task carries the app pointer, the function and
                                             // a weak UI. It does not keep the UI alive while the
                                             // copy runs, and the UI is locked again on the GUI
                                             // thread, where the log may be written.
                                             toolkit::App* a = &ui.app;
                                             ui.go("重新复制", [w = ui.weak(), a, fn, id, name] {
                                               // An item that is gone or could not be copied ends
                                               // here, without a line in the log.
                                               if (!fn(id)) return;
                                               a->RunOnMain([w, name] {
                                                 if (auto u = w.lock()) u->pushMarked("info", Tf("tray.recopied", name));
                                               });
                                             });
                                           })));
    }
    items.push_back(toolkit::NewMenuItemSeparator());
  }

  if (engine->Paused()) {
    items.push_back(toolkit::NewMenuItem(T("tray.resume"), act([](UI& ui) { ui.setPaused(false, {}); })));
  } else {
    // The pause item opens a submenu and has no action itself. kPauseHour resumes by itself after
    // an hour; the empty duration of the second choice sets no timer, so that pause lasts until it
    // is ended.
    auto pause = toolkit::NewMenuItem(T("tray.pause"), nullptr);
    pause->child = toolkit::NewMenu(
        "", {toolkit::NewMenuItem(T("tray.pause.hour"), act([](UI& ui) { ui.setPaused(true, kPauseHour); })),
             toolkit::NewMenuItem(T("tray.pause.until"), act([](UI& ui) { ui.setPaused(true, {}); }))});
    items.push_back(pause);
  }
  items.push_back(toolkit::NewMenuItem(T("ui.showwindow"), act([](UI& ui) { ui.showWindow(); })));
  items.push_back(toolkit::NewMenuItem(T("ui.settings") + "…", act([](UI& ui) { ui.showSettings(); })));
  items.push_back(toolkit::NewMenuItemSeparator());
  // Goes through UI::quit, so the reason is logged and the voice helpers and the engine are
  // stopped before the toolkit ends its loop.
  auto q = toolkit::NewMenuItem(T("ui.quit"), act([](UI& ui) { ui.quit("用户点了托盘退出"); }));
  q->is_quit = true;
  items.push_back(q);

  // The items are moved into the new menu, which takes the place of the previous one in trayMenu
  // and in the tray.
  trayMenu = toolkit::NewMenu(std::string(kAppName), std::move(items));
  desk->SetMenu(trayMenu);
  desk->SetIcon(icon);
  desk->SetWindow(win);
}

}  // namespace tandril
