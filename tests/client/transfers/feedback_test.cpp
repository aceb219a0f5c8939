// The delivery-result window (opened by the shell's handling of send results) and the
// device-joined window.
#include <mutex>

#include "tests/client/transfers/dialogs_fixture.h"
#include "tests/toolkit/x_events.h"

namespace tandril::dialogtest {
namespace {

// Exercises the delivery-result window by feeding send results through the shell's event dispatch,
// and the device-joined window by opening it directly. In the result tests report() wraps a
// SendResult in an event and hands it to ui->apply, then the checks read the window held in the
// feedback pane. A resend ends in the replaced ui->ops.resend, which records the transfer and its
// targets. The Joined tests press the buttons and compare the UI's roles and the activity log.
// Both groups rely on the device list from devices(), where 2 is Laptop, 3 is Den and 4 is Attic.
class Feedback : public DialogFixture {
 protected:
  void SetUp() override {
    DialogFixture::SetUp();
    devices(3, {2});
    // The recorder takes mu for each entry, so it may be called from a thread other than the
    // test's; readers of resent must take mu too.
    ui->ops.resend = [this](uint64_t id, const DeviceIDs& to) {
      std::lock_guard<std::mutex> l(mu);
      resent.push_back({id, to});
      return base::Error();
    };
  }
  static SendResult result(uint64_t id, std::vector<DeviceResult> devs, bool resendable = true) {
    SendResult r;
    r.ID = id;
    r.Kind = KindFile;
    r.Bytes = 2048;
    r.Name = "plan.pdf";
    // The targets are copied out first, because the next line moves devs away and leaves nothing
    // reliable to read.
    for (const auto& d : devs) r.Targets.push_back(d.ID);
    r.Results = std::move(devs);
    r.Resendable = resendable;
    return r;
  }
  // The send result as the engine reports it, through the shell's dispatch.
  void report(const SendResult& r, bool late = false, bool batch = false) {
    Event ev;
    ev.Kind = EvSendResult;
    ev.ID = r.ID;
    ev.ItemKind = r.Kind;
    ev.Bytes = r.Bytes;
    ev.Text = r.Name;
    ev.Batch = batch;
    SendResult copy = r;
    // Late and Batch are set on a copy, so a test can report the same result first as new and then
    // as late without changing its own object.
    copy.Late = late;
    copy.Batch = batch;
    ev.Result = std::make_shared<const SendResult>(copy);
    ui->apply(ev);
  }
  std::shared_ptr<toolkit::Window> resultWin() { return feedback()->resultWin; }
  std::vector<std::string> resultTexts() { return texts(resultWin()->Content()); }
  std::shared_ptr<toolkit::Button> button(const std::shared_ptr<toolkit::Window>& w, const std::string& text) {
    for (const auto& b : all<toolkit::Button>(w->Content()))
      if (b->GetText() == text) return b;
    return nullptr;
  }

