/*
 * Builds modal dialogs as one canvas overlay holding a dimming blocker, a panel rectangle and a
 * body, which the layout centres on each arrangement. The constructors only assemble widgets; Show
 * connects the buttons and keys and adds the overlay, so nothing reacts before it. Buttons and
 * keys end in Close, which hides the dialog, lets the closed handler run and then reports the
 * choice to the callback. The New functions choose a constructor and content, the folder dialog
 * adds a small browser that lives in its callback, and the Show functions also display the result.
 */
#include "toolkit/dialog.h"

#include <algorithm>
#include <filesystem>

#include "toolkit/entry.h"
#include "toolkit/layouts.h"
#include "toolkit/window.h"
#include "base/pathutf8.h"
#include "platform/userdirs.h"

namespace toolkit {

namespace {

// Dims the window and places the panel in its middle; taps outside the panel do nothing.
class DialogLayout : public Layout {
 public:
  explicit DialogLayout(std::shared_ptr<Size> wanted) : wanted_(std::move(wanted)) {}
  // The panel takes the larger of the body's minimum plus padding and the wanted size, then is cut
  // to the window less 16 on each side. With pad 12, a body of 200×100, a wanted size of 360×0 and
  // a window of 800×600, the panel is 360×124 at (220, 238) and the body 336×100 at (232, 250).
  // The clamps at zero keep sizes from going negative in a tiny window.
  void Arrange(const std::vector<ObjectPtr>& objects, Size size) const override {
    // objects: dim, panel, body
    objects[0]->Move({0, 0});
    objects[0]->Resize(size);
    float margin = 16, pad = ThemeSize("padding") * 3;
    Size body_min = objects[2]->MinSize();
    Size panel = body_min.Add(2 * pad, 2 * pad).Max(*wanted_);
    panel = panel.Min({std::max(0.0f, size.w - 2 * margin), std::max(0.0f, size.h - 2 * margin)});
    Position at{(size.w - panel.w) / 2, (size.h - panel.h) / 2};
    objects[1]->Move(at);
    objects[1]->Resize(panel);
    objects[2]->Move(at.Add({pad, pad}));
    objects[2]->Resize({std::max(0.0f, panel.w - 2 * pad), std::max(0.0f, panel.h - 2 * pad)});
  }
  Size MinSize(const std::vector<ObjectPtr>&) const override { return {}; }

 private:
  std::shared_ptr<Size> wanted_;
};

// Swallows taps on the dimmed area so nothing under a modal dialog reacts.
class Blocker : public Widget, public Tappable {
 public:
  void Tapped(const PointEvent&) override {}
  std::unique_ptr<WidgetRenderer> CreateRenderer() override {
    auto r = NewRectangle(ThemeColor("shadow"));
    return std::make_unique<SimpleRenderer>(r);
  }
};

// The dialog's overlay; a dialog without a confirm button closes on Escape, and one with a
// single button on Return too.
class DialogOverlay : public Container, public Escapable, public Enterable {
 public:
  using Container::Container;
  // Both stay empty until Show sets them, and an empty one makes run return false, so the key goes
  // on as usual.
  std::function<void()> on_escape, on_enter;
  bool Escaped() override { return run(on_escape); }
  bool Entered() override { return run(on_enter); }

