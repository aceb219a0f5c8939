// The four pages of the roles card, in both languages, and five against six device rows,
// rendered to PNG under a private X display; the PNGs stay in the build folder.
#include <algorithm>
#include <filesystem>

#include "client/ui/theme.h"
#include "client/ui/ui_kit.h"
#include "client/roles/ui_account.h"
#include "tests/client/roles/roles_fixture.h"
#include "tests/client/ui/render_fixture.h"
#include "toolkit/theme.h"

namespace tandril::rolestest {
namespace {

namespace fs = std::filesystem;

// The card on a real window under a private display. start() builds a UI in one language,
// devices() fills the account, and keep() saves the main window as a PNG.
class RolesRender : public testhelper::RenderedOnXvfb<RolesFixture> {
 protected:
  void keep(const std::string& name) {
    keepPNG(*ui->win, name);
  }
  void devices(int others) {
    std::vector<DeviceInfo> d = {dev(1, "Desk", 1'000'000, true, "", true)};
    const char* names[] = {"Laptop", "Den", "Attic", "Office", "Studio", "Garage"};
    // Steps of 4000 seconds put the last-seen times over an hour back: Laptop 4000 s, Den 8000 s,
    // Attic 12000 s. There are six names, so others is at most 6.
    for (int i = 0; i < others; i++) d.push_back(dev(i + 2, names[i], 1'000'000 - 4000 * (i + 1)));
    snapshot(d, 1);
    // Of the peers just Laptop is online, so the pictures show both kinds of row.
    online({1, 2});
  }
  void start(const std::string& lang) {
    // The language comes first because makeRoles builds the window and the tray, whose texts are
    // looked up while building.
    SetLang(lang);
    engine = NewEngine(clock);
    Config c = loggedInConfig();
    c.ServerDevID = 1;
    c.Stats.Since = 1;
    // Large enough to be shortened, and differently in each language: 12345 is 12.3k in English
    // and 1.2万 in Chinese, which counts in ten thousands.
    c.Stats.SentN = 12345;
    c.Stats.SentImg = 321;
    c.Stats.SentBytes = 987654321;
    c.Stats.RecvN = 42;
    c.Stats.RecvBytes = 123456;
    makeRoles(c);
    engine->SetMyDevice(1);
    ui->setStatus(StatusOnline);
    ui->showWindow();
  }
};

// This PC is device 1 throughout, so its place in the pair picks the page: 1 to 2 sends, 2 to 1
// receives, and 2 to 3 leaves it out.
TEST_F(RolesRender, FourPagesInBothLanguages) {
  struct Page {
    const char* name;
    Roles roles;
    int page;
    const char* enMark;  // a text of the page
    const char* zhMark;
  };
  Roles duplex = oneToOne(1, 2);
  duplex.Duplex = true;
  const Page pages[] = {
      {"sender", oneToOne(1, 2), pageSender, "SEND TO", "发给"},
      {"receiver", oneToOne(2, 1), pageReceiver, "Receive only", "只收不发"},
      {"duplex", duplex, pageDuplex, "SYNC WITH", "互相同步"},
      {"none", oneToOne(2, 3), pageNone, "THIS PC", "这台电脑"},
  };
  for (const std::string lang : {"en", "zh"}) {
    start(lang);
    devices(3);
    for (const auto& p : pages) {
      SCOPED_TRACE(lang + " " + p.name);
      // Changes the roles of the running UI, so one window goes through the four pages in turn.
      pane->setRolesLocal(false, p.roles);
      EXPECT_EQ(ui->pageMode, p.page);
      if (p.page == pageSender) {
        EXPECT_TRUE(has(cardTexts(), lang == "en" ? "12.3k" : "1.2万"));
      }
      EXPECT_TRUE(has(cardTexts(), lang == "en" ? p.enMark : p.zhMark)) << ::testing::PrintToString(cardTexts());
      keep("roles-" + lang + "-" + p.name);
    }
    // The old UI goes before the next start() replaces the engine it was built on.
    ui.reset();
  }
}

TEST_F(RolesRender, FiveAgainstSixRows) {
  start("en");
  for (int n : {5, 6}) {
    devices(n);
    pane->setRolesLocal(false, oneToOne(1, 2));
    keep("roles-en-rows-" + std::to_string(n));
  }
  // The device menu of the second row, open under its dots button.
  auto& canvas = ui->win->GetCanvas();
  canvas.LayoutAll();
  std::vector<std::shared_ptr<clickable>> dots;
  // A std::function, because the lambda has to call itself for the children.
  std::function<void(const ObjectPtr&)> walk = [&](const ObjectPtr& o) {
    if (auto c = std::dynamic_pointer_cast<clickable>(o); c && texts(c).empty() && c->GetSize().w == 30)
      dots.push_back(c);
    for (const auto& k : o->Children()) walk(k);
  };
  walk(pane->rolesBody);
  // Stops here when a row's button is missing, before dots[1] would read past the end.
  ASSERT_GE(dots.size(), 2u);
  dots[1]->Tapped({});
  ASSERT_TRUE(canvas.TopOverlay());
  keep("roles-en-menu");
}

// The settings window's account page with four devices, and the login page, in both languages.
TEST_F(RolesRender, AccountPaneAndLoginPage) {
  for (const std::string lang : {"en", "zh"}) {
    SCOPED_TRACE(lang);
    start(lang);
    auto area = installAccount(*ui);
    // A client that can't be had keeps the page off the network; it is drawn from the snapshot
    // prepared below.
    area->accountClient = [](const std::string&) -> base::Result<AccountClient> { return base::Error("offline"); };
    devices(3);
    // The changes are made to a copy, which then replaces the snapshot as a whole.
    auto info = std::make_shared<AccountInfo>(*ui->acctInfo);
    info->Devices[1].Platform = "darwin";
    info->Devices[2].Platform = "android";
    // 734003200 bytes are 700 MiB, and the 52428800 of this PC are 50 MiB.
    info->Devices[1].BytesTotal = 734003200;
    info->Devices[0].BytesTotal = 52428800;
    info->Traffic = {3LL * 1024 * 1024 * 1024, 12 * 1024 * 1024 + 512 * 1024, "2026-12"};
    // Gives 14 uneven but repeatable days: day 0 has 0, day 1 has 37 % 11 = 4 million, day 2 has 8
    // million and day 3 has 1 million.
    for (int d = 0; d < 14; d++) info->Daily.push_back({std::to_string(d), (d * 37 % 11) * 1000000LL});
    ui->acctInfo = info;
    pane->setRolesLocal(false, oneToOne(1, 2));
    ui->showSettings();
    ui->settingsSelect(1);
    ui->settingsWin->GetCanvas().LayoutAll();
    const auto t = texts(area->paneBox);
    // Four PCs are this one and the three others; the device without a role is in the total alone.
    EXPECT_TRUE(has(t, lang == "en" ? "4 PCs · 1 sender · 1 receiver" : "4 台电脑 · 1 台发射端 · 1 台接收端"))
        << ::testing::PrintToString(t);
    const std::string path = std::string(TANDRIL_ARTIFACT_DIR) + "/account-" + lang + ".png";
    ASSERT_TRUE(ui->settingsWin->GetCanvas().RenderToPNG(path)) << path;
    // A low bar that catches an empty or broken picture; how it looks is not compared.
    EXPECT_GT(fs::file_size(path), 1000u);
    ui->closeSettings();

    area->doLogout();
    // Set after the logout, so the main window shows the login page together with its
    // wrong-password message.
    area->setLoginState("badpwd", "login.fail.badpwd");
    keep("login-" + lang);
    ui.reset();
  }
}

// A both-ways pair: both sides are "Both" in the account page, as in the main window and
// the tray; no Sender or Receiver badge, no count of senders and receivers.
TEST_F(RolesRender, AccountPaneOfABothWaysPair) {
  struct Lang {
    std::string code, summary, both, sender, receiver;
  };
  const Lang langs[] = {{"en", "3 PCs · 2 Both", "Both", "Sender", "Receiver"},
                        {"zh", "3 台电脑 · 2 台双端", "双端", "发射端", "接收端"}};
  for (const auto& lang : langs) {
    SCOPED_TRACE(lang.code);
    start(lang.code);
    auto area = installAccount(*ui);
    area->accountClient = [](const std::string&) -> base::Result<AccountClient> { return base::Error("offline"); };
    devices(2);
    // This PC and Laptop form the pair, and Den is the third PC without a role.
    Roles pair = oneToOne(1, 2);
    pair.Duplex = true;
    pane->setRolesLocal(false, pair);
    ASSERT_EQ(ui->pageMode, pageDuplex);
    ui->showSettings();
    ui->settingsSelect(1);
    ui->settingsWin->GetCanvas().LayoutAll();
    const auto t = texts(area->paneBox);
    EXPECT_TRUE(has(t, lang.summary)) << ::testing::PrintToString(t);
    // Counts labels that are exactly this word, one badge for each side. The summary line contains
    // the word too but is a longer label, so it does not add to the 2.
    EXPECT_EQ(std::count(t.begin(), t.end(), lang.both), 2) << ::testing::PrintToString(t);
    EXPECT_FALSE(has(t, lang.sender)) << ::testing::PrintToString(t);
    EXPECT_FALSE(has(t, lang.receiver)) << ::testing::PrintToString(t);
    EXPECT_TRUE(has(t, T("acct.dev.nonepill")));  // the third PC takes no part
    keepPNG(*ui->settingsWin, "account-both-" + lang.code);
    ui->closeSettings();
    ui.reset();
  }
}

}  // namespace
}  // namespace tandril::rolestest
