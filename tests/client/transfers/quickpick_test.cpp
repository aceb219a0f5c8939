// The device quick-pick as the engine asks it (a task blocks in the hook, keys and taps on
// the GUI thread) and as the confirmation opens it.
#include "client/media/imagefmt.h"
#include "client/ui/ui_thumb.h"
#include "tests/client/transfers/dialogs_fixture.h"

namespace tandril::dialogtest {
namespace {

// Opens the device picker in its two ways and answers it by keys, taps, closing or the end of the
// run. The engine's hook blocks until there is an answer, so it runs on a task while the test
// keeps the GUI loop going; the confirmation calls pickTargetsWindow directly and gets a callback.
// The picker holds one window at a time in pickWin, with its state in pickSt, and opening another
// closes the older one with an empty answer. Tests that need a window after its answer keep their
// own pointer, since pickWin is null by then.
class QuickPick : public DialogFixture {
 protected:
  // Returns once the window is up, with the answer still open; finish collects it later. The hook
  // is copied out first so that the task does not reach into ui.
  call<PickResult> ask(PickRequest req, base::Context ctx = base::Context::Background()) {
    auto hook = ui->panes.pickTargets;
    auto before = picker()->pickWin;
    auto c = onTask([hook, ctx, req] { return hook(ctx, req); });
    // Compared with the window from before, because an older one may still be open and would end
    // the wait too early.
    EXPECT_TRUE(pump([&] { return picker()->pickWin != nullptr && picker()->pickWin != before; })) << "no window";
    return c;
  }
  // Static, so a task's lambda can call it without capturing the fixture. Default lists the
  // devices to tick at the start, and the size reads as 3.0 MB.
  static PickRequest files(std::vector<std::string> names, DeviceIDs def = {}) {
    PickRequest r;
    r.Kind = KindFile;
    r.Bytes = 3 * 1024 * 1024;
    r.Names = std::move(names);
    r.Default = std::move(def);
    return r;
  }
  std::shared_ptr<toolkit::Window> win() { return picker()->pickWin; }
  std::vector<std::string> winTexts() { return fullTexts(win()->Content()); }
  std::shared_ptr<pickState> state() { return picker()->pickSt; }
  // In tile order, which is also the order of the number keys.
  std::vector<bool> ticks() {
    std::vector<bool> out;
    for (const auto& t : state()->tiles) out.push_back(t->on);
    return out;
  }
};

// Three devices with ids 2, 3 and 4, of which 2 and 4 are online. Keys count tiles rather than
// ids, so "3" ticks device 4.
TEST_F(QuickPick, TheEngineGetsTheTickedDevicesAndTheRememberBox) {
  devices(3, {2, 4});
  auto c = ask(files({"report.pdf"}, {2, 3}));
  EXPECT_EQ(win()->Title(), "Send to");
  EXPECT_EQ(win()->GetSize(), (toolkit::Size{520, 340}));
  EXPECT_TRUE(win()->FixedSize());
  // Den (3) is a default but offline: not ticked, and it cannot be.
  EXPECT_EQ(ticks(), (std::vector<bool>{true, false, false}));
  auto t = winTexts();
  for (const char* want : {"Send to?", "1 picked · last picks ticked", "Send to 1  ↵", "Laptop", "Den", "Attic",
                           "offline", "online", "Always send to these; don't ask", "SENDING", "report.pdf", "3.0 MB"})
    EXPECT_TRUE(has(t, want)) << want << " in " << ::testing::PrintToString(t);
  key(*win(), "2");
  EXPECT_EQ(ticks(), (std::vector<bool>{true, false, false})) << "an offline tile stays unticked";
  holding<clickable>(win()->Content(), "Den")->Tapped({});
  EXPECT_EQ(ticks(), (std::vector<bool>{true, false, false}));
  key(*win(), "3");
  EXPECT_TRUE(has(winTexts(), "2 picked · last picks ticked"));
  EXPECT_TRUE(has(winTexts(), "Send to 2  ↵"));
  holding<clickable>(win()->Content(), "Always send to these; don't ask")->Tapped({});
  // Kept because the answer resets pickWin, and the window's closing is checked afterwards.
  auto w = win();
  key(*w, "Return");
  PickResult r = finish(c);
  EXPECT_TRUE(r.OK);
  EXPECT_TRUE(r.Remember);
  EXPECT_EQ(r.Targets, (DeviceIDs{2, 4}));
  EXPECT_TRUE(w->Closed());
  EXPECT_EQ(picker()->pickWin, nullptr);
}

// Each case first ticks a device and the remember box, so that an answer made from the state at
// closing would show up as targets or a set flag.
TEST_F(QuickPick, EveryWayOutButSendAnswersNothing) {
  devices(2, {2, 3});
  struct {
    const char* name;
    std::function<void()> leave;
  } cases[] = {
      {"Escape", [this] { key(*win(), "Escape"); }},
      {"close button", [this] { win()->InjectCloseRequest(); }},
      {"a newer window", [this] { picker()->pickTargetsWindow(true, [](const PickResult&) {}, files({})); }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = ask(files({"a.txt"}, {2}));
    key(*win(), "2");
    holding<clickable>(win()->Content(), "Always send to these; don't ask")->Tapped({});
    ASSERT_TRUE(state()->remember);
    k.leave();
    PickResult r = finish(c);
    EXPECT_FALSE(r.OK);
    EXPECT_FALSE(r.Remember);
    EXPECT_TRUE(r.Targets.empty());
    // The newer window outlives its case and would still be open in the next one.
    if (win()) win()->Close();
  }
}

// Ids 2 to 8, with 4 and 6 offline: the third and fifth tiles cannot be ticked, and the sixth and
// seventh have no key.
TEST_F(QuickPick, KeysReachTheFirstFiveTilesAndAPicksEveryOnlineOne) {
  devices(7, {2, 3, 5, 7, 8});
  auto c = ask(files({"a.txt", "b.txt", "c.txt"}, {}));
  EXPECT_TRUE(has(winTexts(), "3 files"));
  ASSERT_EQ(state()->tiles.size(), 7u);
  // Tiles six and seven show no digit.
  auto t = winTexts();
  for (const char* digit : {"1", "2", "3", "4", "5"}) EXPECT_TRUE(has(t, digit)) << digit;
  EXPECT_FALSE(has(t, "6"));
  EXPECT_FALSE(has(t, "7"));
  key(*win(), "1");
  key(*win(), "5");
  key(*win(), "6");
  key(*win(), "9");
  key(*win(), "B");
  EXPECT_EQ(ticks(), (std::vector<bool>{true, false, false, false, false, false, false}))
      << "key 5 reaches the offline Studio, key 6 nothing";
  key(*win(), "A");
  // Tiles three and five stay off because they are offline, while six and seven are ticked
  // although no digit reaches them.
  EXPECT_EQ(ticks(), (std::vector<bool>{true, true, false, true, false, true, true}));
  holding<clickable>(win()->Content(), "Loft")->Tapped({});  // the seventh, by mouse
  EXPECT_EQ(ticks().back(), false);
  key(*win(), "KP_Enter");
  PickResult r = finish(c);
  EXPECT_EQ(r.Targets, (DeviceIDs{2, 3, 5, 7}));
  EXPECT_FALSE(r.Remember);
}

// With false as first argument the picker is the confirmation's: offline devices can be ticked and
// there is no box to remember the choice.
TEST_F(QuickPick, FromTheConfirmationOfflineDevicesTickUntilAllOnline) {
  devices(2, {2});
  PickResult got;
  int answers = 0;
  picker()->pickTargetsWindow(false, [&](const PickResult& r) { got = r, answers++; }, files({"x.bin"}, {3}));
  EXPECT_EQ(ticks(), (std::vector<bool>{false, true})) << "the offline default is ticked here";
  EXPECT_FALSE(has(winTexts(), "Always send to these; don't ask"));
  key(*win(), "A");
  // A sets the ticks to just the online devices, so it also takes the tick off offline device 3.
  // Key 2 puts it back.
  EXPECT_EQ(ticks(), (std::vector<bool>{true, false}));
  key(*win(), "2");
  key(*win(), "Return");
  EXPECT_EQ(answers, 1);
  EXPECT_TRUE(got.OK);
  EXPECT_EQ(got.Targets, (DeviceIDs{2, 3}));
}

// With nothing ticked neither Return nor the send button may answer; the task stays blocked until
// Escape.
TEST_F(QuickPick, WithNoOtherDeviceOnlyEscapeOrClosingAnswers) {
  devices(0, {});
  auto c = ask(files({"a.txt"}));
  auto t = winTexts();
  EXPECT_TRUE(has(t, "0 picked · last picks ticked"));
  EXPECT_TRUE(has(t, "Pick one first"));
  EXPECT_TRUE(state()->sendBtn->disabled);
  std::string all;
  // Joined into one string, so the message is found even as part of a longer text.
  for (const auto& s : t) all += s + " ";
  EXPECT_NE(all.find("No other device signed in"), std::string::npos) << all;
  key(*win(), "Return");
  state()->sendBtn->Tapped({});
  EXPECT_FALSE(c.done());
  EXPECT_TRUE(win());
  key(*win(), "Escape");
  EXPECT_FALSE(finish(c).OK);
}

// The end of a run frees the waiting task first and closes its window in a later GUI step. By then
// another window may be open, and that step must leave it alone.
TEST_F(QuickPick, TheEndOfTheRunClosesTheWindowItOpenedAndNoOther) {
  devices(2, {2, 3});
  auto run = base::Context::WithCancel(base::Context::Background());
  auto c = ask(files({"a.txt"}, {2}), run);
  auto asked = win();
  run.Cancel();
  // The hook returns at once; its closing step is still queued when the confirmation opens
  // a window of its own.
  ASSERT_EQ(c.result.wait_for(10s), std::future_status::ready);
  PickResult r = c.result.get();
  EXPECT_FALSE(r.OK || r.Remember || !r.Targets.empty());
  int answers = 0;
  picker()->pickTargetsWindow(false, [&](const PickResult&) { answers++; }, files({"b.txt"}));
  EXPECT_TRUE(asked->Closed());
  auto other = win();
  // Runs the late closing step, with the confirmation's window now in pickWin.
  app->RunPending();
  EXPECT_FALSE(other->Closed());
  EXPECT_EQ(answers, 0);
  EXPECT_EQ(picker()->pickWin, other);

  // Still open when the run ends: the window goes.
  run = base::Context::WithCancel(base::Context::Background());
  c = ask(files({"a.txt"}, {2}), run);
  EXPECT_TRUE(other->Closed()) << "the newer ask closed the older window";
  // The one answer is the empty one given when the newer ask closed this window.
  EXPECT_EQ(answers, 1);
  asked = win();
  run.Cancel();
  finish(c);
  EXPECT_TRUE(asked->Closed());
  EXPECT_EQ(picker()->pickWin, nullptr);
}

// The first task must come back with a refusal instead of blocking for good, and the Return that
// follows belongs to the second window alone.
TEST_F(QuickPick, ASecondAskCancelsTheFirst) {
  devices(2, {2, 3});
  auto first = ask(files({"a.txt"}, {2}));
  auto firstWin = win();
  auto hook = ui->panes.pickTargets;
  auto second = onTask([hook] { return hook(base::Context::Background(), files({"b.txt"}, {3})); });
  ASSERT_TRUE(pump([&] { return win() != firstWin && win() != nullptr; }));
  EXPECT_FALSE(finish(first).OK);
  key(*win(), "Return");
  PickResult r = finish(second);
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.Targets, DeviceIDs{3});
}

TEST_F(QuickPick, TheLeftPanelSaysWhatIsSent) {
  devices(1, {2});
  Image img(400, 300);
  // Every fourth byte is alpha and is set to opaque; the others vary so that the picture is not
  // one flat colour.
  for (size_t i = 0; i < img.pix.size(); i++) img.pix[i] = uint8_t(i % 4 == 3 ? 255 : i * 7);
  auto png = std::make_shared<const base::Bytes>(encodePNG(img).value());
  // A single file goes by its name and several by their count. Dimensions are left out when
  // unknown, so 0×0 must not appear, and a text without a preview falls back to its size.
  struct {
    const char* name;
    PickRequest req;
    std::vector<std::string> want, absent;
  } cases[] = {
      {"one file", files({"notes.txt"}), {"notes.txt", "3.0 MB"}, {"1 files"}},
      {"three files", files({"a", "b", "c"}), {"3 files", "3.0 MB"}, {}},
      {"no names", files({}), {"0 files"}, {}},
      {"image with a size", {KindImage, 2048, std::nullopt, "PNG", 800, 600, png, {}}, {"Screenshot", "800×600 · 2 KB"}, {}},
      {"image without", {KindImage, 2048, std::nullopt, "PNG", 0, 0, nullptr, {}}, {"Screenshot", "2 KB"}, {"0×0 · 2 KB"}},
      {"text", {KindText, 5, std::vector<std::string>{"hello"}, "", 0, 0, nullptr, {}}, {"Text", "“hello”"}, {}},
      {"text without preview", {KindText, 5, std::nullopt, "", 0, 0, nullptr, {}}, {"Text", "5 bytes"}, {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto left = picker()->pickLeftPanel(k.req);
    auto t = fullTexts(left);
    for (const auto& w : k.want) EXPECT_TRUE(has(t, w)) << w << " in " << ::testing::PrintToString(t);
    for (const auto& w : k.absent) EXPECT_FALSE(has(t, w)) << w;
    for (const char* hint : {"1–5", "toggle", "A", "all online", "↵", "send", "Esc", "Cancel", "SENDING"})
      EXPECT_TRUE(has(t, hint)) << hint;
    // A decodable preview replaces the placeholder with its thumbnail.
    if (k.req.Kind == KindImage) {
      // The case without preview bytes keeps the placeholder, so no picture may be found in it.
      EXPECT_EQ(all<toolkit::Image>(left).size(), k.req.Preview ? 1u : 0u);
    }
  }
}

}  // namespace
}  // namespace tandril::dialogtest
