// The voice pairing: the client's copy, its posts, the helper process that follows it, the
// hero's voice pill, the device rows' voice pills and the popup menu they open.
#include "base/task_count.h"
#include "client/core/i18n.h"
#include "client/roles/ui_roles.h"
#include "client/ui/theme.h"
#include "client/ui/ui_icons.h"
#include "client/ui/ui_kit.h"
#include "client/ui/ui_layout.h"
#include "toolkit/app.h"
#include "toolkit/canvas.h"

namespace tandril {

namespace {
// Bounds the SetVoice request made by pushVoice.
constexpr base::Duration kVoicePostTimeout = std::chrono::seconds(15);
}

// A pair needs two different non-zero ids. Until the account's device list is known that is
// enough; afterwards both ids must be in the list.
bool rolesPane::voiceValid(int64_t s, int64_t r, bool) const {
  if (s == 0 || r == 0 || s == r) return false;
  if (!ui.acctInfo) return true;
  bool hasS = false, hasR = false;
  for (const auto& d : ui.acctInfo->Devices) {
    hasS = hasS || d.ID == s;
    hasR = hasR || d.ID == r;
  }
  return hasS && hasR;
}

// Both a tap and the server's answer change the pairing through here. The new value must be stored
// before the last two calls, since voiceMode reads it to choose the pill and the helper's role.
void rolesPane::setVoiceLocal(int64_t s, int64_t r, bool on) {
  const VoiceState next{s, r, on};
  // The failure mark survives a call that changes nothing, so a server answer confirming the same
  // pairing does not start a failing helper again.
  if (!(next == voice)) voiceFailKey.clear();
  voice = next;
  // Counts calls, even those with equal values; pushVoice compares it to see whether its own
  // change is still the latest.
  ++voiceGen_;
  refreshVoiceBtn();
  syncVoiceProc();
}

// The role the helper should have on this device, or "" when none should run. An unknown own id of
// 0 is excluded first, because an unset Sender or Receiver is 0 as well and would match it.
std::string rolesPane::voiceMode() const {
  if (!ui.cfg.LoggedIn() || !voice.On || ui.cfg.E2EKey.empty()) return "";
  const int64_t me = myDevID();
  if (me != 0 && me == voice.Sender) return "send";
  if (me != 0 && me == voice.Receiver) return "recv";
  return "";
}

std::string rolesPane::voiceSecretFor(const std::string& mode) const {
  return mode.empty() ? "" : voiceSecret(ui.cfg.E2EKey, voice.Sender, voice.Receiver);
}

// Brings the helper in line with the wanted state. The job is handed to one worker, which applies
// it and reports back on the main thread through voiceOutcome. With again set, a configuration
// that was already requested is applied once more, as the restart after an exit needs.
void rolesPane::syncVoiceProc(bool again) {
  if (!ui.started) return;
  const std::string mode = voiceMode();
  const std::string secret = voiceSecretFor(mode);
  const std::string key = voiceKeyOf(mode, secret);
  // A configuration that failed is not tried again until voiceFailKey is cleared or the key
  // changes.
  if (!mode.empty() && key == voiceFailKey) return;
  if (!mode.empty() && key == voiceStartKey_ && !again) return;
  // Emptied when no helper is wanted, so switching the same pair on again is not taken for a
  // repeat.
  voiceStartKey_ = mode.empty() ? std::string() : key;
  auto apply = voiceApply;
  auto w = weak();
  toolkit::App* app = &ui.app;
  const uint64_t seq = ++voiceJobSeq_;
  // The exit callback moves to the main thread and does nothing if the pane is gone by then. It
  // carries key and seq so that onVoiceExit can tell which start it belongs to.
  auto onExit = [app, w, key, seq](base::Duration runTime) {
    app->RunOnMain([w, key, seq, runTime] {
      if (auto p = w.lock()) p->onVoiceExit(key, seq, runTime);
    });
  };
  voiceJob job{mode, secret, key, ui.cfg.Token, ui.cfg.AccountID, seq, onExit};
  auto q = voiceQ_;
  {
    std::lock_guard<std::mutex> l(q->mu);
    // There is one slot, not a queue: a job the worker has not taken yet is overwritten. For a
    // quick on, off, on, states in between may be skipped, but the last one is applied.
    q->next = std::move(job);
    if (q->busy) return;
    q->busy = true;
  }
  std::weak_ptr<UI> wu = ui.weak_from_this();
  ui.go("语音", base::Counted(tasks_, [q, apply, app, w, wu] {
    for (;;) {
      voiceJob next;
      {
        std::lock_guard<std::mutex> l(q->mu);
        if (!q->next) {
          // Cleared under the same lock as the check for a next job. A job stored just before is
          // seen here, and one stored just after finds busy false and starts a new worker.
          q->busy = false;
          return;
        }
        next = std::move(*q->next);
        q->next.reset();
      }
      // Runs without the lock, so syncVoiceProc can store a newer job while the helper is being
      // started or stopped.
      base::Result<bool> started = apply(next.mode, next.secret, next.onExit);
      app->RunOnMain([w, wu, next, started] {
        auto u = wu.lock();
        auto p = w.lock();
        if (!u || !p) return;
        // Raised even when the login has changed since; otherwise onVoiceExit would go on taking
        // this reconciliation for unfinished.
        p->voiceDoneSeq_ = std::max(p->voiceDoneSeq_, next.seq);
        if (p->sameLogin(next.token, next.account)) p->voiceOutcome(next, started);
      });
    }
  }));
}

void rolesPane::voiceOutcome(const voiceJob& job, const base::Result<bool>& started) {
  // A newer reconciliation replaced this one's configuration: its failure marks only itself.
  const bool current = job.seq == voiceJobSeq_;
  if (!started) {
    if (current) voiceFailKey = job.key;
    if (started.error().Is(errVoiceBinaryNotFound))
      ui.pushMarked("warn", T("voice.notfound"));
    else
      ui.pushMarked("warn", Tf("voice.failed", started.error().Text()));
  } else if (!job.mode.empty() && *started) {
    // Only a helper that this reconciliation started: one left running was noted before.
    ui.pushMarked("info", T(job.mode == "send" ? "voice.started.send" : "voice.started.recv"));
  }
  refreshVoiceBtn();
}

// An exit ends in one of three ways: ignored as out of date, followed by a delayed restart after a
// run of at least kVoiceMinRun, or marked as a failure after a shorter one.
void rolesPane::onVoiceExit(const std::string& key, uint64_t seq, base::Duration runTime) {
  // The exit of a configuration that was replaced says nothing about the one now wanted, nor
  // does that of an older start while a newer reconciliation, which answers for itself, is
  // still under way.
  const std::string mode = voiceMode();
  // Example: start 4 exits while job 5 is the newest. If voiceDoneSeq_ is still 4, the exit is
  // ignored; once it is 5 and the key is the same, the exit counts, since job 5 may have left that
  // helper running.
  if (mode.empty() || key != voiceKeyOf(mode, voiceSecretFor(mode)) || (seq != voiceJobSeq_ && voiceDoneSeq_ != voiceJobSeq_)) {
    refreshVoiceBtn();
    return;
  }
  if (runTime >= kVoiceMinRun) {
    ui.pushMarked("info", T("voice.restart"));
    auto w = weak();
    // Leaves at most one restart pending.
    if (voiceRestart_) voiceRestart_->Stop();
    voiceRestart_ = ui.app.AfterFunc(kVoiceRestartDelay, [w] {
      // Passes true because voiceStartKey_ still holds this key and would stop the call. The role
      // is worked out afresh then, so a switch-off during the delay is respected.
      if (auto p = w.lock()) p->syncVoiceProc(true);
    });
    return;
  }
  // Marking the key ends the cycle: syncVoiceProc refuses this configuration, and the pill shows
  // the failure.
  voiceFailKey = key;
  const std::string why = voiceError ? voiceError() : "";
  // A function rather than a string, so the notice can have its wording looked up when it is
  // shown; the reason itself is captured now.
  auto text = [why] { return Tf("voice.failed", why.empty() ? T("voice.failed.unknown") : why); };
  ui.pushMarked("warn", text());
  ui.notify->pushImportant(Notice{[] { return T("voice.title"); }, text, ""});
  refreshVoiceBtn();
}

toolkit::ContainerPtr rolesPane::voiceBtn(const std::string& ink) {
  voiceBox = newStack({});
  voiceHeroBg = ink;
  paintVoiceBtn();
  return voiceBox;
}

void rolesPane::paintVoiceBtn() {
  if (!voiceBox) return;
  std::string text, pill, fg;
  // Failure is shown only on a device that has a role in the pairing; others show the plain "on"
  // state.
  if (voice.On && !voiceFailKey.empty() && !voiceMode().empty()) {
    text = T("voice.btn.fail"), pill = "zephra.warn", fg = "zephra.warnInk";
  } else if (voice.On) {
    text = T("voice.btn.on"), pill = "zephra.onDark", fg = voiceHeroBg;
  } else {
    text = T("voice.btn.off"), pill = "zephra.onDark16", fg = "zephra.heroDim";
  }
  auto bg = toolkit::NewRectangle(cc(pill));
  bg->radius = 999;
  auto row = insets(hrow(5, -1, {lineIcon("mic", fg, 14), txt(text, fg, true, 12)}), 5, 11, 5, 9);
  auto w = weak();
  auto c = newClickable(newStack({bg, row}), [w] {
    if (auto p = w.lock()) p->toggleVoice();
  });
  voiceBox->RemoveAll();
  voiceBox->Add(c);
  voiceBox->Refresh();
}

void rolesPane::refreshVoiceBtn() {
  if (voiceBox) paintVoiceBtn();
}

// Switching off keeps the pair for next time. Switching on reuses the stored pair if it is valid,
// else takes the first shown sender and receiver.
void rolesPane::toggleVoice() {
  if (voice.On) {
    pushVoice(voice.Sender, voice.Receiver, false);
    return;
  }
  int64_t s = voice.Sender, r = voice.Receiver;
  if (!voiceValid(s, r)) {
    const Roles shown = shownRoles();
    s = shown.SenderIDs.empty() ? 0 : shown.SenderIDs.front();
    r = shown.ReceiverIDs.empty() ? 0 : shown.ReceiverIDs.front();
  }
  // The fallback pair may fail too: an empty list gives 0, and device 7 at the head of both lists
  // gives the pair 7, 7.
  if (!voiceValid(s, r)) {
    ui.pushMarked("warn", T("voice.needpair"));
    return;
  }
  voiceFailKey.clear();
  pushVoice(s, r, true);
}

// A device cannot be both ends, and an incomplete pair cannot be on: (7, 7) becomes (7, 0),
// switched off.
void rolesPane::setVoicePair(int64_t s, int64_t r) {
  if (r == s) r = 0;
  const bool on = s != 0 && r != 0 ? voice.On : false;
  pushVoice(s, r, on);
}

// Applies the change at once and then posts it. The server's answer replaces the local state, and
// a failure restores the state from before the tap. Until ui.started is set, the change stays
// local.
void rolesPane::pushVoice(int64_t s, int64_t r, bool on) {
  const VoiceState before = voice;
  setVoiceLocal(s, r, on);
  if (!ui.started) return;
  const uint64_t seq = ++voiceSeq_;
  // Read after setVoiceLocal, so it names this tap's own change. If a second tap follows and this
  // post then fails, voiceGen_ has moved on and the newer pairing stays.
  const uint64_t gen = voiceGen_;
  const Config c = ui.cfg;
  auto make = accountClient;
  base::Clock* clock = &ui.clock;
  post("语音开关", [c, s, r, on, make, seq, gen, before, clock]() -> std::function<void(rolesPane&)> {
    base::Result<Roles> answer = [&]() -> base::Result<Roles> {
      auto client = make(c);
      if (!client) return client.error();
      auto ctx = base::Context::WithTimeout(base::Context::Background(), kVoicePostTimeout, *clock);
      return client->SetVoice(ctx, c.Token, s, r, on);
    }();
    return [answer, seq, gen, before](rolesPane& p) {
      if (answer) {
        // An answer to an older tap would undo the newer one.
        if (seq != p.voiceSeq_) return;
        const VoiceState v = answer->Voice();
        p.setVoiceLocal(v.Sender, v.Receiver, v.On);
        return;
      }
      p.ui.pushMarked("warn", Tf("voice.setfail", answer.error()));
      // Roll back only while this tap's pairing is still the one in force.
      if (gen == p.voiceGen_) p.setVoiceLocal(before.Sender, before.Receiver, before.On);
    };
  });
}

// Each entry carries the complete pair that results from it. With sender 3, receiver 5 and d = 5,
// send gives (5, 0), receive gives (3, 5) and none gives (3, 0).
std::vector<menuAction> rolesPane::voiceMenu(int64_t d, std::function<void()> after) {
  const int64_t vs = voice.Sender, vr = voice.Receiver;
  auto w = weak();
  auto act = [w, after](int64_t s, int64_t r) {
    return [w, after, s, r] {
      if (auto p = w.lock()) p->setVoicePair(s, r);
      if (after) after();
    };
  };
  std::vector<menuAction> m;
  m.push_back({T("voice.menu.send"), false, false, act(d, vr == d ? 0 : vr)});
  m.push_back({T("voice.menu.recv"), false, false, act(vs == d ? 0 : vs, d)});
  if (d == vs || d == vr)
    m.push_back({T("voice.menu.none"), false, true, act(vs == d ? 0 : vs, vr == d ? 0 : vr)});
  return m;
}

ObjectPtr rolesPane::voiceDeviceBtn(int64_t d, std::shared_ptr<toolkit::Window>, std::function<void()> after) {
  std::string text, fg, bg;
  if (d == voice.Sender) {
    text = T("voice.dev.send"), fg = "zephra.accent", bg = "zephra.accentBg";
  } else if (d == voice.Receiver) {
    text = T("voice.dev.recv"), fg = "zephra.okFg", bg = "zephra.okBg";
  } else {
    text = T("voice.dev.none"), fg = "zephra.text3", bg = "zephra.track";
  }
  auto row = insets(hrow(4, -1, {lineIcon("mic", fg, 12), txt(text, fg, true, 11.5)}), 4, 9, 4, 8);
  auto w = weak();
  auto c = newClickable(solidBox(row, bg, 12), nullptr);
  // The handler is stored in the clickable itself, so a shared pointer captured there would keep
  // it alive for good. It is therefore assigned after construction.
  std::weak_ptr<clickable> wc = c;
  c->onTap = [w, wc, d, after] {
    auto p = w.lock();
    auto anchor = wc.lock();
    // The menu is built at the tap, from the pairing as it is at that moment.
    if (p && anchor) p->popupMenu(anchor, p->voiceMenu(d, after));
  };
  return c;
}

// The rows need a way to close a popup that does not exist yet. They share the hide slot, which is
// filled once showPopup has returned.
void rolesPane::popupMenu(const ObjectPtr& anchor, std::vector<menuAction> entries) {
  toolkit::Canvas* canvas = anchor ? anchor->OwningCanvas() : nullptr;
  if (!canvas || !showPopup) return;
  auto hide = std::make_shared<std::function<void()>>();
  std::vector<ObjectPtr> rows;
  for (auto& e : entries) {
    if (e.sep) rows.push_back(insets(hline(), 4, 6, 4, 6));
    auto label = txt(e.label, e.danger ? "zephra.errFg" : "zephra.text", false, 13);
    auto cell = newStack({minSize(toolkit::NewRectangle(toolkit::Color{}), 160, 32),
                          insets(vcentered(label), 0, 10, 0, 10)});
    auto run = e.run;
    rows.push_back(newClickable(cell, [hide, run] {
      if (*hide) (*hide)();
      if (run) run();
    }));
  }
  auto content = inset(vgap(0, rows), 2);
  const toolkit::Position a = anchor->AbsolutePos();
  const toolkit::Size as = anchor->GetSize();
  // Puts the menu 2 below the anchor with their right edges in line: an anchor at x 200, 60 wide,
  // and content 160 wide give x = 100.
  const toolkit::Position at{a.x + as.w - content->MinSize().w, a.y + as.h + 2};
  *hide = showPopup(*canvas, content, at);
  popupHide = *hide;
  popupContent = content;
}

}  // namespace tandril