 private:
  static bool run(const std::function<void()>& handler) {
    if (!handler) return false;
    auto fn = handler;  // the handler may close the dialog and drop itself
    fn();
    return true;
  }
};

}  // namespace

Dialog::Dialog(Canvas* parent, std::string title, ObjectPtr content, std::string dismiss, std::string confirm,
               std::function<void(bool)> callback)
    : parent_(parent), title_(std::move(title)), callback_(std::move(callback)), wanted_(std::make_shared<Size>()) {
  auto heading = NewText(title_, ThemeColor("foreground"), ThemeSize("subHeadingText"));
  heading->style.bold = true;
  dismiss_ = NewButton(dismiss, nullptr);
  std::vector<ObjectPtr> buttons{NewSpacer(), dismiss_};
  // An empty confirm text means no confirm button, and that absence later decides whether Escape
  // and Return are connected.
  if (!confirm.empty()) {
    confirm_ = NewButton(confirm, nullptr);
    confirm_->SetImportance(Importance::kHigh);
    buttons.push_back(confirm_);
  }
  Build(heading, NewHBox(buttons), std::move(content));
}

Dialog::Dialog(Canvas* parent, std::string title, ObjectPtr content)
    : parent_(parent), title_(std::move(title)), wanted_(std::make_shared<Size>()) {
  ObjectPtr heading;
  if (!title_.empty()) {
    auto t = NewText(title_, ThemeColor("foreground"), ThemeSize("subHeadingText"));
    t->style.bold = true;
    heading = t;
  }
  Build(heading, nullptr, std::move(content));
}

// The order of the three children is fixed: DialogLayout finds dim, panel and body by index. A
// null heading, button row or content is allowed. wanted_ is shared with the layout, so a later
// Resize reaches it.
void Dialog::Build(ObjectPtr heading, ObjectPtr buttons, ObjectPtr content) {
  auto body = NewBorder(std::move(heading), std::move(buttons), nullptr, nullptr,
                        content ? std::vector<ObjectPtr>{content} : std::vector<ObjectPtr>{});
  auto panel = NewRectangle(ThemeColor("overlayBackground"));
  panel->radius = ThemeSize("inputRadius") * 2;
  panel->shadow = Shadow{ThemeColor("shadow"), 16, 0, {0, 4}};
  overlay_ = std::make_shared<DialogOverlay>(std::make_shared<DialogLayout>(wanted_),
                                             std::vector<ObjectPtr>{std::make_shared<Blocker>(), panel, body});
}

// Needs a dialog owned by a shared_ptr, because of shared_from_this. Does nothing when already
// shown or without a parent. The handlers capture a plain this, as a shared pointer in them would
// make the dialog and its buttons own each other.
void Dialog::Show() {
  if (shown_ || !parent_) return;
  shown_ = true;
  // A shown dialog stays alive until it closes, even when the caller drops it.
  self_ = shared_from_this();
  if (dismiss_) dismiss_->on_tapped = [this] { Close(false); };
  if (confirm_) confirm_->on_tapped = [this] { Close(true); };
  auto* overlay = static_cast<DialogOverlay*>(overlay_.get());
  // An information dialog thus gets both keys, one without buttons gets Escape alone, and one with
  // a confirm button gets neither, so the user must choose.
  if (!confirm_) overlay->on_escape = [this] { Close(false); };
  if (dismiss_ && !confirm_) overlay->on_enter = [this] { Close(false); };
  parent_->AddOverlay(overlay_);
}

// Closes without running the callback, so a caller's own Hide reports no choice. shown_ is cleared
// first, which makes a nested Hide or Close from a handler return at once.
void Dialog::Hide() {
  if (!shown_) return;
  shown_ = false;
  if (Canvas* c = overlay_->OwningCanvas()) c->RemoveOverlay(overlay_);
  // Moving self_ into a local ends the self-ownership but holds the dialog until on_closed_ has
  // returned; clearing it directly could destroy the dialog before that.
  auto keep = std::move(self_);
  if (on_closed_) on_closed_();
}

// Hide gives up self_, so a second reference is held here for the rest of the call. The closed
// handler runs before the callback, and a second tap after closing finds shown_ false and reports
// nothing.
void Dialog::Close(bool confirmed) {
  if (!shown_) return;
  auto keep = self_;
  auto cb = callback_;
  Hide();
  if (cb) cb(confirmed);
}

// The size is a wish: the body's minimum can enlarge it and the window can shrink it. A zero
// leaves that dimension to the body.
void Dialog::Resize(Size s) {
  *wanted_ = s;
  overlay_->Refresh();
}

void Dialog::SetDismissText(std::string text) {
  if (dismiss_) dismiss_->SetText(std::move(text));
}

namespace {
std::shared_ptr<Dialog> Make(Canvas* parent, const std::string& title, ObjectPtr content, const std::string& dismiss,
                             const std::string& confirm, std::function<void(bool)> cb) {
  return std::make_shared<Dialog>(parent, title, std::move(content), dismiss, confirm, std::move(cb));
}
ObjectPtr Message(const std::string& text) {
  auto l = NewLabel(text);
  l->wrapping = Wrapping::kWord;
  return l;
}
}  // namespace

std::shared_ptr<Dialog> NewCustomDialog(const std::string& title, const std::string& dismiss, ObjectPtr content,
                                        Canvas* parent) {
  return Make(parent, title, std::move(content), dismiss, "", nullptr);
}

// Takes confirm before dismiss, while Make and the constructor take dismiss first. The callback
// gets true for confirm and false for dismiss.
std::shared_ptr<Dialog> NewCustomConfirm(const std::string& title, const std::string& confirm,
                                         const std::string& dismiss, ObjectPtr content,
                                         std::function<void(bool)> callback, Canvas* parent) {
  return Make(parent, title, std::move(content), dismiss, confirm, std::move(callback));
}

std::shared_ptr<Dialog> NewCustomWithoutButtons(const std::string& title, ObjectPtr content, Canvas* parent) {
  return std::make_shared<Dialog>(parent, title, std::move(content));
}

std::shared_ptr<Dialog> NewInformation(const std::string& title, const std::string& message, Canvas* parent,
                                       const std::string& ok) {
  auto d = Make(parent, title, Message(message), ok, "", nullptr);
  // At least 360 wide when the window allows; the zero height lets the wrapped message decide.
  d->Resize({360, 0});
  return d;
}

// The message comes before the title here, the reverse of NewInformation; both are strings, so
// swapped arguments would still compile.
std::shared_ptr<Dialog> NewError(const std::string& message, Canvas* parent, const std::string& title,
                                 const std::string& ok) {
  auto icon = NewIcon(ThemeIcon("error"), "error");
  auto d = Make(parent, title, NewBorder(nullptr, nullptr, icon, nullptr, {Message(message)}), ok, "", nullptr);
  d->Resize({360, 0});
  return d;
}

namespace {

// The folder browser's state: where it is and the widgets showing it.
struct FolderBrowser {
  std::filesystem::path dir;
  std::shared_ptr<Entry> path;
  ContainerPtr list;
  std::shared_ptr<Scroll> scroll;

