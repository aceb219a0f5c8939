// The settings window: live preferences, the size entry, opening and closing, the language
// change rebuilding every open window, dialogs shown in the settings window, the hotkey
// recorder against a fake hotkey service, and the folder picker.
#include <chrono>
#include <thread>

#include "base/pathutf8.h"
#include "base/task.h"
#include "client/core/crashlog.h"
#include "client/ui/ui_kit.h"
#include "platform/folderdialog.h"
#include "tests/client/shell/ui_fixture.h"
#include "toolkit/dialog.h"
#include "toolkit/entry.h"

namespace tandril::shelltest {
namespace {

using namespace std::chrono_literals;

// The tests call the controls' handlers or send keys to the canvas, then compare the widgets, the
// config in memory and the config read back with LoadConfig. SettingsTest replaces posting and
// hotkey registration with queues, so a hotkey change is stepped by hand: press() leads to a
// request, answer() completes it and runs what was posted. Work done in the background is waited
// for here instead, by polling for about ten seconds (2000 times 5 ms); its results reach the UI
// when the predicate calls app->RunPending().
bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 2000; i++) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// The clickable wrapping the first object whose texts include `text`.
std::shared_ptr<toolkit::Button> findButton(const toolkit::ObjectPtr& o, const std::string& text) {
  if (!o) return nullptr;
  // The caption must match exactly, and a button with another caption ends this branch: its
  // children are not searched.
  if (auto b = std::dynamic_pointer_cast<toolkit::Button>(o)) return b->GetText() == text ? b : nullptr;
  for (const auto& c : o->Children())
    if (auto b = findButton(c, text)) return b;
  return nullptr;
}

class SettingsTest : public UIFixture {
 protected:
  void SetUp() override {
    UIFixture::SetUp();
    make(loggedInConfig());
    // Nothing posted through uiDo runs until runPosted(), so a test can look at the state in
    // between.
    ui->uiDo = [this](std::function<void()> fn) { posted.push_back(std::move(fn)); };
    // Each request is kept as text, screenshot combination first, such as "ctrl+alt+x
    // ctrl+shift+c", with " fallback" added when a replacement may be chosen.
    ui->hotkeyApply = [this](const HotkeyPair& want, bool fallback, hotkeyDone done) {
      requests.push_back(want[0].String() + " " + want[1].String() + (fallback ? " fallback" : ""));
      pending = std::move(done);
    };
  }
  // The fake hotkey service answers the last request; its done callback then posts.
  void answer(const HotkeyPair& want, const HotkeyPair& got, bool ok0, bool ok1) {
    // Fails when no request is waiting. The assert leaves only this helper; the calling test goes
    // on.
    ASSERT_TRUE(pending);
    hotkeyResult r;
    r.Want = want;
    r.Got = got;
    r.OK = {ok0, ok1};
    // Taken out and cleared before the call, because handling a refusal makes a new request that
    // sets pending again. Clearing it afterwards would lose that request's callback.
    auto d = std::move(pending);
    pending = nullptr;
    d(r);
    runPosted();
  }
  void runPosted() {
    // The list is moved away first, so a function that posts another while running does not change
    // the list being walked; the new one waits for the next runPosted().
    auto p = std::move(posted);
    posted.clear();
    for (auto& fn : p) fn();
  }
  // Keys go down in the given order and up in reverse, so the modifiers are still held when the
  // last key arrives.
  void press(const std::vector<std::string>& keys) {
    auto& c = ui->settingsWin->GetCanvas();
    for (const auto& k : keys) c.KeyDown({k, 0});
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) c.KeyUp({*it, 0});
  }
  static Hotkey hk(const std::string& s) { return ParseHotkey(s).first; }

  std::vector<std::function<void()>> posted;
  std::vector<std::string> requests;
  // Empty while no request waits for an answer. A further request replaces the callback held here.
  hotkeyDone pending;
};

