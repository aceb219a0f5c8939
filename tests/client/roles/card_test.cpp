// The roles card's pages, tiles, trigger, device rows, menus and renames, read from the
// canvas tree.
#include <algorithm>

#include "client/ui/theme.h"
#include "client/ui/ui_kit.h"
#include "tests/client/roles/roles_fixture.h"
#include "toolkit/dialog.h"
#include "toolkit/entry.h"
#include "toolkit/theme.h"

namespace tandril::rolestest {
namespace {

// Every object of type W below o, in tree order.
template <class W>
void collect(const ObjectPtr& o, std::vector<std::shared_ptr<W>>& out) {
  // A null root yields nothing, so a search below TopOverlay() with no dialog open gives an empty
  // list instead of a crash.
  if (!o) return;
  // The object itself is tested before its children, and a match is still descended into, so a W
  // nested in another W is found too, after its holder.
  if (auto w = std::dynamic_pointer_cast<W>(o)) out.push_back(w);
  for (const auto& c : o->Children()) collect(c, out);
}
// The result owns its objects through shared pointers. A loop over it may therefore tap a button
// that closes the dialog being walked.
template <class W>
std::vector<std::shared_ptr<W>> all(const ObjectPtr& o) {
  std::vector<std::shared_ptr<W>> out;
  collect(o, out);
  return out;
}

// A logged-in UI in which this PC is device 1, "Desk". Tests fill the account with devices(), set
// the roles with show(), then read the card back as texts or tap its clickables.
class Card : public RolesFixture {
 protected:
  void SetUp() override {
    RolesFixture::SetUp();
    Config c = loggedInConfig();
    c.ServerDevID = 1;
    makeRoles(c);
    engine->SetMyDevice(1);
  }
  // Fills the account with this PC plus others, whose ids run from 2 in the order of names: Laptop
  // 2, Den 3, Attic 4. The name table holds seven, so others must not exceed 7.
  void devices(int others, std::vector<int64_t> onlineIDs = {}) {
    std::vector<DeviceInfo> d = {dev(1, "Desk", 1'000'000, true, "", true)};
    const char* names[] = {"Laptop", "Den", "Attic", "Office", "Studio", "Garage", "Loft"};
    // Each further device was last seen 600 seconds earlier than the one before. Against the
    // snapshot's server time of 1'000'000, Laptop has 999'400, shown as 10 min ago, and Den
    // 998'800, 20 min.
    for (int i = 0; i < others; i++) d.push_back(dev(i + 2, names[i], 1'000'000 - 600 * (i + 1)));
    snapshot(d, 1);
    // The peers' rows in the snapshot say offline; who is online is told separately, by ids. With
    // the default empty list nobody is.
    online(onlineIDs);
  }
  // Puts the roles straight into the UI and repaints, without a tap. The repaint also derives the
  // page mode, which several tests check right after this call.
  void show(Roles r) {
    ui->roles = r.Normalize();
    pane->refreshRolesCard();
  }
  // The clickable that holds this text.
  std::shared_ptr<clickable> tapOf(const std::string& text) {
    // The walk is in tree order, so of nested clickables holding the text the outermost is
    // returned. The text must equal a whole label, not a part of one.
    for (const auto& c : all<clickable>(pane->rolesBody))
      if (has(texts(c), text)) return c;
    // Null means that no clickable holds the text, which the tests check before they read the
    // row's state.
    return nullptr;
  }
};

TEST_F(Card, TilesAndTrigger) {
  devices(1, {2});
  // The arguments are sender and receiver, and 0 leaves that side empty. Here this PC sends to
  // Laptop.
  show(oneToOne(1, 2));
  EXPECT_EQ(ui->pageMode, pageSender);
  auto t = cardTexts();
  EXPECT_TRUE(has(t, "Sender") && has(t, "Both") && has(t, "Receiver")) << ::testing::PrintToString(t);
  EXPECT_TRUE(has(t, "On copy") && has(t, "Hotkey"));
  EXPECT_TRUE(has(t, "SEND TO"));
  // The first number counts the picked receivers, the second those of them that are online.
  EXPECT_TRUE(has(t, "1 · 1 online"));
  // The selected tile ignores taps; another one acts.
  auto sender = tapOf("Send only");
  ASSERT_TRUE(sender);
  EXPECT_TRUE(sender->disabled);
  // The handler is called directly, so this also checks that a disabled clickable drops the tap
  // itself and the roles stay as they were.
  sender->Tapped({});
  EXPECT_TRUE(ui->roles.Equal(oneToOne(1, 2)));
  tapOf("Receive only")->Tapped({});
  // Taking the receiver role clears the sender side: from 1 to 2 the roles become nobody to 1.
  // Laptop is not made the sender in its place.
  EXPECT_TRUE(ui->roles.Equal(oneToOne(0, 1)));
  EXPECT_EQ(ui->pageMode, pageReceiver);
  t = cardTexts();
  EXPECT_TRUE(has(t, "Received items go to the clipboard; press Ctrl+V to paste")) << ::testing::PrintToString(t);
  // The trigger choice belongs to sending, so it goes away with the sender page.
  EXPECT_FALSE(has(t, "On copy"));

  // Manual sync shows the second option; tapping it again calls nothing.
  ui->cfg.ManualSync = true;
  show(oneToOne(1, 2));
  auto segs = all<segmented>(pane->rolesBody);
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0]->Selected(), 1);
  // The tapped option follows from x and the width, so the control needs a size first. At 200 wide
  // with two options, x = 150 lands in the second half and x = 50 in the first.
  segs[0]->Resize({200, 30});
  segs[0]->Tapped(toolkit::PointEvent{{150, 10}, {150, 10}});
  // Option 1 was already selected, so the tap must leave manual sync on and not toggle it.
  EXPECT_TRUE(ui->cfg.ManualSync);
  segs[0]->Tapped(toolkit::PointEvent{{50, 10}, {50, 10}});
  EXPECT_FALSE(ui->cfg.ManualSync);
}

