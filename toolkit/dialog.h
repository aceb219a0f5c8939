#pragma once
// Modal dialogs shown over a window's canvas: information, error and custom content with a
// dismiss button (and optionally a confirm button), or custom content without buttons.
#include <functional>
#include <memory>
#include <string>

#include "toolkit/canvas.h"
#include "toolkit/widgets.h"

namespace toolkit {

class Window;

class Dialog : public std::enable_shared_from_this<Dialog> {
 public:
  // Shows the dialog over the parent; it stays until dismissed or hidden.
  void Show();
  void Hide();
  bool Shown() const { return shown_; }
  // The panel's size (kept inside the window).
  void Resize(Size s);
  // Runs once each time the dialog closes (dismiss, confirm, Hide, Escape for a dialog
  // without a confirm button, Return for one with the dismiss button alone).
  void SetOnClosed(std::function<void()> fn) { on_closed_ = std::move(fn); }
  void SetDismissText(std::string text);
  // Null for a dialog without buttons.
  const std::shared_ptr<Button>& DismissButton() const { return dismiss_; }
  const std::shared_ptr<Button>& ConfirmButton() const { return confirm_; }
  const ObjectPtr& Overlay() const { return overlay_; }
  const std::string& Title() const { return title_; }

  struct Parts;
  Dialog(Canvas* parent, std::string title, ObjectPtr content, std::string dismiss, std::string confirm,
         std::function<void(bool)> callback);
  // Without buttons: the content alone (under the title when there is one).
  Dialog(Canvas* parent, std::string title, ObjectPtr content);

 private:
  void Close(bool confirmed);
  void Build(ObjectPtr heading, ObjectPtr buttons, ObjectPtr content);
  Canvas* parent_;
  std::string title_;
  ObjectPtr overlay_;
  std::shared_ptr<Button> dismiss_, confirm_;
  std::function<void(bool)> callback_;
  std::function<void()> on_closed_;
  std::shared_ptr<Dialog> self_;  // keeps a shown dialog alive
  std::shared_ptr<Size> wanted_;
  bool shown_ = false;
};

std::shared_ptr<Dialog> NewCustomDialog(const std::string& title, const std::string& dismiss, ObjectPtr content,
                                        Canvas* parent);
std::shared_ptr<Dialog> NewCustomConfirm(const std::string& title, const std::string& confirm,
                                         const std::string& dismiss, ObjectPtr content,
                                         std::function<void(bool)> callback, Canvas* parent);
// Custom content without buttons of the dialog's own; it closes by Hide or Escape (not
// Return). An empty
// title shows no heading.
std::shared_ptr<Dialog> NewCustomWithoutButtons(const std::string& title, ObjectPtr content, Canvas* parent);
std::shared_ptr<Dialog> NewInformation(const std::string& title, const std::string& message, Canvas* parent,
                                       const std::string& ok = "OK");
std::shared_ptr<Dialog> NewError(const std::string& message, Canvas* parent, const std::string& title = "Error",
                                 const std::string& ok = "OK");

// The toolkit's folder-open dialog: the current folder, its subfolders (a tap enters one),
// a button up to the parent, and open / cancel. `done` gets the chosen folder; a cancel calls
// nothing. It starts at `start` when that folder can be listed, else at the user's home folder
// (the profile folder on Windows).
struct FolderDialogTexts {
  std::string title = "Choose a folder";
  std::string open = "Open";
  std::string cancel = "Cancel";
  std::string up = "Up";
};
std::shared_ptr<Dialog> NewFolderOpen(const std::string& start, std::function<void(const std::string&)> done,
                                      Canvas* parent, const FolderDialogTexts& texts = {});

// Shortcuts that create and show at once, over a window.
std::shared_ptr<Dialog> ShowCustom(const std::string& title, const std::string& dismiss, ObjectPtr content, Window& w);
std::shared_ptr<Dialog> ShowCustomWithoutButtons(const std::string& title, ObjectPtr content, Window& w);
std::shared_ptr<Dialog> ShowInformation(const std::string& title, const std::string& message, Window& w,
                                        const std::string& ok = "OK");
std::shared_ptr<Dialog> ShowError(const std::string& message, Window& w, const std::string& title = "Error",
                                  const std::string& ok = "OK");

}  // namespace toolkit
