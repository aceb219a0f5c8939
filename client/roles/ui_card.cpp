// The roles card: the three heroes with their role switch, trigger selector and name row,
// the send-to and sync-with section, and the card of a device that takes no part.
#include <algorithm>

#include "client/clip/hotkey.h"
#include "client/core/i18n.h"
#include "client/roles/ui_cols.h"
#include "client/roles/ui_roles.h"
#include "client/ui/theme.h"
#include "client/ui/ui_icons.h"
#include "client/ui/ui_kit.h"
#include "client/ui/ui_layout.h"
#include "toolkit/widgets.h"

namespace tandril {

namespace {
// Builds the widget trees of the roles card from the device options and a Roles value: a hero per
// role, the list of devices to send to or sync with, and a card offering the roles as choices.
// Building changes no role: taps go to the pane's own methods through weak pointers, so a handler
// left over from an old tree does nothing once the pane is gone. Each build of a name row or of
// the choice card puts a new headerPill and heroTop into ui, and shotBtn is replaced with the
// choice card, so pointers to the earlier widgets go stale.
constexpr size_t kListPlain = 5;  // more rows than this scroll
// Five rows at the 54 minimum height that deviceRow gives its block make 270, so a scrolling list
// shows about as much as the longest plain one. Change the two together.
constexpr float kListMinHeight = 270;

bool cardContains(const std::vector<int64_t>& v, int64_t id) { return std::find(v.begin(), v.end(), id) != v.end(); }

// Returns a new box whose centerLayout places the one child, so the child itself needs no
// alignment of its own.
ObjectPtr centered(ObjectPtr o) { return newBox(std::make_shared<centerLayout>(), {std::move(o)}); }

// A row that keeps its one child at its own size, at the left.
ObjectPtr ownSize(ObjectPtr o) { return hrow(0, -1, {std::move(o)}); }

ObjectPtr iconBlock(const std::string& icon) {
  return rectBlock(cc("zephra.onDark16"), lineIcon(icon, "zephra.onDark", 16), 32, 32, 9);
}

ObjectPtr rounded(const std::string& colorName, float radius, ObjectPtr content) {
  auto bg = toolkit::NewRectangle(cc(colorName));
  bg->radius = radius;
  return newStack({bg, std::move(content)});
}
}  // namespace

// Hidden children are filtered out first, so the visible ones close up to the left instead of
// leaving a hole. With n = 2, gap 10 and width 370 a cell is (370 - 10) / 2 = 180 wide, and the
// cells start at 0 and 190.
void colsLayout::Arrange(const std::vector<ObjectPtr>& objects, toolkit::Size size) const {
  std::vector<ObjectPtr> vis;
  for (const auto& o : objects)
    if (o->Visible()) vis.push_back(o);
  // A container narrower than its gaps would give a negative width, for example (5 - 10) / 2, so
  // the cell stops at 0.
  const float cell = std::max(0.f, (size.w - gap * float(n - 1)) / float(n));
  for (size_t i = 0; i < vis.size(); i++) {
    // There is one row only: i % n starts again at x = 0 while y stays 0, so callers pass at most
    // n visible children.
    vis[i]->Move({float(i % n) * (cell + gap), 0});
    vis[i]->Resize({cell, size.h});
  }
}

// Cells are equal, so the widest visible child sets the width of all n. A widest child of 100 with
// n = 2 and gap 10 needs 210, and that room is kept even when fewer than n children are visible.
toolkit::Size colsLayout::MinSize(const std::vector<ObjectPtr>& objects) const {
  toolkit::Size m;
  for (const auto& o : objects)
    if (o->Visible()) m = m.Max(o->MinSize());
  return {m.w * float(n) + gap * float(n - 1), m.h};
}

ObjectPtr heroCard(const std::string& colorName, ObjectPtr content) {
  auto bg = toolkit::NewRectangle(cc(colorName));
  bg->radius = 18;
  bg->shadow = softShadow(48, 28, 12);
  return newStack({bg, insets(std::move(content), 18, 18, 16, 18)});
}

// Makes the three tiles from one table, so a tile's look, page and tap method stay together in a
// row. The tile whose page equals the argument is drawn as selected; a page that matches none
// leaves all three open to taps.
ObjectPtr rolesPane::roleTiles(int page) {
  struct tile {
    const char *icon, *title, *sub, *ink;
    int page;
    void (rolesPane::*tap)();
  };
  const tile tiles[] = {
      {"up", "roles.sender", "roles.sender.sub", "zephra.heroSend", pageSender, &rolesPane::takeOver},
      {"updown", "roles.both", "roles.both.sub", "zephra.heroBoth", pageDuplex, &rolesPane::becomeDuplex},
      {"down", "roles.receiver", "roles.receiver.sub", "zephra.heroRecv", pageReceiver, &rolesPane::becomeReceiver},
  };
  auto w = weak();
  std::vector<ObjectPtr> cells;
  for (const auto& t : tiles) {
    const bool sel = t.page == page;
    const std::string ink = sel ? t.ink : "zephra.segOff";
    auto title = hrow(5, -1, {lineIcon(t.icon, ink, 15), txt(T(t.title), ink, true, 15.5)});
    auto sub = txt(T(t.sub), ink, false, 10.5);
    auto lines = vgap(2, {centered(title), centered(sub)});
    auto bg = toolkit::NewRectangle(sel ? cc("zephra.onDark") : toolkit::Color{});
    bg->radius = 10;
    // The transparent rectangle draws nothing and is there only for its minimum height of 50.
    auto body = newStack({bg, minSize(toolkit::NewRectangle(toolkit::Color{}), 0, 50), centered(lines)});
    // The method pointer is copied into the handler because t refers to the local table, which is
    // gone when the tap comes.
    auto c = newClickable(body, [w, tap = t.tap] {
      if (auto p = w.lock()) ((*p).*tap)();
    });
    // The current role's tile is disabled, so the role already held cannot be requested again from
    // here.
    c->disabled = sel;
    cells.push_back(c);
  }
  return newBox(std::make_shared<colsLayout>(3, 0), cells);
}

ObjectPtr rolesPane::roleSwitch(int page) { return solidBox(inset(roleTiles(page), 3), "zephra.onDark12", 13); }

// Prefers the name in the role options and falls back to the configured one when no option is
// marked as this device.
std::string rolesPane::selfName() const {
  for (const auto& o : ui.roleOpts)
    if (o.IsMe) return o.Name;
  return ui.cfg.DeviceName;
}

// Must run on every build of a hero, because it also replaces the pill and the top row that ui
// points to. The pill starts as an empty stack.
ObjectPtr rolesPane::heroNameRow(const std::string& heroColor) {
  auto name = newFit(selfName(), "zephra.onDark", true, 15);
  name->maxW = 200;
  ui.headerPill = newStack({});
  auto row = hrow(10, 2, {name, ui.headerPill, spacer(), voiceBtn(heroColor)});
  ui.heroTop = row;
  return row;
}

namespace {
// Segment 0 is automatic and 1 is the hotkey, matching ManualSync false and true; onTriggerPick
// receives the same index.
std::shared_ptr<segmented> triggerSelector(rolesPane& p, const std::string& heroColor) {
  std::weak_ptr<rolesPane> w = p.weak_from_this();
  segStyle st{"zephra.onDark12", "zephra.onDark", heroColor, "zephra.segOff", 9, 7, 0};
  return newSegmentedStyled({T("head.trigger.auto"), T("head.trigger.hotkey")}, p.ui.cfg.ManualSync ? 1 : 0,
                            [w](int i) {
                              if (auto x = w.lock()) x->onTriggerPick(i);
                            },
                            st);
}
}  // namespace

ObjectPtr rolesPane::senderHero() {
  return heroCard("zephra.heroSend", vgap(14, {roleSwitch(pageSender), triggerSelector(*this, "zephra.heroSend"),
                                               heroNameRow("zephra.heroSend"), statsStrip(false, "zephra.heroSendS")}));
}

ObjectPtr rolesPane::receiverHero() {
  return heroCard("zephra.heroRecv",
                  vgap(14, {roleSwitch(pageReceiver), heroNameRow("zephra.heroRecv"),
                            newFit(Tf("hero.recv.paste", "Ctrl+V"), "zephra.heroRecvS", false, 12),
                            statsStrip(true, "zephra.heroRecvS")}));
}

ObjectPtr rolesPane::duplexHero(const Roles& r) {
  const std::string partner = devName(r.Partner(myDevID()));
  return heroCard("zephra.heroBoth",
                  vgap(14, {roleSwitch(pageDuplex), triggerSelector(*this, "zephra.heroBoth"),
                            heroNameRow("zephra.heroBoth"),
                            wrapped(Tf("hero.both.line", partner, "Ctrl+V"), "zephra.heroBothS", false, 360, 12),
                            statsStripBoth("zephra.heroBothS")}));
}

// In a pair the tick goes to the partner alone and the headings speak of syncing; otherwise every
// device in ReceiverIDs is ticked. The header counts ticked devices and those of them online:
// receivers 2 and 3 with 3 offline give 2 and 1. This device is left out of both the rows and the
// counts.
ObjectPtr rolesPane::sendToSection(const std::vector<deviceOpt>& opts, const Roles& r) {
  const int64_t me = myDevID();
  const bool pair = r.Duplex && r.InPair(me);
  const int64_t partner = r.Partner(me);
  std::vector<ObjectPtr> rows;
  int picked = 0, pickedOnline = 0;
  for (const auto& o : opts) {
    if (o.IsMe) continue;
    const bool p = pair ? o.ID == partner : cardContains(r.ReceiverIDs, o.ID);
    if (p) {
      picked++;
      if (o.Online) pickedOnline++;
    }
    rows.push_back(deviceRow(p, o, r));
  }
  auto header = insets(hrow(8, 2, {sectionTitle(T(pair ? "hero.syncwith" : "hero.sendto")),
                                   txt(Tf("hero.count", picked, pickedOnline), "zephra.text2", false, 12), spacer(),
                                   txt(T(pair ? "hero.syncwith.one" : "hero.sendto.one"), "zephra.text3", false, 11.5)}),
                       0, 6, 0, 6);
  // The count has to be taken before rows is moved into the list, as the vector can't be relied on
  // afterwards.
  const size_t n = rows.size();
  ObjectPtr list = vgap(0, std::move(rows));
  if (n > kListPlain) {
    auto scroll = toolkit::NewVScroll(list);
    scroll->SetMinSize({0, kListMinHeight});
    list = scroll;
  }
  // The add row stands outside the scroller, so it stays in view however long the list is.
  return vgap(6, {header, shadowCard(vgap(0, {list, addDeviceRow()}))});
}

// Shown for a device without a role. The notes depend on whether someone already sends: if so,
// both name the current senders, otherwise both use the texts for having no sender.
ObjectPtr rolesPane::unsetCard(const std::vector<deviceOpt>& opts, const Roles& r) {
  ui.headerPill = newStack({});
  int online = 0;
  for (const auto& o : opts)
    if (!o.IsMe && o.Online) online++;
  const std::string sub = online == 0 ? T("unset.sub.alone") : Tn("unset.sub", online);
  std::string sendNote, recvNote;
  if (!r.SenderIDs.empty()) {
    const std::string names = devNames(r.SenderIDs);
    sendNote = Tf("unset.send.swap", names);
    recvNote = Tf("unset.recv.from", names);
  } else {
    sendNote = T("unset.send.nosender");
    recvNote = T("unset.recv.nosender");
  }

  auto titleRow = hrow(8, 1, {txt(T("unset.title"), "zephra.text3", true, 11.5), spacer(), ui.headerPill});
  ui.heroTop = titleRow;
  auto head = vgap(4, {titleRow, newFit(selfName(), "zephra.text", true, 22),
                       wrapped(sub, "zephra.text2", false, 360, 12.5)});

  auto w = weak();
  // The outer lambda captures by reference and is used only during this build. The tap handler
  // outlives it, so it takes copies of the weak pointer and the method.
  auto choice = [&](const std::string& bg, const std::string& note, const std::string& icon, const std::string& title,
                    const std::string& l1, const std::string& l2, void (rolesPane::*tap)()) {
    auto col = vgap(8, {ownSize(iconBlock(icon)), txt(title, "zephra.onDark", true, 18),
                        vgap(4, {wrapped(l1, note, false, 148, 12), wrapped(l2, note, false, 148, 12)})});
    return newClickable(rounded(bg, 14, inset(col, 14)), [w, tap] {
      if (auto p = w.lock()) ((*p).*tap)();
    });
  };
  // The variable note is the second line of the send card but the first line of the receive card.
  auto choices = newBox(std::make_shared<colsLayout>(2, 10),
                        {choice("zephra.heroSend", "zephra.heroSendS", "up", T("unset.send.title"),
                                T("unset.send.l1"), sendNote, &rolesPane::takeOver),
                         choice("zephra.heroRecv", "zephra.heroRecvS", "down", T("unset.recv.title"), recvNote,
                                T("unset.recv.l2"), &rolesPane::becomeReceiver)});

  auto both = newClickable(
      rounded("zephra.heroBoth", 14,
              inset(hrow(12, 1, {iconBlock("updown"),
                                 vgap(3, {txt(T("unset.both.title"), "zephra.onDark", true, 16),
                                          wrapped(T("unset.both.l1"), "zephra.heroBothS", false, 280, 12)})}),
                    14)),
      [w] {
        if (auto p = w.lock()) p->becomeDuplex();
      });

  shotBtn = newFlatBtn(shotBtnText(), "zephra.card", "zephra.text", "zephra.inputBorder", nullptr);
  shotBtn->height = 30;
  shotBtn->padX = 12;
  shotBtn->size = 12;
  shotBtn->radius = 9;
  // The button has no tap handler and stays disabled; the text beside it says that a role is
  // needed first.
  shotBtn->SetDisabled(true);
  auto shotRow = hrow(10, 0, {shotBtn, txt(T("shot.needrole"), "zephra.text3", false, 12)});

  auto content = vgap(14, {head, choices, both, shotRow, wrapped(T("unset.foot"), "zephra.text3", false, 360, 12)});
  auto bg = toolkit::NewRectangle(cc("zephra.card"));
  bg->radius = 18;
  bg->shadow = softShadow(20, 18, 6);
  return newStack({bg, insets(content, 20, 18, 20, 18)});
}

std::string rolesPane::shotBtnText() const { return Tf("shot.btn", hotkeyLabels().second); }

// Sets the label again from the current hotkey without rebuilding the card. Before the first build
// there is no button and nothing happens.
void rolesPane::refreshShotBtn() {
  if (shotBtn) shotBtn->SetText(shotBtnText());
}

}  // namespace tandril