  std::mutex mu;
  std::vector<std::pair<uint64_t, DeviceIDs>> resent;
};

TEST_F(Feedback, AMissedDeviceOpensTheWindowAndItsResendGoesToTheMissedOnes) {
  report(result(7, {{2, StateDelivered, ""}, {3, StateOffline, ""}, {4, StateFailed, "save"}}));
  ASSERT_TRUE(resultWin());
  EXPECT_EQ(resultWin()->Title(), "Delivery");
  // The height is 34 per device plus 160, here 262 for three devices. The extra 24 for the late
  // hint is absent because no device is unconfirmed.
  EXPECT_EQ(resultWin()->GetSize(), (toolkit::Size{380, 34 * 3 + 160}));
  auto t = resultTexts();
  for (const char* want : {"Delivered to 1 / 3", "plan.pdf · PCs that got it can paste now with ⌘V / Ctrl+V", "Laptop",
                           "delivered", "Den", "offline, skipped", "Attic", "couldn't be saved there", "[Close]",
                           "[Resend to 2]"})
    EXPECT_TRUE(has(t, want)) << want << " in " << ::testing::PrintToString(t);
  EXPECT_FALSE(has(t, T("result.latehint")));
  auto w = resultWin();
  button(w, "Resend to 2")->Tapped({});
  EXPECT_TRUE(w->Closed());
  EXPECT_EQ(resultWin(), nullptr);
  // The window closes at once, but the resend may be recorded later, so the test pumps the queue
  // until an entry appears.
  ASSERT_TRUE(pump([&] {
    std::lock_guard<std::mutex> l(mu);
    return !resent.empty();
  }));
  std::lock_guard<std::mutex> l(mu);
  // Device 2 already has the file; only the offline and the failed device are sent to again, under
  // the original transfer's ID.
  EXPECT_EQ(resent, (std::vector<std::pair<uint64_t, DeviceIDs>>{{7, {3, 4}}}));
}

// The window needs a device that missed the file and a result that is not part of a batch. Being
// resendable decides only whether the button is there, and an unconfirmed device counts as missed.
TEST_F(Feedback, WhenTheWindowOpensAndWhatItOffers) {
  struct {
    const char* name;
    SendResult r;
    bool batch;
    bool opens, resend;
  } cases[] = {
      {"all delivered", result(1, {{2, StateDelivered, ""}, {3, StateDelivered, ""}}), false, false, false},
      {"not resendable", result(2, {{2, StateDelivered, ""}, {3, StateOffline, ""}}, false), false, true, false},
      {"a batch file", result(3, {{2, StateOffline, ""}}), true, false, false},
      {"unconfirmed", result(4, {{2, StateUnconfirmed, ""}}), false, true, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    report(k.r, false, k.batch);
    EXPECT_EQ(resultWin() != nullptr, k.opens);
    if (!resultWin()) continue;
    EXPECT_EQ(button(resultWin(), "Resend to 1") != nullptr, k.resend);
    // Closing clears the pane's resultWin, so the next case starts with no window and its check
    // can't be met by an old one.
    button(resultWin(), "Close")->Tapped({});
    EXPECT_EQ(resultWin(), nullptr);
  }
  // A late update of a result whose window is not open opens nothing.
  report(result(5, {{2, StateDelivered, ""}, {3, StateOffline, ""}}), true);
  EXPECT_EQ(resultWin(), nullptr);
}

TEST_F(Feedback, ALateReceiptUpdatesTheOpenWindowInPlace) {
  SendResult r = result(9, {{2, StateDelivered, ""}, {3, StateUnconfirmed, ""}});
  report(r);
  ASSERT_TRUE(resultWin());
  auto w = resultWin();
  // One unconfirmed device adds the hint line: 34 * 2 + 160 + 24 = 252.
  EXPECT_EQ(w->GetSize(), (toolkit::Size{380, 34 * 2 + 160 + 24}));
  auto t = resultTexts();
  EXPECT_TRUE(has(t, "Delivered to 1 / 2"));
  EXPECT_TRUE(has(t, "unconfirmed (no receipt)"));
  EXPECT_TRUE(has(t, T("result.latehint")));
  // Kept from before the update, to show later whether the header's icon was changed or replaced.
  auto warn = all<toolkit::Icon>(w->Content());

  // Another transfer's late result leaves it alone.
  report(result(10, {{2, StateDelivered, ""}, {3, StateDelivered, ""}}), true);
  EXPECT_TRUE(has(resultTexts(), "Delivered to 1 / 2"));

  // Only Den's state changes; the ID stays 9, which is how the late report finds its window.
  r.Results[1].State = StateDelivered;
  report(r, true);
  EXPECT_EQ(resultWin(), w);
  t = resultTexts();
  EXPECT_TRUE(has(t, "Delivered to 2 / 2")) << ::testing::PrintToString(t);
  EXPECT_EQ(std::count(t.begin(), t.end(), "delivered"), 2);
  EXPECT_FALSE(has(t, T("result.latehint")));
  EXPECT_FALSE(button(w, "Resend to 1"));
  // Without the hint two devices would need 228, but an open window is not resized under the user.
  EXPECT_EQ(w->GetSize(), (toolkit::Size{380, 34 * 2 + 160 + 24})) << "the size stays";
  // The header's badge turned from the warning to the confirmation.
  auto icons = all<toolkit::Icon>(w->Content());
  ASSERT_FALSE(icons.empty());
  EXPECT_EQ(icons[0]->GetResource(), toolkit::ThemeIcon("confirm"));
  // The old icon object still holds the warning, so the update put new content into the same
  // window instead of altering the old icon.
  EXPECT_EQ(warn[0]->GetResource(), toolkit::ThemeIcon("warning"));
}

// There is one result window at a time. A newer result closes the old window, and resultWinID
// moves on to the new transfer, so late news of the old one no longer matches.
TEST_F(Feedback, ANewerResultReplacesTheWindow) {
  report(result(1, {{2, StateOffline, ""}}));
  auto first = resultWin();
  report(result(2, {{3, StateOffline, ""}}));
  auto second = resultWin();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first, second);
  EXPECT_TRUE(first->Closed());
  EXPECT_FALSE(second->Closed());
  EXPECT_EQ(feedback()->resultWinID, 2u);
  // A late update of the first one changes nothing now.
  report(result(1, {{2, StateDelivered, ""}}), true);
  EXPECT_TRUE(has(resultTexts(), "Den"));
  // Closing the window from outside must clear resultWin just as the Close button does.
  second->InjectCloseRequest();
  EXPECT_EQ(resultWin(), nullptr);
}

// Opens the joined window for a listed device and checks its title and fixed size on every open,
// so each test can go straight to the buttons, the roles or the owner.
class Joined : public DialogFixture {
 protected:
  std::shared_ptr<toolkit::Window> open(int64_t id) {
    auto w = feedback()->showJoinedWindow(id, ui->devName(id));
    EXPECT_EQ(w->Title(), "New PC joined");
    EXPECT_EQ(w->GetSize(), (toolkit::Size{380, 150}));
    return w;
  }
  void undo(const std::shared_ptr<toolkit::Window>& w) {
    for (const auto& b : all<toolkit::Button>(w->Content()))
      if (b->GetText() == "Undo") return b->Tapped({});
    // Reached only when no button matched, since the loop returns on the first Undo; without it a
    // missing button would go unnoticed here.
    ADD_FAILURE() << "no Undo";
  }
  // Keeps just the lines an undo can write, the removal and the login warning, so other activity
  // does not disturb the comparison.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const auto& l : activity())
      if (l.find("removed from") != std::string::npos || l.find("log in") != std::string::npos) out.push_back(l);
    return out;
  }
};

// Opened while the user is in the settings window, it belongs to that window and stays over it.
TEST_F(Joined, OverTheSettingsWindowItBelongsToIt) {
  // Window ownership can only be read from a real X server, so the test is skipped without one.
  auto x = toolkit::testing::XEvents::Open();
  if (!x || !app->HasDisplay()) GTEST_SKIP() << "no X display";
  devices(2, {2, 3});
  ui->showSettings();
  auto w = open(3);
  ASSERT_NE(w->X11ID(), 0u);
  EXPECT_EQ(x->Owner(w->X11ID()), ui->settingsWin->X11ID());
  ui->closeSettings();
  // The second window opens after the settings window is closed, and an owner of 0 means that it
  // has none.
  EXPECT_EQ(x->Owner(open(2)->X11ID()), 0u) << "without the settings window it belongs to none";
}

TEST_F(Joined, UndoTakesOnlyTheJoinedDeviceOutOfTheReceivers) {
  devices(2, {2, 3});
  struct {
    const char* name;
    DeviceIDs receivers, left;
  } cases[] = {{"the only receiver", {3}, {}}, {"one of two", {2, 3}, {2}}};
  // Den (3) is undone in both cases: {3} becomes empty and {2, 3} becomes {2}, while the sender
  // stays. The log is cleared each time so that lines() holds one entry per case.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Roles r;
    r.SenderIDs = {1};
    r.ReceiverIDs = k.receivers;
    ui->roles = r.Normalize();
    ui->logs.clear();
    auto w = open(3);
    auto t = texts(w->Content());
    EXPECT_TRUE(has(t, "New PC Den joined as a receiver")) << ::testing::PrintToString(t);
    EXPECT_TRUE(has(t, T("joined.sub")));
    EXPECT_TRUE(has(t, "[OK]"));
    undo(w);
    EXPECT_TRUE(w->Closed());
    EXPECT_EQ(ui->roles.ReceiverIDs, k.left);
    EXPECT_EQ(ui->roles.SenderIDs, DeviceIDs{1});
    EXPECT_EQ(lines(), std::vector<std::string>{"info|Den removed from receivers"}) << ::testing::PrintToString(activity());
  }
}

