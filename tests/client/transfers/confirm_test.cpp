// The send confirmation as the engine meets it: a task blocks in the hook while the card is
// answered with keys and taps on the GUI thread; and the card's tables and layouts.
#include <fstream>

#include "client/core/config.h"
#include "tests/client/transfers/dialogs_fixture.h"
#include "toolkit/entry.h"

namespace tandril::dialogtest {
namespace {

// Limits and totals are compared in units of 1048576 bytes although the card labels them MB, so 16
// * MiB shows as 16.0 MB.
constexpr int64_t MiB = 1048576;

// The step is a limit in MiB strictly greater than the total, so a send of the same size would no
// longer ask. At exactly 10 MiB a limit of 10 is not enough and the answer moves to 20, while one
// byte less still gives 10. From 128 MiB the round steps end and the result is the whole MiB plus
// one: 128 gives 129, 200 gives 201.
TEST(ConfirmTables, RaiseStepIsAlwaysAboveTheTotal) {
  struct {
    int64_t total, step;
  } cases[] = {
      {0, 10},           {MiB * 19 / 2, 10},   {10 * MiB - 1, 10}, {10 * MiB, 20},    {60 * MiB, 100},
      {100 * MiB, 128},  {128 * MiB - 1, 128}, {128 * MiB, 129},   {200 * MiB, 201},
  };
  for (const auto& c : cases) EXPECT_EQ(raiseStep(c.total), c.step) << c.total;
}

// An empty list gives -1, so a caller must check before indexing. A list of zeros or negative
// sizes still gives a valid index: {-1, -2} yields 0, which a search starting from a best size of
// zero would miss.
TEST(ConfirmTables, BiggestIndexKeepsTheFirstOfTies) {
  struct {
    std::vector<int64_t> sizes;
    int want;
  } cases[] = {{{}, -1}, {{0, 0, 0}, 0}, {{3}, 0}, {{5, 9, 9}, 1}, {{9, 5, 10}, 2}, {{-1, -2}, 0}};
  for (const auto& c : cases) EXPECT_EQ(biggestIndex(c.sizes), c.want) << ::testing::PrintToString(c.sizes);
}

// Bytes are divided by the speed and rounded up, so 3 bytes at 2 per second take 2 s and one byte
// over 2 MiB at the default speed also takes 2 s. Zero or negative byte counts still give 1.
TEST(ConfirmTables, EstimateSecondsRoundsUpAndIsAtLeastOne) {
  struct {
    int64_t bytes;
    double speed;
    int64_t want;
  } cases[] = {
      {10 * MiB, 0, 5},       // the default 2 MiB/s
      {1, 0, 1},              {0, 0, 1},         {-5, 0, 1},
      {10 * MiB, MiB, 10},    {3, 2, 2},         {2 * MiB + 1, 0, 2},
      {10 * MiB, -1, 5},      // a negative speed counts as none
  };
  for (const auto& c : cases) EXPECT_EQ(estimateSeconds(c.bytes, c.speed), c.want) << c.bytes << " at " << c.speed;
}

// An invisible widget with a known minimum size, so the layout tests can predict each position by
// arithmetic.
ObjectPtr block(float w, float h) {
  auto r = toolkit::NewRectangle(toolkit::kTransparent);
  r->SetMinSize({w, h});
  return r;
}

TEST(ConfirmLayouts, FlowWrapsRowsAndCutsWhatIsWiderThanALine) {
  // Line width 100, gap 6 both between items and between rows. The first row is as tall as its
  // tallest item, 26, so the second starts at 26 + 6 = 32, the third at 32 + 10 + 6 = 48 and the
  // fourth at 48 + 12 + 6 = 66.
  flowLayout flow(100, 6);
  std::vector<ObjectPtr> objs{block(40, 20), block(40, 26), block(30, 10), block(150, 12), block(10, 10)};
  EXPECT_EQ(flow.MinSize(objs), (toolkit::Size{100, 26 + 6 + 10 + 6 + 12 + 6 + 10}));
  // The size passed in is deliberately far too large: wrapping must follow the constructor's
  // width, or the positions would disagree with what MinSize reported.
  flow.Arrange(objs, {999, 999});
  EXPECT_EQ(objs[1]->Pos(), (toolkit::Position{46, 0}));
  EXPECT_EQ(objs[2]->Pos(), (toolkit::Position{0, 32}));  // 46 + 40 + 6 + 30 > 100
  EXPECT_EQ(objs[3]->Pos(), (toolkit::Position{0, 48}));
  EXPECT_EQ(objs[3]->GetSize(), (toolkit::Size{100, 12}));
  EXPECT_EQ(objs[4]->Pos(), (toolkit::Position{0, 66}));  // a full line leaves no room
  EXPECT_EQ(flow.MinSize({}), (toolkit::Size{100, 0}));
}

// The child's minimum width of 10 is ignored. In a 420 wide area the card is 392 wide, leaving
// (420 - 392) / 2 = 14 on each side, and its height of 300 is centred at (760 - 300) / 2 = 230. In
// 300 by 200 both sides are cut to the area less 16, giving 284 by 184 at 8, 8.
TEST(ConfirmLayouts, TheCardIsCentredAndKeptEightFromTheEdges) {
  confirmCardLayout l;
  auto c = block(10, 300);
  l.Arrange({c}, {420, 760});
  EXPECT_EQ(c->GetSize(), (toolkit::Size{392, 300}));
  EXPECT_EQ(c->Pos(), (toolkit::Position{14, 230}));
  l.Arrange({c}, {300, 200});
  EXPECT_EQ(c->GetSize(), (toolkit::Size{284, 184}));
  EXPECT_EQ(c->Pos(), (toolkit::Position{8, 8}));
}

class Confirm : public DialogFixture {
 protected:
  // Total is summed from the sizes given, so names without a size add nothing to it. Targets left
  // as nullopt mean an unrouted send, which the card treats differently from a list of devices.
  SendAsk ask(std::vector<std::string> names, std::vector<int64_t> sizes, std::optional<DeviceIDs> targets) {
    SendAsk a;
    a.Kind = KindFile;
    a.Names = std::move(names);
    a.Sizes = std::move(sizes);
    for (int64_t s : a.Sizes) a.Total += s;
    a.Targets = std::move(targets);
    return a;
  }
  // The hook on a task of its own, and the GUI queue run until the card is up.
  call<std::pair<DeviceIDs, bool>> ask(const SendAsk& a, base::Context ctx = base::Context::Background()) {
    auto hook = ui->panes.confirmSend;
    // The request and context are captured by value because callers pass a temporary that dies
    // when this function returns, while the task is still blocked in the hook. The hook is called
    // directly, so the card appears even for totals below the limit.
    auto c = onTask([hook, ctx, a] { return hook(ctx, a); });
    EXPECT_TRUE(pump([&] { return overlay() != nullptr; })) << "no card";
    return c;
  }
  // Finds the row by its label with 20 in it, so it works only for totals from 10 MiB to just
  // under 20 MiB; for others the result is expected to be null.
  std::shared_ptr<clickable> raiseRow() { return holding<clickable>(overlay(), Tf("confirm.raise2", 20)); }
  std::shared_ptr<flatBtn> button(const std::string& text) {
    for (const auto& b : all<flatBtn>(overlay()))
      if (b->text == text) return b;
    return nullptr;
  }
  // Reads the file on disk rather than the config in memory, which shows that the change was
  // saved. The offset 15 is the length of the searched key with its quotes, colon and space; a
  // missing key gives -1.
  int64_t savedAskOverMB() {
    std::ifstream in(ConfigPath());
    std::string s((std::istreambuf_iterator<char>(in)), {});
    auto at = s.find("\"ask_over_mb\": ");
    return at == std::string::npos ? -1 : std::stoll(s.substr(at + 15));
  }
};

TEST_F(Confirm, ReturnSendsToTheAskedDevicesAndTheWindowGoesBackToTheTray) {
  devices(2, {2});
  ui->hideWindow();
  int before = 0;
  // Stands in for the window's own key handler. The card takes the keys while it is up, so the
  // Return that answers it must not be counted here, and the X pressed afterwards must be.
  ui->win->GetCanvas().SetOnKeyDown([&](const toolkit::KeyEvent&) { before++; });
  auto c = ask(ask({"a.bin", "b.bin"}, {6 * MiB, 10 * MiB}, DeviceIDs{2, 3}));
  EXPECT_TRUE(ui->winShown) << "shown for the card";
  auto t = overlayTexts();
  for (const char* want : {"2 files, 16.0 MB", "Over your 10 MB limit. Please confirm", "To", "Laptop", "Den",
                           "Change…", "a.bin", "6.0 MB", "b.bin", "10.0 MB", "The largest, about 5 s",
                           "Don't ask again up to 20 MB", "Don't send  Esc", "Send to 2  ↵"})
    EXPECT_TRUE(has(t, want)) << want << " in " << ::testing::PrintToString(t);
  EXPECT_FALSE(has(t, "The largest, about 3 s")) << "only the biggest is marked";
  EXPECT_TRUE(has(notices, "File awaiting confirmation | You copied 16.0 MB of files — confirm in the Tandril window"))
      << ::testing::PrintToString(notices);
  // The chips' dots: Laptop online, Den offline.
  std::vector<toolkit::Color> dots;
  for (const auto& circle : all<toolkit::Circle>(overlay())) dots.push_back(circle->fill);
  EXPECT_EQ(dots, (std::vector<toolkit::Color>{cc("zephra.okDot"), cc("zephra.heroOff")}));

  key(*ui->win, "Return");
  auto [targets, ok] = finish(c);
  EXPECT_TRUE(ok);
  EXPECT_EQ(targets, (DeviceIDs{2, 3}));
  EXPECT_EQ(overlay(), nullptr);
  EXPECT_FALSE(ui->winShown) << "hidden again";
  key(*ui->win, "X");
  EXPECT_EQ(before, 1) << "the window's own key handler is back";
  EXPECT_EQ(ui->cfg.AskOverMB, 10);
}

// On yes with the box ticked the limit becomes the larger of the present one and the step, which
// is 20 for 15 MiB. Each case checks the config in memory, the settings entry and the saved file,
// since all three must agree.
TEST_F(Confirm, TheBoxRaisesTheLimitOnlyOnYesAndOnlyUpwards) {
  struct {
    const char* name;
    bool tick;
    const char* key;
    int64_t limit, want;
  } cases[] = {
      {"ticked, yes", true, "KP_Enter", 10, 20},
      {"ticked, no", true, "Escape", 10, 10},
      {"unticked, yes", false, "Return", 10, 10},
      {"ticked, yes, already at the step", true, "Return", 20, 20},
      {"ticked, yes, already above", true, "Return", 30, 30},
  };
  devices(1, {2});
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Memory, entry and file are reset together, otherwise the 20 left by the first case would
    // leak into the next.
    ui->cfg.AskOverMB = k.limit;
    ui->askEntry->SetText(std::to_string(k.limit));
    ASSERT_FALSE(SaveConfig(ui->cfg));
    auto c = ask(ask({"big.iso"}, {15 * MiB}, DeviceIDs{2}));
    auto row = raiseRow();
    ASSERT_TRUE(row);
    if (k.tick) row->Tapped({});
    key(*ui->win, k.key);
    auto [targets, ok] = finish(c);
    EXPECT_EQ(ok, std::string(k.key) != "Escape");
    EXPECT_EQ(targets, DeviceIDs{2}) << "No keeps the targets too";
    EXPECT_EQ(ui->cfg.AskOverMB, k.want);
    EXPECT_EQ(ui->askEntry->GetText(), std::to_string(k.want));
    EXPECT_EQ(savedAskOverMB(), k.want);
  }
}

TEST_F(Confirm, OnlyTheFirstAnswerCounts) {
  devices(1, {2});
  auto c = ask(ask({"big.iso"}, {15 * MiB}, DeviceIDs{2}));
  auto no = button("Don't send  Esc");
  auto yes = button("Send to 1  ↵");
  ASSERT_TRUE(no && yes);
  // All three answers are given before the task's result is collected. The buttons are held by
  // shared pointers, so tapping yes is valid even once the card has gone.
  no->Tapped({});
  yes->Tapped({});
  key(*ui->win, "Return");
  auto [targets, ok] = finish(c);
  EXPECT_FALSE(ok);
}

// Unlike a No, which returns the targets it was asked about, cancelling returns an empty list. The
// box is ticked first to show that a tick without a yes has no effect, and the window's visibility
// and key handler are restored as after an answer.
TEST_F(Confirm, TheEndOfTheRunRemovesTheCardAndAnswersNo) {
  devices(1, {2});
  ui->hideWindow();
  int before = 0;
  ui->win->GetCanvas().SetOnKeyDown([&](const toolkit::KeyEvent&) { before++; });
  auto run = base::Context::WithCancel(base::Context::Background());
  auto c = ask(ask({"big.iso"}, {15 * MiB}, DeviceIDs{2}), run);
  raiseRow()->Tapped({});
  run.Cancel();
  auto [targets, ok] = finish(c);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(targets.empty());
  EXPECT_EQ(overlay(), nullptr);
  EXPECT_FALSE(ui->winShown);
  EXPECT_EQ(ui->cfg.AskOverMB, 10) << "the box is not applied";
  key(*ui->win, "Return");
  EXPECT_EQ(before, 1);
}

// Without a notice service the notice of a send waiting for its confirmation stays in the
// window while the card is up, and goes with the card: sent, not sent, or the run's end.
TEST_F(Confirm, TheNoticeKeptInTheWindowGoesWithTheCard) {
  devices(1, {2});
  // This notifier reports every notice as failed at once, which makes it hand the notice to the
  // callback set below, and that puts it in the window.
  ui->notify = std::make_shared<Notifier>(
      Notifier::reportsFailures{},
      [](const std::string&, const std::string&, std::function<void()> failed) {
        if (failed) failed();
      },
      true, clock);
  ui->notify->SetUnshown([this](const Notice& n) { ui->showUnshown(n); });
  // The loop variable is a std::string so that the comparison with "cancel" below compares
  // characters, not pointers.
  for (const std::string end : {"Return", "Escape", "cancel"}) {
    SCOPED_TRACE(end);
    auto run = base::Context::WithCancel(base::Context::Background());
    auto c = ask(ask({"big.iso"}, {15 * MiB}, DeviceIDs{2}), run);
    ASSERT_TRUE(ui->unshown);
    EXPECT_TRUE(has(texts(ui->noticeBox), "File awaiting confirmation")) << ::testing::PrintToString(texts(ui->noticeBox));
    if (end == "cancel")
      run.Cancel();
    else
      key(*ui->win, end);
    // The answer itself is dropped, but the task must end before the next round opens another
    // card.
    finish(c);
    EXPECT_FALSE(ui->unshown);
    EXPECT_FALSE(ui->noticeBox->Visible());
  }
}

// With no targets there is nothing to choose or count, so the button carries no number. A yes
// returns true with an empty list, so callers must read the flag and not take empty targets for a
// refusal.
TEST_F(Confirm, AnUnroutedSendShowsTheOtherDeviceAndNoChange) {
  devices(1, {2});
  auto c = ask(ask({"big.iso"}, {15 * MiB}, std::nullopt));
  auto t = overlayTexts();
  EXPECT_TRUE(has(t, "the other device"));
  EXPECT_FALSE(has(t, "Change…"));
  EXPECT_TRUE(has(t, "Send  ↵"));
  std::vector<toolkit::Color> dots;
  for (const auto& circle : all<toolkit::Circle>(overlay())) dots.push_back(circle->fill);
  EXPECT_EQ(dots, std::vector<toolkit::Color>{cc("zephra.okDot")});
  key(*ui->win, "Return");
  auto [targets, ok] = finish(c);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(targets.empty());
}

TEST_F(Confirm, FileRowsScrollFromFiveAndMissingSizesShowNothing) {
  devices(1, {2});
  struct {
    std::vector<std::string> names;
    std::vector<int64_t> sizes;
    bool scrolls;
  } cases[] = {
      {{"a", "b", "c", "d"}, {MiB, MiB, MiB, MiB}, false},
      {{"a", "b", "c", "d", "e"}, {MiB, 3 * MiB, 3 * MiB}, true},
  };
  for (const auto& k : cases) {
    auto c = ask(ask(k.names, k.sizes, DeviceIDs{2}));
    auto scrolls = all<toolkit::Scroll>(overlay());
    EXPECT_EQ(!scrolls.empty(), k.scrolls) << k.names.size();
    if (!scrolls.empty()) {
      EXPECT_EQ(scrolls[0]->MinSize().h, 200);
    }
    if (k.scrolls) {
      // The first of the two largest is marked; d and e have no size and show none.
      std::vector<std::string> t = texts(overlay());
      EXPECT_EQ(std::count(t.begin(), t.end(), "3.0 MB"), 2);
      EXPECT_EQ(std::count(t.begin(), t.end(), "1.0 MB"), 1);
      // 3 MiB at the default 2 MiB/s is 1.5 s, rounded up to 2. The mark's text directly follows
      // its row's name, so the entry before it tells which of the two tied rows was marked.
      auto marked = std::find(t.begin(), t.end(), "The largest, about 2 s");
      ASSERT_NE(marked, t.end());
      EXPECT_EQ(*(marked - 1), "b") << ::testing::PrintToString(t);
      EXPECT_EQ(std::count(t.begin(), t.end(), "The largest, about 2 s"), 1);
    }
    key(*ui->win, "Escape");
    finish(c);
  }
}

// A target missing from the device list still gets a chip, so the user sees that the send goes
// somewhere unrecognised.
TEST_F(Confirm, AnUnknownTargetShowsItsIdWithTheOfflineDot) {
  devices(1, {2});
  auto c = ask(ask({"big.iso"}, {15 * MiB}, DeviceIDs{99}));
  EXPECT_TRUE(has(overlayTexts(), "#99"));
  std::vector<toolkit::Color> dots;
  for (const auto& circle : all<toolkit::Circle>(overlay())) dots.push_back(circle->fill);
  EXPECT_EQ(dots, std::vector<toolkit::Color>{cc("zephra.heroOff")});
  key(*ui->win, "Escape");
  finish(c);
}

TEST_F(Confirm, ChangePicksOtherDevicesOfflineOnesIncluded) {
  devices(3, {2});
  auto c = ask(ask({"big.iso"}, {15 * MiB}, DeviceIDs{3}));
  auto change = holding<clickable>(overlay(), "Change…");
  ASSERT_TRUE(change);

  // A cancelled pick changes nothing.
  change->Tapped({});
  ASSERT_TRUE(picker()->pickWin);
  EXPECT_FALSE(has(fullTexts(picker()->pickWin->Content()), T("pick.remember"))) << "no remember box here";
  EXPECT_EQ(picker()->pickSt->picked(), DeviceIDs{3}) << "the offline default is ticked";
  // The key goes to the picker's window; Escape on the main window would answer the card with No.
  key(*picker()->pickWin, "Escape");
  EXPECT_TRUE(has(overlayTexts(), "Send to 1  ↵"));

  change->Tapped({});
  // Keeps the window reachable so that Closed() can be asked after Return has ended the pick.
  auto win = picker()->pickWin;
  key(*win, "1");  // Laptop on
  key(*win, "3");  // Attic on
  // The pick starts from the card's target, 3, and the digits toggle rows in list order: 1 adds
  // device 2 and 3 adds device 4. Row 2 then removes device 3, leaving {2, 4} for the card to take
  // over.
  EXPECT_EQ(picker()->pickSt->picked(), (DeviceIDs{2, 3, 4}));
  key(*win, "2");  // Den off
  key(*win, "Return");
  EXPECT_TRUE(win->Closed());
  auto t = overlayTexts();
  EXPECT_TRUE(has(t, "Send to 2  ↵")) << ::testing::PrintToString(t);
  EXPECT_TRUE(has(t, "Laptop") && has(t, "Attic") && !has(t, "Den"));
  key(*ui->win, "Return");
  auto [targets, ok] = finish(c);
  EXPECT_TRUE(ok);
  EXPECT_EQ(targets, (DeviceIDs{2, 4}));
}

}  // namespace
}  // namespace tandril::dialogtest