TEST_F(SettingsTest, LivePrefsAndTheSizeEntry) {
  ui->showSettings();
  ui->imageSwitch->Tapped({});
  // The tap has to reach both the config in memory and the stored one at once; there is no save
  // step.
  EXPECT_FALSE(ui->cfg.SyncImages);
  EXPECT_FALSE(LoadConfig().SyncImages);
  struct Case {
    std::string text;
    int64_t want;
  };
  // The cases share one entry and run in order. " 30 " is trimmed and stored, and each later text
  // is refused, so 30 stays: zero, a negative, a fraction, no number, and twenty digits, more than
  // int64_t holds.
  for (const Case& c : std::vector<Case>{{"2", 2}, {"25", 25}, {" 30 ", 30}, {"0", 30}, {"-5", 30}, {"abc", 30},
                                         {"", 30}, {"1.5", 30}, {"99999999999999999999", 30}}) {
    ui->askEntry->SetText(c.text);
    EXPECT_EQ(ui->cfg.AskOverMB, c.want) << c.text;
    EXPECT_EQ(LoadConfig().AskOverMB, c.want) << c.text;
    // The engine keeps its own copy of the limit, which has to follow the config.
    EXPECT_EQ(engine->askOverMB.load(), c.want) << c.text;
  }
  // Closing puts the stored number back; a second show while open makes no second window.
  const size_t windows = app->Windows().size();
  ui->showSettings();
  EXPECT_EQ(app->Windows().size(), windows);
  // Leaves a refused text in the field, so the check after closing shows that the field itself is
  // reset.
  ui->askEntry->SetText("x");
  ui->closeSettings();
  EXPECT_EQ(ui->settingsWin, nullptr);
  EXPECT_EQ(ui->askEntry->GetText(), "30");
}

TEST_F(SettingsTest, GeneralSwitchesAndTheUpdateLoopsCopy) {
  ui->showSettings();
  ui->settingsSelect(3);
  EXPECT_TRUE(has(settingsTexts(), "[x] Check and install updates automatically"));
  ui->updateCheck->Tapped({});
  EXPECT_FALSE(LoadConfig().CheckUpdates);
  // The update loop reads this flag and not the config, so both have to change with the tap.
  EXPECT_FALSE(ui->checkUpdates.load()) << "the update loop still checks";
  ui->notifyCheck->Tapped({});
  EXPECT_FALSE(LoadConfig().Notify);
  // The notifier must follow the switch at once: with notices off, hiding to the tray adds none.
  notifier->HiddenToTray();
  EXPECT_TRUE(notices.empty());
}

TEST_F(SettingsTest, PagesAndTheSidebar) {
  ui->showSettings();
  ASSERT_NE(ui->settingsWin, nullptr);
  EXPECT_EQ(ui->settingsWin->GetSize(), (toolkit::Size{kSettingsWidth, kSettingsHeight}));
  auto t = settingsTexts();
  for (const char* s : {"Settings", "Sync", "Account", "Files", "General", "About", "Tandril 4.3.3", "Hotkeys · click, then press the new combo",
                        "[Ctrl+Shift+A]", "[Ctrl+Shift+C]", "Up to 128 MB each; the other side pastes the file itself",
                        "Default (Downloads/Tandril)", "[Change…]"})
    EXPECT_TRUE(has(t, s)) << s << "\n" << ::testing::PrintToString(t);
  ui->settingsSelect(4);
  t = settingsTexts();
  EXPECT_TRUE(has(t, "Ctrl+Shift+A screenshot & sync · Ctrl+Shift+C copy & sync (global — works while in the tray)"))
      << ::testing::PrintToString(t);
  ui->settingsSelect(3);
  t = settingsTexts();
  EXPECT_TRUE(has(t, "<System default>")) << ::testing::PrintToString(t);
  EXPECT_FALSE(has(t, "Stop syncing before changing the server address"));

  sidebarLayout s(180);
  auto a = toolkit::NewRectangle(toolkit::kTransparent), b = toolkit::NewRectangle(toolkit::kTransparent);
  a->SetMinSize({400, 50});
  b->SetMinSize({300, 80});
  // Width is the fixed 180 plus the second object's 300; the first object's 400 is ignored. Height
  // is the larger of 50 and 80.
  EXPECT_EQ(s.MinSize({a, b}), (toolkit::Size{480, 80}));
  // The second object starts at 180 and gets the rest, 760 - 180 = 580. Both get the full height.
  s.Arrange({a, b}, {760, 640});
  EXPECT_EQ(b->Pos().x, 180);
  EXPECT_EQ(b->GetSize(), (toolkit::Size{580, 640}));
  EXPECT_EQ(a->GetSize(), (toolkit::Size{180, 640}));
}

