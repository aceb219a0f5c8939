// The engine's events and statuses on the GUI thread: the activity log, transfer rows,
// notices, tray and roles they lead to; delivery results, resends and new devices.
#include <algorithm>

#include "base/chan.h"
#include "base/format.h"
#include "client/core/crashlog.h"
#include "client/core/i18n.h"
#include "client/engine/protocol.h"
#include "client/media/imagefmt.h"
#include "client/shell/ui.h"
#include "client/transfers/ui_transfer.h"
#include "toolkit/app.h"
#include "toolkit/tray.h"

namespace tandril {

namespace {
// A batch's files arrive one after another: reports within this of the one before belong
// to the same batch.
constexpr base::Duration kBatchGap = std::chrono::seconds(10);

// An absent result stands for a send without routed targets. apply relies on the difference: an
// unrouted send is reported when EvSent comes, a routed one when its delivery result comes.
std::optional<DeviceIDs> targetsOf(const Event& ev) {
  // The engine fills the list only for routed sends, whose lists are never empty.
  if (ev.Targets.empty()) return std::nullopt;
  return ev.Targets;
}

// The event's text in the current language: made anew where the engine kept how.
Words saysOf(const Event& ev) {
  if (ev.Says) return ev.Says;
  // The text is copied into the closure because a notice may ask for its words after the event is
  // gone.
  return [text = ev.Text] { return text; };
}

// Why a save failed: the system's words that end the error's text.
std::string failCause(const std::string& reason) {
  // The last separator counts, so errors that differ in the file name in front still compare
  // equal: "save a.txt: disk full" and "save b.txt: disk full" both give "disk full". Text without
  // a separator is its own cause.
  const size_t at = reason.rfind(": ");
  return at == std::string::npos ? reason : reason.substr(at + 2);
}

}  // namespace

// Returns true just for an error whose cause is new to the current batch. Other reports of the
// batch pass through here as well, to keep its time running.
bool UI::noteBatchFile(const Event& ev) {
  const base::TimePoint now = clock.Now();
  // The gap counts from the previous report, not from the first. Reports at 0, 8 and 16 s are one
  // batch; the next at 27 s is 11 s late, so the causes are forgotten and an old one may give a
  // notice again.
  if (!lastBatchReport || now - *lastBatchReport > kBatchGap) batchFailCauses.clear();
  lastBatchReport = now;
  // insert tells whether the cause was new and records it in the same step. Reports of other kinds
  // stop at the first test and record nothing.
  return ev.Kind == EvError && batchFailCauses.insert(failCause(ev.Reason)).second;
}

std::string itemLabel(const Event& ev) {
  std::string name = kindName(ev.ItemKind);
  // Only an image has its text added to the kind's name; for the other kinds the text is left out
  // of the label.
  if (ev.ItemKind == KindImage && !ev.Text.empty()) name += " " + ev.Text;
  return name;
}

std::string sendLabel(const Event& ev) {
  // The order matters: a file's name comes first, then a screenshot's dimensions, then the general
  // label. A screenshot without a width takes the general label too, so that no size of 0 is
  // shown.
  if (ev.ItemKind == KindFile && !ev.Text.empty()) return ev.Text;
  if (ev.Shot && ev.Width > 0) return Tf("xfer.shot", ev.Width, ev.Height);
  return itemLabel(ev);
}

std::string recvLabel(const Event& ev) {
  if (ev.ItemKind == KindFile) return ev.Text.empty() ? kindName(KindFile) : ev.Text;
  return itemLabel(ev);
}

std::string compLogSuffix(const Event& ev) {
  // The log line gets no suffix unless the event carries compression details with the outcome
  // compDone.
  if (!ev.Comp || ev.Comp->Why != compDone) return "";
  int64_t percent = 100;
  if (ev.Comp->OrigBytes > 0) {
    // Integer division rounds down: 300 of 1,000 bytes gives 30, but 5 of 1,000 gives 0, which is
    // raised to 1. An original size of zero would divide by zero, so it skips this and leaves 100.
    percent = ev.Bytes * 100 / ev.Comp->OrigBytes;
    if (percent <= 0) percent = 1;
  }
  return Tf("comp.log", humanSize(ev.Comp->OrigBytes), percent);
}

// Err is looked at only when State is none of the three named states. A reason not listed below
// ends as the general failure text.
std::string deviceStateText(const DeviceResult& r) {
  switch (r.State) {
    case StateDelivered:
      return T("result.delivered");
    case StateOffline:
      return T("result.offline");
    case StateUnconfirmed:
      return T("result.unconfirmed");
    default:
      break;
  }
  if (r.Err == "save") return T("result.savefail");
  if (r.Err == "digest" || r.Err == "decrypt") return T("result.badcontent");
  if (r.Err == "notext") return T("result.notext");
  if (r.Err == "paused") return T("result.paused");
  if (r.Err == "ignored") return T("result.ignored");
  return T("result.failed");
}

// Waits on both engine channels and posts what arrives to the GUI thread, where apply and
// setStatus run. It blocks and does not return, so it needs a task of its own. The posted closures
// hold a weak reference and do nothing once the UI is gone.
void UI::consumeEvents() {
  auto w = weak();
  for (;;) {
    std::optional<Event> ev;
    std::optional<Status> st;
    base::Select()
        .Recv(engine->Events, [&](std::optional<Event> v) { ev = std::move(v); })
        .Recv(engine->Status, [&](std::optional<Status> v) { st = v; })
        .Wait();
    // The closure owns the event and is mutable so that it can move it on into apply instead of
    // copying it.
    if (ev)
      app.RunOnMain([w, e = std::move(*ev)]() mutable {
        if (auto ui = w.lock()) ui->apply(std::move(e));
      });
    if (st)
      app.RunOnMain([w, s = *st] {
        if (auto ui = w.lock()) ui->setStatus(s);
      });
  }
}

void UI::apply(Event ev) {
  const std::string size = humanSize(ev.Bytes);
  const std::optional<DeviceIDs> targets = targetsOf(ev);
  // Transfer rows and the received history first.
  xferApply(*this, ev);
  switch (ev.Kind) {
    case EvLog:
      pushMarked("info", ev.Text);
      break;
    case EvSendStart: {
      // The mark lets EvSent tell a resend from a first send, so that the item is not counted as
      // sent twice.
      if (ev.Resend) resendIDs[ev.ID] = true;
      if (!ev.Batch) {
        std::string line;
        if (ev.Resend)
          line = Tf("log.resending", sendLabel(ev), int(ev.Targets.size()));
        else if (ev.ItemKind == KindFile)
          line = Tf("log.sendfile", ev.Text, size);
        else if (ev.Shot)
          line = Tf("log.shot", sendLabel(ev), size) + compLogSuffix(ev);
        else
          line = Tf("log.copied", itemLabel(ev), size) + compLogSuffix(ev);
        pushMarked("up", line);
      }
      if (targets && !ev.Batch) notify->Sending(ev.ItemKind, ev.Bytes, int(targets->size()));
      break;
    }
    case EvSendFailed:
      // A failed resend gets no count, so its mark is dropped here; otherwise it would outlive the
      // send.
      resendIDs.erase(ev.ID);
      break;
    case EvSent:
      if (panes.scheduleTrafficRefresh) panes.scheduleTrafficRefresh();
      // erase returns 1 for a marked resend, which then skips the count, and removes the mark in
      // the same call.
      if (panes.countSent && !resendIDs.erase(ev.ID)) panes.countSent(ev.ItemKind, ev.Bytes);
      // A routed send is logged and announced by onSendResult, device by device. Going on here
      // would report it a second time.
      if (targets) break;
      if (engine->hasPeer()) {
        if (ev.Batch)
          pushMarked("up", Tf("folder.log.sent", ev.Text, size));
        else if (ev.ItemKind == KindFile)
          pushMarked("up", Tf("log.sentfile", ev.Text, size));
        else
          pushMarked("up", Tf("log.sent", itemLabel(ev), size));
        if (!ev.Batch) notify->SendDone(ev.ItemKind, ev.Bytes);
      } else {
        pushMarked("warn", Tf("log.sent.nopeer", ev.ItemKind == KindFile ? ev.Text : itemLabel(ev), size));
      }
      break;
    case EvRecvStart:
      // The answer is not needed here. The call renews the batch's time, as the progress reports
      // do, so that one long file does not split its batch in two.
      if (ev.Batch) noteBatchFile(ev);
      if (!ev.Batch) {
        pushMarked("down", Tf("log.receiving", kindName(ev.ItemKind), size));
        notify->RecvStart(ev.ItemKind, ev.Bytes);
      }
      break;
    case EvRecvProgress:
      if (ev.Batch) noteBatchFile(ev);
      if (trayStatus) {
        trayStatus->label = Tf("log.progress", ev.Percent);
        if (desk) desk->RefreshMenu();
      }
      break;
    case EvReceived:
      if (panes.scheduleTrafficRefresh) panes.scheduleTrafficRefresh();
      if (panes.countRecv) panes.countRecv(ev.ItemKind, ev.Bytes);
      pushMarked("down", Tf("log.received", itemLabel(ev), size));
      // The names come from the senders in the roles, not from the event.
      notify->RecvDone(ev.ItemKind, devNames(roles.Normalize().SenderIDs));
      buildTray();
      setStatus(lastStatus);
      break;
    case EvRecvFile:
      if (panes.scheduleTrafficRefresh) panes.scheduleTrafficRefresh();
      if (panes.countRecv) panes.countRecv(KindFile, ev.Bytes);
      // A file of a batch gets one log line, without the line for its path and without a notice,
      // so a large folder does not flood the desktop.
      if (ev.Batch) {
        noteBatchFile(ev);
        pushMarked("down", Tf("folder.log.recv", ev.Text, size));
        setStatus(lastStatus);
        break;
      }
      pushMarked("down", Tf(ev.PasteOK ? "log.recvfile" : "log.recvfile.saved", ev.Text, size));
      pushMarked("info", Tf("log.savedto", ev.Path));
      notify->RecvFile(ev.Text, ev.Bytes, ev.Path);
      buildTray();
      setStatus(lastStatus);
      break;
    case EvRenamed:
      if (started) refreshThen(nullptr);
      break;
    case EvVoice:
      if (panes.setVoiceLocal) panes.setVoiceLocal(ev.Voice.Sender, ev.Voice.Receiver, ev.Voice.On);
      break;
    case EvWarn:
      Logf("[警告] %s", ev.Text);
      pushMarked("warn", ev.Text);
      // Two of the engine's warnings give their notice a cause by which it can be told from
      // others; the rest pass an empty one.
      notify->Warn(saysOf(ev),
                   ev.Key == "engine.cantreach" ? kCauseRelay
                   : ev.Key == "engine.nopeer"  ? kCauseNoPeer
                                                : std::string_view());
      break;
    case EvError:
      Logf("[错误] %s", ev.Text);
      // Three files of a batch that fail for the same cause give three of these lines but one
      // notice. An error outside a batch, or one that is not a failed save, gives a notice each
      // time.
      pushMarked("warn", ev.Text);
      // The files of a batch that could not be saved are each marked; the notice comes
      // once per batch and cause.
      if (!(ev.Batch && isSaveFailure(ev)) || noteBatchFile(ev))
        notify->Error(saysOf(ev));
      break;
    case EvAuthLost:
      Logf("[账号] %s", ev.Text);
      pushMarked("warn", ev.Text);
      notify->Error(ev.Text);
      if (panes.handleAuthLost) panes.handleAuthLost();
      break;
    case EvRoles: {
      // An ID of 0 means the event brings none. The configuration is written only when the ID
      // differs, not at each roles event.
      if (ev.You != 0 && ev.You != cfg.ServerDevID) {
        cfg.ServerDevID = ev.You;
        (void)SaveConfig(cfg);
      }
      // An event without roles is still applied when roles are set here, since that is how they
      // are cleared. If neither side has roles, just the card and the header are redrawn.
      if (roles.Set() || ev.Sender != 0 || !ev.Senders.empty() || !ev.Receivers.empty()) {
        Roles r;
        r.SenderID = ev.Sender;
        r.SenderIDs = ev.Senders;
        r.ReceiverIDs = ev.Receivers;
        r.Duplex = ev.Duplex;
        // Without the pane's hook, the roles are stored, handed to the engine and shown from here.
        if (panes.setRolesLocal) {
          panes.setRolesLocal(true, r);
        } else {
          roles = r.Normalize();
          engine->SetRolesDuplex(roles.SenderIDs, roles.ReceiverIDs, roles.Duplex);
          refreshHeader();
          buildTray();
        }
      } else {
        if (panes.refreshRolesCard) panes.refreshRolesCard();
        refreshHeader();
      }
      if (started && !acctInfo) refreshThen(nullptr);
      break;
    }
    case EvSendResult:
      onSendResult(ev);
      break;
    case EvPickRemembered: {
      // The fixed mode is saved and given to the engine before the receivers are, so that they
      // arrive with the mode they belong to.
      cfg.SetPickMode(kPickFixed);
      (void)SaveConfig(cfg);
      engine->SetPrefs(cfg);
      Roles r = shownRoles();
      r.ReceiverIDs = ev.Targets;
      // The single receiver is cleared so that the old one does not stay beside the new list.
      r.ReceiverID = 0;
      if (panes.applyRoles) {
        panes.applyRoles(false, r);
      } else {
        roles = r.Normalize();
        engine->SetRolesDuplex(roles.SenderIDs, roles.ReceiverIDs, roles.Duplex);
      }
      pushMarked("info", Tf("pick.remembered", devNames(ev.Targets)));
      break;
    }
    case EvJoined:
      onDeviceJoined(ev.Joined);
      break;
    default:
      break;  // kinds outside 1-19
  }
}

// Names and states are looked up at each call, so calling again with the same result gives the
// lines in the language then set.
std::vector<std::string> UI::resultLines(const SendResult& r) {
  std::vector<std::string> lines;
  lines.reserve(r.Results.size());
  for (const auto& d : r.Results) lines.push_back(devName(d.ID) + " " + deviceStateText(d));
  return lines;
}

void UI::onSendResult(const Event& ev) {
  if (!ev.Result) return;
  const SendResult r = *ev.Result;
  // Kept by ID for resend, which reads the missing devices from it. A later result for the same ID
  // replaces the earlier one.
  xferResult[r.ID] = r;
  const std::string label = ev.ItemKind == KindFile ? ev.Text : itemLabel(ev);
  if (panes.xferSetResult) panes.xferSetResult(r.ID, r);
  // A legacy result is reported as simply sent, and the lines per device are skipped.
  if (r.Legacy) {
    pushMarked("up", Tf("log.sent", label, humanSize(ev.Bytes)));
    if (!r.Batch) notify->SendDone(ev.ItemKind, ev.Bytes);
    return;
  }
  const std::vector<std::string> lines = resultLines(r);
  const bool all = r.AllDelivered();
  const int delivered = r.Delivered();
  const int total = int(r.Results.size());
  // A late result updates one already reported. It gives a notice only when it completes the
  // delivery; otherwise a log line is enough.
  if (r.Late) {
    if (all) {
      // The notice of an earlier incomplete result carries this same cause, so it is ended before
      // the success is announced.
      endUnshown(resultCause(r.ID));
      pushMarked("up", Tf("log.delivered.late", label, base::Join(lines, " · ")));
      if (!r.Batch) notify->SendResult(r, lines);
    } else {
      pushMarked("warn", Tf("log.delivered.some", label, delivered, total, base::Join(lines, " · ")));
    }
    if (panes.updateResultWindow) panes.updateResultWindow(label, r);
    return;
  }
  if (all)
    pushMarked("up", Tn("log.delivered.all", label, total));
  else
    pushMarked("warn", Tf("log.delivered.some", label, delivered, total, base::Join(lines, " · ")));
  if (r.Batch) return;
  // The lines of a notice kept in the window are made again in the language it is drawn in.
  notify->SendResult(r, [w = weak(), r] {
    auto ui = w.lock();
    return ui ? ui->resultLines(r) : std::vector<std::string>{};
  });
  if (!all && panes.showResultWindow) panes.showResultWindow(label, r);
}

// Sends again to the devices that the stored result lists as missing. An unknown ID or a result
// with none missing does nothing. The request runs on a task and its outcome is handled back on
// the GUI thread.
void UI::resend(uint64_t id) {
  auto it = xferResult.find(id);
  if (it == xferResult.end()) return;
  const DeviceIDs missing = it->second.Missing();
  if (missing.empty()) return;
  // The engine may wait up to 30 s for room in its queue: not on the GUI thread.
  auto w = weak();
  // The task works on copies and does not touch the UI object, which may be gone while it waits.
  auto fn = ops.resend;
  toolkit::App* a = &app;
  go("补发", [w, a, fn, id, missing] {
    base::Error err = fn ? fn(id, missing) : base::Error(T("folder.notrunning"));
    a->RunOnMain([w, id, err] {
      auto ui = w.lock();
      if (!ui) return;
      // On failure the row and the stored result stay, so the user can try again.
      if (err) {
        const std::string text = isResendExpired(err) ? T("resend.expired") : err.Text();
        ui->pushMarked("warn", text);
        ui->notify->Warn(text);
        return;
      }
      if (ui->panes.xferFinished && ui->panes.xferFinished(id) && ui->panes.xferRemove) ui->panes.xferRemove(id);
      // With the result gone, another resend of this ID finds nothing to do until a new result is
      // stored.
      ui->xferResult.erase(id);
      ui->endUnshown(resultCause(id));
    });
  });
}

void UI::onDeviceJoined(int64_t id) {
  const int64_t me = myDevID();
  // With senders {5}, device 5 reacts and device 7 does not. With no senders set, every device
  // reacts. An own ID of 0 is not known yet and does not count as a sender.
  const bool sender = me != 0 && roles.HasSender(me);
  if (!sender && !roles.SenderIDs.empty()) return;
  auto w = weak();
  auto reaction = [w, id] {
    auto ui = w.lock();
    if (!ui) return;
    const std::string name = ui->devName(id);
    ui->pushMarked("info", Tf("joined.log", name));
    ui->notify->DeviceJoined(name);
    if (ui->panes.showJoinedWindow) ui->panes.showJoinedWindow(id, name);
  };
  if (!started) {
    reaction();
    return;
  }
  // The refresh brings the new device's name; without it (one already running, a failure)
  // the reaction still runs, with the name known so far.
  refreshThen(reaction);
}

// The hook must return true only if it takes over followUp. On false, or without a hook, followUp
// is posted from here; a wrong answer would run it twice or not at all.
void UI::refreshThen(std::function<void()> followUp) {
  auto fn = panes.refreshAccountInfoThen;
  toolkit::App* a = &app;
  go("账号刷新", [fn, a, followUp] {
    const bool done = fn && fn(false, followUp);
    if (!done && followUp) a->RunOnMain(followUp);
  });
}

}  // namespace tandril
