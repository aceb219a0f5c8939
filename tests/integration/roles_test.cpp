// The roles panes of two clients of one account against the real devservice: B's engine is
// connected to the relay, A posts its choices; what A chooses reaches B's card.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "client/account/account.h"
#include "client/core/i18n.h"
#include "client/engine/engine_relay.h"
#include "client/roles/ui_roles.h"
#include "tests/client/shell/ui_fixture.h"
#include "tests/integration/devservice_fixture.h"
#include "tests/client/shell/ui_settle.h"
#include "tests/platform/scoped_env.h"
#include "toolkit/app.h"

namespace tandril {
namespace {

using namespace std::chrono_literals;
using shelltest::has;
using shelltest::texts;
using testing::Devservice;

const std::string kAuth(64, '1');
const std::string kE2E(64, 'e');
constexpr const char* kPhone = "13800138000";

struct client {
  Config cfg;
  std::shared_ptr<Engine> engine;
  std::shared_ptr<UI> ui;
  std::shared_ptr<rolesPane> pane;
  int fetches = 0;
};

class RolesTwoDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    home = std::make_unique<testenv::TempHome>();
    home->env().Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    SetLang("en");
    auto s = Devservice::Start();
    ASSERT_TRUE(s.ok()) << s.error().Text();
    svc = std::move(s).value();
    app = std::make_unique<toolkit::App>("test.roles.two");
  }
  void TearDown() override {
    for (auto* c : {&a, &b}) {
      if (c->engine) c->engine->Stop();
      const auto end = std::chrono::steady_clock::now() + 20s;
      while (c->pane && c->pane->busy() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    }
    if (app) {
      EXPECT_TRUE(shelltest::settleUIs(*app, {a.ui, b.ui}));
    }
    a.ui.reset();
    b.ui.reset();
    app.reset();
  }

  // Registers (first) or logs in a device of the account and builds its UI.
  void join(client& c, const std::string& code, const std::string& name, bool first) {
    Config cfg = DefaultConfig();
    cfg.ServerURL = svc->RelayURL();
    cfg.DeviceID = code;
    cfg.DeviceName = name;
    auto ac = NewAccountClient(cfg.ServerURL);
    ASSERT_TRUE(ac.ok()) << ac.error().Text();
    auto r = first ? ac->Register({}, kPhone, kAuth, cfg) : ac->Login({}, kPhone, kAuth, cfg);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    cfg.Token = r->Token;
    cfg.AccountID = r->AccountID;
    cfg.ServerDevID = r->DeviceID;
    cfg.E2EKey = kE2E;
    cfg.Phone = kPhone;
    c.cfg = cfg;
    c.engine = NewEngine();
    installRelay(*c.engine);
    c.engine->SetMyDevice(r->DeviceID);
    c.ui = std::make_shared<UI>(*app, c.engine, std::make_shared<Notifier>(
                                                     [](const std::string&, const std::string&) {}, true),
                                cfg);
    c.pane = installRoles(*c.ui);
    c.pane->voiceApply = [](const std::string&, const std::string&, voiceProc::ExitCallback) -> base::Result<bool> {
      return false;
    };
    // The account fetch the shell asks for after a rename notice.
    std::weak_ptr<UI> wu = c.ui;
    toolkit::App* ap = app.get();
    client* cp = &c;
    c.ui->panes.refreshAccountInfoThen = [wu, ap, cp](bool, std::function<void()> followUp) {
      auto u = wu.lock();
      if (!u) return false;
      const Config copy = cp->cfg;
      auto ac = NewAccountClient(copy.ServerURL);
      if (!ac) return false;
      auto info = ac->Me({}, copy.Token);
      if (!info) return false;
      ap->RunOnMain([wu, cp, info = *info, followUp] {
        auto ui = wu.lock();
        if (!ui) return;
        cp->fetches++;
        ui->acctInfo = std::make_shared<AccountInfo>(info);
        if (ui->panes.onAccountInfo) ui->panes.onAccountInfo(info);
        if (followUp) followUp();
      });
      return true;
    };
    c.ui->buildWindow();
    c.ui->started = true;
  }

  // Runs the GUI queue and hands each client's engine events to its UI until pred holds.
  bool pump(const std::function<bool()>& pred, std::chrono::seconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (auto* c : {&a, &b}) {
        if (!c->engine) continue;
        while (auto ev = c->engine->Events.TryPop()) c->ui->apply(std::move(*ev));
        while (auto st = c->engine->Status.TryPop()) c->ui->setStatus(*st);
      }
      app->RunPending();
      if (pred()) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
  }

  void startB() {
    ASSERT_FALSE(b.engine->Start(b.cfg));
    ASSERT_TRUE(pump([&] { return b.ui->lastStatus == StatusOnline || b.ui->lastStatus == StatusWaiting; }))
        << String(b.ui->lastStatus);
  }

  Roles serviceRoles() {
    auto ac = NewAccountClient(svc->RelayURL());
    auto me = ac->Me({}, a.cfg.Token);
    EXPECT_TRUE(me.ok()) << me.error().Text();
    return me.ok() ? me->Roles : Roles{};
  }

  std::vector<std::string> lines(client& c, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& e : c.ui->logs) {
      const auto l = splitActivity(e);
      const std::string text = l.text.substr(7);
      if (text.rfind(prefix, 0) == 0) out.push_back(text);
    }
    return out;
  }