  // Opening an iterator is the real test: a folder may exist and still refuse to be read. The
  // error_code forms report failure without throwing.
  static bool Listable(const std::filesystem::path& p) {
    std::error_code ec;
    if (p.empty() || !std::filesystem::is_directory(p, ec)) return false;
    std::filesystem::directory_iterator it(p, ec);
    return !ec;
  }

  // Shows p in the path field and rebuilds the rows. self must be the pointer that owns this
  // object; rows keep it weakly, since the browser owns the list and a strong capture would close
  // a cycle.
  void Enter(const std::filesystem::path& p, const std::shared_ptr<FolderBrowser>& self) {
    dir = p;
    path->SetText(base::PathToUTF8(dir));
    std::vector<std::string> names;
    std::error_code ec;
    // A failure to open or advance ends the loop quietly, so the list holds what was read so far,
    // or nothing.
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code dec;
      std::string name = base::PathToUTF8(it->path().filename());
      // Files and dot names are left out, while links to folders count as folders. dec is separate
      // from ec, so one entry that can't be examined is skipped without ending the listing.
      if (name.empty() || name[0] == '.' || !it->is_directory(dec)) continue;
      names.push_back(name);
    }
    // Sorting is by bytes, so "Zoo" comes before "apple".
    std::sort(names.begin(), names.end());
    std::vector<ObjectPtr> rows;
    std::weak_ptr<FolderBrowser> weak = self;
    for (auto& n : names) {
      auto b = NewButtonWithIcon(n, ThemeIcon("folder"), [weak, n] {
        if (auto s = weak.lock()) s->Enter(s->dir / n, s);
      });
      b->SetImportance(Importance::kLow);
      b->leading = true;
      rows.push_back(b);
    }
    list->SetObjects(std::move(rows));
    scroll->ScrollToTop();
    scroll->Refresh();
  }
};

}  // namespace

