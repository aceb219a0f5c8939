// The settings window: its controls (made with every build of the main window's content),
// live preferences, the window with its sidebar and five pages, the sync, general and about
// pages, the language change, and the rows and groups the pages are made of.
#include <charconv>

#include "base/pathutf8.h"
#include "base/utf.h"
#include "client/core/crashlog.h"
#include "client/core/i18n.h"
#include "client/core/version.h"
#include "client/media/filesave.h"
#include "client/shell/ui.h"
#include "client/ui/theme.h"
#include "client/ui/ui_icons.h"
#include "client/ui/ui_kit.h"
#include "client/ui/ui_layout.h"
#include "platform/folderdialog.h"
#include "platform/userdirs.h"
#include "toolkit/app.h"
#include "toolkit/entry.h"
#include "toolkit/layouts.h"
#include "toolkit/window.h"

namespace tandril {

namespace {
// An entry of the settings sidebar with the page it opens. key is a translation key, looked up
// each time the sidebar is drawn, and pane is built once per window. settingsTabs copies the list
// into settingsSelect, which keeps the panes out of view alive while another one is shown.
struct page {
  std::string key;
  std::string icon;
  ObjectPtr pane;
};

// A whole number above 0 after trimming, else none.
std::optional<int64_t> positiveNumber(std::string_view text) {
  // from_chars takes neither leading blanks nor a plus sign, hence the trim. It has to stop
  // exactly at the end of the text: " 12 " gives 12, while "12a", "+5", an empty text, "0" and a
  // number too large for int64_t give none.
  text = base::TrimSpace(text);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || v <= 0) return std::nullopt;
  return v;
}

ObjectPtr centred(ObjectPtr o) { return toolkit::NewCenter({std::move(o)}); }

// One child across the whole width at its own height, centred vertically.
class middleLayout : public toolkit::Layout {
 public:
  // In a space 60 high, a child that needs 40 lands at y = 10 with height 40. A child that needs
  // more than the space is held to its height and starts at 0. Several children would lie on top
  // of each other, as each is placed on its own.
  void Arrange(const std::vector<ObjectPtr>& objects, toolkit::Size size) const override {
    for (const auto& o : objects) {
      const float h = std::min(size.h, o->MinSize().h);
      o->Move({0, (size.h - h) / 2});
      o->Resize({size.w, h});
    }
  }
  toolkit::Size MinSize(const std::vector<ObjectPtr>& objects) const override {
    toolkit::Size s;
    for (const auto& o : objects) s = s.Max(o->MinSize());
    return s;
  }
};
}  // namespace

// ---- shared pieces ----

ObjectPtr settingRow(const std::string& title, const std::string& sub, ObjectPtr control) {
  // The subtitle wraps within the column beside the control; the column sits centred on it.
  std::vector<ObjectPtr> left{newFlow(title, "zephra.text", true, 13)};
  if (!sub.empty()) left.push_back(newFlow(sub, "zephra.text3", false, 11.5));
  ObjectPtr right = control ? centred(std::move(control)) : nullptr;
  // middleLayout hands the column all the width beside the control, which gives the wrapping texts
  // a width to wrap to.
  auto column = newBox(std::make_shared<middleLayout>(), {toolkit::NewVBox(std::move(left))});
  return toolkit::NewPadded({toolkit::NewBorder(nullptr, nullptr, nullptr, right, {column})});
}

// A caption above a card of rows. A line goes before each row but the first, so three rows get two
// lines and a single row none.
ObjectPtr settingGroup(const std::string& caption, std::vector<ObjectPtr> rows) {
  std::vector<ObjectPtr> stack;
  for (size_t i = 0; i < rows.size(); i++) {
    if (i) stack.push_back(hline());
    stack.push_back(std::move(rows[i]));
  }
  return vgap(6, {insets(txt(caption, "zephra.text3", true, 11.5), 0, 6, 0, 6), card(toolkit::NewVBox(std::move(stack)))});
}