TEST_F(SettingsTest, LanguageChangeRebuildsEveryOpenWindow) {
  ui->showWindow();
  ui->showSettings();
  ui->settingsSelect(3);
  auto before = ui->settingsWin;
  // A spot the window would hardly open at by itself, so an equal position later means it was
  // carried over.
  before->MoveTo(37, 41);
  const auto where = before->ScreenPos();
  // Without this, two windows with no known position would compare equal below.
  ASSERT_TRUE(where);
  ui->langSelect->SetSelected("简体中文");
  EXPECT_EQ(LoadConfig().Lang, "zh");
  ASSERT_NE(ui->settingsWin, nullptr);
  EXPECT_NE(ui->settingsWin, before);
  // The fresh window stands where the old one stood.
  EXPECT_EQ(ui->settingsWin->ScreenPos(), where);
  EXPECT_TRUE(before->Closed());
  EXPECT_EQ(ui->settingsWin->Title(), "设置");
  auto t = settingsTexts();
  EXPECT_TRUE(has(t, "快捷键 · 点一下后直接按新组合")) << ::testing::PrintToString(t);
  EXPECT_FALSE(has(t, "Settings"));
  auto m = winTexts();
  EXPECT_TRUE(has(m, "最近传输")) << ::testing::PrintToString(m);
  EXPECT_FALSE(has(m, "RECENT"));
  // The tray menu belongs to no window, yet its captions have to change as well.
  EXPECT_NE(findItem(ui->trayMenu, "退出 Tandril"), nullptr);
  // The same language again, or a caption that is not offered: nothing.
  auto now = ui->settingsWin;
  ui->onLangChanged("简体中文");
  ui->onLangChanged("Klingon");
  EXPECT_EQ(ui->settingsWin, now);
  // "System default" stores auto.
  ui->langSelect->SetSelected(T("ui.lang.auto"));
  // The choice was looked up through T() because its caption is Chinese by now; what is stored is
  // the code, not the caption.
  EXPECT_EQ(LoadConfig().Lang, "auto");
}

TEST_F(SettingsTest, ARebuildWhileOpenLeavesWorkingControls) {
  ui->showSettings();
  auto before = ui->settingsWin;
  ui->rebuildAll();  // as on a change of the desktop's colour scheme
  ASSERT_NE(ui->settingsWin, nullptr);
  // The first switch shown (images) is the one the preferences are read from.
  std::function<std::shared_ptr<toggle>(const toolkit::ObjectPtr&)> first = [&](const toolkit::ObjectPtr& o) {
    // Depth first, so the result is the first switch in tree order.
    if (auto t = std::dynamic_pointer_cast<toggle>(o)) return t;
    for (const auto& c : o->Children())
      if (auto t = first(c)) return t;
    return std::shared_ptr<toggle>();
  };
  // Taken from the window's own tree and not from ui->imageSwitch: after a rebuild the two could
  // differ, and a switch that is shown but not read would go unnoticed.
  auto shown = first(ui->settingsWin->Content());
  ASSERT_NE(shown, nullptr);
  shown->Tapped({});
  EXPECT_FALSE(ui->cfg.SyncImages) << "the switch shown changes nothing";
  (void)before;
}

// A change of the desktop's colour scheme rebuilds the open window on the page the user was
// on (a language change opens the new window on its first page).
TEST_F(SettingsTest, ARebuildKeepsTheSettingsPage) {
  ui->showSettings();
  ui->settingsSelect(3);
  ui->rebuildAll();
  ASSERT_NE(ui->settingsWin, nullptr);
  // This text belongs to page 3, so seeing it means the page was kept.
  EXPECT_TRUE(has(settingsTexts(), "<System default>")) << ::testing::PrintToString(settingsTexts());
  // A new window starts on the first page.
  ui->closeSettings();
  ui->showSettings();
  EXPECT_TRUE(has(settingsTexts(), "[Ctrl+Shift+A]")) << ::testing::PrintToString(settingsTexts());
}