std::shared_ptr<Dialog> NewFolderOpen(const std::string& start, std::function<void(const std::string&)> done,
                                      Canvas* parent, const FolderDialogTexts& texts) {
  auto fb = std::make_shared<FolderBrowser>();
  fb->path = NewEntry();
  fb->list = NewVBox({});
  fb->scroll = NewVScroll(fb->list);
  auto up = NewButtonWithIcon(texts.up, ThemeIcon("folderUp"), nullptr);
  std::weak_ptr<FolderBrowser> weak = fb;
  // A folder typed into the path field is entered with Enter; anything else puts the
  // field back to the folder shown.
  fb->path->on_submitted = [weak](const std::string& typed) {
    auto s = weak.lock();
    if (!s) return;
    const std::filesystem::path p = base::PathFromUTF8(typed);
    std::filesystem::path n = p.lexically_normal();
    // Normalising keeps a trailing slash, which is removed here: "/home/u/../x/" becomes
    // "/home/x/" and then "/home/x". A bare "/" has no relative part and stays as it is.
    if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
    if (n.is_absolute() && FolderBrowser::Listable(n))
      s->Enter(n, s);
    else
      s->path->SetText(base::PathToUTF8(s->dir));
  };
  up->on_tapped = [weak] {
    // The parent of "/" is "/" itself, so the comparison makes the button do nothing at the root.
    if (auto s = weak.lock(); s && s->dir.has_parent_path() && s->dir.parent_path() != s->dir) s->Enter(s->dir.parent_path(), s);
  };
  auto content = NewBorder(NewBorder(nullptr, nullptr, up, nullptr, {fb->path}), nullptr, nullptr, nullptr, {fb->scroll});
  std::filesystem::path first = base::PathFromUTF8(start);
  if (!FolderBrowser::Listable(first)) {
    const auto home = platform::HomeDir();
    first = home && FolderBrowser::Listable(*home) ? *home : std::filesystem::path("/");
  }
  fb->Enter(first, fb);
  // The browser lives as long as the dialog's callback.
  auto d = Make(parent, texts.title, content, texts.cancel, texts.open, [fb, done](bool ok) {
    if (ok && done && !fb->dir.empty()) done(base::PathToUTF8(fb->dir));
  });
  d->Resize({640, 480});
  return d;
}

namespace {
// The result may be ignored by the caller, since Show makes the dialog hold itself until it
// closes.
std::shared_ptr<Dialog> Shown(std::shared_ptr<Dialog> d) {
  d->Show();
  return d;
}
}  // namespace

std::shared_ptr<Dialog> ShowCustom(const std::string& title, const std::string& dismiss, ObjectPtr content, Window& w) {
  return Shown(NewCustomDialog(title, dismiss, std::move(content), &w.GetCanvas()));
}
std::shared_ptr<Dialog> ShowCustomWithoutButtons(const std::string& title, ObjectPtr content, Window& w) {
  return Shown(NewCustomWithoutButtons(title, std::move(content), &w.GetCanvas()));
}
std::shared_ptr<Dialog> ShowInformation(const std::string& title, const std::string& message, Window& w,
                                        const std::string& ok) {
  return Shown(NewInformation(title, message, &w.GetCanvas(), ok));
}
std::shared_ptr<Dialog> ShowError(const std::string& message, Window& w, const std::string& title,
                                  const std::string& ok) {
  return Shown(NewError(message, &w.GetCanvas(), title, ok));
}

}  // namespace toolkit