TEST_F(Card, DuplexPicksOnlyThePartner) {
  // Laptop and Den are both online, yet the count expected below is "1 · 1 online": it covers the
  // partner, not each online device.
  devices(3, {2, 3});
  Roles r = oneToOne(1, 2);
  r.Duplex = true;
  show(r);
  EXPECT_EQ(ui->pageMode, pageDuplex);
  auto t = cardTexts();
  EXPECT_TRUE(has(t, "SYNC WITH"));
  EXPECT_TRUE(has(t, "1 · 1 online"));
  EXPECT_TRUE(cardShows("Syncing both ways with Laptop: copy on either side, press Ctrl+V on the other"))
      << ::testing::PrintToString(t);
  // A tap on another row makes it the partner.
  tapOf("Den")->Tapped({});
  // The pick replaces the partner and does not add a second one, and the pair stays two-way.
  EXPECT_EQ(ui->roles.ReceiverIDs, std::vector<int64_t>{3});
  EXPECT_TRUE(ui->roles.Duplex);
}

TEST_F(Card, RowsOfTheSendToList) {
  devices(3, {3});
  Roles r;
  // Two senders, this PC and Attic (4), with Laptop (2) as the receiver. This gives the list one
  // row of each kind: picked, free, and barred because it sends.
  r.SenderIDs = {1, 4};
  r.ReceiverIDs = {2};
  show(r);
  auto t = cardTexts();
  // Laptop: picked and offline; Den: online; Attic: also a sender.
  EXPECT_TRUE(has(t, "online 10 min ago; skipped this time")) << ::testing::PrintToString(t);
  EXPECT_TRUE(has(t, "online"));
  EXPECT_TRUE(has(t, "Also a sender, doesn't receive"));
  auto attic = tapOf("Attic");
  ASSERT_TRUE(attic);
  // A sender can't also be picked as a receiver in this one-way list, so its row is shown but
  // takes no tap.
  EXPECT_TRUE(attic->disabled);
  // A tap on the picked row does nothing; on another row it makes that the receiver.
  ui->logs.clear();
  tapOf("Laptop")->Tapped({});
  // The log was emptied just before the tap, so even a line written for an unchanged choice would
  // fail here.
  EXPECT_TRUE(ui->logs.empty());
  tapOf("Den")->Tapped({});
  EXPECT_EQ(ui->roles.ReceiverIDs, std::vector<int64_t>{3});
  // Picking Den writes a new pair of this PC and Den, so Attic loses its sender role as well.
  EXPECT_EQ(ui->roles.SenderIDs, std::vector<int64_t>{1});
  t = cardTexts();
  EXPECT_TRUE(has(t, "online 10 min ago"));  // unpicked and offline: the last-seen text alone
}

