/*
 * Drives the toolkit's widgets and dialogs with synthetic taps and scrolls on a Canvas, with no
 * window opened, and checks the state they end in and the callbacks they fire. ContentScreen sets
 * up the canvas and aims taps from an object's laid-out position, so the tests call LayoutAll
 * again after something opens, resizes or changes its entries and before they tap or measure
 * there. Dialogs are reached through the canvas's top overlay, whose object tree is searched for
 * buttons, entries and texts. The folder tests browse real directories.
 */
#include "toolkit/widgets.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "toolkit/canvas.h"
#include "toolkit/dialog.h"
#include "toolkit/entry.h"
#include "toolkit/layouts.h"
#include "base/pathutf8.h"

namespace toolkit {
namespace {

// A canvas showing `content` at the given size.
struct ContentScreen {
  Canvas canvas;
  // Content and size are both set before the layout, so that one pass gives the objects the
  // positions TapCenter reads.
  explicit ContentScreen(ObjectPtr content, Size size = {300, 300}) {
    canvas.SetContent(std::move(content));
    canvas.Resize(size);
    canvas.LayoutAll();
  }
  // The tap goes through the canvas and not straight to the object, so an overlay lying above can
  // take it. An object at (10, 20) of size 80 by 30 is tapped at (50, 35).
  void TapCenter(const ObjectPtr& o) {
    Position p = o->AbsolutePos();
    canvas.Tap({p.x + o->GetSize().w / 2, p.y + o->GetSize().h / 2});
  }
};

TEST(Widgets, ButtonTapsUnlessDisabled) {
  int taps = 0;
  auto b = NewButton("OK", [&] { taps++; });
  ContentScreen s(NewVBox({b}));
  s.TapCenter(b);
  b->Disable();
  s.TapCenter(b);
  EXPECT_EQ(taps, 1);
  // The count going on to 2 shows that disabling held the handler back without dropping it.
  b->Enable();
  s.TapCenter(b);
  EXPECT_EQ(taps, 2);
}

TEST(Widgets, CheckReportsChangesFromTapsAndSetChecked) {
  std::vector<bool> seen;
  auto c = NewCheck("Notify", [&](bool on) { seen.push_back(on); });
  ContentScreen s(NewVBox({c}));
  s.TapCenter(c);
  c->SetChecked(true);  // unchanged: not reported
  c->SetChecked(false);
  EXPECT_EQ(seen, (std::vector<bool>{true, false}));
  // The check is off at this point, so a tap that got through would show as checked.
  c->Disable();
  s.TapCenter(c);
  EXPECT_FALSE(c->Checked());
}

TEST(Widgets, SelectOpensAListAndReportsTheChoice) {
  std::vector<std::string> seen;
  auto sel = NewSelect({"auto", "zh", "en"}, nullptr);
  sel->SetSelectedIndex(1);  // before the handler: nothing to report
  sel->on_changed = [&](const std::string& v) { seen.push_back(v); };
  ContentScreen s(NewVBox({sel}));
  s.TapCenter(sel);
  auto menu = std::dynamic_pointer_cast<PopUpMenu>(sel->PopUp());
  ASSERT_TRUE(menu);
  EXPECT_EQ(s.canvas.TopOverlay(), menu);
  s.canvas.LayoutAll();
  // Rows count from 0, so row 2 is "en". The layout just before gives the new list its place.
  s.canvas.Tap(menu->RowCenter(2));
  EXPECT_EQ(sel->Selected(), "en");
  EXPECT_EQ(sel->SelectedIndex(), 2);
  EXPECT_EQ(seen, (std::vector<std::string>{"en"}));
  EXPECT_EQ(s.canvas.TopOverlay(), nullptr);
  // A tap outside the list closes it without a choice.
  s.TapCenter(sel);
  s.canvas.LayoutAll();
  s.canvas.Tap({295, 295});
  EXPECT_EQ(s.canvas.TopOverlay(), nullptr);
  // Still the one choice from before: closing the list reports nothing.
  EXPECT_EQ(seen.size(), 1u);
  sel->SetSelected("nope");  // not an option: ignored
  EXPECT_EQ(sel->Selected(), "en");
}

TEST(Widgets, ScrollMovesWithTheWheelWithinItsContent) {
  auto tall = NewRectangle(kWhite);
  tall->SetMinSize({100, 1000});
  auto sc = NewVScroll(tall);
  ContentScreen s(NewStack({sc}), {100, 200});
  EXPECT_EQ(tall->GetSize(), (Size{100, 1000}));
  // A negative wheel delta scrolls down: the offset grows to 120 while the content moves up to
  // -120.
  s.canvas.Scroll({50, 50}, 0, -120);
  EXPECT_EQ(sc->Offset().y, 120);
  EXPECT_EQ(tall->Pos().y, -120);
  // Content 1000 high in a view 200 high leaves 800 to scroll, so 120 + 5000 stops at 800.
  s.canvas.Scroll({50, 50}, 0, -5000);
  EXPECT_EQ(sc->Offset().y, 800);
  sc->ScrollToTop();
  EXPECT_EQ(sc->Offset().y, 0);
  // The minimum height stays small whatever the content's 1000, which lets a layout make the
  // scroll shorter than what it holds.
  EXPECT_EQ(sc->MinSize().h, 32);
  sc->SetMinSize({480, 380});
  EXPECT_EQ(sc->MinSize(), (Size{480, 380}));
}

TEST(Widgets, WrappedLabelGrowsToHoldItsLines) {
  auto label = NewLabel("one two three four five six seven eight nine ten eleven twelve");
  label->wrapping = Wrapping::kWord;
  auto below = NewRectangle(kWhite);
  below->SetMinSize({10, 10});
  ContentScreen s(NewVBox({label, below}), {120, 400});
  // Measured from a label of one line and not written as a number, so the check does not depend on
  // the font's metrics.
  float one_line = NewLabel("one")->MinSize().h;
  EXPECT_GT(label->GetSize().h, 2 * one_line - 10);
  // The label comes first in the box, so this holds only if the box made room for the wrapped
  // height.
  EXPECT_GE(below->Pos().y, label->GetSize().h);
}

TEST(Widgets, TruncatedLabelFitsItsWidthAndKeepsItsText) {
  const std::string full = "/home/someone/a rather long folder name/and a longer one below it";
  auto cut = NewLabel(full);
  cut->truncate = true;
  auto plain = NewLabel(full);
  // A truncating label asks for little width, so a layout may squeeze it; the plain one asks for
  // room for its whole text.
  EXPECT_LT(cut->MinSize().w, 40);
  EXPECT_GT(plain->MinSize().w, 200);
  // GetText returns the full text even when cut, so what is drawn has to be read from the label's
  // Text child.
  auto shown = [](const std::shared_ptr<Label>& l) {
    for (const auto& c : l->Children())
      if (auto t = std::dynamic_pointer_cast<Text>(c)) return t;
    return std::shared_ptr<Text>();
  };
  ContentScreen s(NewVBox({cut}), {140, 100});
  auto t = shown(cut);
  ASSERT_TRUE(t);
  EXPECT_EQ(cut->GetText(), full);
  // Guards the substr calls below: the ellipsis alone takes three bytes in UTF-8, and a shorter
  // text would make size() - 3 wrap round.
  ASSERT_GT(t->text.size(), 3u);
  EXPECT_EQ(t->text.substr(t->text.size() - 3), "…");
  // rfind with position 0 looks only at the start, so this tests that what precedes the ellipsis
  // is a prefix of the full text.
  EXPECT_EQ(full.rfind(t->text.substr(0, t->text.size() - 3), 0), 0u);
  EXPECT_LE(t->MinSize().w, cut->GetSize().w);
  // Wide enough: the whole text.
  s.canvas.Resize({900, 100});
  s.canvas.LayoutAll();
  // t was fetched before the resize, so the label must update the same Text object and not replace
  // it.
  EXPECT_EQ(t->text, full);
  // Cut between characters, never inside one.
  cut->SetText("文件夹文件夹文件夹文件夹文件夹文件夹文件夹文件夹文件夹文件夹文件夹");
  s.canvas.Resize({120, 100});
  s.canvas.LayoutAll();
  EXPECT_EQ(t->text.substr(t->text.size() - 3), "…");
  // Each of these characters takes three bytes, so a remainder would mean a cut inside one.
  EXPECT_EQ((t->text.size() - 3) % 3, 0u);
}

TEST(Dialogs, DismissClosesAndBlocksWhatLiesBeneath) {
  int taps = 0, closed = 0;
  auto under = NewButton("under", [&] { taps++; });
  ContentScreen s(NewStack({under}), {400, 300});
  auto d = NewInformation("Log", "The log is empty.", &s.canvas, "Close");
  d->SetOnClosed([&] { closed++; });
  d->Show();
  s.canvas.LayoutAll();
  s.canvas.Tap({5, 5});  // on the dimmed area over the button
  EXPECT_EQ(taps, 0);
  EXPECT_TRUE(d->Shown());
  s.TapCenter(d->DismissButton());
  EXPECT_FALSE(d->Shown());
  EXPECT_EQ(closed, 1);
  // The same point now reaches the button, which shows that the dialog stopped the earlier tap and
  // that it did not simply miss.
  s.canvas.Tap({5, 5});
  EXPECT_EQ(taps, 1);
}

TEST(Dialogs, ConfirmReportsTheAnswerAndKeepsItselfAlive) {
  std::vector<bool> answers;
  ContentScreen s(NewStack({NewRectangle(kWhite)}), {400, 300});
  {
    // d goes out of scope before the answer is given, so the dialog has to live on through
    // references held elsewhere.
    auto d = NewCustomConfirm("Send?", "Send", "Cancel", NewLabel("3 files"),
                              [&](bool ok) { answers.push_back(ok); }, &s.canvas);
    d->Resize({300, 200});
    d->Show();
  }  // the caller keeps no reference
  s.canvas.LayoutAll();
  auto overlay = s.canvas.TopOverlay();
  ASSERT_TRUE(overlay);
  // Find the confirm button by its text inside the overlay.
  std::function<std::shared_ptr<Button>(const ObjectPtr&)> find = [&](const ObjectPtr& o) -> std::shared_ptr<Button> {
    if (auto b = std::dynamic_pointer_cast<Button>(o); b && b->GetText() == "Send") return b;
    for (auto& c : o->Children())
      if (auto f = find(c)) return f;
    return nullptr;
  };
  auto send = find(overlay);
  ASSERT_TRUE(send);
  s.TapCenter(send);
  EXPECT_EQ(answers, (std::vector<bool>{true}));
  EXPECT_EQ(s.canvas.TopOverlay(), nullptr);
}

// Buttons inside an object tree, in drawing order.
void collectButtons(const ObjectPtr& o, std::vector<std::shared_ptr<Button>>& out) {
  if (auto b = std::dynamic_pointer_cast<Button>(o)) out.push_back(b);
  for (auto& c : o->Children()) collectButtons(c, out);
}

// Returns the first match in drawing order, or null. TapCenter dereferences its argument, so a
// result passed straight to it must exist.
std::shared_ptr<Button> ButtonNamed(const ObjectPtr& root, const std::string& text) {
  std::vector<std::shared_ptr<Button>> all;
  collectButtons(root, all);
  for (auto& b : all)
    if (b->GetText() == text) return b;
  return nullptr;
}

TEST(Dialogs, FolderOpenBrowsesAndReportsTheChosenFolder) {
  namespace fs = std::filesystem;
  // The process id keeps simultaneous runs apart; the removal clears what an earlier run with the
  // same id may have left.
  fs::path root = fs::temp_directory_path() / ("toolkit_folders_" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "b" / "inner");
  fs::create_directories(root / "a");
  fs::create_directories(root / ".hidden");
  { std::ofstream(root / "f.txt") << "x"; }
  ContentScreen s(NewStack({NewRectangle(kWhite)}), {700, 560});
  std::vector<std::string> chosen;
  auto d = NewFolderOpen(root.string(), [&](const std::string& p) { chosen.push_back(p); }, &s.canvas,
                         {"选择文件夹", "打开", "取消", "上一级"});
  d->Show();
  s.canvas.LayoutAll();
  auto overlay = s.canvas.TopOverlay();
  std::vector<std::shared_ptr<Button>> all;
  collectButtons(overlay, all);
  std::vector<std::string> names;
  for (auto& b : all) names.push_back(b->GetText());
  // The exact list shows that "a" sorts before "b" though it was created later, that .hidden and
  // f.txt are left out, and that the dialog's own buttons follow the folders.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "上一级", "取消", "打开"}));
  s.TapCenter(ButtonNamed(overlay, "b"));
  s.canvas.LayoutAll();
  ASSERT_TRUE(ButtonNamed(overlay, "inner"));
  s.TapCenter(ButtonNamed(overlay, "上一级"));
  s.canvas.LayoutAll();
  s.TapCenter(ButtonNamed(overlay, "a"));
  s.canvas.LayoutAll();
  s.TapCenter(ButtonNamed(overlay, "打开"));
  // The choice is the folder being browsed when the open button is tapped: into b, back up, into
  // a.
  EXPECT_EQ(chosen, (std::vector<std::string>{(root / "a").string()}));
  EXPECT_FALSE(d->Shown());

  // The entries start at the left; the path field takes a folder typed into it.
  std::string typedChosen;
  // Without the labels argument the buttons carry the default texts, "Open" and "Cancel", by which
  // they are found below.
  auto d3 = NewFolderOpen(root.string(), [&](const std::string& p) { typedChosen = p; }, &s.canvas);
  d3->Show();
  s.canvas.LayoutAll();
  auto top = s.canvas.TopOverlay();
  auto b = ButtonNamed(top, "b");
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->leading);
  std::vector<std::shared_ptr<Entry>> fields;
  std::function<void(const ObjectPtr&)> walk = [&](const ObjectPtr& o) {
    if (auto e = std::dynamic_pointer_cast<Entry>(o)) fields.push_back(e);
    for (const auto& c : o->Children()) walk(c);
  };
  walk(top);
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields[0]->GetText(), root.string());
  // Appending an empty name adds a trailing separator, which the field no longer shows once the
  // folder is opened.
  fields[0]->SetText((root / "b" / "").string());
  // SetText does not submit, so the handler is called directly.
  fields[0]->on_submitted(fields[0]->GetText());
  s.canvas.LayoutAll();
  EXPECT_TRUE(ButtonNamed(top, "inner"));
  EXPECT_EQ(fields[0]->GetText(), (root / "b").string());
  fields[0]->SetText("relative/or/missing");
  fields[0]->on_submitted(fields[0]->GetText());
  // A path that cannot be opened puts the current folder back in the field, and the dialog stays
  // where it was.
  EXPECT_EQ(fields[0]->GetText(), (root / "b").string());
  s.TapCenter(ButtonNamed(top, "Open"));
  EXPECT_EQ(typedChosen, (root / "b").string());

