// The send confirmation card and the engine's ConfirmSend hook.
#include "client/transfers/ui_confirm.h"

#include <algorithm>
#include <cmath>

#include "client/core/i18n.h"
#include "client/roles/ui_roles.h"
#include "client/shell/notify.h"
#include "client/transfers/transfers.h"
#include "client/ui/theme.h"
#include "client/ui/ui_dash.h"
#include "client/ui/ui_icons.h"
#include "client/ui/ui_kit.h"
#include "client/ui/ui_layout.h"
#include "toolkit/app.h"
#include "toolkit/entry.h"
#include "toolkit/window.h"

namespace tandril {

namespace {

constexpr float kFlowWidth = 352, kFlowGap = 6;
constexpr float kChipHeight = 26;
constexpr int64_t kMiB = 1048576;

// The cards on screen; only the GUI thread touches this.
std::vector<std::shared_ptr<confirmCard>>& shownCards() {
  // This list holds the owning reference to a card, since the ticket and the button and key
  // callbacks hold weak ones. A card left out of it would die as soon as buildConfirmCard
  // returned.
  static std::vector<std::shared_ptr<confirmCard>> cards;
  return cards;
}

void forget(const std::shared_ptr<confirmCard>& c) { std::erase(shownCards(), c); }

// The invisible rectangle under the content sets a floor of 26 for the height, so the label, the
// chips and the change button line up within a row of the flow.
ObjectPtr floor26(ObjectPtr o) {
  auto r = toolkit::NewRectangle(toolkit::kTransparent);
  r->SetMinSize({0, kChipHeight});
  return newStack({r, std::move(o)});
}


// A rounded rectangle whose bottom corners are square.
ObjectPtr topRounded(const std::string& colorName, float radius) {
  // The square copy starts one radius below the top and covers the round one's lower corners, so
  // the header meets the file list with a straight edge.
  auto round = toolkit::NewRectangle(cc(colorName));
  round->radius = radius;
  auto square = toolkit::NewRectangle(cc(colorName));
  return newStack({round, insets(square, radius, 0, 0, 0)});
}

}  // namespace

// Picks the limit offered by the raise checkbox: the first entry of raiseSteps that lies above the
// total, which relies on the steps being in ascending order. The + 1 keeps the result strictly
// above the total: exactly 300 MiB and 300.5 MiB both need 301. Past the last step the needed
// number itself is offered.
int64_t raiseStep(int64_t total) {
  const int64_t need = total / kMiB + 1;
  for (int64_t s : raiseSteps)
    if (s >= need) return s;
  return need;
}

// Returns -1 for an empty list, which matches no row in confirmOverlay. The strict comparison
// keeps the first of equals: {4, 9, 9} gives 1.
int biggestIndex(const std::vector<int64_t>& sizes) {
  int best = -1;
  for (size_t j = 0; j < sizes.size(); j++)
    if (best < 0 || sizes[j] > sizes[size_t(best)]) best = int(j);
  return best;
}

int64_t estimateSeconds(int64_t bytes, double speed) {
  // Written as a negation so that NaN also falls back to the default, along with zero and negative
  // speeds. confirmOverlay passes 0 when there is no sendSpeed hook.
  if (!(speed > 0)) speed = defaultSendSpeed;
  const double s = std::ceil(double(bytes) / speed);
  // Rounded up and at least one second: 2500 bytes at 1000 a second give 3, and 0 bytes give 1.
  return s <= 0 ? 1 : int64_t(s);
}

// Walks the objects left to right and returns the height used; apply decides whether they are also
// moved, so measuring and arranging cannot disagree. With width 352 and gap 6, chips 100, 150 and
// 100 wide and 26 high go to x 0, x 106 and, as 262 + 100 passes 352, to x 0 on a second row at y
// 32, for a height of 58.
float flowLayout::place(const std::vector<ObjectPtr>& objects, bool apply) const {
  float x = 0, y = 0, rowH = 0;
  for (const auto& o : objects) {
    const toolkit::Size m = o->MinSize();
    const float w = std::min(m.w, width);
    if (x > 0 && x + w > width) {
      x = 0;
      y += rowH + gap;
      rowH = 0;
    }
    if (apply) {
      o->Move({x, y});
      o->Resize({w, m.h});
    }
    rowH = std::max(rowH, m.h);
    x += w + gap;
  }
  return y + rowH;
}

// The size offered is ignored: wrapping at the fixed width gives the same rows MinSize measured.
void flowLayout::Arrange(const std::vector<ObjectPtr>& objects, toolkit::Size) const { place(objects, true); }

toolkit::Size flowLayout::MinSize(const std::vector<ObjectPtr>& objects) const { return {width, place(objects, false)}; }

void confirmCardLayout::Arrange(const std::vector<ObjectPtr>& objects, toolkit::Size size) const {
  if (objects.empty()) return;
  // At least 8 stays free on each side of the card, as 16 is taken off both dimensions before
  // centering. A card 400 high in a window 500 high sits at y 50.
  const float w = std::min(kConfirmCardMaxW, size.w - 16);
  const float h = std::min(objects[0]->MinSize().h, size.h - 16);
  objects[0]->Resize({w, h});
  objects[0]->Move({(size.w - w) * 0.5f, (size.h - h) * 0.5f});
}

toolkit::Size confirmCardLayout::MinSize(const std::vector<ObjectPtr>& objects) const {
  return objects.empty() ? toolkit::Size{} : objects[0]->MinSize();
}

ObjectPtr confirmChip(const std::string& text, bool online) {
  auto row = hrow(6, -1, {dot(online ? "zephra.okDot" : "zephra.heroOff", 6), txt(text, "zephra.onDark", true, 12)});
  return floor26(solidBox(insets(vcentered(row), 0, 10, 0, 10), "zephra.onDark16", 13));
}

ObjectPtr confirmChange(std::function<void()> onTap) {
  auto label = insets(vcentered(txt(T("confirm.change"), "zephra.onDark", true, 12)), 0, 10, 0, 10);
  return newClickable(floor26(newStack({dashRaster(13, 1.5f, "zephra.onDark28"), label})), std::move(onTap));
}

ObjectPtr confirmFileRow(const std::string& name, int64_t size, bool biggest, double speed) {
  // A size of zero or less, which confirmOverlay also passes for a name without a size, shows as
  // no text.
  const std::string sizeText = size > 0 ? humanSize(size) : "";
  ObjectPtr middle, right;
  if (biggest) {
    middle = vgap(1, {newFit(name, "zephra.text", true, 13),
                      newFit(Tf("confirm.biggest", estimateSeconds(size, speed)), "zephra.warnFg", false, 11.5f)});
    right = txt(sizeText, "zephra.warnFg", true, 13);
  } else {
    middle = newFit(name, "zephra.text", true, 13);
    right = txt(sizeText, "zephra.text3", false, 13);
  }
  auto row = insets(hrow(12, 1, {typeBlock(name, 34, 34, 9), middle, right}), 8, 10, 8, 10);
  return biggest ? solidBox(row, "zephra.warnRow", 10) : ObjectPtr(row);
}

// Rebuilds the chips and the yes button's label from c.targets, both on first build and after a
// new pick. c.flow and c.yes must exist already. Without a value in ask.Targets there is a single
// chip for all, no change button, and no count on the yes button.
void paintConfirmTargets(UI& ui, confirmCard& c) {
  std::vector<ObjectPtr> items{floor26(vcentered(txt(T("confirm.to"), "zephra.heroSendS", false, 12)))};
  if (!c.ask.Targets) items.push_back(confirmChip(T("confirm.all"), true));
  for (int64_t id : c.targets) {
    // A device missing from roleOpts is shown as offline.
    bool online = false;
    for (const auto& o : ui.roleOpts)
      if (o.ID == id) online = o.Online;
    items.push_back(confirmChip(ui.devName(id), online));
  }
  if (c.ask.Targets) {
    std::weak_ptr<UI> wu = ui.weak_from_this();
    std::weak_ptr<confirmCard> wc;
    // Only a plain reference comes in, so the owning pointer is looked up by address. The card
    // must therefore be in shownCards before it is painted; otherwise wc stays empty and the
    // change button does nothing.
    for (const auto& s : shownCards())
      if (s.get() == &c) wc = s;
    // The picker starts from the card's present targets, and a cancelled or empty pick leaves them
    // as they were. Its callback locks both weak pointers again, because the card may be gone by
    // the time the pick is made.
    items.push_back(confirmChange([wu, wc] {
      auto u = wu.lock();
      auto card = wc.lock();
      if (!u || !card || !u->panes.pickTargetsWindow) return;
      PickRequest req;
      req.Kind = KindFile;
      req.Bytes = card->ask.Total;
      req.Names = card->ask.Names;
      req.Default = card->targets;
      u->panes.pickTargetsWindow(
          false,
          [wu, wc](const PickResult& r) {
            auto u = wu.lock();
            auto card = wc.lock();
            if (!u || !card || !r.OK || r.Targets.empty()) return;
            card->targets = r.Targets;
            paintConfirmTargets(*u, *card);
          },
          req);
    }));
  }
  c.flow->SetObjects(std::move(items));
  c.flow->Refresh();
  c.yes->SetText((c.ask.Targets ? Tf("confirm.yes", int(c.targets.size())) : T("ui.ask.yes")) + "  ↵");
  // Null once the card is closed, which a late pick can still run into.
  if (c.overlay) c.overlay->Refresh();
}

namespace {

void paintRaise(confirmCard& c) {
  ObjectPtr box;
  if (c.raise) {
    box = rectBlock(cc("zephra.primary"), lineIcon("check", "zephra.onDark", 11), 16, 16, 4);
  } else {
    auto r = toolkit::NewRectangle(cc("zephra.card"));
    r->radius = 4;
    r->stroke = cc("zephra.muted");
    r->stroke_width = 1.5f;
    box = fixed(r, 16, 16);
  }
  c.raiseBox->SetObjects({box});
  c.raiseBox->Refresh();
}

}  // namespace

namespace {

// The card over the window, in the language and theme of now; what the user chose is kept.
ObjectPtr confirmOverlay(UI& ui, const std::shared_ptr<confirmCard>& c) {
  // Builds the whole widget tree from the card's state and replaces flow, raiseBox, yes and
  // overlay in the card; putting the overlay on the canvas is left to the caller. Targets, raise
  // and step live in the card and not in the widgets, so a second build keeps them. step must be
  // set beforehand, as the checkbox label prints it.
  const SendAsk& ask = c->ask;
  std::weak_ptr<UI> wu = ui.weak_from_this();
  std::weak_ptr<confirmCard> wc = c;
  // The card owns these widgets through its fields, so a strong reference to the card in a
  // button's callback would form a cycle and never be freed.
  auto answerWith = [wu, wc](bool ok) {
    return [wu, wc, ok] {
      auto u = wu.lock();
      auto card = wc.lock();
      if (u && card) answerConfirm(*u, *card, ok);
    };
  };

  // Header.
  auto icon = rectBlock(cc("zephra.onDark16"), lineIcon("upload", "zephra.onDark", 20), 40, 40, 11);
  auto titles = vgap(2, {newFit(Tn("confirm.head", int(ask.Names.size()), humanSize(ask.Total)), "zephra.onDark", true, 17),
                         newFit(Tf("confirm.over", ui.cfg.AskOverMB), "zephra.heroSendS", false, 12.5f)});
  c->flow = newBox(std::make_shared<flowLayout>(kFlowWidth, kFlowGap), {});
  auto header = newStack({topRounded("zephra.heroSend", 18),
                          insets(vgap(12, {hrow(12, 1, {icon, titles}), c->flow}), 20, 20, 14, 20)});

  // Files.
  const double speed = ui.panes.sendSpeed ? ui.panes.sendSpeed() : 0;
  const int big = biggestIndex(ask.Sizes);
  std::vector<ObjectPtr> rows;
  for (size_t j = 0; j < ask.Names.size(); j++)
    rows.push_back(confirmFileRow(ask.Names[j], j < ask.Sizes.size() ? ask.Sizes[j] : 0, int(j) == big, speed));
  ObjectPtr list = vgap(0, std::move(rows));
  if (ask.Names.size() > kConfirmRowsBeforeScroll) {
    auto scroll = toolkit::NewVScroll(list);
    scroll->SetMinSize({0, 200});
    list = scroll;
  }
  auto files = inset(list, 8);

  // Footer.
  c->raiseBox = newStack({});
  paintRaise(*c);
  auto raiseRow = newClickable(hrow(10, 1, {c->raiseBox, txt(Tf("confirm.raise2", c->step), "zephra.text2", false, 12.5f)}),
                               [wc] {
                                 if (auto card = wc.lock()) {
                                   card->raise = !card->raise;
                                   paintRaise(*card);
                                 }
                               });
  auto no = newFlatBtn(T("confirm.no") + "  Esc", "zephra.card", "zephra.text", "zephra.inputBorder", answerWith(false));
  no->height = 40, no->radius = 10, no->size = 13, no->padX = 16;
  c->yes = newFlatBtn("", "zephra.primary", "zephra.onDark", "", answerWith(true));
  c->yes->height = 40, c->yes->radius = 10, c->yes->size = 13, c->yes->padX = 18;
  auto footer = insets(vgap(14, {raiseRow, hrow(10, 0, {spacer(), no, c->yes})}), 4, 20, 18, 20);

  auto bg = toolkit::NewRectangle(cc("zephra.card"));
  bg->radius = 18;
  bg->shadow = softShadow(56, 60, 24);
  auto cardObj = newStack({bg, vgap(0, {header, files, footer})});
  auto backdrop = toolkit::NewRectangle(toolkit::Rgb(0x171A26, 80));
  auto overlay = newStack({backdrop, newBox(std::make_shared<confirmCardLayout>(), {cardObj})});
  c->overlay = overlay;
  // Comes last because it fills c->flow and labels c->yes, both created above.
  paintConfirmTargets(ui, *c);
  return overlay;

}

void restyleConfirmCards(UI& ui) {
  if (!ui.win) return;
  toolkit::Canvas& canvas = ui.win->GetCanvas();
  for (const auto& c : shownCards()) {
    // An answered or closed card stays in the list until confirmSend's last GUI task forgets it;
    // it must not come back on screen.
    if (c->finished || !c->overlay) continue;
    // The old overlay has to go first: confirmOverlay overwrites c->overlay, and with it the
    // pointer needed for the removal. The key handler can stay, since it refers to the card and
    // not to its widgets.
    canvas.RemoveOverlay(c->overlay);
    auto overlay = confirmOverlay(ui, c);
    overlay->Resize(canvas.GetSize());
    canvas.AddOverlay(overlay);
  }
}

}  // namespace

void buildConfirmCard(UI& ui, const std::shared_ptr<confirmTicket>& ticket, const SendAsk& ask,
                      std::shared_ptr<base::Chan<confirmAnswer>> answers) {
  auto c = std::make_shared<confirmCard>();
  c->ask = ask;
  c->answers = std::move(answers);
  c->targets = ask.Targets.value_or(DeviceIDs{});
  // Listed before the overlay is built, because paintConfirmTargets searches the list for the
  // owning pointer.
  shownCards().push_back(c);
  ticket->card = c;

  // Read before showWindow, which sets winShown; confirmSend uses it to hide the window again
  // afterwards.
  ticket->wasHidden = !ui.winShown;
  ui.showWindow();
  c->step = raiseStep(ask.Total);

  c->overlay = confirmOverlay(ui, c);
  std::weak_ptr<UI> wu = ui.weak_from_this();
  std::weak_ptr<confirmCard> wc = c;
  toolkit::Canvas& canvas = ui.win->GetCanvas();
  // The canvas has one key handler, so the previous one is kept in the card and put back by
  // closeConfirmCard.
  c->savedKeys = canvas.OnKeyDown();
  canvas.SetOnKeyDown([wu, wc](const toolkit::KeyEvent& e) {
    auto u = wu.lock();
    auto card = wc.lock();
    if (!u || !card) return;
    if (e.name == "Escape")
      answerConfirm(*u, *card, false);
    else if (e.name == "Return" || e.name == "KP_Enter")
      answerConfirm(*u, *card, true);
  });
  c->overlay->Resize(canvas.GetSize());
  canvas.AddOverlay(c->overlay);

  ui.notify->SendAsk(ask);
}

void answerConfirm(UI& ui, confirmCard& c, bool ok) {
  // Buttons and keys can both answer, but the first answer wins. This also keeps the pushes to
  // one, which the channel's single slot can take without blocking the GUI thread.
  if (c.finished) return;
  c.finished = true;
  // The limit is raised only along with a yes, and never lowered: a card whose step is 301 changes
  // a limit of 100 but leaves one of 500 alone. The settings entry, the saved config and the
  // engine are all brought to the new value.
  if (ok && c.raise && ui.cfg.AskOverMB < c.step) {
    ui.cfg.AskOverMB = c.step;
    if (ui.askEntry) ui.askEntry->SetText(std::to_string(c.step));
    (void)SaveConfig(ui.cfg);
    ui.engine->SetPrefs(ui.cfg);
  }
  closeConfirmCard(ui, c);
  c.answers->TryPush(confirmAnswer{c.targets, ok});
}

void closeConfirmCard(UI& ui, confirmCard& c) {
  // Answered or gone, the send waits no more.
  ui.endUnshown(kCauseAsk);
  // Makes a second call harmless to the canvas. If the user answers just as the context ends,
  // confirmSend closes the card again, and without this check the already moved savedKeys would
  // replace the restored handler.
  if (!c.overlay) return;
  if (ui.win) {
    toolkit::Canvas& canvas = ui.win->GetCanvas();
    canvas.RemoveOverlay(c.overlay);
    canvas.SetOnKeyDown(std::move(c.savedKeys));
  }
  c.overlay = nullptr;
  c.savedKeys = nullptr;
}

std::pair<DeviceIDs, bool> confirmSend(toolkit::App& app, std::weak_ptr<UI> ui, const base::Context& ctx,
                                       const SendAsk& ask) {
  // Blocks the calling thread until an answer arrives or the context ends, so it must not run on
  // the GUI thread, which has to build the card and deliver the answer. The ticket carries the
  // card and the window's earlier state from the first GUI task to the last. No answer counts as a
  // refusal with no targets.
  auto answers = std::make_shared<base::Chan<confirmAnswer>>(1);
  auto ticket = std::make_shared<confirmTicket>();
  app.RunOnMain([ui, ticket, ask, answers] {
    if (auto u = ui.lock()) buildConfirmCard(*u, ticket, ask, answers);
  });
  std::optional<confirmAnswer> a = answers->Pop(ctx);
  // The last step on the GUI thread: the window hidden again when it was, the card let go.
  app.RunOnMain([ui, ticket, closing = !a] {
    auto card = ticket->card.lock();
    auto u = ui.lock();
    if (u && card && closing) closeConfirmCard(*u, *card);
    if (u && ticket->wasHidden) u->hideWindow();
    // Drops the list's owning reference; the local one keeps the card alive to the end of this
    // task.
    if (card) forget(card);
  });
  if (!a) return {{}, false};
  return {std::move(a->targets), a->ok};
}

void installConfirm(UI& ui) {
  toolkit::App* app = &ui.app;
  std::weak_ptr<UI> w = ui.weak_from_this();
  // The hook is stored inside the UI itself, so it takes a weak reference; a strong one would keep
  // the UI alive for good.
  ui.panes.confirmSend = [app, w](const base::Context& ctx, const SendAsk& ask) {
    return confirmSend(*app, w, ctx, ask);
  };
  UI* u = &ui;
  ui.panes.restyle.push_back([u] { restyleConfirmCards(*u); });
}

}  // namespace tandril