  std::unique_ptr<testenv::TempHome> home;
  std::unique_ptr<Devservice> svc;
  std::unique_ptr<toolkit::App> app;
  client a, b;
};

TEST_F(RolesTwoDevices, ARoleChosenOnAReachesBsCard) {
  join(a, "11111111111111111111111111111111", "Desk", true);
  join(b, "22222222222222222222222222222222", "Laptop", false);
  startB();
  const int64_t ida = a.cfg.ServerDevID, idb = b.cfg.ServerDevID;
  // Alone and without roles, B shows itself as the proposed sender.
  EXPECT_EQ(b.ui->pageMode, pageSender);

  // A makes itself the sender and B the receiver.
  a.pane->setReceiver(idb);  // shown roles of A without a snapshot: A sends
  EXPECT_TRUE(a.ui->roles.Equal(oneToOne(ida, idb)));
  ASSERT_TRUE(pump([&] { return b.ui->pageMode == pageReceiver; })) << b.ui->pageMode;
  EXPECT_TRUE(b.ui->roles.Equal(oneToOne(ida, idb)));
  EXPECT_TRUE(has(texts(b.pane->rolesBody), "Receive only"));
  EXPECT_TRUE(serviceRoles().Equal(oneToOne(ida, idb)));

  // Then both ways: B's card becomes the duplex page.
  a.pane->setPartner(idb);
  ASSERT_TRUE(pump([&] { return b.ui->pageMode == pageDuplex; })) << b.ui->pageMode;
  EXPECT_TRUE(b.ui->roles.Duplex);
}

TEST_F(RolesTwoDevices, ARenameReachesTheOtherDevice) {
  join(a, "11111111111111111111111111111111", "Desk", true);
  join(b, "22222222222222222222222222222222", "Laptop", false);
  startB();
  const int64_t idb = b.cfg.ServerDevID;
  bool done = false;
  a.pane->doRename(a.ui->win, idb, "  路上的电脑  ", [&] { done = true; });
  ASSERT_TRUE(pump([&] { return done; }));
  EXPECT_EQ(lines(a, "Renamed to"), std::vector<std::string>{"Renamed to \"路上的电脑\""});
  // B hears of it from the relay, fetches and takes its new name.
  ASSERT_TRUE(pump([&] { return b.ui->cfg.DeviceName == "路上的电脑"; })) << b.ui->cfg.DeviceName;
  EXPECT_TRUE(has(texts(b.pane->rolesBody), "路上的电脑"));

  // The longest name allowed, 32 Chinese characters, is accepted by the service too.
  std::string longest;
  for (int i = 0; i < 32; i++) longest += "名";
  done = false;
  a.pane->doRename(a.ui->win, a.cfg.ServerDevID, longest, [&] { done = true; });
  ASSERT_TRUE(pump([&] { return done; })) << texts(a.ui->win->GetCanvas().TopOverlay()).size();
  EXPECT_EQ(a.ui->cfg.DeviceName, longest);
}