// The first object gets the fixed width and the full height, the second what is left: with a width
// of 180 in a space of 700 it starts at 180 and is 520 wide. In a space narrower than the sidebar
// the second gets width 0 instead of a negative one.
void sidebarLayout::Arrange(const std::vector<ObjectPtr>& objects, toolkit::Size size) const {
  if (objects.size() > 0) {
    objects[0]->Move({0, 0});
    objects[0]->Resize({width, size.h});
  }
  if (objects.size() > 1) {
    objects[1]->Move({width, 0});
    objects[1]->Resize({std::max(0.f, size.w - width), size.h});
  }
}

// The sidebar counts with its fixed width, whatever its content asks for. Widths add up because
// the two stand side by side; the height is that of the taller one.
toolkit::Size sidebarLayout::MinSize(const std::vector<ObjectPtr>& objects) const {
  toolkit::Size s{width, 0};
  if (objects.size() > 0) s.h = objects[0]->MinSize().h;
  if (objects.size() > 1) {
    const toolkit::Size m = objects[1]->MinSize();
    s.w += m.w;
    s.h = std::max(s.h, m.h);
  }
  return s;
}

// Head at the top, foot at the bottom, the middle between them with gaps of 10. At height 500 with
// a head of 200 and a foot of 40, the middle runs from 210 to 450 and the foot starts at 460. With
// any other number of objects nothing is placed.
void pickRightLayout::Arrange(const std::vector<ObjectPtr>& objects, toolkit::Size size) const {
  if (objects.size() != 3) return;
  const float hh = objects[0]->MinSize().h, fh = objects[2]->MinSize().h;
  objects[0]->Move({0, 0});
  objects[0]->Resize({size.w, hh});
  objects[1]->Move({0, hh + 10});
  objects[1]->Resize({size.w, std::max(0.f, size.h - hh - fh - 20)});
  objects[2]->Move({0, size.h - fh});
  objects[2]->Resize({size.w, fh});
}

// The 60 covers the two gaps of 10 and leaves 40 for the middle at the smallest height. The width
// is the head's alone.
toolkit::Size pickRightLayout::MinSize(const std::vector<ObjectPtr>& objects) const {
  if (objects.size() != 3) return {};
  const toolkit::Size h = objects[0]->MinSize(), f = objects[2]->MinSize();
  return {h.w, h.h + f.h + 60};
}

// The order is shared with langLabels: langIndex and onLangChanged go between caption and code by
// position, so a new language needs its entry at the same place in both lists.
const std::vector<std::string>& langCodes() {
  static const std::vector<std::string> codes{"auto", "zh", "en"};
  return codes;
}

std::vector<std::string> langLabels() { return {T("ui.lang.auto"), T("ui.lang.zh"), T("ui.lang.en")}; }

// A code not in the list, such as one from a hand-edited configuration, selects entry 0, "auto".
int langIndex(std::string_view code) {
  const auto& c = langCodes();
  for (size_t i = 0; i < c.size(); i++)
    if (c[i] == code) return int(i);
  return 0;
}

// ---- controls ----