TEST_F(SettingsTest, AStoredLanguageOutsideTheListShowsSystemDefault) {
  Config c = loggedInConfig();
  c.Lang = "fr";
  make(c);
  // No window is opened here: make() already sets up the language list, and entry 0 is the system
  // default.
  EXPECT_EQ(ui->langSelect->SelectedIndex(), 0);
}

TEST_F(SettingsTest, ServerEntryWhileSyncing) {
  engine->SetPaused(false);
  ui->setRunning(true);
  // The entry reacts in place, in both directions, without a settings window being opened.
  EXPECT_TRUE(ui->serverEntry->Disabled());
  ui->setRunning(false);
  EXPECT_FALSE(ui->serverEntry->Disabled());
}

TEST_F(SettingsTest, DialogsOfTheSettingsWindowShowThere) {
  ui->hideWindow();
  ui->showSettings();
  ui->settingsSelect(4);
  auto view = findButton(ui->settingsWin->Content(), "View log");
  ASSERT_NE(view, nullptr);
  view->Tapped({});
  EXPECT_NE(ui->settingsWin->GetCanvas().TopOverlay(), nullptr) << "the log viewer is not in the settings window";
  // The main window is hidden, so a dialog placed there would never be seen by the user.
  EXPECT_EQ(ui->win->GetCanvas().TopOverlay(), nullptr);
}

TEST_F(SettingsTest, RecorderKeys) {
  struct Case {
    bool ctrl, shift, alt, cmd;
    std::string key;
    recordOutcome want;
    std::string combo;
  };
  // Shift alone is not enough, while Ctrl, Alt or cmd is. The letter's case does not matter: "A"
  // and "x" both come out in lower case. F4 is taken but F13 and Space are not, and Escape cancels
  // with or without Ctrl.
  const std::vector<Case> cases = {
      {false, true, false, false, "A", recordOutcome::nothing, ""},
      {true, true, false, false, "A", recordOutcome::combination, "ctrl+shift+a"},
      {false, false, true, false, "F4", recordOutcome::combination, "alt+f4"},
      {false, false, false, true, "x", recordOutcome::combination, "cmd+x"},
      {true, false, false, false, "F13", recordOutcome::nothing, ""},
      {true, false, false, false, "Space", recordOutcome::nothing, ""},
      {true, false, false, false, "Escape", recordOutcome::cancel, ""},
      {false, false, false, false, "Escape", recordOutcome::cancel, ""},
  };
  for (const auto& c : cases) {
    auto [h, out] = recordHotkeyKey(c.ctrl, c.shift, c.alt, c.cmd, c.key);
    EXPECT_EQ(out, c.want) << c.key;
    // The hotkey returned is compared only for a combination; the other outcomes have none to
    // check.
    if (out == recordOutcome::combination) {
      EXPECT_EQ(h.String(), c.combo);
    }
  }
}

