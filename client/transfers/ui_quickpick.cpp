// The device quick-pick window and the engine's PickTargets hook.
#include "client/transfers/ui_quickpick.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "base/chan.h"
#include "client/core/i18n.h"
#include "client/roles/ui_roles.h"
#include "client/shell/notify.h"
#include "client/shell/pane_registry.h"
#include "client/transfers/transfers.h"
#include "client/ui/theme.h"
#include "client/ui/ui_dash.h"
#include "client/ui/ui_icons.h"
#include "client/ui/ui_kit.h"
#include "client/ui/ui_layout.h"
#include "client/ui/ui_thumb.h"
#include "toolkit/app.h"
#include "toolkit/window.h"

namespace tandril {

namespace {

// The left panel takes kLeftW of the width, which leaves 520 - 176 = 344 for the device side.
constexpr float kPickW = 520, kPickH = 340;
constexpr float kLeftW = 176;
// Must stay a single digit, as onKey compares one character with '0' + kKeyedTiles. The hint "1–5"
// in pickLeftPanel is fixed text and has to change with it.
constexpr int kKeyedTiles = 5;

paneRegistry<quickPickPane> quickPickPanes;

std::shared_ptr<toolkit::Rectangle> clearRect(float minW, float minH) {
  auto r = toolkit::NewRectangle(toolkit::kTransparent);
  r->SetMinSize({minW, minH});
  return r;
}

// A transparent rounded square with an outline.
ObjectPtr outlineSquare(float side, float radius, const std::string& strokeName) {
  auto r = toolkit::NewRectangle(toolkit::kTransparent);
  r->radius = radius;
  r->stroke = cc(strokeName);
  r->stroke_width = 1.5f;
  return fixed(r, side, side);
}

std::shared_ptr<toolkit::Text> mono(const std::string& text, const std::string& colorName, bool bold, float size) {
  auto t = txt(text, colorName, bold, size);
  t->style.monospace = true;
  return t;
}

// A key's label on a small dark pill.
ObjectPtr darkKeyCap(const std::string& label) {
  return solidBox(insets(mono(label, "zephra.onDark", false, 10.5f), 1, 6, 1, 6), "zephra.onDark12", 4);
}

ObjectPtr keyHint(const std::string& key) { return txt(T(key), "zephra.heroDim", false, 11.5f); }

const PickResult kCancelled{};

}  // namespace

DeviceIDs pickState::picked() const {
  DeviceIDs out;
  for (const auto& t : tiles)
    if (t->on) out.push_back(t->opt.ID);
  return out;
}

// Builds the state, its tiles and the window, then returns. Send, Escape, closing the window and a
// second call all end in finish, which passes on only the first answer.
void quickPickPane::pickTargetsWindow(bool standalone, std::function<void(const PickResult&)> done,
                                      const PickRequest& req) {
  if (pickWin) pickWin->Close();  // answers as cancelled

  auto st = std::make_shared<pickState>();
  st->done = std::move(done);
  // Only the engine's own question refuses offline devices; the send confirmation may tick them.
  st->allowOff = !standalone;

  std::vector<deviceOpt> opts;
  // The roles pane's list is preferred; ui.roleOpts serves when there is no such pane.
  if (auto roles = rolesPaneOf(ui))
    opts = roles->roleDevOpts();
  else
    opts = ui.roleOpts;
  const int64_t me = ui.myDevID();
  for (const auto& o : opts) {
    if (o.ID == me || o.IsMe) continue;
    auto t = std::make_shared<pickTile>();
    t->opt = o;
    // Counted over the tiles kept, so this device leaves no gap: options A, this device, B get
    // keys 1 and 2.
    t->key = int(st->tiles.size()) + 1;
    // A default device that is offline starts unticked when the engine asks, since the user could
    // not untick it there.
    t->on = std::find(req.Default.begin(), req.Default.end(), o.ID) != req.Default.end() && (o.Online || st->allowOff);
    t->box = newStack({});
    // Weak, because the state owns its tiles; a shared pointer back would keep both alive for
    // good.
    t->parent = st;
    st->tiles.push_back(t);
  }

  // Set before pickContent, which reads both for the left panel and the remember box.
  st->standalone = standalone;
  st->req = req;
  auto content = pickContent(st);
  // The window keeps its handlers and the state keeps the window, so the handlers hold pane, state
  // and window weakly to avoid a cycle.
  auto self = weak_from_this();
  std::weak_ptr<pickState> ws = st;

  auto win = ui.app.NewWindow(T("pick.wintitle"));
  st->win = win;
  pickWin = win;
  pickSt = st;
  win->SetContent(content);
  win->Resize({kPickW, kPickH});
  win->SetFixedSize(true);
  win->CenterOnScreen();
  std::weak_ptr<toolkit::Window> ww = win;
  win->SetOnClosed([self, ws, ww] {
    auto p = self.lock();
    auto s = ws.lock();
    auto w = ww.lock();
    // Compared because a newer window may already have taken the place of this one; its pointers
    // must then stay.
    if (p && w && p->pickWin == w) {
      p->pickWin = nullptr;
      p->pickSt = nullptr;
    }
    // Delivers the cancel when the user closes the window. After an answer finished is already set
    // and this does nothing. The local s keeps the state alive although pickSt was just reset.
    if (p && s) p->finish(*s, kCancelled);
  });
  win->GetCanvas().SetOnKeyDown([self, ws](const toolkit::KeyEvent& e) {
    auto p = self.lock();
    auto s = ws.lock();
    if (p && s) p->onKey(*s, e.name);
  });
  win->Show();
  win->RequestFocus();
}

// Makes all widgets anew from the state, both for a new window and for restyle. Whatever must
// survive a restyle therefore has to live in pickState or pickTile, not in a widget.
ObjectPtr quickPickPane::pickContent(const std::shared_ptr<pickState>& st) {
  const bool standalone = st->standalone;
  auto self = weak_from_this();
  std::weak_ptr<pickState> ws = st;

  std::vector<ObjectPtr> boxes;
  for (auto& t : st->tiles) {
    // The tile's box is the same object across rebuilds; paintTile only replaces what is in it.
    paintTile(t);
    boxes.push_back(t->box);
  }
  ObjectPtr middle;
  if (boxes.empty())
    middle = wrapped(T("roles.none"), "zephra.heroSendS", false, 280, 12);
  else
    middle = toolkit::NewVScroll(vgap(4, std::move(boxes)));

  st->count = txt("", "zephra.heroSendS", false, 12);
  auto header = hrow(8, -1, {txt(T("pick.who"), "zephra.onDark", true, 16), st->count});

  st->sendBtn = newFlatBtn("", "zephra.onDark", "zephra.heroSend", "", [self, ws] {
    auto p = self.lock();
    auto s = ws.lock();
    if (p && s) p->sendPicked(*s);
  });
  st->sendBtn->height = 38;
  st->sendBtn->padX = 12;
  st->sendBtn->size = 13;
  st->sendBtn->radius = 10;
  st->sendBtn->disBg = "zephra.onDark12";
  st->sendBtn->disFg = "zephra.heroDim";
  // Needs both st->count and st->sendBtn, so it comes after the two are made.
  paintPickSend(*st);

  ObjectPtr lead = spacer();
  if (standalone) {
    // Made only when the engine asks; otherwise rememberBox stays null and paintRemember returns
    // early.
    st->rememberBox = newStack({});
    paintRemember(*st);
    lead = newClickable(hrow(8, 1, {st->rememberBox, newFlow(T("pick.remember"), "zephra.heroSendS", false, 12)}),
                        [self, ws] {
                          auto p = self.lock();
                          auto s = ws.lock();
                          if (!p || !s) return;
                          s->remember = !s->remember;
                          p->paintRemember(*s);
                        });
  }
  auto footer = hrow(8, 0, {lead, st->sendBtn});
  auto right = insets(newBox(std::make_shared<pickRightLayout>(), {header, middle, footer}), 22, 20, 18, 20);
  return newStack({toolkit::NewRectangle(cc("zephra.heroSend")),
                   hrow(0, 1, {fixed(pickLeftPanel(st->req), kLeftW, kPickH), right})});
}

// Does nothing without an open window. The ticks and the remember choice come from pickSt, so they
// outlast the new content.
void quickPickPane::restyle() {
  if (!pickWin || !pickSt) return;
  pickWin->SetTitle(T("pick.wintitle"));
  pickWin->SetContent(pickContent(pickSt));
}

ObjectPtr quickPickPane::pickLeftPanel(const PickRequest& req) {
  const std::vector<std::string> names = req.Names.value_or(std::vector<std::string>{});
  const std::string size = humanSize(req.Bytes);
  ObjectPtr preview;
  std::string title, detail;
  switch (req.Kind) {
    case KindImage: {
      auto cell = newStack({rectBlock(cc("zephra.onDark12"), nullptr, 140, 90, 10)});
      std::weak_ptr<toolkit::Container> wc = cell;
      // The window may be closed or restyled before the thumbnail is ready; the weak pointer then
      // finds no cell and the picture is dropped. The side asked for, 280, is twice the block's
      // width of 140.
      if (req.Preview && !req.Preview->empty())
        thumbAsync(ui.app, req.Preview, 280, [wc](const Image& img) {
          if (auto c = wc.lock()) {
            c->SetObjects({thumbBlock(img, 140, 90, 10)});
            c->Refresh();
          }
        });
      preview = cell;
      title = T("kind.shot");
      // 1920 by 1080 gives "1920×1080 · " and the size; with no width known, the size alone.
      detail = req.Width > 0 ? std::to_string(req.Width) + "×" + std::to_string(req.Height) + " · " + size : size;
      break;
    }
    case KindFile:
      preview = typeBlock(names.empty() ? "" : names.front(), 140, 90, 10);
      // One file shows its name; several, or none named, show the count, while the picture still
      // takes its type from the first name.
      title = names.size() == 1 ? names.front() : Tn("pick.kind.files", int(names.size()));
      detail = size;
      break;
    default:
      preview = rectBlock(cc("zephra.onDark12"), lineIcon("lines", "zephra.onDark", 28), 140, 90, 10);
      title = T("kind.text");
      detail = names.empty() ? size : "“" + names.front() + "”";
      break;
  }
  auto top = vgap(12, {txt(T("pick.thisone"), "zephra.heroDim", true, 11.5f), preview,
                       vgap(1, {newFit(title, "zephra.onDark", true, 16), newFit(detail, "zephra.heroSendS", false, 12)})});
  auto bottom = vgap(6, {hrow(5, -1, {darkKeyCap("1–5"), keyHint("pick.keys.toggle")}),
                         hrow(5, -1, {darkKeyCap("A"), keyHint("pick.keys.all")}),
                         hrow(5, -1, {darkKeyCap("↵"), keyHint("pick.keys.send"), clearRect(4, 0), darkKeyCap("Esc"),
                                      keyHint("pick.cancel")})});
  return newStack({toolkit::NewRectangle(cc("zephra.heroSide")),
                   insets(newBox(std::make_shared<pickRightLayout>(), {top, spacer(), bottom}), 22, 18, 22, 18)});
}

// Paints one of three looks: ticked, free to tick, or locked. Ticked is tested first, and only the
// locked look leaves fill empty, which gives a transparent background.
void quickPickPane::paintTile(const std::shared_ptr<pickTile>& tp) {
  pickTile& t = *tp;
  auto st = t.parent.lock();
  const bool selectable = t.opt.Online || (st && st->allowOff);
  std::string fill, nameInk, statusInk, capFill, digitInk;
  if (t.on) {
    fill = "zephra.onDark16", nameInk = "zephra.onDark", statusInk = "zephra.heroDim";
    capFill = "zephra.onDark", digitInk = "zephra.heroSend";
  } else if (selectable) {
    fill = "zephra.onDark05", nameInk = "zephra.onDark", statusInk = "zephra.heroDim";
    capFill = "zephra.onDark12", digitInk = "zephra.heroSendS";
  } else {
    nameInk = statusInk = "zephra.heroOff";
    capFill = "zephra.onDark12", digitInk = "zephra.heroSendS";
  }
  // Tiles after the fifth have no key; an empty cap of the same size keeps their names in line
  // with the others.
  ObjectPtr cap = t.key >= 1 && t.key <= kKeyedTiles
                      ? rectBlock(cc(capFill), mono(std::to_string(t.key), digitInk, true, 11), 22, 22, 6)
                      : rectBlock(toolkit::kTransparent, nullptr, 22, 22, 6);
  // An offline device says so even when ticked; an online one drops its status once the tick
  // shows.
  const std::string status = !t.opt.Online ? T("acct.dev.offline") : t.on ? "" : T("acct.dev.online");
  ObjectPtr tick;
  if (t.on)
    tick = rectBlock(cc("zephra.onDark"), lineIcon("check", "zephra.heroSend", 12), 18, 18, 5);
  else if (selectable)
    tick = outlineSquare(18, 5, "zephra.heroDim");
  else
    tick = fixed(dashRaster(5, 1.5f, "zephra.onDark28"), 18, 18);

  auto bg = toolkit::NewRectangle(fill.empty() ? toolkit::kTransparent : cc(fill));
  bg->radius = 10;
  auto row = insets(hrow(10, 1, {cap, newFit(t.opt.Name, nameInk, true, 13), txt(status, statusInk, false, 11.5f), tick}),
                    0, 10, 0, 6);
  auto self = weak_from_this();
  std::weak_ptr<pickTile> wt = tp;
  auto area = newClickable(newStack({clearRect(0, 38), newStack({bg, row})}), [self, wt] {
    auto p = self.lock();
    auto tile = wt.lock();
    if (p && tile) p->toggleTile(tile);
  });
  // Stops clicks only. Digit keys reach toggleTile without this area, so the same rule is tested
  // there again.
  area->disabled = !selectable;
  t.box->SetObjects({area});
  t.box->Refresh();
}

// Clicks and digit keys meet here; the tile, the count and the Send button are repainted together
// so that they agree.
void quickPickPane::toggleTile(const std::shared_ptr<pickTile>& tp) {
  pickTile& t = *tp;
  auto st = t.parent.lock();
  if (!st || !(t.opt.Online || st->allowOff)) return;
  t.on = !t.on;
  paintTile(tp);
  paintPickSend(*st);
}

// With nothing ticked the button is disabled. Return does not go through the button, which is why
// sendPicked tests for an empty list itself.
void quickPickPane::paintPickSend(pickState& s) {
  const int n = int(s.picked().size());
  s.count->text = Tf("pick.count", n);
  s.count->Refresh();
  if (n > 0) {
    s.sendBtn->SetText(Tf("pick.send", n) + "  ↵");
    s.sendBtn->SetDisabled(false);
  } else {
    s.sendBtn->SetText(T("pick.sendnone"));
    s.sendBtn->SetDisabled(true);
  }
}

void quickPickPane::paintRemember(pickState& s) {
  if (!s.rememberBox) return;
  ObjectPtr box = s.remember ? rectBlock(cc("zephra.onDark"), lineIcon("check", "zephra.heroSend", 11), 15, 15, 4)
                             : outlineSquare(15, 4, "zephra.heroDim");
  s.rememberBox->SetObjects({box});
  s.rememberBox->Refresh();
}

// Sets the ticks rather than adding to them: a ticked offline device loses its tick. A second call
// changes nothing.
void quickPickPane::selectAllOnline(pickState& s) {
  for (auto& t : s.tiles) {
    t->on = t->opt.Online;
    paintTile(t);
  }
  paintPickSend(s);
}

void quickPickPane::sendPicked(pickState& s) {
  DeviceIDs ids = s.picked();
  if (ids.empty()) return;
  finish(s, PickResult{std::move(ids), s.remember, true});
}

// The caller must hold the state through the call, since closing the window resets the pane's own
// pointer to it.
void quickPickPane::finish(pickState& s, const PickResult& r) {
  if (s.finished) return;
  // Set before Close: closing runs the window's closed handler, which calls finish again with a
  // cancel. Set later, that cancel could reach done ahead of the real answer.
  s.finished = true;
  if (s.win) {
    auto w = std::move(s.win);
    w->Close();
  }
  if (s.done) {
    // Taken out of the state before the call, so what done captured is released afterwards and a
    // nested call finds nothing to run.
    auto done = std::move(s.done);
    s.done = nullptr;
    done(r);
  }
}

void quickPickPane::onKey(pickState& s, const std::string& key) {
  if (key == "Escape") {
    finish(s, kCancelled);
  } else if (key == "Return" || key == "KP_Enter") {
    sendPicked(s);
  } else if (key == "A") {
    selectAllOnline(s);
  } else if (key.size() == 1 && key[0] >= '1' && key[0] <= '0' + kKeyedTiles) {
    // "3" gives n = 3 and toggles tiles[2]; with only two tiles the key is ignored.
    const size_t n = size_t(key[0] - '0');
    if (n <= s.tiles.size()) toggleTile(s.tiles[n - 1]);
  }
}

// The calling task sleeps in Pop while the window lives on the GUI thread; that thread must not
// call this, or it would wait for a window it cannot open.
PickResult pickTargets(toolkit::App& app, std::weak_ptr<quickPickPane> pane, const base::Context& ctx,
                       const PickRequest& req) {
  // Room for one answer, and TryPush, so the GUI thread does not block. The callback shares the
  // channel, so an answer after the caller has left still has somewhere to go.
  auto results = std::make_shared<base::Chan<PickResult>>(1);
  // The window this call opened; only that one is closed when ctx ends.
  auto mine = std::make_shared<std::weak_ptr<pickState>>();
  app.RunOnMain([pane, results, mine, req] {
    auto p = pane.lock();
    if (!p) return;
    p->pickTargetsWindow(true, [results](const PickResult& r) { results->TryPush(r); }, req);
    *mine = p->pickSt;
  });
  if (auto r = results->Pop(ctx)) return *r;
  // ctx ended first. The window is closed by its own state, so a later one opened by the send
  // confirmation stays open.
  app.RunOnMain([pane, mine] {
    auto p = pane.lock();
    auto s = mine->lock();
    if (p && s) p->finish(*s, kCancelled);
  });
  // Returned without waiting for the window to close; it equals a cancel.
  return PickResult{};
}

std::shared_ptr<quickPickPane> quickPickPaneOf(const UI& ui) {
  return quickPickPanes.find(ui);
}

// The pane keeps a plain reference to ui. The hooks that own it are stored in ui itself, so they
// must not be copied anywhere that outlives it.
void installQuickPick(UI& ui) {
  auto p = std::make_shared<quickPickPane>(ui);
  quickPickPanes.put(ui, p);
  toolkit::App* app = &ui.app;
  std::weak_ptr<quickPickPane> w = p;
  // The engine keeps its own copy of this hook: it holds the pane weakly; the window hook
  // keeps the pane as long as the UI.
  ui.panes.pickTargets = [app, w](const base::Context& ctx, const PickRequest& req) {
    return pickTargets(*app, w, ctx, req);
  };
  ui.panes.pickTargetsWindow = [p](bool standalone, std::function<void(const PickResult&)> done,
                                   const PickRequest& req) { p->pickTargetsWindow(standalone, std::move(done), req); };
  ui.panes.restyle.push_back([p] { p->restyle(); });
}

}  // namespace tandril
