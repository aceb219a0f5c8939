// The login page, logout, the account fetch and the account pane against the real
// devservice: registration and login through the page, the page's states for each refusal,
// lost logins, one fetch at a time, the traffic debounce and device removal.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "client/core/crashlog.h"
#include "base/utf.h"
#include "client/core/crypto.h"
#include "client/engine/engine_relay.h"
#include "tests/client/roles/account_fixture.h"
#include "tests/integration/devservice_fixture.h"
#include "client/ui/ui_kit.h"
#include "toolkit/entry.h"

namespace tandril::rolestest {
namespace {

using namespace std::chrono_literals;
using testing::AccountFault;
using testing::Devservice;

constexpr const char* kPhone = "13800138000";
constexpr const char* kCodeA = "11111111111111111111111111111111";
constexpr const char* kCodeB = "22222222222222222222222222222222";

std::string readFile(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A button with this text below o.
std::shared_ptr<toolkit::Button> findButton(const ObjectPtr& o, const std::string& text) {
  if (!o) return nullptr;
  if (auto b = std::dynamic_pointer_cast<toolkit::Button>(o)) return b->GetText() == text ? b : nullptr;
  for (const auto& c : o->Children())
    if (auto b = findButton(c, text)) return b;
  return nullptr;
}

std::shared_ptr<flatBtn> findFlat(const ObjectPtr& o, const std::string& text) {
  if (!o) return nullptr;
  if (auto b = std::dynamic_pointer_cast<flatBtn>(o)) return b->text == text ? b : nullptr;
  for (const auto& c : o->Children())
    if (auto b = findFlat(c, text)) return b;
  return nullptr;
}

class Login : public AccountFixture {
 protected:
  void SetUp() override {
    AccountFixture::SetUp();
    cheap = std::make_unique<ScopedKdfCostForTest>(KdfCost{1, 64, 4});
    auto s = Devservice::Start();
    ASSERT_TRUE(s.ok()) << s.error().Text();
    svc = std::move(s).value();
  }
  void TearDown() override {
    engine->Stop();
    AccountFixture::TearDown();
    if (svc) svc->Stop();
  }

  Config base() const {
    Config c = DefaultConfig();
    c.ServerURL = svc->RelayURL();
    c.DeviceID = kCodeA;
    c.DeviceName = "Desk";
    return c;
  }
  // An account registered (or logged in) for this device code without the page.
  Config loggedIn(const std::string& code = kCodeA, bool first = true, const std::string& password = "secret1") {
    Config c = base();
    c.DeviceID = code;
    auto keys = DeriveAccount(kPhone, password);
    EXPECT_TRUE(keys.ok());
    auto ac = NewAccountClient(c.ServerURL);
    EXPECT_TRUE(ac.ok());
    auto r = first ? ac->Register({}, kPhone, keys->id, c) : ac->Login({}, kPhone, keys->id, c);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    c.Phone = kPhone;
    c.Token = r->Token;
    c.AccountID = r->AccountID;
    c.ServerDevID = r->DeviceID;
    c.E2EKey = base::ToHex(keys->key);
    return c;
  }

  // Two computers of one account; this UI is the first, its account pane open.
  std::pair<Config, Config> twoPCsWithTheAccountPane() {
    const Config a = loggedIn(kCodeA, true);
    const Config b = loggedIn(kCodeB, false);
    makeAccount(a);
    ui->started = true;
    ui->showSettings();
    ui->settingsSelect(1);
    return {a, b};
  }

  void type(const std::string& phone, const std::string& password) {
    ui->phoneEntry->SetText(phone);
    area->passEntry->SetText(password);
  }
  void tap() { area->loginBtn->Tapped({}); }
  bool settle() { return pump([&] { return !area->acctBusy; }, 20s); }
  int64_t requests(const std::string& path) {
    auto n = svc->AccountRequests(path);
    EXPECT_TRUE(n.ok()) << n.error().Text();
    return n.ok() ? *n : -1;
  }
  bool loginShown() { return has(winTexts(), "One clipboard across your PCs"); }
  // Calls the shell's fetch hook on a task, as the shell does.
  std::thread fetchOnTask(std::atomic<int>& state, std::function<void()> followUp = nullptr) {
    return std::thread([this, &state, followUp] {
      state = ui->panes.refreshAccountInfoThen(false, followUp) ? 1 : 2;
    });
  }

  std::unique_ptr<ScopedKdfCostForTest> cheap;
  std::unique_ptr<Devservice> svc;
};

TEST_F(Login, RegisterThenLogOut) {
  makeAccount(base());
  ASSERT_TRUE(loginShown());
  // A legacy pairing code (set from the settings while the login page shows: paired by code,
  // the window opens at the main page) is dropped by the login.
  ui->cfg.Code = "123456";
  EXPECT_TRUE(has(winTexts(), "[Continue]"));

  // A number without an account: the page offers to create one; the next tap registers.
  type(kPhone, "secret1");
  tap();
  ASSERT_TRUE(settle());
  EXPECT_EQ(area->loginState, "new");
  EXPECT_TRUE(has(winTexts(), "[Create account]"));
  EXPECT_TRUE(has(winTexts(), "New number: set a password to create the account"));
  EXPECT_TRUE(has(activity(), "warn|No account for this number yet"));
  tap();
  ASSERT_TRUE(settle());
  ASSERT_TRUE(ui->cfg.LoggedIn());
  EXPECT_FALSE(loginShown());
  EXPECT_TRUE(engine->Running());
  EXPECT_TRUE(has(activity(), "info|Signed up and logged in as 138****8000"));

  // What was saved: the login, no pairing code, token and key sealed in the file.
  const Config saved = LoadConfig();
  EXPECT_EQ(saved.Token, ui->cfg.Token);
  EXPECT_EQ(saved.E2EKey, ui->cfg.E2EKey);
  EXPECT_EQ(saved.E2EKey.size(), 64u);
  EXPECT_EQ(saved.Code, "");
  EXPECT_EQ(saved.Phone, kPhone);
  EXPECT_NE(saved.ServerDevID, 0);
  const std::string raw = readFile(ConfigPath());
  EXPECT_EQ(raw.find(ui->cfg.Token), std::string::npos);
  EXPECT_EQ(raw.find(ui->cfg.E2EKey), std::string::npos);
  EXPECT_EQ(raw.find("123456"), std::string::npos);
  // The fetch after the login brings the snapshot.
  ASSERT_TRUE(pump([&] { return ui->acctInfo != nullptr; }));
  EXPECT_EQ(ui->acctInfo->Devices.size(), 1u);

  area->doLogout();
  EXPECT_TRUE(loginShown());
  EXPECT_FALSE(engine->Running());
  EXPECT_EQ(ui->phoneEntry->GetText(), kPhone);  // the phone stays
  EXPECT_EQ(LoadConfig().Token, "");
  EXPECT_EQ(ui->acctInfo, nullptr);
  EXPECT_TRUE(has(activity(), "info|Logged out"));
  ASSERT_TRUE(pump([&] { return requests("/api/logout") == 1; }));
}

TEST_F(Login, EachRefusalTurnsThePage) {
  (void)loggedIn();  // the account exists, password "secret1"
  makeAccount(base());
  struct Case {
    const char* name;
    bool reg;
    std::string phone, password;
    std::string path;  // the endpoint switched, empty: none
    AccountFault fault;
    std::string server;  // empty: the devservice
    std::string state;   // the page's state, empty: an error dialog
    std::string dialog;  // a text of the dialog
  };
  const std::string other = "13900000000";
  const Case cases[] = {
      {"no account", false, other, "secret1", "", {}, "", "new", ""},
      {"wrong password", false, kPhone, "secret2", "", {}, "", "badpwd", ""},
      {"any 401 to a login", false, kPhone, "secret1", "/api/login", AccountFault::Fail(401, "credentials"), "",
       "either", ""},
      {"already, any case", true, other, "secret1", "/api/register", AccountFault::Fail(409, "Phone ALREADY registered"),
       "", "existing", ""},
      {"已经注册", true, other, "secret1", "/api/register", AccountFault::Fail(400, "该手机号已经注册"), "", "existing", ""},
      {"already to a login", false, kPhone, "secret1", "/api/login", AccountFault::Fail(409, "already here"), "",
       "existing", ""},
      {"401 to a registration", true, other, "secret1", "/api/register", AccountFault::Fail(401, "no"), "", "",
       "auth: no"},
      // A network failure whose text happens to say "already" is no answer of the service.
      {"network error", false, other, "secret1", "", {}, "ws://already.invalid/ws", "", "already.invalid"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_FALSE(svc->ClearAccountFaults());
    if (!k.path.empty()) {
      ASSERT_FALSE(svc->SetAccountFault(k.path, k.fault));
    }
    ui->serverEntry->SetText(k.server.empty() ? svc->RelayURL() : k.server);
    type(k.phone, k.password);
    area->loginState = "badpwd";  // a state a dialog must leave alone
    if (!k.state.empty()) area->loginState.clear();
    ui->logs.clear();
    area->doAuth(k.reg);
    ASSERT_TRUE(settle());
    EXPECT_FALSE(ui->cfg.LoggedIn());
    if (k.state.empty()) {
      EXPECT_EQ(area->loginState, "badpwd");
      std::string all;
      for (const auto& t : dialogTexts(*ui->win)) all += t + "\n";
      EXPECT_NE(all.find(k.dialog), std::string::npos) << all;
      dismissDialogs(*ui->win);
      continue;
    }
    EXPECT_EQ(dialogTexts(*ui->win), std::vector<std::string>{});
    EXPECT_EQ(area->loginState, k.state);
    const bool registers = k.state == "new" || k.state == "either";
    EXPECT_EQ(area->loginRegisters(), registers);
    EXPECT_TRUE(has(winTexts(), registers ? "[Create account]" : "[Log in & join]"));
    EXPECT_EQ(activity().size(), 2u);  // "Logging in…" or "Signing up…", then the refusal
  }
  // Typing in the phone field returns to plain login.
  area->setLoginState("new", "login.fail.noacct");
  ui->phoneEntry->SetText("1390000000");
  EXPECT_EQ(area->loginState, "");
  EXPECT_TRUE(has(winTexts(), "[Continue]"));
}

TEST_F(Login, InputIsCheckedBeforeAnyRequest) {
  makeAccount(base());
  std::vector<std::pair<std::string, std::string>> derived;
  area->deriveKeys = [&](std::string_view phone, std::string_view password) {
    derived.emplace_back(std::string(phone), std::string(password));
    return DeriveAccount(phone, password);
  };
  struct Case {
    std::string phone, password;
    std::string dialog;  // empty: accepted
  };
  const std::string badPhone = "Phone number must be 6–15 digits", badPwd = "Password must be at least 6 characters";
  const Case cases[] = {
      {"  13800138000  ", "secret1", ""},
      {"12345", "secret1", badPhone},
      {"1234567890123456", "secret1", badPhone},
      {"+8613800138000", "secret1", badPhone},
      {"138-0013-8000", "secret1", badPhone},
      {"123456", "密码密码密", badPwd},  // five characters, fifteen bytes
      {"123456", "密码密码密码", ""},
      {"12", "x", badPhone},  // both wrong: the phone first
      {"13800138000", " pw 12 ", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.phone + "|" + k.password);
    derived.clear();
    type(k.phone, k.password);
    area->doAuth(false);
    if (!k.dialog.empty()) {
      EXPECT_FALSE(area->acctBusy);
      EXPECT_EQ(dialogTexts(*ui->win).size() > 0 && has(dialogTexts(*ui->win), k.dialog), true)
          << ::testing::PrintToString(dialogTexts(*ui->win));
      dismissDialogs(*ui->win);
      continue;
    }
    EXPECT_TRUE(area->acctBusy);
    ASSERT_TRUE(settle());
    ASSERT_EQ(derived.size(), 1u);
    EXPECT_EQ(derived[0].first, std::string(base::TrimSpace(k.phone)));
    EXPECT_EQ(derived[0].second, k.password);  // as typed
  }
  EXPECT_EQ(requests("/api/login"), 3);
}

TEST_F(Login, ADoubleTapSendsOneRequest) {
  makeAccount(base());
  ASSERT_FALSE(svc->SetAccountFault("/api/login", AccountFault::Wait(60s)));
  type(kPhone, "secret1");
  tap();
  ASSERT_TRUE(pump([&] { return requests("/api/login") == 1; }));
  tap();
  area->passEntry->on_submitted("secret1");
  ASSERT_FALSE(svc->ClearAccountFaults());
  ASSERT_TRUE(settle());
  EXPECT_EQ(requests("/api/login"), 1);
  EXPECT_EQ(area->loginState, "new");
  // Afterwards the button works again: this tap registers.
  tap();
  ASSERT_TRUE(settle());
  EXPECT_EQ(requests("/api/register"), 1);
  EXPECT_TRUE(ui->cfg.LoggedIn());
}

TEST_F(Login, AFailedDerivationOrAFaultLeavesThePageWorking) {
  makeAccount(base());
  type(kPhone, "secret1");
  {
    ScopedKdfCostForTest impossible({1, 1, 4});  // below Argon2's minimum memory
    tap();
    ASSERT_TRUE(settle());
  }
  EXPECT_FALSE(dialogTexts(*ui->win).empty());
  dismissDialogs(*ui->win);
  area->deriveKeys = [](std::string_view, std::string_view) -> base::Result<DerivedKeys> {
    throw std::runtime_error("derivation broke");
  };
  tap();
  ASSERT_TRUE(settle());
  EXPECT_EQ(requests("/api/login"), 0);
  area->deriveKeys = [](std::string_view p, std::string_view w) { return DeriveAccount(p, w); };
  tap();
  ASSERT_TRUE(settle());
  EXPECT_EQ(area->loginState, "new");
}

TEST_F(Login, ThisDeviceRemovedElsewhereEndsInALostLogin) {
  engine = NewEngine();
  installRelay(*engine);
  const Config a = loggedIn(kCodeA, true);
  makeAccount(a);
  ui->started = true;
  ui->startSync();
  ASSERT_TRUE(pump([&] {
    while (auto ev = engine->Events.TryPop()) ui->apply(std::move(*ev));
    while (auto st = engine->Status.TryPop()) ui->setStatus(*st);
    return engine->online.load();
  }, 20s));
  // A voice helper runs for this device.
  pane->setVoiceLocal(a.ServerDevID, 777, true);
  ASSERT_TRUE(pump([&] { return helper.isRunning(); }));

  // The fetch the removal's notice starts is held: the relay's refusal ends the login here.
  ASSERT_FALSE(svc->SetAccountFault("/api/me", AccountFault::Wait(60s)));
  // The second PC of the account removes this one.
  const Config b = loggedIn(kCodeB, false);
  auto ac = NewAccountClient(b.ServerURL);
  ASSERT_TRUE(ac.ok());
  ASSERT_FALSE(ac->RemoveDevice({}, b.Token, a.ServerDevID));
  ASSERT_TRUE(pump([&] {
    while (auto ev = engine->Events.TryPop()) ui->apply(std::move(*ev));
    return !ui->cfg.LoggedIn();
  }, 30s));
  EXPECT_TRUE(loginShown());
  EXPECT_EQ(ui->phoneEntry->GetText(), kPhone);
  ASSERT_FALSE(notices.empty());
  const std::string notice = notices.back();
  bool warned = false;
  for (const auto& l : activity())
    if (l.rfind("warn|", 0) == 0 && notice.find(l.substr(5)) != std::string::npos) warned = true;
  EXPECT_TRUE(warned) << notice;
  EXPECT_EQ(LoadConfig().Token, "");
  EXPECT_FALSE(engine->Running());
  // A logged-out client carries no microphone.
  ASSERT_TRUE(pump([&] { return !helper.isRunning(); }));
  // The held fetch of the ended login, answered now, changes nothing.
  ASSERT_FALSE(svc->ClearAccountFaults());
  ASSERT_TRUE(pump([&] { return !area->busy(); }));
  EXPECT_EQ(ui->acctInfo, nullptr);
  EXPECT_TRUE(loginShown());
}

TEST_F(Login, TwoFetchesAtOnceMakeOneRequest) {
  makeAccount(loggedIn());
  ASSERT_FALSE(svc->ResetAccountRequests());
  ASSERT_FALSE(svc->SetAccountFault("/api/me", AccountFault::Wait(60s)));
  std::vector<int> ran;
  std::atomic<int> first{0}, second{0};
  std::thread t1 = fetchOnTask(first, [&] { ran.push_back(1); });
  ASSERT_TRUE(pump([&] { return requests("/api/me") == 1; }));
  std::thread t2 = fetchOnTask(second, [&] { ran.push_back(2); });
  ASSERT_TRUE(pump([&] { return second.load() != 0; }));
  EXPECT_EQ(second.load(), 1);  // taken over by the running fetch
  ASSERT_FALSE(svc->ClearAccountFaults());
  ASSERT_TRUE(pump([&] { return ran.size() == 2; }));
  t1.join();
  t2.join();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  EXPECT_EQ(requests("/api/me"), 1);
  ASSERT_NE(ui->acctInfo, nullptr);
  // Afterwards a fetch runs again.
  std::atomic<int> third{0};
  std::thread t3 = fetchOnTask(third);
  ASSERT_TRUE(pump([&] { return third.load() != 0; }));
  t3.join();
  EXPECT_EQ(requests("/api/me"), 2);
}

TEST_F(Login, FiveSendsMakeOneFetchThreeSecondsAfterTheLast) {
  makeAccount(loggedIn());
  ASSERT_FALSE(svc->ResetAccountRequests());
  for (int i = 0; i < 5; i++) {
    Event ev;
    ev.Kind = EvSent;
    ev.ItemKind = KindImage;
    ev.Bytes = 1000;
    ui->apply(ev);
    clock.Advance(400ms);
    app->RunPending();
  }
  // The fifth was 0.4 s ago: nothing until 3 s after it.
  clock.Advance(2500ms);
  pump([] { return false; }, 300ms);
  EXPECT_EQ(requests("/api/me"), 0);
  clock.Advance(100ms);
  ASSERT_TRUE(pump([&] { return ui->acctInfo != nullptr; }));
  pump([] { return false; }, 300ms);
  EXPECT_EQ(requests("/api/me"), 1);
}

TEST_F(Login, AFetchThatTimesOutWritesOneLogLine) {
  testing::SilentPort silent;
  Config c = loggedInConfig();
  c.ServerURL = silent.URL("ws") + "/ws";
  makeAccount(c);
  snapshot({dev(1, "Desk")}, 1);
  const auto held = ui->acctInfo;
  ResetLogForTest();
  InitLog("test", {.redirectStderr = false, .fatalHandlers = false});
  const size_t before = clock.Pending();
  bool followed = false;
  std::atomic<int> done{0};
  std::thread t = fetchOnTask(done, [&] { followed = true; });
  ASSERT_TRUE(pump([&] { return clock.Pending() > before; }));  // the 15 s limit is armed
  clock.Advance(15s);
  ASSERT_TRUE(pump([&] { return done.load() != 0; }, 20s));
  t.join();
  app->RunPending();
  const std::string log = readFile(LogPath());
  ResetLogForTest();
  size_t lines = 0;
  for (size_t at = log.find("[账号] 刷新失败: "); at != std::string::npos; at = log.find("[账号] 刷新失败: ", at + 1))
    lines++;
  EXPECT_EQ(lines, 1u) << log;
  EXPECT_EQ(ui->acctInfo, held);
  EXPECT_FALSE(followed);
  EXPECT_TRUE(ui->cfg.LoggedIn());
}

TEST_F(Login, A401ToAFetchLogsOutAndAStaleAnswerIsDropped) {
  const Config first = loggedIn();
  makeAccount(first);
  // A fetch of the first login is under way when that login ends and another begins; the
  // service then refuses its token: the refusal is the ended login's, not the new one's.
  ASSERT_FALSE(svc->SetAccountFault("/api/me", AccountFault::Wait(60s)));
  std::atomic<int> done{0};
  std::thread t = fetchOnTask(done);
  ASSERT_TRUE(pump([&] { return requests("/api/me") == 1; }));
  auto ac = NewAccountClient(first.ServerURL);
  ASSERT_TRUE(ac.ok());
  ASSERT_FALSE(ac->Logout({}, first.Token));
  ui->cfg = loggedIn(kCodeB, false);
  ASSERT_FALSE(svc->ClearAccountFaults());
  ASSERT_TRUE(pump([&] { return done.load() != 0; }));
  t.join();
  app->RunPending();
  EXPECT_TRUE(ui->cfg.LoggedIn());
  EXPECT_EQ(ui->acctInfo, nullptr);

  // The current login refused: logged out, settings window closed.
  ASSERT_FALSE(svc->SetAccountFault("/api/me", AccountFault::Fail(401, "token expired")));
  ui->showSettings();
  std::atomic<int> again{0};
  std::thread t2 = fetchOnTask(again);
  ASSERT_TRUE(pump([&] { return !ui->cfg.LoggedIn() && again.load() != 0; }));
  t2.join();
  EXPECT_TRUE(loginShown());
  EXPECT_EQ(ui->settingsWin, nullptr);
}

// A pane that stays open follows every later snapshot and roles change, whoever fetched it.
TEST_F(Login, AnOpenPaneFollowsLaterSnapshotsAndRoles) {
  const auto [a, b] = twoPCsWithTheAccountPane();
  auto summary = [&] {
    for (const auto& t : texts(area->paneBox))
      if (t.find(" PC") != std::string::npos && t.find("sender") != std::string::npos) return t;
    return std::string();
  };
  ASSERT_TRUE(pump([&] { return summary().rfind("2 PCs", 0) == 0; })) << ::testing::PrintToString(texts(area->paneBox));

  // A third computer joins; a fetch that is not the pane's own brings it.
  loggedIn("33333333333333333333333333333333", false);
  std::atomic<int> state{0};
  std::thread t = fetchOnTask(state);
  ASSERT_TRUE(pump([&] { return summary().rfind("3 PCs", 0) == 0; })) << summary();
  t.join();

  // The roles change here: the pane shows the new ones, this PC (first) now the receiver.
  Roles r;
  r.SenderIDs = {b.ServerDevID};
  r.ReceiverIDs = {a.ServerDevID};
  ui->panes.setRolesLocal(false, r);
  EXPECT_EQ(summary(), "3 PCs · 1 sender · 1 receiver");
  std::vector<std::string> pills;
  for (const auto& s : texts(area->paneBox))
    if (s == "Sender" || s == "Receiver" || s == "Not taking part") pills.push_back(s);
  ASSERT_FALSE(pills.empty());
  EXPECT_EQ(pills.front(), "Receiver") << ::testing::PrintToString(pills);
  EXPECT_EQ(std::count(pills.begin(), pills.end(), "Sender"), 1);
}

TEST_F(Login, ThePaneShowsTheAccountAndARefusedRemovalKeepsIt) {
  const auto [a, b] = twoPCsWithTheAccountPane();
  // Built with the loading text, painted again when the pane's fetch completes.
  ASSERT_TRUE(pump([&] { return has(texts(area->paneBox), "Laptop") || has(texts(area->paneBox), "Desk"); }));
  ASSERT_NE(ui->acctInfo, nullptr);
  EXPECT_TRUE(has(texts(area->paneBox), "2 PCs · 0 senders · 0 receivers") ||
              has(texts(area->paneBox), "2 PCs · 1 sender · 1 receiver"))
      << ::testing::PrintToString(texts(area->paneBox));
  const auto info = ui->acctInfo;

  ASSERT_FALSE(svc->SetAccountFault("/api/devices/remove", AccountFault::Fail(403, "不能移除")));
  bool done = false;
  area->confirmRemoveDevice(ui->settingsWin, b.ServerDevID, "Laptop", [&] { done = true; });
  auto dlg = ui->settingsWin->GetCanvas().TopOverlay();
  std::string shown;
  for (const auto& t : texts(dlg)) shown += t + " ";
  EXPECT_NE(shown.find("Remove \"Laptop\" from this account?"), std::string::npos) << shown;
  auto remove = findButton(dlg, "Remove");
  ASSERT_TRUE(remove);
  remove->Tapped({});
  ASSERT_TRUE(pump([&] { return has(dialogTexts(*ui->settingsWin), "不能移除"); }));
  EXPECT_EQ(ui->acctInfo, info);
  EXPECT_FALSE(done);
  dismissDialogs(*ui->settingsWin);

  ASSERT_FALSE(svc->ClearAccountFaults());
  area->confirmRemoveDevice(ui->settingsWin, b.ServerDevID, "Laptop", [&] { done = true; });
  findButton(ui->settingsWin->GetCanvas().TopOverlay(), "Remove")->Tapped({});
  ASSERT_TRUE(pump([&] { return done; }));
  EXPECT_EQ(ui->acctInfo, nullptr);
  EXPECT_TRUE(has(activity(), "info|Removed Laptop"));

  // The pane's logout button: settings closed, the login page in the main window.
  auto logout = findFlat(area->paneBox, "Log out");
  ASSERT_TRUE(logout);
  logout->Tapped({});
  EXPECT_EQ(ui->settingsWin, nullptr);
  EXPECT_TRUE(loginShown());
  EXPECT_FALSE(ui->cfg.LoggedIn());
}

}  // namespace
}  // namespace tandril::rolestest
