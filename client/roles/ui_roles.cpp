// The roles as the UI shows them, the role actions and their posts, the page choice, and
// the installation of this area's hooks.
#include "client/roles/ui_roles.h"

#include "client/roles/ui_account.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "base/task.h"
#include "base/task_count.h"
#include "base/utf.h"
#include "client/core/crashlog.h"
#include "client/core/i18n.h"
#include "client/core/version.h"
#include "client/shell/pane_registry.h"
#include "client/ui/ui_kit.h"
#include "client/ui/ui_layout.h"
#include "toolkit/app.h"
#include "toolkit/dialog.h"
#include "toolkit/popup.h"
#include "toolkit/widgets.h"
#include "toolkit/window.h"

namespace tandril {

namespace {
// Keeps the sender, receiver and duplex roles in step between the UI, the engine and the account
// service. An action such as setSender or setPartner derives new Roles from shownRoles and hands
// them to applyRoles, which shows a user's choice at once through setRolesLocal and then posts it
// on a background task. The answer comes back on the GUI thread to rolesAnswer, which keeps or
// replaces what is shown. Account snapshots enter through onAccountInfo and reach the same
// setRolesLocal. Rebuilding the card also settles the page mode, which the transfer area follows.
// installRoles creates the pane and connects it to the UI's hooks.
constexpr base::Duration kPostTimeout = std::chrono::seconds(15);
constexpr size_t kMaxReceivers = 5;

int64_t first(const std::vector<int64_t>& v) { return v.empty() ? 0 : v.front(); }
}  // namespace

// An id of 0 means nobody. oneToOne(7, 7) gives sender 7 without a receiver, and oneToOne(0, 7)
// gives receiver 7 without a sender.
Roles oneToOne(int64_t sender, int64_t receiver) {
  Roles r;
  if (sender != 0) r.SenderIDs = {sender};
  if (receiver != 0 && receiver != sender) r.ReceiverIDs = {receiver};
  return r.Normalize();
}

std::string humanAgo(int64_t lastSeen, int64_t serverTime, base::Clock& clock) {
  if (serverTime == 0)
    serverTime = std::chrono::duration_cast<std::chrono::seconds>(clock.WallNow().time_since_epoch()).count();
  // Whole units come from integer division: 89 s is still "just now", 90 s gives 1 minute, 3599 s
  // gives 59 minutes and 86400 s gives 1 day. A lastSeen ahead of serverTime makes d negative and
  // also reads as "just now".
  const int64_t d = serverTime - lastSeen;
  if (d < 90) return T("acct.justnow");
  if (d < 3600) return Tf("acct.minago", d / 60);
  if (d < 86400) return Tf("acct.hourago", d / 3600);
  return Tn("acct.dayago", d / 86400);
}

std::string platformLabel(const std::string& platform) {
  if (platform == "linux") return "Linux";
  if (platform == "darwin") return "Mac";
  if (platform == "windows") return "Windows";
  return platform;
}

// The length is counted in characters, not bytes, so 32 characters of three bytes each still pass.
// A name of spaces alone trims to nothing and fails.
std::pair<std::string, bool> validDeviceName(std::string_view name) {
  std::string trimmed(base::TrimSpace(name));
  const size_t n = base::RuneCount(trimmed);
  return {trimmed, n >= 1 && n <= 32};
}

rolesPane::rolesPane(UI& u) : ui(u) {
  voiceApply = [this](const std::string& mode, const std::string& secret,
                      voiceProc::ExitCallback onExit) -> base::Result<bool> {
    voiceProc& vp = ui.voice ? *ui.voice : voiceHelper();
    // Whether apply started a helper is read from the process id. The same id afterwards means the
    // old helper kept running, and no id means none runs; both give false.
    const std::optional<pid_t> before = vp.pid();
    if (base::Error err = vp.apply(mode, secret, std::move(onExit))) return err;
    const std::optional<pid_t> after = vp.pid();
    return after.has_value() && after != before;
  };
  voiceError = [] { return lastVoiceError(); };
  accountClient = [](const Config& c) { return NewAccountClient(c.ServerURL); };
  showPopup = [](toolkit::Canvas& canvas, ObjectPtr content, toolkit::Position at) -> std::function<void()> {
    auto p = toolkit::NewPopUp(std::move(content), &canvas);
    p->ShowAt(at);
    // The returned hide function does not keep the popup alive, and calling it after the popup is
    // gone does nothing.
    std::weak_ptr<toolkit::PopUp> w = p;
    return [w] {
      if (auto x = w.lock()) x->Hide();
    };
  };
}

// ---- view model ----

std::vector<deviceOpt> rolesPane::roleDevOpts(bool asShown) const {
  const int64_t me = myDevID();
  const bool connected = ui.engine->online.load();
  // Without a device list from the account, the only entry is this device, described from the
  // local configuration.
  if (!ui.acctInfo || ui.acctInfo->Devices.empty()) {
    deviceOpt o;
    o.ID = me;
    o.Name = ui.cfg.DeviceName;
    o.Label = T("roles.this") + " · " + ui.cfg.DeviceName;
    // The platform this device registers with.
    o.OS = platformLabel(std::string(PlatformOS()));
    o.Online = connected;
    o.IsMe = true;
    return {o};
  }
  std::vector<DeviceInfo> devs = ui.acctInfo->Devices;
  // This device comes first, the others by most recent contact. The stable sort keeps the
  // account's order for equal times, so rows do not jump between refreshes.
  std::stable_sort(devs.begin(), devs.end(), [](const DeviceInfo& a, const DeviceInfo& b) {
    if (a.IsThis != b.IsThis) return a.IsThis;
    return a.LastSeen > b.LastSeen;
  });
  // Names are counted beforehand because a label needs its short code only where two devices share
  // a name.
  std::map<std::string, int> names;
  for (const auto& d : devs) names[d.Name]++;
  const bool known = !asShown || ui.presenceKnown();
  const std::map<int64_t, bool> online = ui.engine->OnlineIDs();
  std::vector<deviceOpt> out;
  out.reserve(devs.size());
  for (const auto& d : devs) {
    deviceOpt o;
    o.ID = d.ID;
    o.Name = d.Name;
    o.Label = d.Name;
    if (names[d.Name] > 1 && !d.CodeShort.empty()) o.Label = d.Name + " · " + d.CodeShort;
    o.IsMe = d.IsThis || (me != 0 && d.ID == me);
    if (o.IsMe) o.Label = T("roles.this") + " · " + o.Label;
    if (!known) {
      // The engine's set, once it has entries, outranks the snapshot: a device missing from it
      // counts as offline even if the snapshot says online. The snapshot's flag serves only while
      // the set is empty.
      o.Online = false;
    } else if (!online.empty()) {
      auto it = online.find(d.ID);
      o.Online = it != online.end() && it->second;
    } else {
      o.Online = d.Online;
    }
    // This device's own connection is known first hand, so it overrides the result above, even
    // while presence is unknown.
    if (o.IsMe && connected) o.Online = true;
    o.OS = platformLabel(d.Platform);
    o.LastSeen = d.LastSeen;
    o.Seen = Tf("roles.seen", humanAgo(d.LastSeen, ui.acctInfo->ServerTime, ui.clock));
    out.push_back(std::move(o));
  }
  return out;
}

// Online devices come before offline ones, each group in the order of roleDevOpts. becomeDuplex
// relies on this when it takes the first entry as partner.
std::vector<int64_t> rolesPane::otherDevices() const {
  const int64_t me = myDevID();
  std::vector<int64_t> on, off;
  for (const auto& o : roleDevOpts(false)) {
    if (o.ID == me || o.IsMe) continue;
    (o.Online ? on : off).push_back(o.ID);
  }
  on.insert(on.end(), off.begin(), off.end());
  return on;
}

// An unknown id gives a default deviceOpt. The search covers ui.roleOpts, which refreshRolesCard
// fills, so it sees the devices as of that refresh.
deviceOpt rolesPane::devOpt(int64_t id) const {
  for (const auto& o : ui.roleOpts)
    if (o.ID == id) return o;
  return {};
}

toolkit::ContainerPtr rolesPane::buildRolesCard() {
  // The body must exist before the refresh, which returns at once without it.
  rolesBody = vgap(14, {});
  refreshRolesCard();
  return rolesBody;
}

void rolesPane::refreshRolesCard() {
  // Paired by a code, the main page has no roles card.
  if (!rolesBody || ui.codeMode()) return;
  shotBtn = nullptr;
  ui.roleOpts = roleDevOpts();
  const Roles r = shownRoles();
  const int64_t me = myDevID();
  int page = pageNone;
  std::vector<ObjectPtr> items;
  // Duplex is tested first because a device in a duplex pair is also listed as sender or receiver.
  // With sender 3, receiver 7 and duplex on, device 7 would otherwise land on the receiver page.
  if (r.Duplex && r.InPair(me)) {
    page = pageDuplex;
    items = {duplexHero(r), sendToSection(ui.roleOpts, r)};
  } else if (me != 0 && r.HasSender(me)) {
    page = pageSender;
    items = {senderHero(), sendToSection(ui.roleOpts, r)};
  } else if (me != 0 && r.HasReceiver(me)) {
    page = pageReceiver;
    items = {receiverHero()};
  } else {
    items = {unsetCard(ui.roleOpts, r)};
  }
  rolesBody->RemoveAll();
  for (auto& o : items) rolesBody->Add(o);
  rolesBody->Refresh();
  applyPageRole(page);
  ui.refreshHeader();
  if (ui.pageBody) ui.pageBody->Refresh();
}

void rolesPane::applyPageRole(int mode) {
  // Set before the hooks run, since the empty view chooses its content by this mode.
  ui.pageMode = mode;
  if (ui.xferTitle) {
    ui.xferTitle->text = T(mode == pageReceiver ? "recv.title" : "xfer.title");
    ui.xferTitle->Refresh();
  }
  if (ui.panes.paintEmptyView) ui.panes.paintEmptyView();
  if (ui.panes.paintRecvHist) ui.panes.paintRecvHist();
  if (ui.panes.xferRelayout) ui.panes.xferRelayout();
}

// ---- role actions ----

void rolesPane::takeOver() { setSender(myDevID()); }

// With sender 3 and receiver 7, setSender(7) swaps them, while setSender(5) keeps receiver 7 and
// drops 3. With sender 3 alone, setSender(5) turns 3 into the receiver. Receivers after the first
// are dropped.
void rolesPane::setSender(int64_t d) {
  const Roles s = shownRoles();
  const int64_t s1 = first(s.SenderIDs), r1 = first(s.ReceiverIDs);
  if (d == 0) return;
  // Picking the current sender changes nothing only if the roles are already one-way with at most
  // one receiver. Otherwise the call goes on and reduces them to that form.
  if (d == s1 && s.SenderIDs.size() == 1 && s.ReceiverIDs.size() <= 1 && !s.Duplex) return;
  int64_t x = 0;
  if (r1 != 0 && r1 != d)
    x = r1;
  else
    x = s1 == d ? 0 : s1;
  applyRoles(false, oneToOne(d, x));
}

// Making the current sender the receiver leaves no sender: with sender 3, setReceiver(3) applies
// oneToOne(0, 3). An id of 0 clears the receiver.
void rolesPane::setReceiver(int64_t d) {
  const Roles s = shownRoles();
  int64_t s1 = first(s.SenderIDs);
  if (s1 == d) s1 = 0;
  applyRoles(false, oneToOne(s1, d));
}

void rolesPane::becomeReceiver() { makeReceiver(myDevID()); }

// Leaving a duplex pair makes the partner the sender. Otherwise the first sender remaining without
// d stays, and if d was the only one, nobody sends.
void rolesPane::makeReceiver(int64_t d) {
  if (d == 0) return;
  const Roles s = shownRoles();
  int64_t x = 0;
  if (s.Duplex && s.InPair(d))
    x = s.Partner(d);
  else
    x = first(s.WithoutSender(d).SenderIDs);
  const Roles next = oneToOne(x, d);
  if (next.Equal(s)) return;
  applyRoles(false, next);
}

void rolesPane::setPartner(int64_t p) {
  const int64_t me = myDevID();
  if (me == 0 || p == 0 || p == me) return;
  const Roles s = shownRoles();
  // A device that only receives keeps the receiver side, with the partner as sender; in other
  // cases this device takes the sender side.
  Roles next = s.HasReceiver(me) && !s.HasSender(me) ? oneToOne(p, me) : oneToOne(me, p);
  next.Duplex = true;
  next = next.Normalize();
  if (next.Equal(s)) return;
  applyRoles(false, next);
}

// The partner is sought in three steps: the present one, then the first sender if that is another
// device, then the first of otherDevices. Only when all three give 0 does the user get a warning.
void rolesPane::becomeDuplex() {
  const int64_t me = myDevID();
  if (me == 0) return;
  const Roles s = shownRoles();
  int64_t partner = s.Partner(me);
  if (partner == 0) {
    const int64_t s1 = first(s.SenderIDs);
    if (s1 != me) partner = s1;
  }
  if (partner == 0) partner = first(otherDevices());
  if (partner == 0) {
    ui.pushMarked("warn", T("roles.both.alone"));
    return;
  }
  setPartner(partner);
}

// Index 1 passes true to SetTrigger, other indexes false. A failed save is ignored, and the choice
// still reaches the engine.
void rolesPane::onTriggerPick(int index) {
  ui.cfg.SetTrigger(index == 1);
  (void)SaveConfig(ui.cfg);
  ui.engine->SetPrefs(ui.cfg);
  refreshRolesCard();
  ui.buildTray();
}

bool rolesPane::sameLogin(const std::string& token, int64_t account) const {
  return ui.cfg.LoggedIn() && ui.cfg.Token == token && ui.cfg.AccountID == account;
}

// body runs on the background task and must work from its own copies. What touches the pane
// belongs in the function it returns, which runs on the GUI thread; a null one ends the post
// silently. The login is captured now, so it can be compared with the one in force when the answer
// arrives.
void rolesPane::post(const std::string& label, std::function<std::function<void(rolesPane&)>()> body) {
  const std::string token = ui.cfg.Token;
  const int64_t account = ui.cfg.AccountID;
  auto w = weak();
  std::weak_ptr<UI> wu = ui.weak_from_this();
  toolkit::App* app = &ui.app;
  ui.go(label, base::Counted(tasks_, [w, wu, app, token, account, body = std::move(body)] {
    std::function<void(rolesPane&)> done = body();
    if (!done) return;
    app->RunOnMain([w, wu, token, account, done = std::move(done)] {
      auto u = wu.lock();
      auto p = w.lock();
      if (!u || !p) return;
      // An answer to a login that has ended since belongs to no one now.
      if (!p->sameLogin(token, account)) return;
      done(*p);
    });
  }));
}

void rolesPane::applyRoles(bool onlyIfUnset, const Roles& in) {
  if (!ui.cfg.LoggedIn()) return;
  Roles r = in.Normalize();
  if (r.ReceiverIDs.size() > kMaxReceivers) {
    // Six receivers become the first five, and the shortened roles are normalized again.
    r.ReceiverIDs.resize(kMaxReceivers);
    r = r.Normalize();
  }
  // A proposal made with onlyIfUnset is not shown ahead of the answer, because the service may
  // already hold other roles.
  if (!onlyIfUnset) setRolesLocal(true, r);
  if (!ui.started) return;
  // Each post takes a new number on the GUI thread, and rolesAnswer accepts only an answer
  // carrying the latest one.
  const uint64_t seq = ++rolesSeq_;
  const Config c = ui.cfg;
  auto make = accountClient;
  base::Clock* clock = &ui.clock;
  post("角色", [c, r, onlyIfUnset, make, seq, clock]() -> std::function<void(rolesPane&)> {
    auto client = make(c);
    if (!client) return nullptr;
    auto ctx = base::Context::WithTimeout(base::Context::Background(), kPostTimeout, *clock);
    base::Result<Roles> answer = client->SetRoles(ctx, c.Token, onlyIfUnset, r);
    return [seq, answer](rolesPane& p) { p.rolesAnswer(seq, answer); };
  });
}

void rolesPane::rolesAnswer(uint64_t seq, const base::Result<Roles>& answer) {
  // A newer choice is on its way: this answer is already out of date.
  if (seq != rolesSeq_) return;
  if (!answer) {
    ui.pushMarked("warn", Tf("roles.setfail", answer.error()));
    refreshRolesCard();
    return;
  }
  if (answer->Equal(ui.roles)) return;
  setRolesLocal(true, *answer);
}

void rolesPane::setRolesLocal(bool log, const Roles& in) {
  // Read before the engine gets the new roles; afterwards noteSelfRole would have no earlier role
  // to compare with.
  const std::string prev = ui.engine->SelfRole();
  const Roles r = in.Normalize();
  const bool same = r.Equal(ui.roles);
  ui.roles = r;
  ui.engine->SetRolesDuplex(r.SenderIDs, r.ReceiverIDs, r.Duplex);
  refreshRolesCard();
  ui.refreshHeader();
  // Unchanged roles still reach the engine and repaint the card, but the tray, the account pane
  // and the log are left alone.
  if (same) return;
  ui.buildTray();
  // The account pane shows the roles too.
  if (auto a = accountAreaOf(ui)) a->repaintPane();
  if (log) {
    if (r.Duplex)
      ui.pushMarked("info", Tf("roles.log.both", devNames(r.SenderIDs), devNames(r.ReceiverIDs)));
    else
      ui.pushMarked("info", Tf("roles.log", devNames(r.SenderIDs), devNames(r.ReceiverIDs)));
  }
  noteSelfRole(prev);
}

void rolesPane::noteSelfRole(const std::string& prev) {
  const std::string now = ui.engine->SelfRole();
  // The role words handled here all have four letters, so an empty or differently sized one is not
  // reported.
  if (now == prev || now.size() != 4) return;
  if (now == "recv")
    ui.pushMarked("info", T("roles.self.recv"));
  else if (now == "none")
    ui.pushMarked("info", T("roles.self.none"));
  else if (now == "both" && ui.roles.Duplex)
    ui.pushMarked("info", Tf("roles.self.both", devName(ui.roles.Partner(myDevID()))));
  else
    ui.pushMarked("info", T("roles.self.send"));
}

void rolesPane::onAccountInfo(const AccountInfo& info) {
  ensureStatsSince(info);
  // The device id is settled before the roles, because the card chooses its page by comparing them
  // with this device's id.
  if (info.DeviceID != 0) {
    if (info.DeviceID != ui.cfg.ServerDevID) {
      ui.cfg.ServerDevID = info.DeviceID;
      (void)SaveConfig(ui.cfg);
    }
    ui.engine->SetMyDevice(info.DeviceID);
  }
  // The account's name for this device wins over the local one, unless it is empty.
  for (const auto& d : info.Devices)
    if (d.ID == info.DeviceID && !d.Name.empty() && d.Name != ui.cfg.DeviceName) {
      ui.cfg.DeviceName = d.Name;
      (void)SaveConfig(ui.cfg);
    }
  const VoiceState v = info.Roles.Voice();
  setVoiceLocal(v.Sender, v.Receiver, v.On);
  if (info.Roles.Equal(ui.roles)) {
    refreshRolesCard();
    ui.refreshHeader();
  } else {
    // The change is logged only if ui.roles.Set() held before, so filling in roles that were not
    // set stays quiet.
    setRolesLocal(ui.roles.Set(), info.Roles);
  }
  // When the account has no roles, the shown ones are proposed with onlyIfUnset, which leaves a
  // choice made meanwhile on another device in place.
  if (myDevID() != 0 && !info.Roles.Set()) applyRoles(true, shownRoles());
}

// The dialog and its follow-up are remembered so that restyleAsk can ask again. On yes, takeOver
// runs before then; on no, neither runs.
void rolesPane::confirmBecomeSender(std::function<void()> then) {
  if (!ui.win) return;
  auto w = weak();
  auto d = toolkit::NewCustomConfirm(T("roles.swapask.title"), T("ui.ask.yes"), T("ui.ask.no"),
                                     wrapText(T("roles.swapask.body")),
                                     [w, then](bool yes) {
                                       auto p = w.lock();
                                       if (!p || !yes) return;
                                       p->takeOver();
                                       if (then) then();
                                     },
                                     &ui.win->GetCanvas());
  askDlg = d;
  askThen = then;
  d->Show();
}

void rolesPane::restyleAsk() {
  auto d = askDlg.lock();
  // A question already answered or closed must not reappear.
  if (!d || !d->Shown()) return;
  d->Hide();
  confirmBecomeSender(askThen);
}

// ---- installation ----

namespace {
paneRegistry<rolesPane> rolesPanes;
}  // namespace

std::shared_ptr<rolesPane> rolesPaneOf(const UI& ui) {
  return rolesPanes.find(ui);
}

std::shared_ptr<rolesPane> installRoles(UI& ui) {
  auto p = std::make_shared<rolesPane>(ui);
  rolesPanes.put(ui, p);
  PaneHooks& h = ui.panes;
  std::weak_ptr<rolesPane> w = p;
  // The hooks hold the pane; the pane refers back to the UI that holds the hooks.
  h.buildRolesCard = [p]() -> ObjectPtr { return p->buildRolesCard(); };
  // From here on the hooks hold the pane weakly, leaving buildRolesCard as the only hook that
  // keeps it alive. Once the pane is gone they do nothing, and otherDevices gives an empty list.
  h.refreshRolesCard = [w] {
    if (auto x = w.lock()) x->refreshRolesCard();
  };
  h.otherDevices = [w] {
    auto x = w.lock();
    return x ? x->otherDevices() : std::vector<int64_t>{};
  };
  h.countSent = [w](uint8_t kind, int64_t bytes) {
    if (auto x = w.lock()) x->countSent(kind, bytes);
  };
  h.countRecv = [w](uint8_t kind, int64_t bytes) {
    if (auto x = w.lock()) x->countRecv(kind, bytes);
  };
  h.setVoiceLocal = [w](int64_t s, int64_t r, bool on) {
    if (auto x = w.lock()) x->setVoiceLocal(s, r, on);
  };
  h.setRolesLocal = [w](bool log, const Roles& r) {
    if (auto x = w.lock()) x->setRolesLocal(log, r);
  };
  h.applyRoles = [w](bool onlyIfUnset, const Roles& r) {
    if (auto x = w.lock()) x->applyRoles(onlyIfUnset, r);
  };
  h.takeOver = [w] {
    if (auto x = w.lock()) x->takeOver();
  };
  h.becomeDuplex = [w] {
    if (auto x = w.lock()) x->becomeDuplex();
  };
  h.becomeReceiver = [w] {
    if (auto x = w.lock()) x->becomeReceiver();
  };
  h.setPartner = [w](int64_t id) {
    if (auto x = w.lock()) x->setPartner(id);
  };
  h.setReceiver = [w](int64_t id) {
    if (auto x = w.lock()) x->setReceiver(id);
  };
  h.onTriggerPick = [w](int i) {
    if (auto x = w.lock()) x->onTriggerPick(i);
  };
  h.refreshShotBtn = [w] {
    if (auto x = w.lock()) x->refreshShotBtn();
  };
  h.onAccountInfo = [w](const AccountInfo& info) {
    if (auto x = w.lock()) x->onAccountInfo(info);
  };
  h.confirmBecomeSender = [w](std::function<void()> then) {
    if (auto x = w.lock()) x->confirmBecomeSender(std::move(then));
  };
  // Unlike the hooks above, restyle is a list that is added to, so installing twice on one UI
  // would leave two entries.
  h.restyle.push_back([w] {
    if (auto x = w.lock()) x->restyleAsk();
  });
  return p;
}

}  // namespace tandril