TEST_F(SettingsTest, RecordingAcceptedCancelledReservedAndDuplicate) {
  ui->showSettings();
  ui->hotkeyShotBtn->Tapped({});
  // "shot" or "copy" names the button being recorded for; an empty string means no recording.
  EXPECT_EQ(ui->hotkeyRecord, "shot");
  EXPECT_EQ(ui->hotkeyShotBtn->GetText(), "Press the new hotkey…");
  EXPECT_EQ(ui->hotkeyShotBtn->GetImportance(), toolkit::Importance::kHigh);
  press({"LeftShift", "A"});  // Shift alone does not count
  EXPECT_TRUE(requests.empty());
  press({"LeftSuper", "S"});  // the Windows key is the system's
  EXPECT_EQ(ui->hotkeyShotBtn->GetText(), "That's a system shortcut, pick another");
  press({"LeftControl", "LeftShift", "C"});  // the copy key
  EXPECT_EQ(activity(), (std::vector<std::string>{"warn|The two hotkeys must differ"}));
  // A refused combination does not end the recording, so the next key press is still taken.
  EXPECT_EQ(ui->hotkeyRecord, "shot");
  press({"Escape"});
  EXPECT_EQ(ui->hotkeyRecord, "");
  EXPECT_EQ(ui->hotkeyShotBtn->GetText(), "Ctrl+Shift+A");
  // None of the refused combinations got as far as a registration request.
  EXPECT_TRUE(requests.empty());

  ui->hotkeyShotBtn->Tapped({});
  press({"LeftControl", "LeftAlt", "X"});
  // Both hotkeys are sent although one changed, as a request always covers the pair.
  EXPECT_EQ(requests, (std::vector<std::string>{"ctrl+alt+x ctrl+shift+c"}));
  // Recording ends when the request goes out, before its answer is known.
  EXPECT_EQ(ui->hotkeyRecord, "");
  EXPECT_EQ(ui->hotkeyShotBtn->GetText(), "Ctrl+Shift+A");  // unchanged until registered
  answer({hk("ctrl+alt+x"), hk("ctrl+shift+c")}, {hk("ctrl+alt+x"), hk("ctrl+shift+c")}, true, true);
  EXPECT_EQ(LoadConfig().HotkeyShot, "ctrl+alt+x");
  EXPECT_EQ(ui->hotkeyShotBtn->GetText(), "Ctrl+Alt+X");
  // The newest entry comes first; the earlier warning about equal hotkeys is still behind it.
  EXPECT_EQ(activity().front(), "info|Hotkeys ready: Ctrl+Alt+X screenshot & sync, Ctrl+Shift+C copy & sync");
  // Here the screenshot label is second, whereas Hotkeys() has the copy hotkey second.
  EXPECT_EQ(hotkeyLabels().second, "Ctrl+Alt+X");

  // Closing the window ends a recording.
  ui->hotkeyCopyBtn->Tapped({});
  ui->closeSettings();
  EXPECT_EQ(ui->hotkeyRecord, "");
}

TEST_F(SettingsTest, AComboTakenByAnotherProgramIsReportedAndTheOldKeptRegistered) {
  ui->showSettings();
  ui->hotkeyCopyBtn->Tapped({});
  press({"RightControl", "D"});
  ASSERT_EQ(requests, (std::vector<std::string>{"ctrl+shift+a ctrl+d"}));
  ui->logs.clear();
  // The screenshot hotkey holds and the copy hotkey is refused, so its place in Got is empty.
  answer({hk("ctrl+shift+a"), hk("ctrl+d")}, {hk("ctrl+shift+a"), Hotkey{}}, true, false);
  EXPECT_EQ(ui->hotkeyRecord, "copy");
  EXPECT_EQ(ui->hotkeyCopyBtn->GetText(), "That combo is taken, pick another");
  EXPECT_EQ(LoadConfig().HotkeyCopy, "");  // nothing stored
  ASSERT_EQ(requests.size(), 2u);
  // After the refusal the previous pair is requested again, this time with a replacement allowed,
  // so that the user is not left without a copy hotkey.
  EXPECT_EQ(requests[1], "ctrl+shift+a ctrl+shift+c fallback");
  answer({hk("ctrl+shift+a"), hk("ctrl+shift+c")}, {hk("ctrl+shift+a"), hk("ctrl+shift+c")}, true, true);
  EXPECT_EQ(ui->cfg.HotkeyCopy, "");
  // An empty stored value stands for the default, which Hotkeys() fills in.
  EXPECT_EQ(Hotkeys(ui->cfg).second.String(), "ctrl+shift+c");
  EXPECT_EQ(activity(), (std::vector<std::string>{"info|Hotkeys ready: Ctrl+Shift+A screenshot & sync, Ctrl+Shift+C copy & sync"}));
  // The recording goes on: the button still asks.
  EXPECT_EQ(ui->hotkeyCopyBtn->GetText(), "That combo is taken, pick another");
}