void UI::buildSettings() {
  // The UI holds these controls and the controls hold their callbacks, so a shared pointer in a
  // callback would be a cycle that keeps the UI alive.
  auto w = weak();
  serverEntry = toolkit::NewEntry();
  serverEntry->SetText(cfg.ServerURL);
  // One callback serves all the switches: applyLivePrefs reads every control again, so neither the
  // value nor the switch it came from matters.
  auto sw = [w](bool on) {
    (void)on;
    if (auto ui = w.lock()) ui->applyLivePrefs();
  };
  imageSwitch = newToggle(cfg.SyncImages, sw);
  fileSwitch = newToggle(cfg.SyncFiles, sw);
  compressSwitch = newToggle(cfg.CompressImages, sw);
  autoShotSwitch = newToggle(cfg.AutoShot, sw);
  shotClipSwitch = newToggle(cfg.ShotToClipboard, sw);
  markRecvSwitch = newToggle(cfg.MarkReceivedClip, sw);
  askEntry = toolkit::NewEntry();
  askEntry->SetText(std::to_string(cfg.AskOverMB));
  // Attached after SetText, as the handlers below are after their initial values: filling in a
  // control from cfg does not run its handler and save the configuration again.
  askEntry->on_changed = [w](const std::string&) {
    if (auto ui = w.lock()) ui->applyLivePrefs();
  };
  if (panes.buildFolderControls) panes.buildFolderControls();
  notifyCheck = toolkit::NewCheck(T("ui.notify"), nullptr);
  notifyCheck->SetChecked(cfg.Notify);
  notifyCheck->on_changed = [w](bool on) {
    if (auto ui = w.lock()) ui->onNotifyChanged(on);
  };
  updateCheck = toolkit::NewCheck(T("update.auto"), nullptr);
  updateCheck->SetChecked(cfg.CheckUpdates);
  updateCheck->on_changed = [w](bool on) {
    if (auto ui = w.lock()) ui->onUpdateChanged(on);
  };
  langSelect = toolkit::NewSelect(langLabels(), nullptr);
  langSelect->SetSelectedIndex(langIndex(cfg.Lang));
  // The select stores the handler that captures this, so a shared pointer here would make the
  // select own itself.
  std::weak_ptr<toolkit::Select> ls = langSelect;
  langSelect->on_changed = [w, ls](const std::string& caption) {
    auto keep = ls.lock();  // the change rebuilds everything, this select included
    if (auto ui = w.lock()) ui->onLangChanged(caption);
  };
  hotkeyShotBtn = toolkit::NewButton("", [w] {
    if (auto ui = w.lock()) ui->startHotkeyRecord("shot");
  });
  hotkeyCopyBtn = toolkit::NewButton("", [w] {
    if (auto ui = w.lock()) ui->startHotkeyRecord("copy");
  });
  refreshHotkeyButtons();
  // The address can't be edited while the engine runs; serverHint gives its text under the same
  // condition.
  if (engine->Running()) serverEntry->Disable();
}

// Copies the controls into cfg, hands the whole of it to the engine and saves it. Controls that do
// not exist yet leave their settings as they are. It runs on each switch and each edit of the size
// field, so there is no separate step to apply changes.
void UI::applyLivePrefs() {
  if (imageSwitch) cfg.SyncImages = imageSwitch->On();
  if (fileSwitch) cfg.SyncFiles = fileSwitch->On();
  if (compressSwitch) cfg.CompressImages = compressSwitch->On();
  if (autoShotSwitch) cfg.AutoShot = autoShotSwitch->On();
  if (shotClipSwitch) cfg.ShotToClipboard = shotClipSwitch->On();
  if (markRecvSwitch) cfg.MarkReceivedClip = markRecvSwitch->On();
  // Half-typed text keeps the last good value: typing 250 sets 2, 25 and then 250, while clearing
  // the field changes nothing. onSettingsClosed puts the value in use back into a field left that
  // way.
  if (askEntry)
    if (auto v = positiveNumber(askEntry->GetText())) cfg.AskOverMB = *v;
  engine->SetPrefs(cfg);
  (void)SaveConfig(cfg);
}

void UI::onNotifyChanged(bool on) {
  cfg.Notify = on;
  notify->SetEnabled(on);
  (void)SaveConfig(cfg);
}

void UI::onUpdateChanged(bool on) {
  cfg.CheckUpdates = on;
  // The update loop reads its own copy.
  checkUpdates = on;
  (void)SaveConfig(cfg);
}