  // Cancel reports nothing; a start that cannot be listed opens at home.
  auto d2 = NewFolderOpen((root / "missing").string(), [&](const std::string& p) { chosen.push_back(p); },
                          &s.canvas);
  d2->Show();
  s.canvas.LayoutAll();
  s.TapCenter(ButtonNamed(s.canvas.TopOverlay(), "Cancel"));
  // The one entry is the first dialog's choice; cancelling added none.
  EXPECT_EQ(chosen.size(), 1u);
  fs::remove_all(root);
}

// With no folder given, or one that cannot be listed, the dialog opens at the user's home
// folder: $HOME here, the profile folder on Windows (not the root of the drive).
TEST(Dialogs, FolderOpenStartsAtHomeWithoutAFolder) {
  namespace fs = std::filesystem;
#ifdef _WIN32
  const wchar_t* profile = _wgetenv(L"USERPROFILE");
  ASSERT_TRUE(profile && *profile);
  const fs::path home = fs::path(profile);
#else
  const fs::path home = fs::temp_directory_path() / ("toolkit_home_" + std::to_string(::getpid()));
  fs::create_directories(home / "inside");
  const char* was = std::getenv("HOME");
  // Copied before setenv, which may invalidate the pointer from getenv. Afterwards was is only
  // compared with null, to tell a HOME that was unset from an empty one.
  const std::string saved = was ? was : "";
  ::setenv("HOME", home.c_str(), 1);
#endif
  ContentScreen s(NewStack({NewRectangle(kWhite)}), {700, 560});
  // Both starts lead home: no folder at all, and one that does not exist.
  for (const std::string& start : {std::string(), base::PathToUTF8(home / "missing")}) {
    auto d = NewFolderOpen(start, nullptr, &s.canvas);
    d->Show();
    s.canvas.LayoutAll();
    std::vector<std::shared_ptr<Entry>> fields;
    std::function<void(const ObjectPtr&)> walk = [&](const ObjectPtr& o) {
      if (auto e = std::dynamic_pointer_cast<Entry>(o)) fields.push_back(e);
      for (const auto& c : o->Children()) walk(c);
    };
    walk(s.canvas.TopOverlay());
    ASSERT_EQ(fields.size(), 1u);
    EXPECT_EQ(fields[0]->GetText(), base::PathToUTF8(home)) << "start: \"" << start << "\"";
    // Hidden before the next round, so that TopOverlay then finds the new dialog.
    d->Hide();
  }
#ifndef _WIN32
  if (was)
    ::setenv("HOME", saved.c_str(), 1);
  else
    ::unsetenv("HOME");
  fs::remove_all(home);
#endif
}