TEST_F(SettingsTest, StartUpResultsWithAFallbackAndAFailure) {
  hotkeyResult r;
  r.Want = {hk("ctrl+shift+a"), hk("ctrl+shift+c")};
  // OK is true although Got differs from Want: the hotkey works, but under the replacement, which
  // is then stored.
  r.Got = {hk("ctrl+alt+x"), hk("ctrl+shift+c")};
  r.OK = {true, true};
  ui->onHotkeyResultAsync(r);
  // The Async form leaves the result in the app's queue, so nothing is logged before this; the
  // second half calls the handler directly.
  app->RunPending();
  EXPECT_EQ(activity(), (std::vector<std::string>{
                            "info|Hotkeys ready: Ctrl+Alt+X screenshot & sync, Ctrl+Shift+C copy & sync",
                            "warn|Ctrl+Shift+A is taken by another app (often the screenshot key of DingTalk, QQ or "
                            "WeChat), switched to Ctrl+Alt+X"}));
  EXPECT_EQ(LoadConfig().HotkeyShot, "ctrl+alt+x");
  ui->logs.clear();
  r.OK = {true, false};
  // Got equals Want here, yet the failure is reported: OK decides. With one hotkey failed there is
  // no "ready" line either.
  r.Got = r.Want;
  ui->onHotkeyResult(r);
  EXPECT_EQ(activity(),
            (std::vector<std::string>{"warn|Failed to register hotkey Ctrl+Shift+C — another app may be using it"}));
}

TEST_F(SettingsTest, FolderPickerNativeCancelledAndFallback) {
  platform::FakeFolderDialog fake;
  std::vector<std::string> got;
  auto done = [&](const std::string& p) { got.push_back(p); };
  fake.Answer(platform::FolderChoice{"/home/u/图片", true});
  pickFolder(*app, ui->win, "/start", done, &fake);
  // The answer is delivered through the app's queue, so the predicate has to run that queue or got
  // would stay empty.
  ASSERT_TRUE(eventually([&] {
    app->RunPending();
    return !got.empty();
  }));
  EXPECT_EQ(got, (std::vector<std::string>{"/home/u/图片"}));
  ASSERT_EQ(fake.Calls().size(), 1u);
  EXPECT_EQ(fake.Calls()[0].start, "/start");
  EXPECT_EQ(fake.Calls()[0].title, "Choose a folder");

  // Cancelled: nothing at all.
  fake.Answer(platform::FolderChoice{});
  pickFolder(*app, ui->win, "", done, &fake);
  ASSERT_TRUE(eventually([&] { return fake.Calls().size() == 2; }));
  // That nothing happens cannot be polled for, so a wrongly delivered result gets a moment to
  // arrive.
  std::this_thread::sleep_for(20ms);
  app->RunPending();
  EXPECT_EQ(got.size(), 1u);
  EXPECT_EQ(ui->win->GetCanvas().TopOverlay(), nullptr);

  // The system dialog fails: the toolkit's opens over the window, at the start folder.
  fake.Answer(base::Errorf("powershell blocked"));
  pickFolder(*app, ui->win, home->root().string(), done, &fake);
  ASSERT_TRUE(eventually([&] {
    app->RunPending();
    return ui->win->GetCanvas().TopOverlay() != nullptr;
  }));
  auto t = texts(ui->win->GetCanvas().TopOverlay());
  EXPECT_TRUE(has(t, "Choose a folder")) << ::testing::PrintToString(t);
  // The folder shown is in the dialog's path field.
  std::vector<std::string> fields;
  // Collects the text of each entry in the dialog; exactly one is expected, holding the start
  // folder.
  std::function<void(const toolkit::ObjectPtr&)> walk = [&](const toolkit::ObjectPtr& o) {
    if (auto e = std::dynamic_pointer_cast<toolkit::Entry>(o)) fields.push_back(e->GetText());
    for (const auto& c : o->Children()) walk(c);
  };
  walk(ui->win->GetCanvas().TopOverlay());
  EXPECT_EQ(fields, std::vector<std::string>{home->root().string()});
}