// The caption's position among the options gives the code: the third caption is index 2, "en".
// Choosing the current language again ends here, without closing and rebuilding anything. SetLang
// has to come before the rebuild, because texts are fetched with T while controls and pages are
// being made.
void UI::onLangChanged(const std::string& caption) {
  if (!langSelect) return;
  const auto& opts = langSelect->Options();
  auto it = std::find(opts.begin(), opts.end(), caption);
  if (it == opts.end()) return;
  const size_t i = size_t(it - opts.begin());
  if (i >= langCodes().size()) return;
  const std::string& code = langCodes()[i];
  if (code == cfg.Lang) return;
  cfg.Lang = code;
  (void)SaveConfig(cfg);
  SetLang(code);
  // The fresh window opens on its first page, where the old one was; only a theme change
  // keeps the page.
  const auto at = settingsWin ? settingsWin->ScreenPos() : std::nullopt;
  // The order matters. The position was read above because closing clears settingsWin, and with
  // settingsWin still set showSettings would only bring the old window forward. The rebuild comes
  // in between, so that the new pages take the new controls.
  closeSettings();
  rebuildAll();
  showSettings();
  // Without a known position the new window stays where showSettings centred it.
  if (at && settingsWin) settingsWin->MoveTo(at->first, at->second);
}

// A chosen folder is shown shortened. With none chosen, the translated word for the default stands
// only for the Tandril folder inside Downloads.
std::string UI::recvDirText() const {
  namespace fs = std::filesystem;
  if (!cfg.RecvDir.empty()) return shortPath(cfg.RecvDir);
  // Without a Downloads folder received files go elsewhere: the label names where.
  const std::string dir = defaultReceiveDir();
  const std::optional<fs::path> downloads = platform::DownloadsDir();
  if (downloads && dir == base::PathToUTF8(*downloads / "Tandril")) return T("folder.default");
  return shortPath(dir);
}

std::string UI::serverHint() const { return engine->Running() ? T("ui.serverhint") : ""; }

// The window a dialog should belong to: settings while it is open, else the main one. Callbacks
// ask at the moment of the click, since the settings window may have been replaced since they were
// made.
std::shared_ptr<toolkit::Window> UI::dialogWindow() const { return settingsWin ? settingsWin : win; }

// ---- the window ----

void UI::showSettings() {
  // At most one settings window: a second call brings the open one forward on whatever page it
  // shows.
  if (settingsWin) {
    settingsWin->Show();
    settingsWin->RequestFocus();
    return;
  }
  auto sw = app.NewWindow(T("ui.settings"));
  sw->Resize({kSettingsWidth, kSettingsHeight});
  settingsWin = sw;
  sw->SetContent(settingsTabs());
  hotkeyRecorder(*sw);
  auto w = weak();
  // Weak, because the window stores the callback that captures it.
  std::weak_ptr<toolkit::Window> self = sw;
  sw->SetOnClosed([w, self] {
    auto ui = w.lock();
    // A window closed after a newer one opened changes nothing.
    if (ui && ui->settingsWin == self.lock()) ui->onSettingsClosed();
  });
  sw->CenterOnScreen();
  sw->Show();
}

// Leaves no hotkey recording pending once the window is gone. The controls belong to the UI and
// outlive the window, so a size field left at "0" is reset here to the value in cfg.
void UI::onSettingsClosed() {
  settingsWin = nullptr;
  hotkeyRecord.clear();
  refreshHotkeyButtons();
  if (askEntry && !positiveNumber(askEntry->GetText())) askEntry->SetText(std::to_string(cfg.AskOverMB));
}

// Page 0 is the sync page, which holds the hotkey rows. A window that was already open may be on
// another page, hence the explicit selection.
void UI::showHotkeySettings() {
  showSettings();
  if (settingsSelect) settingsSelect(0);
}

// Clears settingsWin itself, so a caller can open a new window at once even if the closed callback
// has not run yet.
void UI::closeSettings() {
  if (settingsWin) settingsWin->Close();
  settingsWin = nullptr;
}

