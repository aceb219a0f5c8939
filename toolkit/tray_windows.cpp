// The tray on Windows: the notification-area icon of notifyicon_windows, its menu built
// from the toolkit's menu whole (headers, check marks, separators, submenus).
#include <windows.h>

#include <cstdio>

#include "toolkit/app.h"
#include "toolkit/notifyicon_windows.h"
#include "toolkit/tray.h"
#include "toolkit/window.h"

namespace toolkit {

// State the icon's callbacks reach through weak pointers, so a click that arrives after the tray
// is gone finds nothing to act on.
struct Tray::Shared {
  App* app = nullptr;
  std::shared_ptr<win::NotifyIcon> icon;
  std::string title;
  // GUI thread only.
  Actions actions;
  std::weak_ptr<Window> window;
  std::weak_ptr<Shared> self_weak;
};

namespace {

// Rebuilds the tree from the flat map by following child ids, one recursive call per submenu.
void toItems(const std::map<int32_t, Tray::Node>& nodes, const Tray::Node& parent, std::vector<win::NotifyMenuItem>& out) {
  for (int32_t id : parent.children) {
    auto it = nodes.find(id);
    if (it == nodes.end()) continue;
    const Tray::Node& n = it->second;
    win::NotifyMenuItem m;
    // Separators and submenu parents run no command, so they carry 0 instead of their node id.
    m.id = n.separator || n.submenu ? 0 : UINT(n.id);
    m.label = n.label;
    m.disabled = !n.enabled;
    m.checked = n.checked;
    m.separator = n.separator;
    if (n.submenu) toItems(nodes, n, m.children);
    out.push_back(std::move(m));
  }
}
}  // namespace

Tray::Tray(App& app) : app_(app), shared_(std::make_shared<Shared>()) {
  shared_->app = &app;
  shared_->self_weak = shared_;
  shared_->title = app.Metadata().name.empty() ? app.ID() : app.Metadata().name;
  // Command ids are 16 bits, the icon's own below its first.
  first_id_ = next_id_ = int32_t(win::NotifyIcon::kFirstCommand);
  // FlattenInto counts ids on across publishes: after 65535 the next item gets first_id_ again.
  last_id_ = 0xFFFF;
}

Tray::~Tray() {
  // Cleared before the icon goes, so a command callback that still holds the state returns early.
  shared_->app = nullptr;
  shared_->icon.reset();
}

std::string Tray::ServiceName() const { return std::string(); }

bool Tray::HostRegistered() const { return shared_->icon && shared_->icon->Added(); }

base::Error Tray::Status() const { return start_error_; }

base::Error Tray::Start() {
  // Only the first call tries to create the icon; later ones return its result, even a failure.
  if (started_) return start_error_;
  started_ = true;
  std::weak_ptr<Shared> weak = shared_;
  win::NotifyIcon::Callbacks cb;
  cb.activate = [weak] {
    auto s = weak.lock();
    // False when the tray or its window no longer exists.
    auto w = s ? s->window.lock() : nullptr;
    if (!w) return false;
    w->Show();
    w->RequestFocus();
    return true;
  };
  cb.command = [weak](UINT id) {
    auto s = weak.lock();
    if (!s || !s->app) return;
    // The action is looked up when the task runs, not at the click. If the menu was published
    // again in between, the old id is normally absent and RunAction does nothing.
    s->app->RunOnMain([weak, id] {
      if (auto s = weak.lock()) RunAction(s->actions, int32_t(id));
    });
  };
  auto icon = win::NotifyIcon::Create(shared_->title, std::move(cb));
  if (!icon.ok()) {
    start_error_ = icon.error();
    std::fprintf(stderr, "toolkit: %s\n", start_error_.Text().c_str());
    return start_error_;
  }
  shared_->icon = std::shared_ptr<win::NotifyIcon>(std::move(*icon));
  win::SetNoticeIcon(shared_->icon);
  return {};
}

void Tray::Publish() {
  Flat flat = Flatten();
  // Replaced even without an icon, so ids of the previous menu stop running.
  shared_->actions = std::move(flat.actions);
  if (!shared_->icon) return;
  std::vector<win::NotifyMenuItem> items;
  toItems(flat.nodes, flat.nodes[0], items);
  shared_->icon->SetMenu(std::move(items));
  shared_->icon->SetTip(shared_->title);
}

void Tray::SetMenu(MenuPtr menu) {
  Start();
  menu_ = std::move(menu);
  // An empty label keeps the title used so far.
  if (menu_ && !menu_->label.empty()) shared_->title = menu_->label;
  Publish();
}

void Tray::RefreshMenu() { Publish(); }

void Tray::SetWindow(std::weak_ptr<Window> w) { shared_->window = std::move(w); }

void Tray::SetIcon(ResourcePtr png) {
  Start();
  // icon_set_ lets a first call with null through, which would otherwise equal the initial icon_.
  if (icon_set_ && png == icon_) return;
  icon_set_ = true;
  icon_ = png;
  if (!shared_->icon) return;
  std::vector<uint8_t> rgba;
  // The small icon at the system's scale.
  int size = GetSystemMetricsForDpi(SM_CXSMICON, GetDpiForSystem());
  if (size <= 0) size = 16;
  if (png) {
    icon_decodes_++;
    if (auto pm = Pixmap::FromPNG(png->content)) {
      cairo_surface_t* surf = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
      cairo_t* cr = cairo_create(surf);
      // Each axis scales on its own to fill the square: 64x32 drawn at 16 uses factors 0.25 and
      // 0.5.
      cairo_scale(cr, double(size) / pm->Width(), double(size) / pm->Height());
      cairo_set_source_surface(cr, pm->Surface(), 0, 0);
      cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
      cairo_paint(cr);
      cairo_destroy(cr);
      if (auto scaled = Pixmap::Adopt(surf)) rgba = scaled->ToRGBA().pix;
    }
  }
  // With a null or undecodable image rgba is still empty here.
  shared_->icon->SetIcon(rgba, size, size);
}

}  // namespace toolkit