// A message with a long path, in the width of an information dialog: the path's lines end at
// its separators (a Windows path's backslashes as a Linux path's slashes), never inside a name.
TEST(Dialogs, InformationBreaksALongPathAtItsSeparators) {
  ContentScreen s(NewStack({NewRectangle(kWhite)}), {700, 560});
  for (const std::string& path : {
           std::string("C:\\users\\someone-with-a-long-name\\AppData\\Roaming\\Tandril\\config.json.bad"),
           std::string("/home/someone-with-a-long-name/.config/Tandril/a-folder-of-its-own/config.json.bad"),
       }) {
    const std::string message = "The damaged file is kept at:\n" + path;
    auto d = NewInformation("Settings reset", message, &s.canvas);
    d->Show();
    s.canvas.LayoutAll();
    std::shared_ptr<Text> shown;
    std::function<void(const ObjectPtr&)> walk = [&](const ObjectPtr& o) {
      // Comparing with the whole message tells the body from the title and the button's text.
      if (auto t = std::dynamic_pointer_cast<Text>(o); t && t->text == message) shown = t;
      for (const auto& c : o->Children()) walk(c);
    };
    walk(s.canvas.TopOverlay());
    ASSERT_TRUE(shown) << "no text of the message";
    std::vector<std::string> lines = shown->Lines();
    ASSERT_FALSE(lines.empty());
    ASSERT_EQ(lines.front(), "The damaged file is kept at:");
    // The message's own line break ends the first line, so only pieces of the path remain after
    // this.
    lines.erase(lines.begin());
    // With a single line the loop below would check no break at all.
    ASSERT_GE(lines.size(), 2u) << "the path fits one line: make it longer";
    std::string whole;
    for (size_t i = 0; i < lines.size(); i++) {
      whole += lines[i];
      // The last line is exempt, since it ends with the file name.
      if (i + 1 < lines.size()) {
        ASSERT_FALSE(lines[i].empty());
        EXPECT_TRUE(lines[i].back() == '\\' || lines[i].back() == '/') << "a line ends inside a name: " << lines[i];
      }
    }
    // Joined again, the lines must give the path exactly: no separator lost at a break and no
    // hyphen added.
    EXPECT_EQ(whole, path);
    d->Hide();
  }
}

}  // namespace
}  // namespace toolkit