toolkit::ObjectPtr UI::settingsTabs() {
  // An empty pane stands in for a hook that is not installed, so the page numbers stay the same
  // either way.
  auto placeholder = [] { return toolkit::NewVBox({}); };
  std::vector<page> pages{
      {"ui.tab.sync", "sync", syncPane()},
      {"ui.tab.account", "device", panes.accountPane ? panes.accountPane() : placeholder()},
      {"ui.tab.files", "folder", panes.folderPane ? panes.folderPane() : placeholder()},
      {"ui.tab.general", "sliders", generalPane()},
      {"ui.tab.about", "info", aboutPane()},
  };
  auto nav = vgap(2, {});
  auto area = newStack({});
  auto w = weak();
  // settingsSelect is a member of the UI and can outlast the window. Once the sidebar or the page
  // area is gone, a call returns without doing anything.
  std::weak_ptr<toolkit::Container> navW = nav, areaW = area;
  // Shows page sel: records it in settingsPage, makes all sidebar entries anew with this one
  // highlighted, and swaps the pane in the area. A number out of range is ignored and leaves the
  // current page.
  settingsSelect = [w, navW, areaW, pages](int sel) {
    auto nav = navW.lock();
    auto area = areaW.lock();
    if (!nav || !area || sel < 0 || size_t(sel) >= pages.size()) return;
    if (auto ui = w.lock()) ui->settingsPage = sel;
    std::vector<ObjectPtr> entries;
    for (size_t i = 0; i < pages.size(); i++) {
      const bool on = int(i) == sel;
      auto bg = toolkit::NewRectangle(on ? cc("zephra.card") : toolkit::kTransparent);
      bg->radius = 9;
      if (on) bg->shadow = softShadow(16, 4, 1);
      auto row = insets(hrow(10, 1, {lineIcon(pages[i].icon, on ? "zephra.accent" : "zephra.text2", 16),
                                     txt(T(pages[i].key), on ? "zephra.text" : "zephra.text2", on, 13)}),
                        0, 10, 0, 10);
      // An invisible rectangle that gives the entry a height of at least 36, also where there is
      // no text or background to click.
      auto floor = toolkit::NewRectangle(toolkit::kTransparent);
      floor->SetMinSize({0, 36});
      const int idx = int(i);
      // The click goes through the UI's settingsSelect, because the function can't capture itself.
      // It replaces the very entry that was clicked.
      entries.push_back(newClickable(newStack({floor, newStack({bg, row})}), [w, idx] {
        auto ui = w.lock();
        if (ui && ui->settingsSelect) ui->settingsSelect(idx);
      }));
    }
    nav->SetObjects(std::move(entries));
    nav->Refresh();
    area->SetObjects({pages[size_t(sel)].pane});
    area->Refresh();
  };
  // Fills the sidebar and the area, which are empty until now. It also sets settingsPage to 0, so
  // a caller that wants to return to a page must read the number before this.
  settingsSelect(0);

  auto top = insets(vgap(14, {insets(txt(T("ui.settings"), "zephra.text", true, 16), 0, 0, 0, 10), nav}), 22, 12, 0, 12);
  auto bottom = insets(txt(std::string(kAppName) + " " + std::string(kVersionNumber), "zephra.text3", false, 11.5), 0,
                       12, 22, 22);
  // The spacer is needed as the middle object, since pickRightLayout places nothing unless it has
  // exactly three.
  auto left = newBox(std::make_shared<pickRightLayout>(), {top, spacer(), bottom});
  auto right = insets(area, 22, 8, 0, 0);
  return newStack({toolkit::NewRectangle(cc("zephra.bg")),
                   newBox(std::make_shared<sidebarLayout>(kSidebarWidth), {left, right})});
}