TEST_F(RolesTwoDevices, AnAccountWithoutRolesGetsOneProposal) {
  join(a, "11111111111111111111111111111111", "Desk", true);
  join(b, "22222222222222222222222222222222", "Laptop", false);
  startB();
  const int64_t ida = a.cfg.ServerDevID, idb = b.cfg.ServerDevID;
  ASSERT_FALSE(serviceRoles().Set());
  // B's first snapshot: no roles, so B proposes itself as sender, the other device receiving.
  ASSERT_FALSE(svc->ResetAccountRequests());
  ASSERT_TRUE(b.ui->panes.refreshAccountInfoThen(false, nullptr));
  ASSERT_TRUE(pump([&] { return serviceRoles().Set() && b.ui->roles.Set(); }));
  EXPECT_TRUE(serviceRoles().Equal(oneToOne(idb, ida)));
  // The relay's notice of the same roles adds nothing; one line in all.
  pump([] { return false; }, 2s);
  EXPECT_EQ(lines(b, "Roles updated"),
            std::vector<std::string>{"Roles updated: sender \"Laptop\", receivers \"Desk\""});
  EXPECT_EQ(b.ui->pageMode, pageSender);
  // A later snapshot with roles proposes nothing more.
  ASSERT_TRUE(b.ui->panes.refreshAccountInfoThen(false, nullptr));
  pump([&] { return b.fetches == 2; });
  EXPECT_EQ(lines(b, "Roles updated").size(), 1u);
  auto posts = svc->AccountRequests("/api/roles");
  ASSERT_TRUE(posts.ok()) << posts.error().Text();
  EXPECT_EQ(*posts, 1);
}

// Each failure of a post shows where the user looks for it, and keeps what was there.
TEST_F(RolesTwoDevices, FailuresShowWhereTheyBelong) {
  join(a, "11111111111111111111111111111111", "Desk", true);
  join(b, "22222222222222222222222222222222", "Laptop", false);
  const int64_t ida = a.cfg.ServerDevID, idb = b.cfg.ServerDevID;
  auto dialogText = [&]() -> std::string {
    auto top = a.ui->win->GetCanvas().TopOverlay();
    std::string all;
    if (top)
      for (const auto& t : texts(top)) all += t + "\n";
    return all;
  };
  using testing::AccountFault;

  struct Case {
    const char* name;
    AccountFault fault;
    std::string want;  // the reason shown
  } cases[] = {{"refused", AccountFault::Fail(500, "服务器忙"), "服务器忙"},
               {"empty", AccountFault::Answer("{}"), "Unexpected reply from server: "}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    a.ui->logs.clear();
    // Roles: a warning line; the local choice stays.
    ASSERT_FALSE(svc->SetAccountFault("/api/roles", k.fault));
    a.pane->setSender(ida);
    a.pane->setReceiver(idb);
    ASSERT_TRUE(pump([&] { return !lines(a, "Could not save the roles to the server: " + k.want).empty(); }))
        << ::testing::PrintToString(a.ui->logs);
    EXPECT_TRUE(a.ui->roles.Equal(oneToOne(ida, idb)));
    ASSERT_FALSE(svc->ClearAccountFault("/api/roles"));

    // Voice: a warning line and the pill back as it was.
    ASSERT_FALSE(svc->SetAccountFault("/api/voice", k.fault));
    const VoiceState before = a.pane->voice;
    a.pane->pushVoice(ida, idb, true);
    ASSERT_TRUE(pump([&] { return !lines(a, "Couldn't save voice setting: " + k.want).empty(); }));
    EXPECT_EQ(a.pane->voice, before);
    ASSERT_FALSE(svc->ClearAccountFault("/api/voice"));

    // Rename: an error dialog on the window; no name changes.
    ASSERT_FALSE(svc->SetAccountFault("/api/devices/rename", k.fault));
    a.pane->doRename(a.ui->win, ida, "New", nullptr);
    ASSERT_TRUE(pump([&] { return dialogText().find(k.want) != std::string::npos; })) << dialogText();
    EXPECT_EQ(a.ui->cfg.DeviceName, "Desk");
    EXPECT_TRUE(lines(a, "Renamed").empty());
    shelltest::dismissDialogs(*a.ui->win);
    ASSERT_FALSE(svc->ClearAccountFault("/api/devices/rename"));
  }

  // A rename answer that names nothing took the name as sent.
  ASSERT_FALSE(svc->SetAccountFault("/api/devices/rename", AccountFault::Answer(R"({"ok":true})")));
  a.pane->doRename(a.ui->win, ida, " Road ", nullptr);
  ASSERT_TRUE(pump([&] { return a.ui->cfg.DeviceName == "Road"; })) << a.ui->cfg.DeviceName;
}

}  // namespace
}  // namespace tandril