TEST_F(SettingsTest, ChangeReceiveFolderThroughThePicker) {
  platform::FakeFolderDialog fake;
  fake.Answer(platform::FolderChoice{"/data/in", true});
  ui->folderDialog = &fake;
  ui->showSettings();
  // The bare caption: the brackets seen in settingsTexts() are not part of the button's text.
  auto change = findButton(ui->settingsWin->Content(), "Change…");
  ASSERT_NE(change, nullptr);
  change->Tapped({});
  ASSERT_TRUE(eventually([&] {
    app->RunPending();
    return ui->cfg.RecvDir == "/data/in";
  }));
  EXPECT_EQ(LoadConfig().RecvDir, "/data/in");
  EXPECT_EQ(activity().front(), "info|Receive folder set to /data/in");
}

TEST(ShortPath, Table) {
  struct Case {
    std::string in, want;
  };
  // The last two names are kept behind "…", with the input's own separator. "C:\\a\\.\\b\\..\\c"
  // is first reduced to C:\a\c, giving "…\\a\\c". A folder directly under the root stands alone,
  // and so does one whose parent has the same name. An empty path becomes ".".
  for (const Case& c : std::vector<Case>{{"C:\\Users\\me\\Documents\\Work", "…\\Documents\\Work"},
                                         {"D:\\Work", "Work"},
                                         {"D:\\", "\\"},
                                         {"C:\\A\\A", "A"},
                                         {"C:\\Users\\me\\Documents\\Work\\", "…\\Documents\\Work"},
                                         {"C:\\a\\.\\b\\..\\c", "…\\a\\c"},
                                         {"/home/u/Downloads/Tandril", "…/Downloads/Tandril"},
                                         {"/srv", "srv"},
                                         {"/", "/"},
                                         {"", "."}}) {
    EXPECT_EQ(shortPath(c.in), c.want) << c.in;
  }
}

// The diagnostics dialog says the folder is open only when a file manager came up, and a
// "Show in folder" that nothing can show gives the file's path instead of nothing.
TEST_F(SettingsTest, FolderOpenedIsSaidOnlyWhenAFileManagerCameUp) {
  SetLang("en");
  // Gives an empty string while no dialog is up, so it can be called again and again while
  // waiting.
  auto shownText = [&] {
    std::string all;
    if (auto top = ui->win->GetCanvas().TopOverlay())
      for (const auto& t : texts(top)) all += t + "\n";
    return all;
  };
  const std::filesystem::path archive = "/home/u/Tandril/诊断/d.zip";
  ui->exportFn = [&]() -> base::Result<std::filesystem::path> { return archive; };
  for (bool shown : {true, false}) {
    std::vector<std::filesystem::path> asked;
    // The closure refers to this pass's asked; it is replaced in the next pass and again after the
    // loop, before it could be called with that list gone.
    ui->revealFn = [&, shown](const std::filesystem::path& p, std::function<void(bool)> done) {
      asked.push_back(p);
      done(shown);
    };
    ui->exportDiagnostics();
    std::string text;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The dialog comes up some time after exportDiagnostics() returns, so the queue is run until
    // the archive's path is shown or ten seconds are over.
    while (text.find(base::PathToUTF8(archive)) == std::string::npos && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      app->RunPending();
      text = shownText();
    }
    ASSERT_NE(text.find(base::PathToUTF8(archive)), std::string::npos) << shown;
    EXPECT_EQ(asked, std::vector<std::filesystem::path>{archive});
    // Comparing with shown tests both ways: the sentence must be there after a success and must be
    // missing after a failure.
    EXPECT_EQ(text.find("the folder is now open") != std::string::npos, shown) << text;
    EXPECT_EQ(text.find("Diagnostics saved") != std::string::npos, true) << text;
    // A dialog left open would already show the path in the next pass, and the wait would end on
    // the old text.
    dismissDialogs(*ui->win);
    app->RunPending();
  }

  ui->revealFn = [](const std::filesystem::path&, std::function<void(bool)> done) { done(false); };
  ui->reveal("/var/log/tandril.log", ui->win);
  app->RunPending();
  const std::string text = shownText();
  EXPECT_NE(text.find("No file manager could be opened"), std::string::npos) << text;
  EXPECT_NE(text.find("/var/log/tandril.log"), std::string::npos) << text;
}

}  // namespace
}  // namespace tandril::shelltest
