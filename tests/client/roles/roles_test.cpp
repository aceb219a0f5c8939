// The roles view model, the role actions and the page choice on one UI with no service.
#include "base/chan.h"
#include "client/core/version.h"
#include "tests/client/roles/roles_fixture.h"

namespace tandril::rolestest {
namespace {

// The unit changes at 90 s, 3600 s and 86400 s, and the count is rounded down: 3599 / 60 gives 59
// min and 86399 / 3600 gives 23 h. An age of -50, a time ahead of now, still reads as just now.
TEST(RolesText, HumanAgoAndPlatformLabels) {
  SetLang("en");
  struct Case {
    int64_t d;
    std::string want;
  } cases[] = {{-50, "just now"},   {0, "just now"},      {89, "just now"},      {90, "1 min ago"},
               {3599, "59 min ago"}, {3600, "1 h ago"},   {86399, "23 h ago"},   {86400, "1 day ago"},
               {864000, "10 days ago"}};
  for (const auto& k : cases) EXPECT_EQ(humanAgo(1'000'000 - k.d, 1'000'000), k.want) << k.d;
  // No service time: the local clock stands in.
  base::FakeClock clock;
  // humanAgo counts in whole seconds since the epoch, so the fake clock's time is cut to that unit
  // before 7200 s are taken off.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock.WallNow().time_since_epoch()).count();
  EXPECT_EQ(humanAgo(now - 7200, 0, clock), "2 h ago");

  // The three systems get a display name; other names, such as freebsd or the empty string, come
  // back as they were given.
  EXPECT_EQ(platformLabel("linux"), "Linux");
  EXPECT_EQ(platformLabel("darwin"), "Mac");
  EXPECT_EQ(platformLabel("windows"), "Windows");
  EXPECT_EQ(platformLabel("Windows"), "Windows");
  EXPECT_EQ(platformLabel("freebsd"), "freebsd");
  EXPECT_EQ(platformLabel(""), "");
}

class RolesView : public RolesFixture {};

TEST_F(RolesView, WithoutSnapshotOneEntryForThisDevice) {
  Config c = loggedInConfig();
  // With no snapshot to mark a device, the entry's id can only come from the configuration.
  c.ServerDevID = 4;
  makeRoles(c);
  EXPECT_EQ(rolesPaneOf(*ui), pane);
  auto opts = pane->roleDevOpts();
  ASSERT_EQ(opts.size(), 1u);
  EXPECT_EQ(opts[0].ID, 4);
  EXPECT_EQ(opts[0].Label, "This device · Desk");
  EXPECT_EQ(opts[0].OS, platformLabel(std::string(PlatformOS())));
  EXPECT_TRUE(opts[0].IsMe);
  EXPECT_FALSE(opts[0].Online);
  EXPECT_TRUE(opts[0].Seen.empty());
  // The online flag is worked out at each call: nothing is refreshed between this change and the
  // next roleDevOpts, yet the entry turns online.
  engine->online = true;
  EXPECT_TRUE(pane->roleDevOpts()[0].Online);
  engine->online = false;
}

TEST_F(RolesView, LabelsSortingAndOnline) {
  Config c = loggedInConfig();
  c.ServerDevID = 3;  // not marked by the service, still this device
  makeRoles(c);
  // The third value of each device is when it was last seen, and the service's time is 1000.
  // Device 1, seen at 100, is therefore 900 s old, which gives the 15 min checked below. The name
  // Box occurs three times so that the short codes come into play.
  snapshot({dev(1, "Box", 100, true, "A1"), dev(2, "Box", 900, true, ""), dev(3, "Desk", 500, false, "C3"),
            dev(4, "Box", 700, false, "D4"), dev(5, "Solo", 800, true, "E5"), dev(6, "Main", 50, false, "F6", true)},
           0, 1000);
  auto opts = pane->roleDevOpts();
  std::vector<int64_t> order;
  for (const auto& o : opts) order.push_back(o.ID);
  // The service's own mark first, then by last seen; id 3 is sorted as any other.
  EXPECT_EQ(order, (std::vector<int64_t>{6, 2, 5, 4, 3, 1}));
  // Keyed by id, so the label checks don't depend on the sort order. The later loops overwrite the
  // same six entries with fresh options.
  std::map<int64_t, deviceOpt> by;
  for (const auto& o : opts) by[o.ID] = o;
  EXPECT_EQ(by[1].Label, "Box · A1");
  EXPECT_EQ(by[2].Label, "Box");  // repeated but no short code
  EXPECT_EQ(by[4].Label, "Box · D4");
  EXPECT_EQ(by[5].Label, "Solo");  // a name that occurs once never gets its code
  EXPECT_EQ(by[3].Label, "This device · Desk");
  EXPECT_TRUE(by[3].IsMe);
  EXPECT_TRUE(by[6].IsMe);
  EXPECT_EQ(by[6].Label, "This device · Main");
  EXPECT_EQ(by[1].Seen, "online 15 min ago");
  EXPECT_EQ(by[1].OS, "Windows");
  // Not connected, nobody shows as online, whatever the snapshot says.
  EXPECT_FALSE(by[1].Online);
  EXPECT_FALSE(by[5].Online);
  // Told, but without an online map, the snapshot's flags count.
  presence({});
  for (const auto& o : pane->roleDevOpts()) by[o.ID] = o;
  EXPECT_TRUE(by[1].Online);
  EXPECT_FALSE(by[4].Online);
  engine->online = false;

  // A map with one entry: everything else is offline, whatever the snapshot says; this
  // device is online while the relay connection is up.
  online({4});
  engine->online = true;
  for (const auto& o : pane->roleDevOpts()) by[o.ID] = o;
  EXPECT_FALSE(by[1].Online);
  EXPECT_FALSE(by[2].Online);
  EXPECT_TRUE(by[4].Online);
  EXPECT_TRUE(by[3].Online);
  // With the relay down again, ids 3 and 6 drop out of the list below as this device. Id 4 leads
  // because it is the one in the online map, though 2 and 5 were seen later; then 2, 5 and 1
  // follow by last seen: 900, 800, 100.
  engine->online = false;
  // Others: neither this device's id nor a marked one; online ones first.
  EXPECT_EQ(pane->otherDevices(), (std::vector<int64_t>{4, 2, 5, 1}));
}

TEST_F(RolesView, DefaultProposalSendsToTheOnlineDevice) {
  Config c = loggedInConfig();
  c.ServerDevID = 1;
  makeRoles(c);
  // Device 2 was seen at 990 and device 3 at 10, but only 3 is online, so being online outweighs
  // being recent when the receiver is proposed.
  snapshot({dev(1, "Desk", 1000, true, "", true), dev(2, "Recent", 990, false), dev(3, "Old", 10, true)}, 1);
  Roles r = ui->shownRoles();
  EXPECT_EQ(r.SenderIDs, std::vector<int64_t>{1});
  EXPECT_EQ(r.ReceiverIDs, std::vector<int64_t>{3});
  EXPECT_FALSE(r.Duplex);
  // No own id: no sender at all.
  ui->cfg.ServerDevID = 0;
  // The snapshot has to go along with the configured id, because it names device 1 as this one
  // too.
  ui->acctInfo = nullptr;
  EXPECT_TRUE(ui->shownRoles().SenderIDs.empty());
}

TEST_F(RolesView, NamesForTexts) {
  Config c = loggedInConfig();
  c.ServerDevID = 1;
  makeRoles(c);
  snapshot({dev(1, "Desk", 0, true, "", true), dev(5, "Laptop")}, 1);
  // An id of 0 is an empty slot and reads as not set, just like an empty list. An id that no
  // device has keeps its number as the name, and devOpt answers it with an option whose ID is 0,
  // which callers can test for.
  EXPECT_EQ(pane->devNames({5, 0}), "Laptop、not set");
  EXPECT_EQ(pane->devName(42), "#42");
  EXPECT_EQ(pane->devNames({}), "not set");
  EXPECT_EQ(pane->devOpt(42).ID, 0);
}

TEST_F(RolesView, PageChoice) {
  struct Case {
    const char* name;
    std::vector<int64_t> senders, receivers;
    bool duplex;
    int64_t me;
    int page;
    // The title doesn't follow the page one to one: of these cases only the receiver page says
    // RECEIVED, while the duplex page and the page without a role share RECENT with the sender.
    std::string title;
  } cases[] = {
      {"sender", {1}, {2}, false, 1, pageSender, "RECENT"},
      {"receiver", {2}, {1}, false, 1, pageReceiver, "RECEIVED"},
      {"one of several receivers", {2}, {3, 1}, false, 1, pageReceiver, "RECEIVED"},
      {"duplex, one of the receivers", {2}, {3, 1}, true, 1, pageDuplex, "RECENT"},
      {"duplex without this device", {2}, {3}, true, 1, pageNone, "RECENT"},
      {"no role", {2}, {3}, false, 1, pageNone, "RECENT"},
      {"no id yet", {2}, {3}, false, 0, pageNone, "RECENT"},
  };
  makeRoles(loggedInConfig());
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // One UI serves all the cases, so the id and the roles are both set before each refresh. A
    // page left over from the case before would show up as a mismatch wherever the wanted page
    // changes.
    ui->cfg.ServerDevID = k.me;
    Roles r;
    r.SenderIDs = k.senders;
    r.ReceiverIDs = k.receivers;
    r.Duplex = k.duplex;
    ui->roles = r.Normalize();
    pane->refreshRolesCard();
    EXPECT_EQ(ui->pageMode, k.page);
    EXPECT_EQ(ui->xferTitle->text, k.title);
  }
}

TEST_F(RolesView, RepaintBeforeTheCardIsBuiltChangesNothing) {
  Config c = loggedInConfig();
  c.ServerDevID = 1;
  applyHotkeyLabels(c);
  // The UI and the pane are put together by hand instead of through makeRoles, which leaves the
  // pane without its card.
  ui = std::make_shared<UI>(*app, engine, notifier, c);
  pane = std::make_shared<rolesPane>(*ui);
  ui->pageMode = pageDuplex;
  // With a built card these roles would choose pageReceiver for device 1. That pageDuplex
  // survives, and that roleOpts stays empty, shows that the refresh stopped before it touched
  // anything.
  ui->roles = oneToOne(2, 1);
  pane->refreshRolesCard();
  EXPECT_EQ(ui->pageMode, pageDuplex);
  EXPECT_TRUE(ui->roleOpts.empty());
}

// ---- role actions ----

class RoleActions : public RolesFixture {
 protected:
  void SetUp() override {
    RolesFixture::SetUp();
    Config c = loggedInConfig();
    c.ServerDevID = 1;
    makeRoles(c);
    // The engine holds an id and roles of its own besides those of the UI; the table below reads
    // them back through engine->Roles().
    engine->SetMyDevice(1);
    snapshot({dev(1, "Me", 100, true, "", true), dev(2, "Two", 90, true), dev(3, "Three", 80, true),
              dev(4, "Four", 70, false)},
             1);
  }
  // Both the starting and the wanted roles of the table go through Normalize, so the comparisons
  // are between roles of the same form.
  static Roles roles(std::vector<int64_t> s, std::vector<int64_t> r, bool duplex = false) {
    Roles x;
    x.SenderIDs = std::move(s);
    x.ReceiverIDs = std::move(r);
    x.Duplex = duplex;
    return x.Normalize();
  }
};

// Taking over swaps with the old sender and drops further receivers: 2 to {1, 3} becomes 1 to {2}.
// Making the sole sender a receiver is no swap but leaves the sender empty: 1 to {2} becomes
// nobody to {1}. In a duplex pair, makeReceiver does turn the other device into the sender: 1 and
// 2 become 2 to {1}.
TEST_F(RoleActions, Table) {
  using Act = std::function<void(rolesPane&)>;
  struct Case {
    const char* name;
    Roles before;
    Act act;
    std::optional<Roles> after;  // none: nothing happens
  } cases[] = {
      {"sole sender takes over again", roles({1}, {2}), [](rolesPane& p) { p.takeOver(); }, std::nullopt},
      {"receiver takes over: a swap", roles({2}, {1}), [](rolesPane& p) { p.takeOver(); }, roles({1}, {2})},
      {"receiver of two takes over", roles({2}, {1, 3}), [](rolesPane& p) { p.takeOver(); }, roles({1}, {2})},
      {"a third device becomes sender", roles({1}, {2}), [](rolesPane& p) { p.setSender(3); }, roles({3}, {2})},
      {"setSender 0", roles({1}, {2}), [](rolesPane& p) { p.setSender(0); }, std::nullopt},
      {"sender of a duplex pair takes over", roles({1}, {2}, true), [](rolesPane& p) { p.takeOver(); },
       roles({1}, {2})},
      {"setReceiver with the sender", roles({1}, {2}), [](rolesPane& p) { p.setReceiver(1); }, roles({}, {1})},
      {"setReceiver replaces all receivers", roles({1}, {2, 3}), [](rolesPane& p) { p.setReceiver(4); },
       roles({1}, {4})},
      {"becomeReceiver in a duplex pair", roles({2}, {1}, true), [](rolesPane& p) { p.becomeReceiver(); },
       roles({2}, {1})},
      {"becomeReceiver as sole sender", roles({1}, {2}), [](rolesPane& p) { p.becomeReceiver(); }, roles({}, {1})},
      {"becomeReceiver when already so", roles({2}, {1}), [](rolesPane& p) { p.becomeReceiver(); }, std::nullopt},
      {"makeReceiver of the sender of a pair", roles({1}, {2}, true), [](rolesPane& p) { p.makeReceiver(1); },
       roles({2}, {1})},
      {"setPartner from the receiver", roles({2}, {1}), [](rolesPane& p) { p.setPartner(2); },
       roles({2}, {1}, true)},
      {"setPartner from the sender", roles({1}, {2}), [](rolesPane& p) { p.setPartner(3); }, roles({1}, {3}, true)},
      {"the same partner again", roles({1}, {2}, true), [](rolesPane& p) { p.setPartner(2); }, std::nullopt},
      {"setPartner with itself", roles({1}, {2}), [](rolesPane& p) { p.setPartner(1); }, std::nullopt},
      {"becomeDuplex keeps the partner", roles({2}, {1}), [](rolesPane& p) { p.becomeDuplex(); },
       roles({2}, {1}, true)},
      {"becomeDuplex without roles: first online other", Roles{}, [](rolesPane& p) { p.becomeDuplex(); },
       roles({1}, {2}, true)},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The roles are put into the UI directly, past the engine, and the log is emptied so that any
    // line found afterwards comes from this action.
    ui->roles = k.before;
    ui->logs.clear();
    k.act(*pane);
    // Where nothing may happen, only the UI and the log are compared. The engine was not given
    // k.before and may still hold the roles of an earlier case.
    if (!k.after) {
      EXPECT_TRUE(ui->roles == k.before) << "roles changed";
      EXPECT_TRUE(ui->logs.empty()) << ::testing::PrintToString(activity());
      continue;
    }
    EXPECT_EQ(ui->roles.SenderIDs, k.after->SenderIDs);
    EXPECT_EQ(ui->roles.ReceiverIDs, k.after->ReceiverIDs);
    EXPECT_EQ(ui->roles.Duplex, k.after->Duplex);
    // The engine reports the sender as a single id with 0 for none, while the UI keeps a list, so
    // an empty list is compared as 0.
    auto [s, recv, me] = engine->Roles();
    EXPECT_EQ(s, k.after->SenderIDs.empty() ? 0 : k.after->SenderIDs[0]);
    EXPECT_EQ(recv, k.after->ReceiverIDs);
  }
}

TEST_F(RoleActions, LinesOfAChange) {
  ui->roles = roles({2}, {1});
  // UI and engine start from the same roles, with this device as the receiver, so takeOver is a
  // real change for both.
  engine->SetRolesDuplex({2}, {1}, false);
  ui->logs.clear();
  pane->takeOver();
  EXPECT_EQ(activity(), (std::vector<std::string>{
                            "info|This device is now the sender: everything you copy goes over; incoming content is ignored",
                            "info|Roles updated: sender \"Me\", receivers \"Two\""}));
  // The same roles again: neither the local step nor a line.
  ui->logs.clear();
  // After takeOver the roles are already 1 to {2}, which is what this call asks for.
  pane->setReceiver(2);
  EXPECT_TRUE(ui->logs.empty());
  // The same two devices, but Duplex flips from false to true, and that alone counts as a change:
  // first the line on this device's own part, then the summary.
  pane->setPartner(2);
  EXPECT_EQ(activity().size(), 2u);
  EXPECT_EQ(activity()[1], "info|Roles updated: \"Me\" and \"Two\" sync both ways");
  EXPECT_EQ(activity()[0], "info|This PC now syncs both ways with Two: what you copy on either side shows up on the other");
}

TEST_F(RoleActions, AloneBothWaysWarnsAndAtMostFiveReceivers) {
  // This snapshot replaces the one from SetUp, so no other device is left that becomeDuplex could
  // pick as the partner.
  snapshot({dev(1, "Me", 100, true, "", true)}, 1);
  ui->roles = Roles{};
  pane->becomeDuplex();
  EXPECT_EQ(activity(), (std::vector<std::string>{
                            "warn|Both ways needs two PCs: log in with the same account on another PC first"}));
  EXPECT_FALSE(ui->roles.Set());

  // Of the seven receivers the first five stay, in their order. The ids need not be in the
  // snapshot, which lists only device 1 here.
  pane->applyRoles(false, roles({1}, {2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(ui->roles.ReceiverIDs, (std::vector<int64_t>{2, 3, 4, 5, 6}));
  // Not logged in: ignored.
  ui->cfg.Token.clear();
  pane->applyRoles(false, roles({2}, {1}));
  EXPECT_EQ(ui->roles.SenderIDs, std::vector<int64_t>{1});
}

TEST_F(RoleActions, TriggerPick) {
  ui->roles = roles({1}, {2});
  pane->refreshRolesCard();
  // Entry 1 is the manual trigger and entry 0 the automatic one. LoadConfig reads the saved file,
  // so it proves that the pick was stored and not just set in memory.
  pane->onTriggerPick(1);
  EXPECT_TRUE(ui->cfg.ManualSync);
  EXPECT_TRUE(LoadConfig().ManualSync);
  // Going back to entry 0 also resets the pick mode, so ask must not outlive the manual trigger.
  ui->cfg.PickMode = "ask";
  pane->onTriggerPick(0);
  EXPECT_FALSE(ui->cfg.ManualSync);
  EXPECT_EQ(ui->cfg.PickMode, "fixed");
  EXPECT_FALSE(LoadConfig().ManualSync);
}

TEST_F(RoleActions, SnapshotAppliesRolesNameAndIdAndStartsStats) {
  // The id, the name and the roles start out unset or outdated, so that each value checked below
  // must have come from the snapshot.
  ui->cfg.ServerDevID = 0;
  ui->cfg.DeviceName = "Old";
  ui->roles = Roles{};
  AccountInfo info;
  info.DeviceID = 1;
  info.Devices = {dev(1, "Renamed", 0, true, "", true), dev(2, "Two")};
  // Statistics count from the oldest device of the account: of 5000 and 4000 it is 4000, although
  // that is not this device.
  info.Devices[0].CreatedAt = 5000;
  info.Devices[1].CreatedAt = 4000;
  info.Roles = roles({1}, {2});
  // The voice pairing travels inside the account's roles. Only the two ids are filled in, and the
  // pane takes them over with the switch off.
  info.Roles.VoiceSender = 1;
  info.Roles.VoiceReceiver = 2;
  ui->acctInfo = std::make_shared<AccountInfo>(info);
  ui->logs.clear();
  pane->onAccountInfo(info);
  EXPECT_EQ(ui->cfg.ServerDevID, 1);
  EXPECT_EQ(ui->cfg.DeviceName, "Renamed");
  EXPECT_EQ(ui->cfg.Stats.Since, 4000);
  EXPECT_EQ(pane->voice, (VoiceState{1, 2, false}));
  EXPECT_EQ(ui->roles.ReceiverIDs, std::vector<int64_t>{2});
  // The first roles after a start are applied without a roles line; the own role is noted.
  auto a = activity();
  EXPECT_EQ(a.size(), 1u) << ::testing::PrintToString(a);
  EXPECT_EQ(a[0].rfind("info|This device is now the sender", 0), 0u);
  const Config saved = LoadConfig();
  EXPECT_EQ(saved.ServerDevID, 1);
  EXPECT_EQ(saved.DeviceName, "Renamed");
  // A later device never moves the start forward; an earlier one moves it back.
  info.Devices[1].CreatedAt = 9000;
  pane->onAccountInfo(info);
  EXPECT_EQ(ui->cfg.Stats.Since, 4000);
  info.Devices[1].CreatedAt = 100;
  pane->onAccountInfo(info);
  EXPECT_EQ(ui->cfg.Stats.Since, 100);
}

}  // namespace
}  // namespace tandril::rolestest

namespace tandril::rolestest {
namespace {

// Posts that wait at a gate, then find no service.
class RolePosts : public RolesFixture {
 protected:
  void SetUp() override {
    RolesFixture::SetUp();
    Config c = loggedInConfig();
    c.ServerDevID = 1;
    makeRoles(c);
    snapshot({dev(1, "Me", 0, true, "", true), dev(2, "Two"), dev(3, "Three")}, 1);
    // Role changes are sent to the service only once the UI counts as started; before that they
    // stay local.
    ui->started = true;
  }
  // The post asks for its client away from the test's thread and blocks in Pop until the test
  // pushes, so the test decides the order in which answers arrive. The lambda shares ownership of
  // the gate, which keeps it alive for as long as a post may wait on it.
  std::function<base::Result<AccountClient>(const Config&)> gated(std::shared_ptr<base::Chan<int>> gate) {
    return [gate](const Config&) -> base::Result<AccountClient> {
      gate->Pop();
      return AccountClient("http://127.0.0.1:1");  // nothing listens there
    };
  }
  int warns() {
    int n = 0;
    // Only the fixed start of the line is compared, since the reason after the colon depends on
    // how the connection failed.
    for (const auto& a : activity()) n += a.rfind("warn|Could not save the roles to the server: ", 0) == 0;
    return n;
  }
};

TEST_F(RolePosts, OnlyTheNewestAnswerCounts) {
  auto first = std::make_shared<base::Chan<int>>(1), second = std::make_shared<base::Chan<int>>(1);
  pane->accountClient = gated(first);
  pane->setReceiver(2);
  // The factory is swapped between the two changes, so each post waits at its own gate and the
  // second can be let through first.
  pane->accountClient = gated(second);
  pane->setReceiver(3);
  second->Push(1);
  ASSERT_TRUE(pump([&] { return warns() == 1; })) << ::testing::PrintToString(activity());
  // The older answer comes last and is dropped.
  first->Push(1);
  // The condition never holds, so this runs the UI for the full 500 ms. A wrongly accepted answer
  // gets time to show up as a second warning before the count is taken again.
  pump([] { return false; }, std::chrono::milliseconds(500));
  EXPECT_EQ(warns(), 1);
  EXPECT_EQ(ui->roles.ReceiverIDs, std::vector<int64_t>{3});
}

TEST_F(RolePosts, AnAnswerToAnEndedLoginIsDropped) {
  auto gate = std::make_shared<base::Chan<int>>(1);
  pane->accountClient = gated(gate);
  pane->setReceiver(2);
  // The login changes while the post still waits at the gate. Its failure belongs to the old token
  // and key, so the new login must not get a warning about it.
  ui->cfg.ClearLogin();
  ui->cfg.Token = "another";
  ui->cfg.E2EKey = std::string(64, 'b');
  gate->Push(1);
  pump([] { return false; }, std::chrono::milliseconds(500));
  EXPECT_EQ(warns(), 0);
}

}  // namespace
}  // namespace tandril::rolestest