// Lays out the controls made by buildSettings, which therefore has to run first.
toolkit::ObjectPtr UI::syncPane() {
  auto w = weak();
  auto askRow = toolkit::NewHBox({centred(txt(T("set.over"), "zephra.text3", false, 11.5)), fixed(askEntry, 70, 34),
                                  centred(txt(T("ui.mb"), "zephra.text3", false, 11.5))});
  auto change = toolkit::NewButton(T("set.change"), [w] {
    auto ui = w.lock();
    if (!ui) return;
    // An installed hook takes over the whole choice, storing included; the code below it is the
    // plain way for when there is none.
    if (ui->panes.chooseRecvDir) {
      ui->panes.chooseRecvDir();
      return;
    }
    pickFolder(ui->app, ui->dialogWindow(), ui->cfg.RecvDir,
               [w](const std::string& path) {
                 // The answer comes through a callback of its own, so the UI is looked up again
                 // instead of being kept alive while the dialog is open.
                 auto ui = w.lock();
                 if (!ui) return;
                 ui->cfg.RecvDir = path;
                 (void)SaveConfig(ui->cfg);
                 ui->engine->SetPrefs(ui->cfg);
                 ui->pushLog(Tf("folder.log.setrecv", path));
               },
               ui->folderDialog);
  });
  auto groups = toolkit::NewVBox({
      settingGroup(T("set.hotkeys"), {settingRow(T("set.hotkey.shot"), T("set.hotkey.shot.win"), hotkeyShotBtn),
                                      settingRow(T("set.hotkey.copy"), "", hotkeyCopyBtn)}),
      settingGroup(T("set.what"), {settingRow(T("set.images"), T("set.images.sub"), imageSwitch),
                                   settingRow(T("set.autoshot"), T("set.autoshot.sub"), autoShotSwitch),
                                   settingRow(T("set.shotclip"), T("set.shotclip.sub"), shotClipSwitch),
                                   settingRow(T("set.files"), Tf("set.files.sub", 128), fileSwitch),
                                   settingRow(T("set.markrecv"), T("set.markrecv.sub"), markRecvSwitch)}),
      settingGroup(T("set.size"), {settingRow(T("set.compress"), T("set.compress.sub"), compressSwitch),
                                   settingRow(T("set.askbig"), T("set.askbig.sub"), askRow),
                                   settingRow(T("set.savedir"), recvDirText(), change)}),
  });
  return shadowScroll(groups);
}

toolkit::ObjectPtr UI::generalPane() {
  auto group = settingGroup(T("ui.tab.general"), {settingRow(T("ui.language"), "", fixed(langSelect, 160, 36)),
                                                  settingRow(T("ui.server"), serverHint(), fixed(serverEntry, 260, 36)),
                                                  settingRow(T("ui.notify"), "", notifyCheck),
                                                  settingRow(T("update.auto"), "", updateCheck)});
  return shadowScroll(group);
}

toolkit::ObjectPtr UI::aboutPane() {
  auto w = weak();
  auto version = toolkit::NewLabel(Version());
  version->style.monospace = true;
  auto check = toolkit::NewButton(T("update.check"), [w] {
    auto ui = w.lock();
    if (ui && ui->panes.checkUpdate) ui->panes.checkUpdate(true);
  });
  auto view = toolkit::NewButton(T("ui.logview"), [w] {
    if (auto ui = w.lock()) ui->showLogViewer(ui->dialogWindow());
  });
  auto reveal = toolkit::NewButton(T("ui.logreveal"), [w] {
    if (auto ui = w.lock()) ui->reveal(LogPath(), ui->dialogWindow());
  });
  auto diag = toolkit::NewButton(T("ui.diag"), [w] {
    if (auto ui = w.lock()) ui->exportDiagnostics(ui->dialogWindow());
  });
  // The copy label comes first, the screenshot label second. Both go into the text as the page is
  // built, so this row shows the hotkeys as they were then.
  const auto [copyLabel, shotLabel] = hotkeyLabels();
  auto group = settingGroup(T("ui.tab.about"),
                            {settingRow(T("ui.version"), "", toolkit::NewHBox({version, check})),
                             settingRow(T("ui.log"), "", toolkit::NewHBox({view, reveal, diag})),
                             settingRow(T("ui.hotkeys"), Tf("ui.hotkeylist", copyLabel, shotLabel), spacer())});
  return shadowScroll(group);
}

}  // namespace tandril
