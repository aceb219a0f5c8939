// The login page and its submission, logout and lost login; the account fetch and the
// traffic debounce; the account pane, its daily bars and device list, and device removal.
#include "client/roles/ui_account.h"

#include <algorithm>
#include <map>
#include <regex>

#include "base/bytes.h"
#include "base/chan.h"
#include "base/task.h"
#include "base/task_count.h"
#include "base/utf.h"
#include "client/core/crashlog.h"
#include "client/core/i18n.h"
#include "client/core/version.h"
#include "client/roles/ui_roles.h"
#include "client/services/voice.h"
#include "client/shell/pane_registry.h"
#include "client/ui/theme.h"
#include "client/ui/ui_icons.h"
#include "client/ui/ui_kit.h"
#include "client/ui/ui_layout.h"
#include "toolkit/app.h"
#include "toolkit/dialog.h"
#include "toolkit/entry.h"
#include "toolkit/layouts.h"
#include "toolkit/theme.h"
#include "toolkit/widgets.h"
#include "toolkit/window.h"

namespace tandril {

using toolkit::kTransparent;

namespace {
// How long a task waits for the GUI thread's copy of the configuration.
constexpr base::Duration kCopyWait = std::chrono::seconds(15);
// In device-independent units, both the strip's minimum height and the height given to the busiest
// day's bar, so the tallest bar exactly fills the strip.
constexpr float kBarsHeight = 20;

// How the login page looks in one state. The text members are translation keys and fill is a theme
// colour name, so both are resolved when painting and follow the current language and theme.
struct stateLook {
  const char* banner;  // null: none
  const char* fill;
  const char* button;
  const char* note;
};

// Maps loginState to its look. "new" and "either" differ in the banner alone: both offer to create
// an account. An empty or unknown state falls through to the neutral look, with no banner and a
// plain continue button.
stateLook lookOf(const std::string& s) {
  if (s == "new") return {"login.state.new", "zephra.accentBg", "login.create", "login.note.new"};
  if (s == "either") return {"login.state.either", "zephra.accentBg", "login.create", "login.note.new"};
  if (s == "badpwd") return {"login.state.badpwd", "zephra.warnBg", "login.join", "login.note.existing"};
  if (s == "existing") return {"login.state.existing", "zephra.okBg", "login.join", "login.note.existing"};
  return {nullptr, nullptr, "login.continue", "login.note.existing"};
}

// Accepts 6 to 15 ASCII digits and nothing else, so a leading plus sign, spaces or dashes fail.
// The caller trims outer spaces first. The pattern is static because building a regex is costly.
bool validPhone(const std::string& phone) {
  static const std::regex re("^[0-9]{6,15}$");
  return std::regex_match(phone, re);
}

// Touches only the bytes A to Z, so multi-byte UTF-8 text, such as a Chinese message from the
// service, passes through unchanged whatever the locale.
std::string lowerASCII(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}


std::shared_ptr<toolkit::Text> caption(const std::string& key) { return txt(T(key), "zephra.text", true, 12.5); }

std::shared_ptr<toolkit::Label> wrappingLabel(const std::string& text, toolkit::TextAlign align) {
  auto l = wrapText(text);
  l->alignment = align;
  return l;
}

}  // namespace

// ---- layouts and the daily bars ----

void barLayout::Arrange(const std::vector<ObjectPtr>& objects, toolkit::Size size) const {
  // Stands the first object on the floor of its cell at full width. With h 5 in a cell 20 high, it
  // is moved to y 15.
  if (objects.empty()) return;
  objects[0]->Resize({size.w, h});
  objects[0]->Move({0, size.h - h});
}

// A token minimum: the real size comes from the grid around it, which stretches the cell to the
// strip's height.
toolkit::Size barLayout::MinSize(const std::vector<ObjectPtr>&) const { return {1, 1}; }

void hgridLayout::Arrange(const std::vector<ObjectPtr>& objects, toolkit::Size size) const {
  const size_t n = objects.size();
  if (n == 0) return;
  // The gaps lie between cells, not outside them, hence n - 1. Four objects in a width of 46 with
  // gap 2 get (46 - 6) / 4 = 10 each, at x 0, 12, 24 and 36.
  const float cell = (size.w - float(n - 1) * gap) / float(n);
  for (size_t i = 0; i < n; i++) {
    objects[i]->Move({float(i) * (cell + gap), 0});
    objects[i]->Resize({cell, size.h});
  }
}

toolkit::Size hgridLayout::MinSize(const std::vector<ObjectPtr>& objects) const {
  return {float(objects.size()), 1};
}

// Scales the days against the busiest one. Bytes of 50, 100 and 0 give heights 10, 20 and 2.
std::vector<float> barHeights(const std::vector<DayTraffic>& days) {
  // Starting at 1 instead of 0 keeps the division defined when no day had traffic.
  int64_t scale = 1;
  for (const auto& d : days) scale = std::max(scale, d.Bytes);
  std::vector<float> out;
  out.reserve(days.size());
  for (const auto& d : days) {
    float h = float(d.Bytes) / float(scale) * kBarsHeight;
    // A quiet day still shows as a stub, so the row keeps one visible bar per day.
    if (h < 2) h = 2;
    out.push_back(h);
  }
  return out;
}

toolkit::ContainerPtr dailyBars(const std::vector<DayTraffic>& days) {
  auto strip = toolkit::NewRectangle(kTransparent);
  // The transparent strip reserves the height, which the bars' own layouts do not ask for. It also
  // keeps the card from changing shape when there are no days to draw.
  strip->SetMinSize({0, kBarsHeight});
  if (days.empty()) return newStack({strip});
  const std::vector<float> heights = barHeights(days);
  std::vector<ObjectPtr> bars;
  for (size_t i = 0; i < heights.size(); i++) {
    // The last entry is drawn in the full colour and the earlier ones dimmed, so the order of days
    // matters here.
    auto r = toolkit::NewRectangle(cc(i + 1 == heights.size() ? "zephra.onDark" : "zephra.onDark28"));
    r->radius = 2;
    bars.push_back(newBox(std::make_shared<barLayout>(heights[i]), {r}));
  }
  return newStack({strip, newBox(std::make_shared<hgridLayout>(2), std::move(bars))});
}

// Splits at the first space so that number and unit can be set in different sizes: "1.5 GB" gives
// "1.5" and "GB". Text without a space comes back whole, with an empty unit.
std::pair<std::string, std::string> splitSize(const std::string& text) {
  const size_t sp = text.find(' ');
  if (sp == std::string::npos) return {text, ""};
  return {text.substr(0, sp), text.substr(sp + 1)};
}

// ---- the area ----

accountArea::accountArea(UI& u) : ui(u), wui_(u.weak_from_this()), app_(&u.app), clock_(u.clock) {
  // Kept as function objects so that a background task can take a copy and go on without touching
  // the area, as login, logout and device removal do.
  accountClient = [](const std::string& server) { return NewAccountClient(server); };
  deriveKeys = [](std::string_view phone, std::string_view password) { return DeriveAccount(phone, password); };
}

// Starts a background task that is also counted in tasks_. Work that runs on the caller's own
// thread does not pass through here and has to count itself, as refreshAccountInfoThen does.
void accountArea::countTask(const std::string& label, std::function<void()> body) {
  ui.go(label, base::Counted(tasks_, std::move(body)));
}

// The window that dialogs opened from the pane should belong to: the settings window while there
// is one, otherwise the main window.
std::shared_ptr<toolkit::Window> accountArea::paneWin() const { return ui.settingsWin ? ui.settingsWin : ui.win; }

// ---- login page ----

ObjectPtr accountArea::loginPage() {
  // The callbacks below end up in widgets and closures that the area itself holds, such as
  // passEntry and loginPaint. A strong capture would form a cycle and keep the area alive for
  // good.
  auto w = weak();
  auto phone = toolkit::NewEntry();
  phone->placeholder = T("acct.phone");
  phone->accepts = [](char32_t r) { return r >= U'0' && r <= U'9'; };
  // Filled in before on_changed is set, so the saved number does not count as an edit and does not
  // clear a state carried over from before a rebuild.
  if (!ui.cfg.Phone.empty()) phone->SetText(ui.cfg.Phone);
  // A state such as "badpwd" is a verdict on the number that was submitted. Once the number
  // changes, the verdict no longer applies and the page returns to its neutral look.
  phone->on_changed = [w](const std::string&) {
    auto p = w.lock();
    if (!p || p->loginState.empty()) return;
    p->loginState.clear();
    if (p->loginPaint) p->loginPaint();
  };
  auto pass = toolkit::NewPasswordEntry();
  pass->placeholder = T("acct.password");
  // Enter and the button take the same path. Whether it registers or logs in is asked of
  // loginRegisters at that moment, not fixed when the page is built.
  pass->on_submitted = [w](const std::string&) {
    if (auto p = w.lock()) p->doAuth(p->loginRegisters());
  };
  auto btn = primaryBtn("", nullptr, [w] {
    if (auto p = w.lock()) p->doAuth(p->loginRegisters());
  });
  auto note = hintLabelText("");
  auto stateBox = vgap(0, {});
  ui.phoneEntry = phone;
  passEntry = pass;
  loginBtn = btn;
  loginNote = note;
  loginStateBox = stateBox;

  auto title = txt(T("login.h1"), "zephra.text", true, 20);
  title->align = toolkit::TextAlign::kCenter;
  // Room above the logo and between the password and the button.
  auto header = toolkit::NewVBox({insets(toolkit::NewCenter({logoBox(ui.icon, 48)}), 18, 0, 4, 0), title,
                                  wrappingLabel(T("login.sub"), toolkit::TextAlign::kCenter)});
  auto form = card(toolkit::NewVBox(
      {caption("acct.phone"), phone, stateBox, caption("acct.password"), pass, insets(btn, 8, 0, 0, 0), note}));
  auto icon = std::make_shared<toolkit::Image>(toolkit::ThemeIcon("warning"));
  icon->tint = cc("zephra.warnFg");
  icon->SetMinSize({20, 20});
  auto warn = cardWith(hrow(10, 1, {icon, wrapText(T("login.pwdwarn"))}), "zephra.warnBg", "", 8);
  auto footer = hrow(8, 1, {txt(T("login.e2e"), "zephra.text3", false, 11.5), spacer(),
                            txt("v" + std::string(kVersionNumber), "zephra.text3", false, 11.5)});
  auto upper = toolkit::NewVBox({header, form, warn});
  auto root = newStack({toolkit::NewRectangle(cc("zephra.bg")),
                        toolkit::NewPadded({toolkit::NewBorder(upper, footer, nullptr, nullptr, {})})});
  loginRoot = root;

  // Weak handles, because loginPaint is kept by the area and may be called after this page has
  // been replaced. Without the state box nothing is painted; a missing button or note is merely
  // skipped.
  std::weak_ptr<toolkit::Container> wbox = stateBox, wroot = root;
  std::weak_ptr<toolkit::Button> wbtn = btn;
  std::weak_ptr<toolkit::Label> wnote = note;
  loginPaint = [w, wbox, wroot, wbtn, wnote] {
    auto p = w.lock();
    auto box = wbox.lock();
    if (!p || !box) return;
    const stateLook look = lookOf(p->loginState);
    box->RemoveAll();
    if (look.banner) box->Add(tintBox(wrapText(T(look.banner)), look.fill));
    if (auto b = wbtn.lock()) b->SetText(T(look.button));
    if (auto n = wnote.lock()) n->SetText(T(look.note));
    box->Refresh();
    if (auto r = wroot.lock()) r->Refresh();
  };
  // The button and note were created with empty text, so this first paint gives them their words.
  // It also brings back the banner when the page is rebuilt while a state is set.
  loginPaint();
  return root;
}

// Checks the input on the GUI thread, then derives the keys and sends the request in a task, whose
// answer returns to authDone on the GUI thread. While acctBusy is set, further submissions are
// ignored.
void accountArea::doAuth(bool reg) {
  if (acctBusy || !ui.phoneEntry || !passEntry) return;
  const std::string phone(base::TrimSpace(ui.phoneEntry->GetText()));
  const std::string password = passEntry->GetText();
  auto showErr = [this](const std::string& text) {
    if (ui.win) toolkit::ShowError(text, *ui.win);
  };
  if (!validPhone(phone)) return showErr(T("acct.badphone"));
  // Counts code points, not bytes: six Cyrillic letters take 12 bytes in UTF-8 and count as 6.
  // Unlike the number, the password is not trimmed, since a space may be part of it.
  if (base::RuneCount(password) < 6) return showErr(T("acct.badpwd"));
  const std::string server(base::TrimSpace(ui.serverEntry ? ui.serverEntry->GetText() : ui.cfg.ServerURL));
  // Made before acctBusy is set, so a server address that is refused here shows its error and
  // leaves the page ready for another try.
  auto made = accountClient(server);
  if (!made) return showErr(made.error().Text());
  auto client = std::make_shared<AccountClient>(std::move(made).value());

  acctBusy = true;
  ui.pushMarked("info", T(reg ? "acct.registering" : "acct.loggingin"));
  // The configuration belongs to the GUI thread, so the task works on a copy and never reads
  // ui.cfg.
  const Config copy = ui.cfg;
  auto w = weak();
  toolkit::App* app = app_;
  base::Clock* clock = &clock_;
  auto derive = deriveKeys;
  countTask("登录", [w, app, clock, derive, client, copy, phone, password, server, reg] {
    // However the task ends, the page takes submissions again.
    struct completion {
      // Weak, so a running login does not keep the area alive. The destructor posts the reset
      // instead of writing acctBusy itself, because that flag is read and written on the GUI
      // thread.
      std::weak_ptr<accountArea> w;
      toolkit::App* app;
      bool posted = false;
      ~completion() {
        if (posted) return;
        app->RunOnMain([w = w] {
          if (auto p = w.lock()) p->acctBusy = false;
        });
      }
    } done{w, app};
    base::Result<LoginResult> reply = base::Error();
    std::string e2e;
    // The request is passed keys->id in place of the password. The new key itself is turned into
    // hex and handed to authDone, which stores it in the configuration.
    auto keys = derive(phone, password);
    if (!keys) {
      reply = keys.error();
    } else {
      e2e = base::ToHex(keys->key);
      auto ctx = base::Context::WithTimeout(base::Context::Background(), kAuthTimeout, *clock);
      reply = reg ? client->Register(ctx, phone, keys->id, copy) : client->Login(ctx, phone, keys->id, copy);
      ctx.Cancel();
    }
    // From here on authDone clears acctBusy. A second reset from completion could arrive after the
    // user had submitted again and would then lift the mark of that new attempt.
    done.posted = true;
    app->RunOnMain([w, reply, e2e, phone, server, reg] {
      if (auto p = w.lock()) p->authDone(reply, e2e, phone, server, reg);
    });
  });
}

void accountArea::authDone(const base::Result<LoginResult>& reply, const std::string& e2eHex,
                           const std::string& phone, const std::string& server, bool reg) {
  // Cleared before the outcome is looked at, so a failed attempt can be repeated at once.
  acctBusy = false;
  if (!reply) {
    onAuthError(reg, reply.error());
    return;
  }
  // Stopped and shown stopped: a failed start below leaves the window telling the truth.
  if (ui.engine->Running()) {
    ui.engine->Stop();
    ui.setRunning(false);
  }
  // These fields describe one login and are replaced together before the save. If saving fails,
  // the user is told and the login still holds for this run, in memory.
  ui.cfg.ServerURL = server;
  ui.cfg.Phone = phone;
  ui.cfg.Token = reply->Token;
  ui.cfg.AccountID = reply->AccountID;
  ui.cfg.ServerDevID = reply->DeviceID;
  ui.cfg.E2EKey = e2eHex;
  ui.cfg.Code.clear();
  if (base::Error err = SaveConfig(ui.cfg)) ui.pushMarked("info", T("ui.savefailed") + err.Text());
  // The snapshot and roles belong to whatever login came before. They go before the rebuild, so
  // the new interface is not drawn with another account's devices; the fetch at the end brings
  // fresh ones.
  ui.acctInfo = nullptr;
  ui.roles = Roles{};
  ui.engine->SetRoles(0, 0);
  // A device ID of 0 means the reply named no device, so the engine keeps what it has.
  if (reply->DeviceID != 0) ui.engine->SetMyDevice(reply->DeviceID);
  loginState.clear();
  const std::string masked = maskPhone(phone);
  if (reg)
    ui.pushMarked("info", Tf("acct.registered", masked));
  else if (reply->JoinedReceiver)
    ui.pushMarked("info", Tf("acct.loggedin.joined", masked));
  else
    ui.pushMarked("info", Tf("acct.loggedin", masked));
  ui.rebuild();
  ui.startSync();
  // Comes last because startFetch copies ui.cfg: it needs the new token, and fetchDone drops an
  // answer whose token or account differs from the current configuration.
  startFetch("账号刷新", nullptr);
}

// Turns a failure into a page state where it can, and a dialog otherwise. The first three cases
// apply to logins; a failed registration goes on to the check of the message text.
void accountArea::onAuthError(bool reg, const base::Error& err) {
  if (!reg && err.Is(errNoAccount)) return setLoginState("new", "login.fail.noacct");
  if (!reg && err.Is(errBadPassword)) return setLoginState("badpwd", "login.fail.badpwd");
  if (!reg && err.Is(errAuth)) return setLoginState("either", "login.fail.login");
  // Only the service's own answer can say that the number is taken.
  if (isServiceAnswer(err)) {
    const std::string& text = err.Text();
    // The Chinese phrase counts for a registration only, while "already" counts in both modes. The
    // text is lowered first, so "Already registered" matches as well.
    if ((reg && text.find("已经注册") != std::string::npos) || lowerASCII(text).find("already") != std::string::npos)
      return setLoginState("existing", "login.fail.taken");
  }
  if (ui.win) toolkit::ShowError(err.Text(), *ui.win);
}

// For failures the page can explain itself: the banner and button change and a warning is pushed,
// with no dialog. Before the first login page is built there is no loginPaint, and the state
// simply waits for it.
void accountArea::setLoginState(const std::string& state, const std::string& messageKey) {
  loginState = state;
  if (loginPaint) loginPaint();
  ui.pushMarked("warn", T(messageKey));
}

// Stops the voice service first, then resets the roles pane's view of it. Without a roles pane,
// the service is still stopped.
void accountArea::stopVoice() {
  if (ui.voice) ui.voice->stopAll();
  auto rp = rolesPaneOf(ui);
  if (!rp) return;
  rp->voice = VoiceState{};
  // Queued behind any reconciliation still running, so that none starts a helper again.
  rp->syncVoiceProc();
  rp->refreshVoiceBtn();
}

// Drops what is held in memory about the account. The saved login is separate: both callers clear
// and save the configuration before calling this.
void accountArea::forgetLogin() {
  ui.acctInfo = nullptr;
  if (ui.panes.clearRecvHist) ui.panes.clearRecvHist();
  ui.roles = Roles{};
  ui.engine->SetRoles(0, 0);
}

// Logs out locally first and tells the server afterwards, so the user is logged out at once even
// when the server cannot be reached.
void accountArea::doLogout() {
  // Taken before ClearLogin, since the request in the task still needs the token and the server it
  // belongs to.
  const std::string token = ui.cfg.Token;
  const std::string server = ui.cfg.ServerURL;
  stopVoice();
  if (ui.engine->Running()) {
    ui.engine->Stop();
    ui.setRunning(false);
  }
  ui.cfg.ClearLogin();
  (void)SaveConfig(ui.cfg);
  forgetLogin();
  ui.pushMarked("info", T("acct.loggedout"));
  ui.rebuild();
  auto make = accountClient;
  base::Clock* clock = &clock_;
  // The task captures no part of the area, so it can finish after the area is gone. Its result is
  // ignored, because the local logout is already complete.
  countTask("退出登录", [make, clock, token, server] {
    auto client = make(server);
    if (!client) return;
    auto ctx = base::Context::WithTimeout(base::Context::Background(), kLogoutTimeout, *clock);
    (void)client->Logout(ctx, token);
    ctx.Cancel();
  });
}

// For a login the server no longer accepts. It clears the same state as doLogout but sends no
// logout request, and it brings up the window so that the user sees the login page.
void accountArea::handleAuthLost() {
  if (ui.engine->Running()) ui.engine->Stop();
  ui.setRunning(false);
  ui.cfg.ClearLogin();
  (void)SaveConfig(ui.cfg);
  forgetLogin();
  // A logged-out client sends no audio either.
  stopVoice();
  ui.closeSettings();
  ui.rebuild();
  ui.showWindow();
}

// ---- account fetch ----

bool accountArea::refreshAccountInfoThen(bool showErrors, std::function<void()> followUp) {
  // The fetch runs on the calling thread here, not through countTask, so it is counted by hand;
  // the guard on the next line takes it off again on return.
  tasks_->fetch_add(1);
  base::TaskLeave counted{tasks_};
  std::optional<Config> copy;
  // On the GUI thread the configuration is read directly. Posting a request and waiting would
  // block the very thread that has to answer it.
  if (app_->OnMainThread()) {
    copy = ui.cfg;
  } else {
    // Shared with the posted closure, so an answer that comes after the wait has ended still has
    // somewhere to go. Room for one item lets the GUI thread push without waiting for the reader.
    auto got = std::make_shared<base::Chan<Config>>(1);
    std::weak_ptr<UI> wu = wui_;
    app_->RunOnMain([wu, got] {
      if (auto u = wu.lock()) got->TryPush(u->cfg);
    });
    // Comes back empty when the wait runs out, as it does when the UI no longer exists to answer.
    // The caller then gets false and no fetch is made.
    copy = got->PopFor(kCopyWait);
  }
  if (!copy) return false;
  return fetchWith(*copy, showErrors, std::move(followUp));
}

// Allows one fetch at a time. If B calls while A's request is running, B's follow-up is queued, B
// returns true at once, and the follow-up runs after A's snapshot is applied. True means a request
// was made or joined, not that it succeeded.
bool accountArea::fetchWith(const Config& copy, bool showErrors, std::function<void()> followUp) {
  auto st = fetch_;
  {
    std::lock_guard<std::mutex> l(st->acctRefreshMu);
    if (st->running) {
      // Runs after the fetch under way, as if it were this call's own.
      if (followUp) st->waiting.push_back(std::move(followUp));
      return true;
    }
    st->running = true;
  }
  toolkit::App* app = app_;
  // Released on every way out; follow-ups that waited run after this fetch's completion,
  // and only when it applied a snapshot.
  struct release {
    std::shared_ptr<fetchState> st;
    toolkit::App* app;
    // Stays null on the early exits, where no completion was posted. The follow-ups that had
    // queued up are then dropped.
    std::shared_ptr<bool> ok;
    ~release() {
      std::vector<std::function<void()>> waiting;
      {
        // Ending the fetch and taking the queue happen under one lock. A call arriving at this
        // moment either is in the queue already or finds running false and starts its own fetch,
        // so no follow-up is left behind.
        std::lock_guard<std::mutex> l(st->acctRefreshMu);
        st->running = false;
        waiting.swap(st->waiting);
      }
      if (!ok || waiting.empty()) return;
      // Posted after fetchDone, so by the time this runs on the GUI thread *ok holds the outcome.
      // The flag is written and read on that thread and needs no lock.
      app->RunOnMain([ok = ok, waiting = std::move(waiting)] {
        if (!*ok) return;
        for (const auto& f : waiting) f();
      });
    }
  } rel{st, app, nullptr};
  if (!copy.LoggedIn()) return false;
  auto client = accountClient(copy.ServerURL);
  if (!client) return false;
  auto ctx = base::Context::WithTimeout(base::Context::Background(), kFetchTimeout, clock_);
  base::Result<AccountInfo> info = client->Me(ctx, copy.Token);
  ctx.Cancel();
  auto ok = std::make_shared<bool>(false);
  auto w = weak();
  // Carries the token and account the request was made with, so that fetchDone can tell whether
  // the login is still the same one.
  app->RunOnMain([w, token = copy.Token, account = copy.AccountID, info, showErrors, followUp, ok] {
    if (auto p = w.lock()) p->fetchDone(token, account, info, showErrors, followUp, *ok);
  });
  rel.ok = ok;
  return true;
}

void accountArea::fetchDone(const std::string& token, int64_t account, const base::Result<AccountInfo>& info,
                            bool showErrors, const std::function<void()>& followUp, bool& ok) {
  // The answer to a login that has ended since (logout, lost login, another login) is void,
  // a refusal of its token included.
  if (!ui.cfg.LoggedIn() || ui.cfg.Token != token || ui.cfg.AccountID != account) return;
  if (!info) {
    // A refused token ends the login whether or not errors are to be shown. Other failures leave
    // the current snapshot in place.
    if (info.error().Is(errAuth)) {
      handleAuthLost();
      return;
    }
    if (showErrors) {
      if (auto win = ui.dialogWindow()) toolkit::ShowError(info.error().Text(), *win);
    } else {
      Logf("[账号] 刷新失败: %v", info.error().Text());
    }
    return;
  }
  // A new immutable object replaces the old one, so code still holding the previous snapshot keeps
  // a consistent view of it.
  ui.acctInfo = std::make_shared<const AccountInfo>(*info);
  if (ui.panes.onAccountInfo) ui.panes.onAccountInfo(*info);
  ui.buildTray();
  // Whatever asked for it, an open account pane shows the new snapshot.
  repaintPane();
  // The one place that reports success. A void answer or an error leaves it false, and the
  // follow-ups of calls that joined this fetch do not run.
  ok = true;
  if (followUp) followUp();
}

// Call it on the GUI thread, as it copies ui.cfg. The task holds the area strongly because
// fetchWith uses its members throughout.
void accountArea::startFetch(const std::string& label, std::function<void()> followUp) {
  auto self = shared_from_this();
  const Config copy = ui.cfg;
  countTask(label, [self, copy, followUp] { self->fetchWith(copy, false, followUp); });
}

// Each call restarts the wait, so a burst leads to one fetch after the last call. With a delay d,
// calls at 0 and d/2 give a single fetch at 1.5 d.
void accountArea::scheduleTrafficRefresh() {
  if (!ui.cfg.LoggedIn()) return;
  if (trafficTmr) trafficTmr->Stop();
  auto w = weak();
  // The timer only starts the fetch's task, on the GUI thread.
  trafficTmr = ui.app.AfterFunc(kTrafficDebounce, [w] {
    auto p = w.lock();
    if (!p) return;
    // The timer has fired, so the handle is dropped; the next call then starts a new one without
    // stopping this one.
    p->trafficTmr = nullptr;
    p->startFetch("流量刷新", nullptr);
  });
}

// ---- account pane ----

namespace {
// What the pane's callbacks need to repaint it. Both links are weak because the callbacks sit in
// widgets inside the box and in the area's paneRepaint, where strong ones would form cycles.
struct paneModel {
  std::weak_ptr<accountArea> area;
  std::weak_ptr<toolkit::Container> box;
};

// Declared ahead because the two functions refer to each other: painting hands the device list a
// reload callback, and that callback paints.
void paintPane(const std::shared_ptr<paneModel>& m, std::shared_ptr<const AccountInfo> info);

// Paints what is known now, then fetches and paints again. After a removal the snapshot is null,
// so the first paint shows the loading card without a device list until the fetch succeeds.
std::function<void()> reloadOf(std::shared_ptr<paneModel> m) {
  return [m] {
    auto p = m->area.lock();
    if (!p) return;
    paintPane(m, p->ui.acctInfo);
    if (p->ui.started) p->reloadPane([m](std::shared_ptr<const AccountInfo> info) { paintPane(m, std::move(info)); });
  };
}

// Rebuilds the whole content of the box. A null snapshot gives the top card alone, and a pane that
// has since been closed is left untouched.
void paintPane(const std::shared_ptr<paneModel>& m, std::shared_ptr<const AccountInfo> info) {
  auto p = m->area.lock();
  auto box = m->box.lock();
  if (!p || !box) return;
  std::vector<ObjectPtr> kids{p->accountTopCard(info.get())};
  if (info) kids.push_back(p->accountDevices(*info, reloadOf(m)));
  box->SetObjects(std::move(kids));
  box->Refresh();
}
}  // namespace

ObjectPtr accountArea::accountPane() {
  if (!ui.cfg.LoggedIn()) {
    // Without this, a later snapshot would be painted into a pane from the previous login.
    paneRepaint = nullptr;
    // A short line: centred whole (a wrapping label there gets one character's width).
    auto note = toolkit::NewLabel(T("acct.needlogin"));
    note->alignment = toolkit::TextAlign::kCenter;
    return toolkit::NewCenter({note});
  }
  auto box = vgap(14, {});
  paneBox = box;
  auto m = std::make_shared<paneModel>(paneModel{weak(), box});
  // Shows the snapshot at hand immediately; the reload below replaces it when a newer one arrives.
  // paneRepaint serves the fetches started elsewhere.
  paintPane(m, ui.acctInfo);
  paneRepaint = [m] {
    if (auto p = m->area.lock()) paintPane(m, p->ui.acctInfo);
  };
  reloadPane([m](std::shared_ptr<const AccountInfo> info) { paintPane(m, std::move(info)); });
  return shadowScroll(box);
}

void accountArea::repaintPane() {
  if (paneRepaint && ui.cfg.LoggedIn()) paneRepaint();
}

// The paint callback runs only if the fetch applies a snapshot. On failure the pane keeps what it
// shows.
void accountArea::reloadPane(paintFn paint) {
  auto w = weak();
  startFetch("账号刷新", [w, paint] {
    if (auto p = w.lock()) paint(p->ui.acctInfo);
  });
}

// A null info means no snapshot yet: the summary is left out and the traffic shows as loading. The
// pointer is used during this call only and is not kept by the widgets.
ObjectPtr accountArea::accountTopCard(const AccountInfo* info) {
  std::vector<ObjectPtr> title{txt(T("acct.title"), "zephra.heroDim", true, 11.5),
                               newFit(maskPhone(ui.cfg.Phone), "zephra.onDark", true, 22)};
  if (info) {
    const Roles r = ui.shownRoles();
    int senders = 0, receivers = 0, both = 0;
    for (const auto& d : info->Devices) {
      // In duplex mode the summary counts the members of the pair once. Three devices of which two
      // form the pair give n = 3 and both = 2, where the other wording would name senders and
      // receivers.
      if (r.Duplex && r.InPair(d.ID)) both++;
      if (r.HasSender(d.ID)) senders++;
      if (r.HasReceiver(d.ID)) receivers++;
    }
    const int n = int(info->Devices.size());
    title.push_back(txt(r.Duplex ? Tn("acct.summary.both", n, both) : Tn("acct.summary", n, senders, receivers),
                        "zephra.heroSendS", false, 12));
  }
  auto divider = toolkit::NewRectangle(cc("zephra.onDark16"));
  divider->SetMinSize({1, 44});
  ObjectPtr traffic;
  if (!info) {
    traffic = txt(T("acct.loading"), "zephra.heroSendS", false, 12);
  } else {
    auto [num, unit] = splitSize(humanSize(info->Traffic.Month));
    traffic = fixed(vgap(2, {hrow(6, 1, {txt(T("acct.traffic.thismonth"), "zephra.heroDim", true, 11.5), spacer(),
                                         txt(Tf("acct.traffic.total.v", humanSize(info->Traffic.Total)),
                                             "zephra.heroDim", false, 11.5)}),
                             hrow(4, -1, {txt(num, "zephra.onDark", true, 20), txt(unit, "zephra.heroSendS", false, 12)}),
                             dailyBars(info->Daily)}),
                    176, 68);
  }
  std::weak_ptr<UI> wu = wui_;
  auto logout = newFlatBtn(T("acct.logout"), "", "zephra.onDark", "zephra.onDark28", [wu] {
    auto u = wu.lock();
    if (!u) return;
    // Settings are closed before doLogout rebuilds the interface. The local u keeps the UI alive
    // through all three steps, even if the button goes away in between.
    u->closeSettings();
    if (auto p = accountAreaOf(*u)) p->doLogout();
    u->showWindow();
  });
  logout->height = 32;
  logout->padX = 12;
  logout->size = 12;
  logout->radius = 9;
  logout->paint();
  auto row = hrow(18, 0, {vgap(2, std::move(title)), divider, traffic, logout});
  auto bg = toolkit::NewRectangle(cc("zephra.heroSend"));
  bg->radius = 16;
  bg->shadow = softShadow(48, 24, 10);
  return newStack({bg, insets(row, 16, 18, 16, 18)});
}

ObjectPtr accountArea::accountDevices(const AccountInfo& info, std::function<void()> reload) {
  std::vector<DeviceInfo> devs = info.Devices;
  const int64_t me = ui.myDevID();
  // Either the service marks the device or its ID equals the local one. The test for 0 keeps an
  // unknown local ID from matching.
  auto isThis = [me](const DeviceInfo& d) { return d.IsThis || (me != 0 && d.ID == me); };
  // This computer first, then the most recently seen. If it was last seen at 50 and the others at
  // 70 and 90, the order is 50, 90, 70. Ties keep the order of the snapshot.
  std::stable_sort(devs.begin(), devs.end(), [&](const DeviceInfo& a, const DeviceInfo& b) {
    if (isThis(a) != isThis(b)) return isThis(a);
    return a.LastSeen > b.LastSeen;
  });
  const Roles r = ui.shownRoles();
  const std::map<int64_t, bool> online = ui.engine->OnlineIDs();
  const bool connected = ui.engine->online.load();
  const bool known = ui.presenceKnown();
  auto rp = rolesPaneOf(ui);
  std::vector<ObjectPtr> rows;
  for (const auto& d : devs) {
    const bool mine = isThis(d);
    // Sources in rising priority: the snapshot's flag, then the engine's live list, then this
    // computer's own connection. A device the snapshot calls online but a non-empty live list
    // lacks is shown offline.
    bool on = known && d.Online;
    if (known && !online.empty()) {
      auto it = online.find(d.ID);
      on = it != online.end() && it->second;
    }
    if (mine && connected) on = true;
    const std::string status =
        on ? T("acct.dev.online") : Tf("roles.seen", humanAgo(d.LastSeen, info.ServerTime, ui.clock));
    // Each side of a both-ways pair sends and receives: one role, as the main window names it.
    const bool both = r.Duplex && r.InPair(d.ID);
    const bool sender = r.HasSender(d.ID);
    // Sending wins when a device has both roles outside a duplex pair, so the row carries a single
    // pill.
    const bool receiver = !sender && r.HasReceiver(d.ID);
    std::string pillText = T("acct.dev.nonepill"), pillFill = "zephra.track", pillFg = "zephra.text3",
                iconColor = "zephra.text2", tile = "zephra.track";
    if (both) {
      pillText = T("roles.both"), pillFill = "zephra.heroBoth", pillFg = "zephra.onDark";
      iconColor = "zephra.accent", tile = "zephra.accentBg";
    } else if (sender) {
      pillText = T("roles.sender"), pillFill = "zephra.heroSend", pillFg = "zephra.onDark";
      iconColor = "zephra.accent", tile = "zephra.accentBg";
    } else if (receiver) {
      pillText = T("roles.receiver"), pillFill = "zephra.okBg", pillFg = "zephra.okFg";
    }
    // An offline device gets a greyed icon, except a sender, which keeps its accent colour; the
    // status dot still shows that it is offline.
    if (!on && !sender) iconColor = "zephra.muted";

    auto icon = withStatusDot(rectBlock(cc(tile), lineIcon("device", iconColor, 18), 34, 34, 10),
                              on ? "zephra.ok" : "zephra.muted");
    auto name = newFit(d.Name, "zephra.text", true, 13.5);
    name->maxW = 180;
    ObjectPtr nameLine = name;
    if (mine) nameLine = hrow(6, -1, {name, txt(T("acct.dev.thispc"), "zephra.text3", false, 11)});
    auto sub = newFit(platformLabel(d.Platform) + " · " + status, "zephra.text3", false, 12);
    auto pill = solidBox(insets(txt(pillText, pillFg, true, 11.5), 4, 9, 4, 9), pillFill, 12);
    auto bytes = txt(humanSize(d.BytesTotal), "zephra.text3", false, 12);
    bytes->align = toolkit::TextAlign::kTrailing;
    std::vector<ObjectPtr> cells{icon, vgap(1, {nameLine, sub}), pill};
    // The voice button and the menu both come from the roles pane. Without one, the rows are still
    // listed, with name, role and traffic.
    if (rp) cells.push_back(rp->voiceDeviceBtn(d.ID, paneWin(), reload));
    cells.push_back(fixed(bytes, 64, 18));
    if (rp) {
      // The menu gets the device as it was when the row was painted; a repaint makes new rows with
      // new values.
      deviceOpt opt;
      opt.ID = d.ID;
      opt.Name = d.Name;
      opt.Online = on;
      opt.IsMe = mine;
      std::weak_ptr<rolesPane> wr = rp;
      cells.push_back(rp->dotsButton([wr, reload, opt](ObjectPtr anchor) {
        if (auto x = wr.lock()) x->showDeviceMenu(anchor, true, reload, opt);
      }));
    }
    auto bg = toolkit::NewRectangle(mine ? cc("zephra.selRow") : kTransparent);
    bg->radius = 11;
    rows.push_back(newStack({bg, minSize(toolkit::NewRectangle(kTransparent), 0, 54), insets(hrow(10, 1, cells), 0, 6, 0, 10)}));
  }
  auto header = insets(hrow(8, 1, {sectionTitle(T("acct.devices.title")), spacer(),
                                   txt(T("acct.devices.rule1"), "zephra.text3", false, 12)}),
                       0, 6, 0, 6);
  return vgap(6, {header, shadowCard(vgap(0, std::move(rows)))});
}

// Asks first and removes only on yes. On cancel nothing happens and done is not called.
void accountArea::confirmRemoveDevice(std::shared_ptr<toolkit::Window> parent, int64_t id, const std::string& name,
                                      std::function<void()> done) {
  if (!parent) return;
  auto content = vgap(8, {wrapped(Tf("acct.dev.removeq", name), "zephra.text", false, 340, 13),
                          wrapped(T("acct.remove.note"), "zephra.text3", false, 340, 12)});
  auto w = weak();
  std::weak_ptr<toolkit::Window> wp = parent;
  auto d = toolkit::NewCustomConfirm(T("acct.dev.removetitle"), T("acct.dev.remove"), T("confirm.cancel"), content,
                                     [w, wp, id, name, done](bool yes) {
                                       auto p = w.lock();
                                       if (yes && p) p->removeDevice(wp, id, name, done);
                                     },
                                     &parent->GetCanvas());
  d->Show();
}

// Sends the removal in a task with a copy of the current login. done is called on the GUI thread
// after a success; a failure shows a dialog if the parent window still exists.
void accountArea::removeDevice(std::weak_ptr<toolkit::Window> parent, int64_t id, const std::string& name,
                               std::function<void()> done) {
  const Config c = ui.cfg;
  auto make = accountClient;
  base::Clock* clock = &clock_;
  toolkit::App* app = app_;
  auto w = weak();
  countTask("移除设备", [w, app, make, clock, c, id, name, parent, done] {
    base::Error err;
    auto client = make(c.ServerURL);
    if (!client) {
      err = client.error();
    } else {
      auto ctx = base::Context::WithTimeout(base::Context::Background(), kRemoveTimeout, *clock);
      err = client->RemoveDevice(ctx, c.Token, id);
      ctx.Cancel();
    }
    app->RunOnMain([w, err, parent, name, done] {
      auto p = w.lock();
      if (!p) return;
      if (err) {
        if (auto win = parent.lock()) toolkit::ShowError(err.Text(), *win);
        return;
      }
      p->ui.pushMarked("info", Tf("acct.dev.removed", name));
      // Cleared before done runs, because the pane's reload paints the stored snapshot first and
      // would otherwise show the removed device again.
      p->ui.acctInfo = nullptr;
      if (done) done();
    });
  });
}

// ---- installation ----

namespace {
paneRegistry<accountArea> accountPanes;
}  // namespace

std::shared_ptr<accountArea> accountAreaOf(const UI& ui) {
  return accountPanes.find(ui);
}

// Creates the area for one UI and connects it through the pane hooks, so that the rest of the
// client reaches it without knowing the class.
std::shared_ptr<accountArea> installAccount(UI& ui) {
  auto p = std::make_shared<accountArea>(ui);
  accountPanes.put(ui, p);
  PaneHooks& h = ui.panes;
  std::weak_ptr<accountArea> w = p;
  // The login page's hook holds the area; the others refer to it weakly.
  h.loginPage = [p]() -> ObjectPtr { return p->loginPage(); };
  h.handleAuthLost = [w] {
    if (auto x = w.lock()) x->handleAuthLost();
  };
  // Returns false when the area is gone, the same answer as for a fetch that could not be made.
  h.refreshAccountInfoThen = [w](bool showErrors, std::function<void()> followUp) {
    auto x = w.lock();
    return x && x->refreshAccountInfoThen(showErrors, std::move(followUp));
  };
  h.scheduleTrafficRefresh = [w] {
    if (auto x = w.lock()) x->scheduleTrafficRefresh();
  };
  h.accountPane = [w]() -> ObjectPtr {
    auto x = w.lock();
    return x ? x->accountPane() : toolkit::NewVBox({});
  };
  // Looked up once, here, so the roles pane must be installed before the account area for its
  // device menu to reach this removal dialog.
  if (auto rp = rolesPaneOf(ui))
    rp->confirmRemoveDevice = [w](std::shared_ptr<toolkit::Window> parent, int64_t id, const std::string& name,
                                  std::function<void()> done) {
      if (auto x = w.lock()) x->confirmRemoveDevice(std::move(parent), id, name, std::move(done));
    };
  return p;
}

}  // namespace tandril