TEST_F(Joined, UndoLogsOnlyWhatItDid) {
  devices(2, {2, 3});
  Roles r;
  r.SenderIDs = {1};
  r.ReceiverIDs = {2};
  ui->roles = r.Normalize();

  // Den is no receiver: nothing to undo, nothing said.
  auto w = open(3);
  undo(w);
  EXPECT_TRUE(w->Closed());
  EXPECT_EQ(ui->roles.ReceiverIDs, DeviceIDs{2});
  EXPECT_TRUE(lines().empty()) << ::testing::PrintToString(activity());

  // Logged out: the roles stay, and the log says why.
  ui->cfg.ClearLogin();
  // Device 2 is a receiver, so an undo that skipped the login check would visibly change the
  // roles. The first half logged nothing, which is why the warning is the only line.
  w = open(2);
  undo(w);
  EXPECT_TRUE(w->Closed());
  EXPECT_EQ(ui->roles.ReceiverIDs, DeviceIDs{2});
  EXPECT_EQ(lines(), std::vector<std::string>{"warn|Please log in first"});
}

// Unlike result windows, joined windows don't replace one another; each belongs to its own device,
// and OK closes just the one it sits in.
TEST_F(Joined, OkClosesAndSeveralCanBeOpen) {
  devices(2, {2, 3});
  auto a = open(2), b = open(3);
  for (const auto& btn : all<toolkit::Button>(a->Content()))
    if (btn->GetText() == "OK") btn->Tapped({});
  EXPECT_TRUE(a->Closed());
  EXPECT_FALSE(b->Closed());
}

}  // namespace
}  // namespace tandril::dialogtest