// The header's pill and the send-to list read the engine's one online map: a presence
// notice that changes it repaints both, without waiting for the next account snapshot.
TEST_F(Card, PillAndDeviceListFollowOnePresence) {
  devices(1);
  Roles r;
  r.SenderIDs = {1};
  r.ReceiverIDs = {2};
  // show() assigns the roles on the UI's side. The engine is given the same pair directly, so that
  // both agree on who receives.
  engine->SetRolesMulti({1}, {2});
  ui->pageMode = pageSender;
  show(r);
  ui->setStatus(StatusWaiting);
  EXPECT_TRUE(cardShows("1 · 0 online")) << ::testing::PrintToString(cardTexts());

  // Each step gives the online ids, the text expected in the pill and the count expected in the
  // list. There is no show() in the loop, so the repaint must come from the presence and status
  // changes.
  for (const auto& [ids, pill, count] : std::vector<std::tuple<std::vector<int64_t>, std::string, std::string>>{
           {{1, 2}, "1 can receive", "1 · 1 online"},
           {{1}, "Picked PCs are offline", "1 · 0 online"}}) {
    online(ids);
    // The ids include this PC's own 1. A list of one therefore means that no peer is there, and
    // the status is waiting.
    ui->setStatus(ids.size() > 1 ? StatusOnline : StatusWaiting);
    EXPECT_TRUE(has(texts(ui->headerPill), pill)) << ::testing::PrintToString(texts(ui->headerPill));
    EXPECT_TRUE(cardShows(count)) << ::testing::PrintToString(cardTexts());
  }
}

