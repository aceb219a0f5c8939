#pragma once
// Text entries: one line (optionally a password) or several lines. Every edit is reported
// through on_changed; the cursor, selection, copy, cut and paste work with keys and mouse.
#include <functional>
#include <memory>
#include <string>

#include "toolkit/widget.h"

namespace toolkit {

class Entry : public Widget,
              public Focusable,
              public Mouseable,
              public Draggable,
              public Scrollable,
              public Cursorable,
              public Disableable {
 public:
  explicit Entry(bool multi_line = false, bool password = false);
  ~Entry() override;

  // Replaces the text (reported through on_changed when it differs).
  void SetText(const std::string& text);
  std::string GetText() const;
  std::string placeholder;
  // Multi-line entries wrap long lines at the entry's width when set.
  bool wrap = false;
  bool MultiLine() const { return multi_; }
  bool Password() const { return password_; }
  std::function<void(const std::string&)> on_changed;
  std::function<void(const std::string&)> on_submitted;  // Return or KP_Enter in a one-line entry
  // Characters it refuses are left out of what is typed or pasted (unset: all are taken).
  std::function<bool(char32_t)> accepts;

  // Cursor and selection, in characters.
  size_t CursorPos() const { return cursor_; }
  void SetCursorPos(size_t pos);
  std::string SelectedText() const;
  void SelectAll();
  bool Focused() const { return focused_; }

  bool Disabled() const override { return disabled_; }
  void Enable() override;
  void Disable() override;
  bool AcceptsFocus() const override { return !disabled_; }
  void FocusGained() override;
  void FocusLost() override;
  void TypedRune(char32_t r) override;
  void TypedKey(const KeyEvent& e) override;
  void MouseDown(const MouseEvent& e) override;
  void MouseUp(const MouseEvent&) override {}
  void Dragged(const DragEvent& e) override;
  void DragEnd() override {}
  void Scrolled(const ScrollEvent& e) override;
  CursorShape Cursor() const override { return CursorShape::kText; }
  std::unique_ptr<WidgetRenderer> CreateRenderer() override;

 private:
  friend class EntryRenderer;
  friend class EntryText;
  void Insert(std::u32string s);
  void DeleteSelection();
  bool HasSelection() const { return anchor_ != cursor_; }
  void Changed();
  void Moved(bool extend, size_t to);
  size_t IndexAt(Position local) const;
  size_t LineMove(int dir) const;

  bool multi_, password_;
  std::u32string text_;
  size_t cursor_ = 0, anchor_ = 0;
  bool focused_ = false;
  bool disabled_ = false;
  mutable Position scroll_;
  bool follow_cursor_ = true;
};

std::shared_ptr<Entry> NewEntry();
std::shared_ptr<Entry> NewPasswordEntry();
std::shared_ptr<Entry> NewMultiLineEntry();

}  // namespace toolkit
