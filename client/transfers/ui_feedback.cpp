// The delivery-result and device-joined windows.
#include "client/transfers/ui_feedback.h"

#include <map>
#include <mutex>

#include "client/core/i18n.h"
#include "client/roles/ui_roles.h"
#include "client/shell/pane_registry.h"
#include "client/transfers/transfers.h"
#include "client/ui/theme.h"
#include "client/ui/ui_icons.h"
#include "client/ui/ui_kit.h"
#include "client/ui/ui_layout.h"
#include "toolkit/app.h"
#include "toolkit/widgets.h"
#include "toolkit/window.h"

namespace tandril {

namespace {

constexpr float kResultW = 380;
constexpr float kJoinedW = 380, kJoinedH = 150;

// Maps each UI to its pane: installFeedback puts it in, feedbackPaneOf looks it up.
paneRegistry<feedbackPane> feedbackPanes;

struct stateLook {
  const char* icon;
  const char* color;
};

// StateOffline and StateUnconfirmed share the warning look. A state not named here gets the error
// look, so a newly added one shows as a failure until it has a case.
stateLook lookOf(DeviceState s) {
  switch (s) {
    case StateDelivered:
      return {"confirm", "zephra.okFg"};
    case StateOffline:
    case StateUnconfirmed:
      return {"info", "zephra.warnFg"};
    default:
      return {"error", "zephra.errFg"};
  }
}


}  // namespace

// Grows by 34 for each device row, with 24 more for the late hint that resultContent adds when
// something is unconfirmed: three devices, one of them unconfirmed, give 102 + 160 + 24 = 286.
float resultWindowHeight(const SendResult& r) {
  // 40 more than the rows and buttons need: the subtitle may take two lines.
  return 34.f * float(r.Results.size()) + 160 + (r.Unconfirmed() ? 24 : 0);
}

void feedbackPane::showResultWindow(const std::string& name, const SendResult& r) {
  if (resultWin) resultWin->Close();
  auto win = ui.app.NewWindow(T("result.wintitle"));
  resultWin = win;
  resultWinID = r.ID;
  resultWinName = name;
  // A copy, because r belongs to the caller and restyle needs the result again long after this
  // call.
  resultWinRes = std::make_shared<const SendResult>(r);
  win->SetContent(resultContent(win, name, r));
  win->Resize({kResultW, resultWindowHeight(r)});
  std::weak_ptr<feedbackPane> self = weak_from_this();
  std::weak_ptr<toolkit::Window> ww = win;
  // Both are held weakly: the window owns this handler, and a strong reference to the window from
  // inside it would keep the window alive through itself.
  win->SetOnClosed([self, ww] {
    auto p = self.lock();
    auto w = ww.lock();
    // A newer window is not forgotten.
    if (p && w && p->resultWin == w) p->resultWin = nullptr;
  });
  win->CenterOnScreen();
  win->Show();
}

// An update for a transfer other than the one shown, or after the window was closed, is dropped.
// The stored name and result are replaced along with the content, so a later restyle paints the
// new state.
void feedbackPane::updateResultWindow(const std::string& name, const SendResult& r) {
  if (!resultWin || resultWinID != r.ID) return;
  resultWinName = name;
  resultWinRes = std::make_shared<const SendResult>(r);
  resultWin->SetContent(resultContent(resultWin, name, r));
}

// Texts are translated when the content is built, so a change of language needs the content made
// again from the stored name and result.
void feedbackPane::restyle() {
  if (resultWin && resultWinRes) {
    resultWin->SetTitle(T("result.wintitle"));
    resultWin->SetContent(resultContent(resultWin, resultWinName, *resultWinRes));
  }
  std::erase_if(joinedWins, [](const joined& j) { return j.win.expired(); });
  for (const joined& j : joinedWins)
    if (auto w = j.win.lock()) {
      w->SetTitle(T("joined.wintitle"));
      w->SetContent(joinedContent(w, j.id, j.name));
    }
}

ObjectPtr feedbackPane::resultContent(const std::shared_ptr<toolkit::Window>& window, const std::string& name,
                                      const SendResult& r) {
  const bool all = r.AllDelivered();
  auto badge = all ? iconBox(toolkit::ThemeIcon("confirm"), "zephra.okBg", "zephra.okFg", 38)
                   : iconBox(toolkit::ThemeIcon("warning"), "zephra.warnBg", "zephra.warnFg", 38);
  auto header = hrow(12, 1, {badge, vgap(2, {txtTitle(Tf("result.title", r.Delivered(), int(r.Results.size()))),
                                             newFlow(name + " · " + T("result.sub"), "zephra.text3", false, 11.5)})});

  std::vector<ObjectPtr> lines;
  for (const auto& d : r.Results) {
    const stateLook look = lookOf(d.State);
    auto icon = fixed(toolkit::NewIcon(toolkit::ThemeIcon(look.icon), look.color), 16, 16);
    lines.push_back(minSize(hrow(10, 1, {icon, vcentered(txtBody(ui.devName(d.ID))),
                                         txt(deviceStateText(d), look.color, false, 12)}),
                            0, 26));
  }
  std::vector<ObjectPtr> parts{header, card(vgap(2, std::move(lines)))};
  if (r.Unconfirmed()) parts.push_back(txtSub(T("result.latehint")));

  std::weak_ptr<toolkit::Window> ww = window;
  std::vector<ObjectPtr> buttons{spacer(), toolkit::NewButton(T("ui.close"), [ww] {
                                   if (auto w = ww.lock()) w->Close();
                                 })};
  const DeviceIDs missing = r.Missing();
  // The resend button needs both a result marked Resendable and at least one missing device; its
  // label carries the number of missing ones.
  if (r.Resendable && !missing.empty()) {
    std::weak_ptr<UI> wu = ui.weak_from_this();
    // The tap handler takes a copy of the id, since r may be gone by the time of the tap.
    const uint64_t id = r.ID;
    buttons.push_back(primaryBtn(Tf("result.resend", int(missing.size())), toolkit::ThemeIcon("replay"), [wu, ww, id] {
      if (auto u = wu.lock()) u->resend(id);
      if (auto w = ww.lock()) w->Close();
    }));
  }
  parts.push_back(hrow(8, 0, std::move(buttons)));
  // Room from the window's edges.
  return cardWith(insets(vgap(10, std::move(parts)), 8, 10, 6, 10), "zephra.bg", "", 0);
}

// Several joined windows may be open at once, unlike the result window. The list holds them
// weakly, with the id and name restyle needs; entries of windows already destroyed are cleared out
// here and in restyle, so it does not grow without end.
std::shared_ptr<toolkit::Window> feedbackPane::showJoinedWindow(int64_t id, const std::string& name) {
  auto win = ui.app.NewWindow(T("joined.wintitle"));
  std::erase_if(joinedWins, [](const joined& j) { return j.win.expired(); });
  joinedWins.push_back({win, id, name});
  win->SetContent(joinedContent(win, id, name));
  win->Resize({kJoinedW, kJoinedH});
  // Over the settings window the user is in, not behind it.
  if (ui.settingsWin) win->SetOwner(ui.settingsWin);
  win->CenterOnScreen();
  win->Show();
  win->RequestFocus();
  return win;
}

ObjectPtr feedbackPane::joinedContent(const std::shared_ptr<toolkit::Window>& win, int64_t id, const std::string& name) {
  std::weak_ptr<toolkit::Window> ww = win;
  std::weak_ptr<feedbackPane> self = weak_from_this();
  auto header = hrow(12, 1, {iconBox(toolkit::ThemeIcon("computer"), "zephra.okBg", "zephra.okFg", 38),
                             vgap(2, {txtTitle(Tf("joined.title", name)), hintLabelText(T("joined.sub"))})});
  auto undo = toolkit::NewButton(T("joined.undo"), [self, ww, id, name] {
    auto p = self.lock();
    auto w = ww.lock();
    if (p && w) p->undoJoined(id, name, w);
  });
  auto ok = primaryBtn(T("joined.ok"), nullptr, [ww] {
    if (auto w = ww.lock()) w->Close();
  });
  return cardWith(insets(vgap(10, {header, hrow(8, 0, {spacer(), undo, ok})}), 8, 10, 6, 10), "zephra.bg", "", 0);
}

void feedbackPane::undoJoined(int64_t id, const std::string& name, const std::shared_ptr<toolkit::Window>& window) {
  // Only what was done is logged: without a login nothing changes, and a device that is no
  // receiver any more has nothing to undo.
  if (!ui.cfg.LoggedIn()) {
    ui.pushMarked("warn", T("acct.needlogin"));
  } else {
    // The roles are read at the tap, not when the window opened, so a receiver removed meanwhile
    // is left alone and other role changes since then are kept.
    const Roles shown = ui.shownRoles();
    if (shown.HasReceiver(id)) {
      if (ui.panes.applyRoles) ui.panes.applyRoles(false, shown.WithoutReceiver(id));
      ui.pushLog(Tf("joined.undone", name));
    }
  }
  // Reached on every path: the window closes even when nothing was undone.
  if (window) window->Close();
}

std::shared_ptr<feedbackPane> feedbackPaneOf(const UI& ui) {
  return feedbackPanes.find(ui);
}

// The restyle hook is a list and gets an entry added, where the other three are single slots that
// an assignment replaces. The pane has only a plain reference to the UI, so hooks that own the
// pane form no cycle.
void installFeedback(UI& ui) {
  auto p = std::make_shared<feedbackPane>(ui);
  feedbackPanes.put(ui, p);
  // The hooks keep the pane as long as the UI.
  ui.panes.showResultWindow = [p](const std::string& name, const SendResult& r) { p->showResultWindow(name, r); };
  ui.panes.updateResultWindow = [p](const std::string& name, const SendResult& r) { p->updateResultWindow(name, r); };
  ui.panes.showJoinedWindow = [p](int64_t id, const std::string& name) { p->showJoinedWindow(id, name); };
  ui.panes.restyle.push_back([p] { p->restyle(); });
}

}  // namespace tandril