// The engine keeps its online set across connections: while no connection holds, and on a
// new one until its presence notice, no peer shows as online (no green dot, no "online",
// no count of online receivers), in the card, its pill and the tray.
TEST_F(Card, NoPeerShowsOnlineWhileTheRelayHasNotSaid) {
  // The app's colours, to tell the dots apart.
  auto before = toolkit::CurrentTheme();
  toolkit::SetTheme(std::make_shared<zephraTheme>());
  // The guard puts the former theme back when the test body ends, also when it ends early, so
  // later tests don't inherit these colours.
  struct restore {
    std::shared_ptr<const toolkit::Theme> t;
    ~restore() { toolkit::SetTheme(t); }
  } keep{before};
  // The engine's online set names all three devices and the loop below leaves it alone. What
  // changes from step to step is the connection and whether its presence notice has come.
  devices(2, {1, 2, 3});
  Roles r;
  r.SenderIDs = {1};
  r.ReceiverIDs = {2};
  engine->SetRolesMulti({1}, {2});
  show(r);
  // The status dots of the device tiles (ringed in the card's colour) that are green.
  auto greenDots = [&] {
    int n = 0;
    for (const auto& c : all<toolkit::Circle>(pane->rolesBody))
      if (c->fill == cc("zephra.ok") && c->stroke == cc("zephra.card")) n++;
    return n;
  };
  // A part of a line is enough here, unlike the whole-label match used for the card, since a tray
  // line can hold more than the name and state.
  auto trayHas = [&](const std::string& part) {
    for (const auto& l : menuLines(ui->trayMenu))
      if (l.find(part) != std::string::npos) return true;
    return false;
  };
  // connected and told go into the engine's fields and status into the UI; shownOnline is the
  // expected result. It is true just in the rows where connected and told both hold.
  struct Step {
    const char* what;
    bool connected, told;
    Status status;
    bool shownOnline;
  };
  const Step steps[] = {
      {"presence", true, true, StatusOnline, true},
      {"connection lost", false, true, StatusRetrying, false},
      {"reconnected, not told", true, false, StatusWaiting, false},
      {"told again", true, true, StatusOnline, true},
      {"stopped", false, true, StatusOff, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    // The two flags are written directly, which plays a lost or fresh connection without a relay.
    // The online set stays as devices() left it, so a reader that skips the flags would still show
    // Laptop online.
    engine->online = s.connected;
    engine->sawPeerMsg = s.told;
    ui->setStatus(s.status);
    // The tray menu is built anew in each step, so its lines are compared with the current state
    // and not with the step before.
    ui->buildTray();
    const auto t = cardTexts();
    EXPECT_EQ(has(t, "online"), s.shownOnline) << ::testing::PrintToString(t);
    EXPECT_TRUE(cardShows(s.shownOnline ? "1 · 1 online" : "1 · 0 online")) << ::testing::PrintToString(t);
    // This PC is in the online set too but adds no green dot, hence 2 and not 3.
    EXPECT_EQ(greenDots(), s.shownOnline ? 2 : 0);  // Laptop and Den
    EXPECT_EQ(has(texts(ui->headerPill), "1 can receive"), s.shownOnline) << ::testing::PrintToString(texts(ui->headerPill));
    EXPECT_EQ(trayHas("Laptop · offline"), !s.shownOnline) << ::testing::PrintToString(menuLines(ui->trayMenu));
    // Connected but not told is a state of its own: the tray says it is waiting and gives no count
    // that it can't know yet.
    if (s.connected && !s.told) {
      EXPECT_EQ(ui->trayStatusText(), "Connected · waiting for the other device…");
    }
    if (s.shownOnline) {
      // Den is online as well, but the number stands for the one picked receiver.
      EXPECT_EQ(ui->trayStatusText(), "Connected · 1 online");
    }
  }
}

// The counts are of other devices. Up to five rows are laid out plainly, and the sixth moves the
// list into a scroll area.
TEST_F(Card, FiveRowsPlainSixScroll) {
  for (int n : {0, 5, 6}) {
    SCOPED_TRACE(n);
    devices(n);
    show(oneToOne(1, 2));
    auto scrolls = all<toolkit::Scroll>(pane->rolesBody);
    EXPECT_EQ(scrolls.size(), n == 6 ? 1u : 0u);
    if (n == 6) {
      // The scroll area must ask for a useful height itself, or the layout could squeeze the six
      // rows into a strip.
      EXPECT_GE(scrolls[0]->MinSize().h, 270);
    }
    auto t = cardTexts();
    EXPECT_TRUE(has(t, "Add a PC"));
    if (n == 0) {
      // Receiver 2 is still in the roles, but the account holds only this PC. A receiver without a
      // device entry is not counted, so the picked number is 0 as well.
      EXPECT_TRUE(has(t, "0 · 0 online")) << ::testing::PrintToString(t);
    }
  }
}

TEST_F(Card, AddAPCNoteMasksThePhone) {
  devices(1);
  show(oneToOne(1, 2));
  tapOf("Add a PC")->Tapped({});
  // The note may be spread over several labels, so they are joined with blanks before the search.
  auto joined = [&] {
    std::string s;
    for (const auto& x : cardTexts()) s += x + " ";
    return s;
  };
  EXPECT_NE(joined().find("138****0000"), std::string::npos) << joined();
  // The note survives a repaint and closes with the next tap.
  pane->refreshRolesCard();
  EXPECT_NE(joined().find("138****0000"), std::string::npos);
  // The same row opens and closes the note, so taps alternate: open, closed, and open again below
  // with the new number.
  tapOf("Add a PC")->Tapped({});
  EXPECT_EQ(joined().find("138****0000"), std::string::npos);
  ui->cfg.Phone = "123456";
  tapOf("Add a PC")->Tapped({});
  // A number of six characters is shown in full; the masking applies to the longer one above,
  // which keeps three characters in front and four at the end.
  EXPECT_NE(joined().find("with 123456 and"), std::string::npos) << joined();
}

TEST_F(Card, NotTakingPart) {
  devices(3, {2, 3});
  // Laptop sends to Attic, so this PC has neither role and gets the page that offers both.
  show(oneToOne(2, 4));
  EXPECT_EQ(ui->pageMode, pageNone);
  auto t = cardTexts();
  EXPECT_TRUE(has(t, "THIS PC"));
  EXPECT_TRUE(has(t, "Desk"));
  // Each choice card tells its consequence by name, taken from the present sender, Laptop.
  EXPECT_TRUE(cardShows("The current sender Laptop stops sending.")) << ::testing::PrintToString(t);
  EXPECT_TRUE(cardShows("Receives what Laptop sends."));
  ASSERT_TRUE(pane->shotBtn);
  // The screenshot button exists on this page but can't be used, since this PC sends nothing. Its
  // text still carries the hotkey.
  EXPECT_TRUE(pane->shotBtn->disabled);
  const std::string shot = pane->shotBtn->text;
  EXPECT_EQ(shot, Tf("shot.btn", hotkeyLabels().second));
  std::string joined;
  for (const auto& x : t) joined += x + " ";
  EXPECT_NE(joined.find("2 other PCs online"), std::string::npos) << joined;

  // No senders and nobody online.
  online({9});
  // Id 9 belongs to no device of the account, so it must not count as another PC online. With
  // sender 0 the choice cards have no name to show and use their general texts.
  show(oneToOne(0, 4));
  t = cardTexts();
  EXPECT_TRUE(cardShows("The account has no sender now."));
  EXPECT_TRUE(cardShows("Starts once another PC becomes the sender."));
  EXPECT_TRUE(cardShows("Logged in, but not sending or receiving yet.")) << ::testing::PrintToString(t);

  // The choice cards act; other pages have no screenshot button.
  tapOf("Make sender")->Tapped({});
  EXPECT_EQ(ui->pageMode, pageSender);
  EXPECT_FALSE(pane->shotBtn);
  // The sender page has no screenshot button, so this refresh runs with a null one. Returning
  // normally is the check.
  pane->refreshShotBtn();
}

TEST_F(Card, NoEntryForThisDeviceShowsTheConfiguredName) {
  snapshot({dev(2, "Laptop"), dev(3, "Den")}, 0);
  ui->cfg.ServerDevID = 1;
  show(oneToOne(1, 2));
  // The snapshot holds only devices 2 and 3, so the lookup of device 1 finds nothing and the name
  // has to come from the configuration.
  EXPECT_EQ(pane->selfName(), "Desk");
  EXPECT_TRUE(has(cardTexts(), "Desk"));
}

TEST_F(Card, DeviceMenus) {
  devices(3);
  show(oneToOne(1, 2));
  // Flattens a menu to strings: "--- " marks a separator before the entry and "! " a dangerous
  // one, so one comparison covers order, grouping and styling.
  auto labels = [](const std::vector<menuAction>& m) {
    std::vector<std::string> out;
    for (const auto& e : m) out.push_back(std::string(e.sep ? "--- " : "") + (e.danger ? "! " : "") + e.label);
    return out;
  };
  // Looks the device up in the options filled by the last repaint. An unknown id gives an empty
  // option.
  auto opt = [&](int64_t id) {
    for (const auto& o : ui->roleOpts)
      if (o.ID == id) return o;
    return deviceOpt{};
  };
  // This PC's own menu has no entry to remove it from the account. As the sender it is offered the
  // other role.
  EXPECT_EQ(labels(pane->deviceMenu(true, ui->win, nullptr, opt(1))),
            (std::vector<std::string>{"Rename…", "Make receiver"}));
  EXPECT_EQ(labels(pane->deviceMenu(false, ui->win, nullptr, opt(3))),
            (std::vector<std::string>{"Rename…", "Make sender", "--- ! Remove from account…"}));
  // Den has no role, so the first argument decides: true offers receiver, false offers sender. A
  // device that already has a role is offered the opposite one, as Laptop is below.
  EXPECT_EQ(labels(pane->deviceMenu(true, ui->win, nullptr, opt(3))),
            (std::vector<std::string>{"Rename…", "Make receiver", "--- ! Remove from account…"}));
  EXPECT_EQ(labels(pane->deviceMenu(true, ui->win, nullptr, opt(2)))[1], "Make sender");
  int follow = 0;
  // Entry 1 is the role change. The callback handed to the menu must run once when the entry is
  // used.
  pane->deviceMenu(true, ui->win, [&] { follow++; }, opt(3))[1].run();
  EXPECT_EQ(follow, 1);
  EXPECT_EQ(ui->roles.ReceiverIDs, std::vector<int64_t>{3});
  pane->deviceMenu(false, ui->win, nullptr, opt(1))[1].run();  // the sender's entry makes it receiver
  EXPECT_EQ(ui->roles.ReceiverIDs, std::vector<int64_t>{1});

  // The dots button opens the popup right-aligned under itself.
  std::vector<std::pair<toolkit::Position, ObjectPtr>> shown;
  // Replaces the popup with a recorder that keeps position and content and returns a closer that
  // does nothing, so the placement can be checked without an overlay.
  pane->showPopup = [&](toolkit::Canvas&, ObjectPtr content, toolkit::Position at) -> std::function<void()> {
    shown.push_back({at, content});
    return [] {};
  };
  ui->win->GetCanvas().LayoutAll();
  devices(3);
  show(oneToOne(1, 2));
  // The repaint made new rows. They have no size or position until this layout, and both the
  // search by width and the position checks below need them.
  ui->win->GetCanvas().LayoutAll();
  std::shared_ptr<clickable> dots;
  // The dots button has no text to search for, so it is known by its width of 30. With several
  // rows the last one is kept.
  for (const auto& c : all<clickable>(pane->rolesBody))
    if (texts(c).empty() && c->GetSize().w == 30) dots = c;
  ASSERT_TRUE(dots);
  dots->Tapped({});
  ASSERT_EQ(shown.size(), 1u);
  const auto a = dots->AbsolutePos();
  // The right edges must meet. For a button at x = 300 and 30 wide, a popup 164 wide would start
  // at 166.
  EXPECT_FLOAT_EQ(shown[0].first.x + shown[0].second->MinSize().w, a.x + dots->GetSize().w);
  EXPECT_FLOAT_EQ(shown[0].first.y, a.y + dots->GetSize().h + 2);
  EXPECT_GE(shown[0].second->MinSize().w, 164);
}

TEST_F(Card, MenuOpensAsAPopUpAndAnEntryClosesItFirst) {
  devices(2);
  show(oneToOne(1, 2));
  auto& canvas = ui->win->GetCanvas();
  canvas.LayoutAll();
  std::vector<std::shared_ptr<clickable>> dots;
  for (const auto& c : all<clickable>(pane->rolesBody))
    if (texts(c).empty() && c->GetSize().w == 30) dots.push_back(c);
  // One dots button for each other PC, in row order: Laptop, then Den.
  ASSERT_EQ(dots.size(), 2u);
  dots[1]->Tapped({});  // Den's menu
  auto top = canvas.TopOverlay();
  ASSERT_TRUE(top);
  EXPECT_EQ(texts(top), (std::vector<std::string>{"Rename…", "Make sender", "Remove from account…"}));
  std::shared_ptr<clickable> entry;
  for (const auto& c : all<clickable>(top))
    if (has(texts(c), "Make sender")) entry = c;
  ASSERT_TRUE(entry);
  // The tap comes after the walk and through a pointer of its own, because it takes the menu, and
  // the entry with it, off the canvas.
  entry->Tapped({});
  EXPECT_EQ(canvas.TopOverlay(), nullptr);
  // Den replaces this PC as the sender; it does not join it.
  EXPECT_EQ(ui->roles.SenderIDs, std::vector<int64_t>{3});
}

TEST_F(Card, BecomingSenderBeforeADropAsksFirst) {
  devices(1);
  // Laptop sends and this PC receives, so a drop here first needs the roles turned round.
  show(oneToOne(2, 1));
  int sent = 0;
  // The answers come from the message table, in the language shown.
  auto buttons = [&] {
    std::vector<std::string> out;
    for (const auto& b : all<toolkit::Button>(ui->win->GetCanvas().TopOverlay())) out.push_back(b->GetText());
    // Sorting makes the check independent of the order in which the dialog places its buttons.
    std::sort(out.begin(), out.end());
    return out;
  };
  SetLang("zh");
  // The language is set before the dialog opens, because its texts are looked up at that point.
  pane->confirmBecomeSender([&] { sent++; });
  EXPECT_EQ(buttons(), (std::vector<std::string>{"不发送", "发送"}));
  for (const auto& b : all<toolkit::Button>(ui->win->GetCanvas().TopOverlay()))
    if (b->GetText() == "不发送" || b->GetText() == "No") b->Tapped({});
  SetLang("en");
  pane->confirmBecomeSender([&] { sent++; });
  auto top = ui->win->GetCanvas().TopOverlay();
  ASSERT_TRUE(top);
  EXPECT_TRUE(has(texts(top), "This PC isn't the sender"));
  EXPECT_EQ(buttons(), (std::vector<std::string>{"Don't send", "Send"}));
  for (const auto& b : all<toolkit::Button>(top))
    if (b->GetText() == "Don't send") b->Tapped({});
  EXPECT_EQ(ui->win->GetCanvas().TopOverlay(), nullptr);
  // Covers both refusals, the Chinese one above and the English one: neither runs the callback.
  EXPECT_EQ(sent, 0);
  EXPECT_EQ(ui->pageMode, pageReceiver);
  pane->confirmBecomeSender([&] { sent++; });
  for (const auto& b : all<toolkit::Button>(ui->win->GetCanvas().TopOverlay()))
    if (b->GetText() == "Send") b->Tapped({});
  EXPECT_EQ(sent, 1);
  // Agreeing swaps the pair, so the former sender Laptop is now the receiver, and the callback
  // runs once.
  EXPECT_TRUE(ui->roles.Equal(oneToOne(1, 2)));
}

// The result is the trimmed name and whether it may be used. Length is judged after trimming, from
// 1 to 32 characters, and a name that is too long comes back whole, not cut.
TEST(DeviceNames, Validity) {
  struct Case {
    std::string in, trimmed;
    bool ok;
  } cases[] = {
      {"  Desk  ", "Desk", true},
      {"", "", false},
      {"   ", "", false},
      {std::string(32, 'a'), std::string(32, 'a'), true},
      {std::string(33, 'a'), std::string(33, 'a'), false},
      {"\xe3\x80\x80名\xe3\x80\x80", "名", true},  // ideographic spaces are trimmed
  };
  for (const auto& k : cases) {
    auto [t, ok] = validDeviceName(k.in);
    EXPECT_EQ(t, k.trimmed) << k.in;
    EXPECT_EQ(ok, k.ok) << k.in;
  }
  // Each of these characters takes three bytes in UTF-8. 32 of them are 96 bytes and still valid,
  // which shows that the limit counts characters and not bytes.
  std::string zh32, zh33;
  for (int i = 0; i < 32; i++) zh32 += "字";
  zh33 = zh32 + "字";
  EXPECT_TRUE(validDeviceName(zh32).second);
  EXPECT_FALSE(validDeviceName(zh33).second);
  EXPECT_TRUE(validDeviceName(std::string(31, 'a') + "\xff").second);  // an invalid byte counts as one
}

TEST_F(Card, RenameDialogAndItsOutcome) {
  devices(1);
  show(oneToOne(1, 2));
  // An invalid name: the error, no request.
  int made = 0;
  // Counts how often a client is asked for and fails each time. No request leaves the test, and
  // each accepted name ends in the "no service" dialog.
  pane->accountClient = [&made](const Config&) -> base::Result<AccountClient> {
    made++;
    return base::Error("no service");
  };
  pane->doRename(ui->win, 1, "   ", nullptr);
  auto top = ui->win->GetCanvas().TopOverlay();
  ASSERT_TRUE(top);
  EXPECT_TRUE(has(texts(top), "The name must be 1–32 characters"));
  dismissDialogs(*ui->win);
  // A name of blanks is refused before a client is even made.
  EXPECT_EQ(made, 0);

  // The prompt holds the current name and has the focus; saving sends the entry's text.
  pane->promptRename(ui->win, 2, "Laptop", nullptr);
  auto entries = all<toolkit::Entry>(ui->win->GetCanvas().TopOverlay());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]->GetText(), "Laptop");
  EXPECT_EQ(ui->win->GetCanvas().Focused(), entries[0]);
  entries[0]->SetText("  Road  ");
  std::shared_ptr<toolkit::Button> save;
  for (const auto& b : all<toolkit::Button>(ui->win->GetCanvas().TopOverlay()))
    if (b->GetText() == "Save") save = b;
  ASSERT_TRUE(save);
  save->Tapped({});
  ui->started = true;
  // The request runs in the background and posts its outcome to the GUI queue, so the test must
  // pump. The overlay can be null in between, after the prompt closes and before the error opens.
  ASSERT_TRUE(pump([&] {
    auto o = ui->win->GetCanvas().TopOverlay();
    return o && has(texts(o), "no service");
  }));
  EXPECT_EQ(made, 1);
  dismissDialogs(*ui->win);
  // A failed request must leave the snapshot alone. Index 1 is device 2, Laptop.
  EXPECT_EQ(ui->acctInfo->Devices[1].Name, "Laptop");

  // Enter in the entry saves too.
  pane->promptRename(ui->win, 2, "Laptop", nullptr);
  // The key goes to the canvas and not to the entry, so this works only because the prompt has
  // focused its entry.
  ui->win->GetCanvas().KeyDown({"Return", 0});
  ASSERT_TRUE(pump([&] {
    auto o = ui->win->GetCanvas().TopOverlay();
    return o && has(texts(o), "no service");
  }));
  EXPECT_EQ(made, 2);
  dismissDialogs(*ui->win);

  // Applied: the snapshot, this device's configured name, a line; the same name again
  // leaves the file alone but still logs.
  pane->applyRename(1, "Home");
  EXPECT_EQ(ui->cfg.DeviceName, "Home");
  // Read back from disk, so the new name is known to be saved and not just held in memory.
  EXPECT_EQ(LoadConfig().DeviceName, "Home");
  EXPECT_EQ(ui->acctInfo->Devices[0].Name, "Home");
  EXPECT_EQ(activity().front(), "info|Renamed to \"Home\"");
  const auto stamp = std::filesystem::last_write_time(ConfigPath());
  ui->logs.clear();
  pane->applyRename(1, "Home");
  // An unchanged modification time shows that the second rename did not write the file.
  EXPECT_EQ(std::filesystem::last_write_time(ConfigPath()), stamp);
  EXPECT_EQ(activity().size(), 1u);
  EXPECT_TRUE(has(cardTexts(), "Home"));
}

}  // namespace
}  // namespace tandril::rolestest
