// The rows of the send-to list, the add-a-PC row, the three-dots device menu and renames.
#include <algorithm>

#include "client/core/i18n.h"
#include "client/roles/ui_roles.h"
#include "client/ui/theme.h"
#include "client/ui/ui_dash.h"
#include "client/ui/ui_icons.h"
#include "client/ui/ui_kit.h"
#include "client/ui/ui_layout.h"
#include "toolkit/app.h"
#include "toolkit/canvas.h"
#include "toolkit/dialog.h"
#include "toolkit/entry.h"
#include "toolkit/window.h"

namespace tandril {

namespace {
// Builds the rows of the device list with their menus, and carries a rename from the dialog to the
// account service and back into the shown state. A row tap picks a receiver or partner, while the
// dots open a menu that changes roles, renames or removes. A rename is checked first, sent from a
// posted task with copied settings, and applied to the snapshot, configuration, card and tray only
// after the service accepts it. Handlers hold the pane, windows and dialog weakly and do nothing
// once what they need is gone.
constexpr base::Duration kRenameTimeout = std::chrono::seconds(15);

bool devicesContain(const std::vector<int64_t>& v, int64_t id) { return std::find(v.begin(), v.end(), id) != v.end(); }

// A tick wins over disabled, so a picked device that is also barred still shows its tick. The
// plain grey box is for barred devices without one.
ObjectPtr checkBox(bool ticked, bool disabled) {
  ObjectPtr o;
  if (ticked) {
    o = rectBlock(cc("zephra.accent"), lineIcon("check", "zephra.onDark", 12), 18, 18, 5);
  } else if (disabled) {
    o = rectBlock(cc("zephra.track"), nullptr, 18, 18, 5);
  } else {
    auto r = toolkit::NewRectangle(cc("zephra.card"));
    r->radius = 5;
    r->stroke = cc("zephra.muted");
    r->stroke_width = 1.5;
    o = r;
  }
  return fixed(o, 18, 18);
}
}  // namespace

// Gives the first child the full width and its minimum height, and ignores further children. A
// child 20 high in a space of 40 lands at y = 10; one higher than the space gets a negative y and
// sticks out equally above and below.
void vcenterLayout::Arrange(const std::vector<ObjectPtr>& objects, toolkit::Size size) const {
  if (objects.empty()) return;
  const float h = objects[0]->MinSize().h;
  objects[0]->Move({0, (size.h - h) / 2});
  objects[0]->Resize({size.w, h});
}

toolkit::Size vcenterLayout::MinSize(const std::vector<ObjectPtr>& objects) const {
  return objects.empty() ? toolkit::Size{} : objects[0]->MinSize();
}

ObjectPtr vcentered(ObjectPtr o) { return newBox(std::make_shared<vcenterLayout>(), {std::move(o)}); }

// The look and the tap handler are fixed from the roles at build time, so a row must be built
// again after the roles change.
ObjectPtr rolesPane::deviceRow(bool picked, const deviceOpt& o, const Roles& r) {
  const int64_t me = myDevID();
  const bool pair = r.Duplex && r.InPair(me);
  // Inside a pair the sender check is off, so no row is barred for being a sender there. An ID of
  // 0 is never matched against the senders.
  const bool alsoSender = !pair && o.ID != 0 && devicesContain(r.Normalize().SenderIDs, o.ID);

  auto icon = withStatusDot(rectBlock(cc(picked ? "zephra.card" : "zephra.track"),
                                      lineIcon("device", picked ? "zephra.accent" : "zephra.text3", 18), 34, 34, 10),
                            o.Online ? "zephra.ok" : "zephra.muted");
  auto name = newFit(o.Name, alsoSender ? "zephra.text3" : "zephra.text", true, 13.5);
  std::shared_ptr<fitText> sub;
  // The order matters: being a sender hides the online state, and only a picked device that is
  // offline gets the warning that it is skipped.
  if (alsoSender)
    sub = newFit(T("roles.alsosender"), "zephra.text3", false, 12);
  else if (o.Online)
    sub = newFit(T("acct.dev.online"), "zephra.text3", false, 12);
  else if (picked)
    sub = newFit(Tf("roles.offline.skip", o.Seen), "zephra.warnFg", false, 12);
  else
    sub = newFit(o.Seen, "zephra.text3", false, 12);

  auto row = insets(hrow(12, 2, {checkBox(picked, alsoSender), icon, vgap(1, {name, sub})}), 0, 8, 0, 10);
  auto bg = toolkit::NewRectangle(cc(picked ? "zephra.selRow" : "zephra.card"));
  bg->radius = 11;
  auto block = newStack({bg, minSize(toolkit::NewRectangle(toolkit::Color{}), 0, 54), row});
  auto w = weak();
  const int64_t id = o.ID;
  auto tap = newClickable(block, [w, picked, pair, id] {
    auto p = w.lock();
    // Tapping a picked row does nothing, so a choice is changed by picking another device and not
    // by unticking this one.
    if (!p || picked) return;
    if (pair)
      p->setPartner(id);
    else
      p->setReceiver(id);
  });
  tap->disabled = alsoSender;
  // The menu may open long after this call, so the handler keeps its own copy of the option.
  const deviceOpt opt = o;
  auto dots = dotsButton([w, opt](ObjectPtr anchor) {
    if (auto p = w.lock()) p->showDeviceMenu(anchor, false, nullptr, opt);
  });
  // The dots stand beside the clickable block and not in it, so the menu can still be opened on a
  // row whose tap is disabled.
  return hrow(4, 0, {tap, dots});
}

// A tap flips addOpen and refreshes the card; the note below the row is added only when a build
// finds addOpen set.
ObjectPtr rolesPane::addDeviceRow() {
  auto w = weak();
  auto plus = dashedBox(newBox(std::make_shared<centerLayout>(), {lineIcon("plus", "zephra.accentFg", 14)}), 10, 1.5,
                        "zephra.dashAccent");
  // The empty 18 by 18 square takes the place of the check box, so the plus lines up with the
  // device icons above.
  auto row = insets(hrow(12, 2, {fixed(toolkit::NewRectangle(toolkit::Color{}), 18, 18), fixed(plus, 34, 34),
                                 txt(T("hero.addpc"), "zephra.accentFg", true, 13)}),
                    0, 8, 0, 10);
  auto c = newClickable(newStack({minSize(toolkit::NewRectangle(toolkit::Color{}), 0, 42), row}), [w] {
    auto p = w.lock();
    if (!p) return;
    p->addOpen = !p->addOpen;
    p->refreshRolesCard();
  });
  if (!addOpen) return c;
  auto note = solidBox(inset(wrapped(Tf("hero.addpc.note", maskPhone(ui.cfg.Phone)), "zephra.text2", false, 296, 12), 9),
                       "zephra.track", 8);
  return vgap(0, {c, insets(note, 0, 8, 8, 60)});
}

// The button passes itself as the anchor, so its handler can only be set after it exists. It holds
// itself weakly, as a strong pointer in its own onTap would keep it alive forever.
ObjectPtr rolesPane::dotsButton(std::function<void(ObjectPtr anchor)> onTap) {
  auto c = newClickable(fixed(newBox(std::make_shared<centerLayout>(), {lineIcon("dots", "zephra.text3", 16)}), 30, 30),
                        nullptr);
  std::weak_ptr<clickable> wc = c;
  c->onTap = [wc, onTap] {
    if (auto self = wc.lock(); self && onTap) onTap(self);
  };
  return c;
}

void rolesPane::showDeviceMenu(const ObjectPtr& anchor, bool settings, std::function<void()> followUp,
                               const deviceOpt& o) {
  // An anchor that is on no canvas, such as one whose row has been replaced, has no place to open
  // a menu.
  if (!anchor || !anchor->OwningCanvas()) return;
  std::shared_ptr<toolkit::Window> window = settings && ui.settingsWin ? ui.settingsWin : ui.win;
  popupMenu(anchor, deviceMenu(settings, window, std::move(followUp), o));
}

std::vector<menuAction> rolesPane::deviceMenu(bool settings, std::shared_ptr<toolkit::Window> win,
                                              std::function<void()> followUp, const deviceOpt& o) {
  const Roles r = shownRoles();
  auto w = weak();
  // Entries live in a pop-up on the window's canvas: they must not keep the window.
  std::weak_ptr<toolkit::Window> window = win;
  const int64_t id = o.ID;
  const std::string name = o.Name;
  std::vector<menuAction> m;
  m.push_back({T("menu.rename"), false, false, [w, window, id, name, followUp] {
                 if (auto p = w.lock()) p->promptRename(window.lock(), id, name, followUp);
               }});
  // Wraps a role method as a menu action: the change comes first, then followUp, so a repaint in
  // followUp comes after the call.
  auto then = [w, followUp](void (rolesPane::*fn)(int64_t), int64_t d) {
    return [w, followUp, fn, d] {
      if (auto p = w.lock()) ((*p).*fn)(d);
      if (followUp) followUp();
    };
  };
  // One role entry is offered. A sender can become a receiver; in the settings window a device
  // that is neither can be set as receiver; everything else can be set as sender. Outside settings
  // a device that doesn't send therefore always gets the sender entry.
  if (id != 0 && devicesContain(r.Normalize().SenderIDs, id))
    m.push_back({T("hero.toreceiver"), false, false, then(&rolesPane::makeReceiver, id)});
  else if (settings && !devicesContain(r.ReceiverIDs, id))
    m.push_back({T("menu.setrecv"), false, false, then(&rolesPane::setReceiver, id)});
  else
    m.push_back({T("menu.setsender"), false, false, then(&rolesPane::setSender, id)});
  // This device gets no remove entry in its own menu.
  if (!o.IsMe) {
    m.push_back({T("menu.remove"), true, true, [w, window, id, name, followUp] {
                   auto p = w.lock();
                   if (!p || !p->confirmRemoveDevice) return;
                   std::weak_ptr<UI> wu = p->ui.weak_from_this();
                   p->confirmRemoveDevice(window.lock(), id, name, [wu, followUp] {
                     // A caller that passed followUp does its own reload. Without one the account
                     // is fetched again here, on a task because the fetch must not run on the GUI
                     // thread; the hook is copied beforehand so the task need not read ui.
                     if (followUp) {
                       followUp();
                       return;
                     }
                     auto u = wu.lock();
                     if (!u) return;
                     auto fn = u->panes.refreshAccountInfoThen;
                     u->go("账号刷新", [fn] {
                       if (fn) fn(false, nullptr);
                     });
                   });
                 }});
  }
  return m;
}

void rolesPane::promptRename(std::shared_ptr<toolkit::Window> window, int64_t id, const std::string& current,
                             std::function<void()> followUp) {
  if (!window) return;
  auto entry = toolkit::NewEntry();
  entry->SetText(current);
  auto content = minSize(vgap(6, {entry, txt(T("rename.hint"), "zephra.text3", false, 11.5)}), 300, 0);
  auto w = weak();
  // The dialog owns its content and so the entry. Weak pointers in both callbacks keep entry and
  // dialog from holding each other alive.
  std::weak_ptr<toolkit::Entry> we = entry;
  std::weak_ptr<toolkit::Window> ww = window;
  auto d = toolkit::NewCustomConfirm(T("rename.title"), T("rename.save"), T("confirm.cancel"), content,
                                     [w, we, ww, id, followUp](bool ok) {
                                       auto p = w.lock();
                                       auto e = we.lock();
                                       auto win = ww.lock();
                                       if (!ok || !p || !e || !win) return;
                                       p->doRename(win, id, e->GetText(), followUp);
                                     },
                                     &window->GetCanvas());
  // Enter in the entry saves, as the Save button does.
  std::weak_ptr<toolkit::Dialog> wd = d;
  entry->on_submitted = [wd](const std::string&) {
    auto dlg = wd.lock();
    // Pressing Enter taps the confirm button, so both ways go through the same callback; the Shown
    // check ignores Enter once the dialog has closed.
    if (dlg && dlg->Shown() && dlg->ConfirmButton()) dlg->ConfirmButton()->Tapped({});
  };
  d->Show();
  window->GetCanvas().Focus(entry);
}

void rolesPane::doRename(std::shared_ptr<toolkit::Window> window, int64_t id, const std::string& name,
                         std::function<void()> followUp) {
  // A name that fails the check is reported at once and no request is made. From here on the
  // trimmed form is used, not the typed text.
  auto [trimmed, ok] = validDeviceName(name);
  if (!ok) {
    if (window) toolkit::ShowError(T("rename.bad"), *window);
    return;
  }
  // The task works on copies of the configuration and the client factory, so later changes in the
  // UI don't reach a running request. The clock is a plain pointer and must outlive the task.
  const Config c = ui.cfg;
  auto make = accountClient;
  base::Clock* clock = &ui.clock;
  std::weak_ptr<toolkit::Window> ww = window;
  post("重命名", [c, make, clock, id, trimmed = trimmed, ww, followUp]() -> std::function<void(rolesPane&)> {
    // The inner lambda turns a missing client and a failed request into one Result, so the step
    // below handles both errors in one place.
    base::Result<std::string> answer = [&]() -> base::Result<std::string> {
      auto client = make(c);
      if (!client) return client.error();
      auto ctx = base::Context::WithTimeout(base::Context::Background(), kRenameTimeout, *clock);
      return client->RenameDevice(ctx, c.Token, id, trimmed);
    }();
    // The task returns this function instead of touching the pane itself; the dialog and the state
    // changes wait until it is called with the pane.
    return [answer, ww, id, trimmed, followUp](rolesPane& p) {
      if (!answer) {
        if (auto win = ww.lock()) toolkit::ShowError(answer.error().Text(), *win);
        return;
      }
      // A reply that names nothing accepted the name as sent.
      p.applyRename(id, answer->empty() ? trimmed : *answer);
      // Runs after a successful rename only, when the new name is already in the snapshot.
      if (followUp) followUp();
    };
  });
}

void rolesPane::applyRename(int64_t id, const std::string& name) {
  if (ui.acctInfo) {
    // The snapshot is shared with others that may still be painting from it, so a changed copy
    // replaces it instead of an edit in place.
    auto info = std::make_shared<AccountInfo>(*ui.acctInfo);
    for (auto& d : info->Devices)
      if (d.ID == id) d.Name = name;
    ui.acctInfo = info;
  }
  // Only a rename of this device touches the configuration, and it is written only when the name
  // really differs.
  if (id == myDevID() && ui.cfg.DeviceName != name) {
    ui.cfg.DeviceName = name;
    (void)SaveConfig(ui.cfg);
  }
  ui.pushLog(Tf("rename.done", name));
  // The card and the tray are refreshed last, so both are built after the snapshot and the
  // configuration hold the new name.
  refreshRolesCard();
  ui.buildTray();
}

}  // namespace tandril
