#pragma once
// A UI with the transfer rows and the received history installed, on a fake clock, and
// helpers that make engine events and find widgets in the canvas tree.
#include <chrono>
#include <thread>

#include "client/engine/protocol.h"
#include "client/transfers/ui_transfer.h"
#include "client/ui/ui_kit.h"
#include "client/ui/ui_layout.h"
#include "tests/client/shell/ui_fixture.h"

namespace tandril::xfertest {

using namespace tandril::shelltest;
using namespace std::chrono_literals;

inline Event event(EventKind k, uint64_t id, uint8_t kind = KindFile, int64_t bytes = 0, std::string text = "") {
  Event e;
  e.Kind = k;
  e.ID = id;
  e.ItemKind = kind;
  e.Bytes = bytes;
  e.Text = std::move(text);
  return e;
}

inline SendResult result(uint64_t id, std::vector<DeviceResult> devices, bool resendable = false) {
  SendResult r;
  r.ID = id;
  r.Kind = KindFile;
  r.Bytes = 2048;
  r.Name = "report.pdf";
  for (const auto& d : devices) r.Targets.push_back(d.ID);
  r.Results = std::move(devices);
  r.Resendable = resendable;
  return r;
}

// Every object of type W below o, in tree order.
template <class W>
std::vector<std::shared_ptr<W>> findAll(const toolkit::ObjectPtr& o) {
  std::vector<std::shared_ptr<W>> out;
  std::function<void(const toolkit::ObjectPtr&)> walk = [&](const toolkit::ObjectPtr& x) {
    if (!x) return;
    if (auto w = std::dynamic_pointer_cast<W>(x)) out.push_back(w);
    for (const auto& c : x->Children()) walk(c);
  };
  walk(o);
  return out;
}

// As collectTexts, with the whole text of a line that an ellipsis shortens.
inline void fullTexts(const toolkit::ObjectPtr& o, std::vector<std::string>& out) {
  if (!o || !o->Visible()) return;
  if (auto f = std::dynamic_pointer_cast<fitText>(o)) {
    out.push_back(f->full);
    return;
  }
  if (std::dynamic_pointer_cast<toolkit::Text>(o) || std::dynamic_pointer_cast<toolkit::Label>(o) ||
      std::dynamic_pointer_cast<toolkit::Button>(o)) {
    collectTexts(o, out);
    return;
  }
  for (const auto& c : o->Children()) fullTexts(c, out);
}

// The texts of a row beside its picture (the first object of its outermost row layout).
inline std::vector<std::string> besidePicture(const toolkit::ObjectPtr& row) {
  std::vector<std::string> out;
  for (const auto& c : findAll<toolkit::Container>(row)) {
    if (!std::dynamic_pointer_cast<const hrowLayout>(c->GetLayout())) continue;
    for (size_t i = 1; i < c->Objects().size(); i++) fullTexts(c->Objects()[i], out);
    return out;
  }
  fullTexts(row, out);
  return out;
}

class XferFixture : public UIFixture {
 protected:
  // A logged-in UI on the page with this area installed before its window is built.
  void makeXfer(int page = pageDuplex, Config cfg = loggedInConfig()) {
    applyHotkeyLabels(cfg);
    ui = std::make_shared<UI>(*app, engine, notifier, cfg);
    pane = installXferPane(*ui);
    ui->desk = &app->GetTray();
    ui->pageMode = page;
    ui->buildWindow();
    ui->buildTray();
  }
  void feed(const Event& e) { xferApply(*ui, e); }
  void setPage(int page) {
    ui->pageMode = page;
    ui->panes.paintEmptyView();
    ui->panes.paintRecvHist();
    ui->panes.xferRelayout();
  }
  // The ids of the rows whose boxes xferBox shows, in order.
  std::vector<uint64_t> shownIDs() const {
    std::vector<uint64_t> out;
    for (const auto& o : ui->xferBox->Objects())
      for (const auto& [id, r] : *pane->xfers)
        if (r.box == o) out.push_back(id);
    return out;
  }
  std::vector<std::string> rowTexts(uint64_t id) const {
    const xferRow* r = pane->row(id);
    return r ? besidePicture(r->box) : std::vector<std::string>{"(no row)"};
  }
  // Runs the GUI thread's queue until pred holds (background tasks post to it).
  bool pump(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      app->RunPending();
      if (pred()) return true;
      std::this_thread::sleep_for(1ms);
    }
    app->RunPending();
    return pred();
  }
  void TearDown() override {
    pane.reset();
    UIFixture::TearDown();
  }

  std::shared_ptr<xferPane> pane;
};

}  // namespace tandril::xfertest
