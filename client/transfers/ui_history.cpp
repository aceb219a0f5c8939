// The received history below the transfer rows: what arrived, newest first, with
// "Copy again" for images the engine still keeps and "Open" for saved files.
#include <boost/url/parse.hpp>

#include <filesystem>

#include "base/format.h"
#include "base/pathutf8.h"
#include "client/core/i18n.h"
#include "client/engine/protocol.h"
#include "client/shell/notify.h"
#include "client/transfers/ui_transfer.h"
#include "client/ui/ui_icons.h"
#include "client/ui/ui_kit.h"
#include "client/ui/ui_layout.h"
#include "client/ui/ui_thumb.h"
#include "platform/reveal.h"
#include "toolkit/app.h"
#include "toolkit/dialog.h"
#include "toolkit/window.h"

namespace tandril {

namespace fs = std::filesystem;

namespace {

// Fills an image entry's picture block until its thumbnail has been made.
constexpr toolkit::Color kBlockFill = toolkit::Rgb(0xDCE2F2);

// The name of the folder that holds the file at path.
std::string folderName(const std::string& path) {
  // Saved paths of another system may use either separator.
  std::string p = path;
  for (char& c : p)
    if (c == '\\') c = '/';
  // "C:\in\a.txt" has become "C:/in/a.txt" here; the cut leaves "C:/in" and the result is "in". A
  // bare file name has no folder and gives "".
  const size_t slash = p.rfind('/');
  if (slash == std::string::npos) return "";
  p.resize(slash);
  return base::PathToUTF8(base::PathFromUTF8(p).filename());
}

}  // namespace

// Adds the entry at the front and paints it at once without a picture; the thumbnail callback
// paints the list a second time when the picture is there.
void xferPane::addRecvHist(const Event& ev) {
  auto e = std::make_shared<recvEntry>();
  e->id = ev.ID;
  e->at = ui.clock.Now();
  e->kind = ev.ItemKind;
  e->label = ev.Preview.empty() ? recvLabel(ev) : ev.Preview;
  e->bytes = ev.Bytes;
  e->path = ev.Path;
  e->width = ev.Width;
  e->height = ev.Height;
  // For a save failure ev.Path is the folder, not a file, so it moves to folder and path stays
  // empty. recvRow picks the warning form by failed; with an empty Reason the entry gets the plain
  // file form with "Open" disabled.
  if (isSaveFailure(ev)) {
    e->path.clear();
    e->failed = ev.Reason;
    e->folder = ev.Path;
    // The history tells of it from now on.
    if (xferRow* r = row(ev.ID); r && r->dir == xferRecv) xfers->erase(ev.ID);
  }
  // Insert first, trim after: at the cap it is the oldest entry that goes.
  recvHist.insert(recvHist.begin(), e);
  if (recvHist.size() > kRecvHistMax) recvHist.resize(kRecvHistMax);
  paintRecvHist();
  std::weak_ptr<recvEntry> we = e;
  auto w = weak();
  // The callback holds the entry weakly: one trimmed or cleared in the meantime is gone, and its
  // picture is dropped.
  thumbAsync(ui.app, ev.Data, kThumbSide, [w, we](const Image& img) {
    auto p = w.lock();
    auto entry = we.lock();
    if (!p || !entry) return;
    entry->thumb = std::make_shared<const Image>(img);
    p->paintRecvHist();
  });
  // A receive row erased above still has its box in ui.xferBox; this rebuilds the box and counts
  // again for the empty view.
  xferRelayout();
}

void xferPane::paintRecvHist() {
  if (!ui.recvBox) return;
  std::vector<ObjectPtr> rows;
  if (ui.pageMode == pageReceiver || ui.pageMode == pageDuplex) {
    // One now for the whole list, so that all rows agree on what is today.
    const base::TimePoint now = ui.clock.Now();
    rows.reserve(recvHist.size());
    for (size_t i = 0; i < recvHist.size(); i++) rows.push_back(recvRow(*recvHist[i], i == 0, now));
  }
  ui.recvBox->SetObjects(std::move(rows));
  ui.recvBox->Refresh();
  syncXferEmpty();
  if (ui.xferLower) ui.xferLower->Refresh();
}

// Builds one of three rows: an image, a file that could not be saved, or a saved file. Button
// handlers copy the id, path and title, since the entry may be trimmed while its row is still on
// screen.
ObjectPtr xferPane::recvRow(const recvEntry& e, bool first, base::TimePoint now) {
  std::string second = fmtWhen(wallOf(e.at), wallOf(now)) + " · " + humanSize(e.bytes);
  std::string title;
  ObjectPtr picture;
  std::shared_ptr<flatBtn> button;
  const uint64_t id = e.id;
  auto w = weak();
  if (e.kind == KindImage) {
    picture = e.thumb ? thumbBlock(*e.thumb, 44, 44, 10) : rectBlock(kBlockFill, nullptr, 44, 44, 10);
    title = e.width > 0 ? T("kind.image") + base::Sprintf(" · %d×%d", e.width, e.height) : e.label;
    if (first) second += " · " + T("recv.inclip");
    button = secondaryFlat(T("recv.recopy"), [w, id, title] {
      if (auto p = w.lock()) p->recopyRecv(id, title);
    });
    // Asked at paint time only, so the button can be out of date until the next repaint.
    button->SetDisabled(!ui.engine->CanRecopy(id));
  } else if (!e.failed.empty()) {
    // Why and where, whole: the reason and the folder wrap.
    picture = typeBlock(e.label, 44, 44, 10);
    auto text = vgap(1, {newFit(e.label + " · " + T("recv.notsaved"), "zephra.text", true, 13),
                         newFit(second, "zephra.text3", false, 12), newFlow(Tf("engine.filesavefail", e.failed), "zephra.warnFg", false, 12),
                         newFlow(Tf("recv.folder", e.folder), "zephra.text3", false, 12)});
    return historyRow(hrow(12, 1, {picture, text}), "zephra.warnRow", 10);
  } else {
    picture = typeBlock(e.label, 44, 44, 10);
    title = e.label;
    if (!e.path.empty()) second += " · " + Tf("recv.savedin", folderName(e.path));
    const std::string path = e.path;
    button = secondaryFlat(T("recv.open"), [w, path] {
      if (auto p = w.lock()) p->openReceived(path);
    });
    button->SetDisabled(e.path.empty());
  }
  auto text = vgap(1, {newFit(title, "zephra.text", true, 13), newFit(second, "zephra.text3", false, 12)});
  return historyRow(hrow(12, 1, {picture, text, button}), "", 10);
}

// The hook is copied here and called in the task; the outcome is posted back, because log and rows
// belong to the GUI thread.
void xferPane::recopyRecv(uint64_t id, const std::string& title) {
  // Writing the clipboard (or saving a kept file again) may take a while: not on the GUI thread.
  auto fn = ui.ops.recopy;
  auto w = weak();
  toolkit::App* a = &ui.app;
  ui.go("重新复制", [w, a, fn, id, title] {
    const bool ok = fn && fn(id);
    a->RunOnMain([w, ok, title] {
      auto p = w.lock();
      if (!p) return;
      if (ok) {
        p->ui.pushLog(Tf("tray.recopied", title));
        return;
      }
      p->ui.pushMarked("warn", T("resend.expired"));
      // Repainting asks CanRecopy again, which updates the button that just failed.
      p->paintRecvHist();
    });
  });
}

void xferPane::openReceived(const std::string& path) {
  auto fail = [this](const std::string& text) {
    if (ui.win) toolkit::ShowError(text, *ui.win);
  };
  std::error_code ec;
  const fs::path file = base::PathFromUTF8(path);
  const fs::file_status st = fs::status(file, ec);
  // Covers a file that is gone as well as a status call that failed, such as for a folder that may
  // not be read.
  if (ec || !fs::exists(st)) {
    fail(Tf("recv.gone", path));
    return;
  }
  // Received names may hold "#", "?" or "%": the URI encodes every such byte.
  const fs::path abs = fs::absolute(file, ec);
  if (ec) {
    fail(ec.message());
    return;
  }
  const std::string uri = platform::FileURI(abs);
  if (auto parsed = boost::urls::parse_uri(uri); !parsed) {
    fail(parsed.error().message());
    return;
  }
  const std::string url = uriToURL(uri);
  toolkit::App* a = &ui.app;
  // The late error may come after the UI is gone, hence the weak pointer; the app is held plainly
  // and must outlive the opener's task.
  std::weak_ptr<UI> wu = ui.weak_from_this();
  // An opener that finds no program for the file says so late, from its own task.
  auto late = [a, wu](const base::Error& e) {
    a->RunOnMain([wu, e] {
      auto u = wu.lock();
      if (u && u->win) toolkit::ShowError(e.Text(), *u->win);
    });
  };
  // A set openURL replaces the app's opener and gets no late handler, so only its direct error is
  // shown.
  base::Error err = openURL ? openURL(url) : ui.app.OpenURL(url, late);
  if (err) fail(err.Text());
}

void clearRecvHist(UI& ui) {
  if (ui.panes.clearRecvHist) ui.panes.clearRecvHist();
}

std::string uriToURL(const std::string& uri) {
  if (auto u = boost::urls::parse_uri(uri)) return std::string(u->buffer());
  std::string path = uri;
  if (path.rfind("file://", 0) == 0) path.erase(0, 7);
  return platform::FileURI(base::PathFromUTF8(path));
}

}  // namespace tandril
