// The account pane without a service: the daily bars' layout, the summary card and the device
// list built from a held snapshot, the roles and the relay's online set.
#include "client/ui/theme.h"
#include "tests/client/roles/account_fixture.h"
#include "toolkit/entry.h"
#include "toolkit/layouts.h"
#include "toolkit/text.h"

namespace tandril::rolestest {
namespace {

TEST(DailyBars, HeightsWidthsAndColours) {
  struct Case {
    std::vector<int64_t> bytes;
    std::vector<float> heights;
  };
  const Case cases[] = {
      {{0, 50, 100}, {2, 10, 20}},
      {{0, 0, 0}, {2, 2, 2}},  // the scale is at least 1
      {{7}, {20}},
      {{1, 1000}, {2, 20}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    std::vector<DayTraffic> days;
    for (size_t i = 0; i < c.bytes.size(); i++) days.push_back({"d" + std::to_string(i), c.bytes[i]});
    EXPECT_EQ(barHeights(days), c.heights);
    auto chart = dailyBars(days);
    EXPECT_EQ(chart->MinSize().h, 20) << c.bytes.size();
    chart->Resize({104, 20});
    if (c.bytes.empty()) {
      EXPECT_EQ(chart->Objects().size(), 1u);  // only the strip
      continue;
    }
    ASSERT_EQ(chart->Objects().size(), 2u);
    auto grid = std::dynamic_pointer_cast<toolkit::Container>(chart->Objects()[1]);
    ASSERT_TRUE(grid);
    ASSERT_EQ(grid->Objects().size(), c.bytes.size());
    const size_t n = c.bytes.size();
    const float cell = (104 - float(n - 1) * 2) / float(n);
    for (size_t i = 0; i < n; i++) {
      auto bar = std::dynamic_pointer_cast<toolkit::Container>(grid->Objects()[i]);
      ASSERT_TRUE(bar);
      EXPECT_FLOAT_EQ(bar->Pos().x, float(i) * (cell + 2));
      EXPECT_FLOAT_EQ(bar->GetSize().w, cell);
      auto r = std::dynamic_pointer_cast<toolkit::Rectangle>(bar->Objects()[0]);
      ASSERT_TRUE(r);
      EXPECT_FLOAT_EQ(r->GetSize().h, c.heights[i]);
      EXPECT_FLOAT_EQ(r->Pos().y, 20 - c.heights[i]);
      EXPECT_EQ(r->fill, cc(i + 1 == n ? "zephra.onDark" : "zephra.onDark28")) << i;
    }
  }
  EXPECT_EQ(splitSize("12.5 MB"), (std::pair<std::string, std::string>{"12.5", "MB"}));
  EXPECT_EQ(splitSize("12"), (std::pair<std::string, std::string>{"12", ""}));
}

class AccountPaneView : public AccountFixture {
 protected:
  std::vector<std::string> pane() {
    auto o = area->accountPane();
    o->Resize({592, 900});  // lines are fitted to the width they get (560 inside)
    return texts(o);
  }
  static bool hasPart(const std::vector<std::string>& v, const std::string& s) {
    for (const auto& t : v)
      if (t.find(s) != std::string::npos) return true;
    return false;
  }
};

TEST_F(AccountPaneView, LoggedOutAsksForALogin) {
  makeAccount(DefaultConfig());
  offline();
  EXPECT_EQ(pane(), (std::vector<std::string>{"Please log in first"}));
  // Laid out in the settings window, the line stays one line.
  ui->showSettings();
  ui->settingsSelect(1);
  ui->settingsWin->GetCanvas().LayoutAll();
  std::function<std::shared_ptr<toolkit::Text>(const ObjectPtr&)> find = [&](const ObjectPtr& o) {
    if (auto t = std::dynamic_pointer_cast<toolkit::Text>(o); t && t->text == "Please log in first") return t;
    for (const auto& c : o->Children())
      if (auto t = find(c)) return t;
    return std::shared_ptr<toolkit::Text>();
  };
  auto line = find(ui->settingsWin->Content());
  ASSERT_TRUE(line);
  const float one = toolkit::MeasureText("Please log in first", line->EffectiveSize(), line->style).h;
  EXPECT_LT(line->MinSize().h, 1.5f * one) << "wrapped over " << line->MinSize().h / one << " lines";
  EXPECT_GE(line->GetSize().w, toolkit::MeasureText("Please log in first", line->EffectiveSize(), line->style).w);
}

TEST_F(AccountPaneView, SummaryRolesAndOnlineStates) {
  Config c = loggedInConfig();
  c.ServerDevID = 1;
  makeAccount(c);
  offline();
  EXPECT_TRUE(has(pane(), "Loading account info…"));

  const int64_t now = 1'000'000;
  auto phone = dev(3, "Pad", now - 7200, true);
  phone.Platform = "android";
  snapshot({dev(4, "Old", now - 3 * 86400), dev(2, "Laptop", now - 60, true), phone, dev(1, "Desk", now - 9000, false, "", true)},
           1, now);
  auto info = std::make_shared<AccountInfo>(*ui->acctInfo);
  info->Traffic.Month = 12 * 1024 * 1024 + 512 * 1024;
  info->Traffic.Total = 3 * 1024;
  info->Daily = {{"a", 1}, {"b", 2}};
  ui->acctInfo = info;
  Roles r;
  r.SenderIDs = {1, 2};
  r.ReceiverIDs = {3};
  ui->roles = r.Normalize();
  online({2});  // the relay's set: the pad is offline though the snapshot says online
  engine->online = true;

  const auto t = pane();
  // Both senders are counted and labelled as such.
  EXPECT_TRUE(has(t, "4 PCs · 2 senders · 1 receiver")) << ::testing::PrintToString(t);
  EXPECT_TRUE(has(t, "THIS MONTH"));
  EXPECT_TRUE(has(t, "total 3 KB"));
  EXPECT_TRUE(has(t, "12.5"));
  EXPECT_TRUE(has(t, "MB"));
  EXPECT_TRUE(has(t, "138****0000"));
  // This PC first, then the most recently seen; each with its pill.
  std::vector<std::string> rows;
  for (const auto& s : t)
    if (s == "Desk" || s == "Laptop" || s == "Pad" || s == "Old") rows.push_back(s);
  EXPECT_EQ(rows, (std::vector<std::string>{"Desk", "Laptop", "Pad", "Old"}));
  EXPECT_TRUE(has(t, "(this PC)"));
  EXPECT_TRUE(has(t, "Windows · online")) << ::testing::PrintToString(t);  // this PC while the engine is connected
  EXPECT_TRUE(has(t, "android · online 2 h ago"));
  EXPECT_TRUE(has(t, "Windows · online 3 days ago"));
  EXPECT_EQ(std::count(t.begin(), t.end(), "Sender"), 2);
  EXPECT_EQ(std::count(t.begin(), t.end(), "Receiver"), 1);
  EXPECT_EQ(std::count(t.begin(), t.end(), "Not taking part"), 1);

  // A sender that is not among the devices counts nothing.
  ui->roles = oneToOne(99, 3);
  EXPECT_TRUE(has(pane(), "4 PCs · 0 senders · 1 receiver"));
}

// The pane built once shows the roles as they change and the snapshot as it comes.
TEST_F(AccountPaneView, AnOpenPaneFollowsTheRoles) {
  Config c = loggedInConfig();
  c.ServerDevID = 1;
  makeAccount(c);
  offline();
  snapshot({dev(1, "Desk", 1'000'000, true, "", true), dev(2, "Laptop", 1'000'000, true)}, 1);
  ui->roles = oneToOne(1, 2);
  pane();
  EXPECT_TRUE(has(texts(area->paneBox), "2 PCs · 1 sender · 1 receiver"));

  Roles r;
  r.SenderIDs = {2};
  r.ReceiverIDs = {1};
  ui->panes.setRolesLocal(false, r);
  auto t = texts(area->paneBox);
  EXPECT_TRUE(has(t, "2 PCs · 1 sender · 1 receiver"));
  // Laptop, the sender now, is listed after this PC with its new pill.
  std::vector<std::string> pills;
  for (const auto& s : t)
    if (s == "Sender" || s == "Receiver") pills.push_back(s);
  EXPECT_EQ(pills, (std::vector<std::string>{"Receiver", "Sender"})) << ::testing::PrintToString(t);

  ui->panes.setRolesLocal(false, oneToOne(1, 0));
  EXPECT_TRUE(has(texts(area->paneBox), "2 PCs · 1 sender · 0 receivers")) << ::testing::PrintToString(texts(area->paneBox));
}

// The login page: the phone field takes digits alone; its error dialogs close by key.
TEST_F(AccountPaneView, LoginPhoneTakesDigitsAndErrorsCloseByKey) {
  makeAccount(DefaultConfig());
  offline();
  toolkit::Canvas& canvas = ui->win->GetCanvas();
  canvas.LayoutAll();
  canvas.Focus(ui->phoneEntry);
  canvas.TypeText("+86 138-0013 8000x");
  EXPECT_EQ(ui->phoneEntry->GetText(), "8613800138000");

  ui->phoneEntry->SetText("");
  canvas.TypeText("12345");
  area->passEntry->SetText("secret1");
  for (const char* key : {"Return", "KP_Enter", "Escape"}) {
    SCOPED_TRACE(key);
    // Return in the password field asks; the answer is an error dialog over the page.
    canvas.Focus(area->passEntry);
    canvas.KeyDown({"Return"});
    ASSERT_TRUE(has(dialogTexts(*ui->win), "Phone number must be 6–15 digits"))
        << ::testing::PrintToString(dialogTexts(*ui->win));
    canvas.KeyDown({key});
    EXPECT_FALSE(canvas.TopOverlay());
  }
}

}  // namespace
}  // namespace tandril::rolestest
