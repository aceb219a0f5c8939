/*
 * Types into Entry widgets through a real canvas and checks text, cursor, selection and callbacks.
 * Edit places one entry in a canvas, records each reported text and taps the entry to focus it;
 * after that, keys and typed text sent to the canvas reach the entry. Copy and paste go through
 * the canvas's clipboard text, which the tests also set and read directly.
 */
#include "toolkit/entry.h"

#include <gtest/gtest.h>

#include "toolkit/canvas.h"
#include "toolkit/layouts.h"

namespace toolkit {
namespace {

struct Edit {
  Canvas canvas;
  std::shared_ptr<Entry> e;
  std::vector<std::string> changes;
  // The callback captures this, so an Edit must stay where it was built. The layout has to come
  // before the tap, which is aimed using the entry's position and height.
  explicit Edit(std::shared_ptr<Entry> entry) : e(std::move(entry)) {
    e->on_changed = [this](const std::string& t) { changes.push_back(t); };
    canvas.SetContent(NewVBox({e}));
    canvas.Resize({300, 200});
    canvas.LayoutAll();
    Position p = e->AbsolutePos();
    canvas.Tap({p.x + 5, p.y + e->GetSize().h / 2});  // focus
  }
  void Key(const char* name, uint32_t mods = 0) { canvas.KeyDown({name, mods}); }
};

TEST(Entry, EveryEditIsReportedAndTheCursorMoves) {
  Edit t(NewEntry());
  ASSERT_TRUE(t.e->Focused());
  t.canvas.TypeText("ab中");
  // TypeText is applied character by character, with one report for each, and the multi-byte
  // character counts as one.
  EXPECT_EQ(t.changes, (std::vector<std::string>{"a", "ab", "ab中"}));
  t.Key("Left");
  t.canvas.TypeText("x");
  EXPECT_EQ(t.e->GetText(), "abx中");
  t.Key("Home");
  t.Key("Delete");
  t.Key("End");
  t.Key("BackSpace");
  // From abx中, Home and Delete take the a, then End and BackSpace take the 中.
  EXPECT_EQ(t.e->GetText(), "bx");
  EXPECT_EQ(t.e->CursorPos(), 2u);
  t.Key("Return");  // one line: no newline
  EXPECT_EQ(t.e->GetText(), "bx");
  // Three typed characters, the x and two deletions make six; cursor keys and Return report
  // nothing.
  EXPECT_EQ(t.changes.size(), 6u);
}

TEST(Entry, SelectionCopyCutAndPaste) {
  Edit t(NewEntry());
  t.canvas.TypeText("hello world");
  t.Key("Home");
  for (int i = 0; i < 5; i++) t.Key("Right", kModShift);
  EXPECT_EQ(t.e->SelectedText(), "hello");
  t.Key("C", kModControl);
  EXPECT_EQ(t.canvas.ClipboardText(), "hello");
  t.Key("X", kModControl);
  EXPECT_EQ(t.e->GetText(), " world");
  t.Key("End");
  t.Key("V", kModControl);
  EXPECT_EQ(t.e->GetText(), " worldhello");
  // Typing replaces a selection; pasted line breaks become blanks in one line.
  t.Key("A", kModControl);
  t.canvas.SetClipboardText("a\nb");
  t.Key("V", kModControl);
  EXPECT_EQ(t.e->GetText(), "a b");
}

// What the entry refuses is left out of typing and pasting; a refused key keeps the
// selection it would have replaced.
TEST(Entry, RefusedCharactersAreLeftOut) {
  Edit t(NewEntry());
  t.e->accepts = [](char32_t r) { return r >= U'0' && r <= U'9'; };
  t.canvas.TypeText("+86 138a");
  EXPECT_EQ(t.e->GetText(), "86138");
  // Five of the eight characters pass, and the refused ones cause no report.
  EXPECT_EQ(t.changes, (std::vector<std::string>{"8", "86", "861", "8613", "86138"}));
  t.canvas.SetClipboardText("0013-8000\n");
  t.Key("V", kModControl);
  // The paste is filtered to 00138000 and appended to 86138.
  EXPECT_EQ(t.e->GetText(), "8613800138000");
  t.Key("A", kModControl);
  t.canvas.TypeText("x");
  t.canvas.SetClipboardText("abc");
  t.Key("V", kModControl);
  EXPECT_EQ(t.e->GetText(), "8613800138000");
  EXPECT_EQ(t.e->SelectedText(), "8613800138000");
  t.canvas.TypeText("5");
  EXPECT_EQ(t.e->GetText(), "5");
}

TEST(Entry, BothEnterKeysSubmitAOneLineEntry) {
  for (const char* key : {"Return", "KP_Enter"}) {
    SCOPED_TRACE(key);
    // A fresh entry for each key, so that one submission cannot hide the lack of the other.
    Edit t(NewEntry());
    std::vector<std::string> submitted;
    t.e->on_submitted = [&](const std::string& s) { submitted.push_back(s); };
    t.canvas.TypeText("hi");
    t.Key(key);
    EXPECT_EQ(submitted, (std::vector<std::string>{"hi"}));
    EXPECT_EQ(t.e->GetText(), "hi");
  }
}

TEST(Entry, PasswordIsNeverCopied) {
  Edit t(NewPasswordEntry());
  t.canvas.SetClipboardText("before");
  t.canvas.TypeText("secret");
  t.Key("A", kModControl);
  t.Key("C", kModControl);
  t.Key("X", kModControl);
  EXPECT_EQ(t.canvas.ClipboardText(), "before");
  // Cutting is refused as a whole: nothing reaches the clipboard and the text stays.
  EXPECT_EQ(t.e->GetText(), "secret");
}

TEST(Entry, MultiLineKeepsLineBreaksAndMovesByLine) {
  Edit t(NewMultiLineEntry());
  t.canvas.TypeText("abc");
  t.Key("Return");
  t.canvas.TypeText("de");
  EXPECT_EQ(t.e->GetText(), "abc\nde");
  // The cursor stands after de, in column 2, and Up keeps that column, so X lands between b and c.
  t.Key("Up");
  t.canvas.TypeText("X");
  EXPECT_EQ(t.e->GetText(), "abXc\nde");
  t.Key("Home");
  EXPECT_EQ(t.e->CursorPos(), 0u);
}

TEST(Entry, SetTextReportsOnlyRealChangesAndDisabledIgnoresInput) {
  Edit t(NewEntry());
  t.e->SetText("42");
  t.e->SetText("42");
  EXPECT_EQ(t.changes, (std::vector<std::string>{"42"}));
  t.e->Disable();
  // Disabling also takes the focus away, so the typed x has no receiver.
  EXPECT_FALSE(t.e->Focused());
  t.canvas.TypeText("x");
  EXPECT_EQ(t.e->GetText(), "42");
}

}  // namespace
}  // namespace toolkit
