// The hotkey recorder of the settings window: the two hotkey buttons, key presses read into
// a combination, its registration through the hotkey service and the report of the outcome.
#include "client/core/crashlog.h"
#include "client/core/i18n.h"
#include "client/shell/ui.h"
#include "toolkit/app.h"
#include "toolkit/widgets.h"
#include "toolkit/window.h"

namespace tandril {

namespace {
// Any name but "copy" means the screenshot slot.
int slotIndex(const std::string& slot) { return slot == "copy" ? hotkeySlotCopy : hotkeySlotShot; }

std::string label(const Hotkey& h) { return hotkeyLabelFor(h, kHotkeyOS); }
}  // namespace

// Reads one key press together with the modifiers held. Escape is tested first, so it cancels even
// with modifiers down.
std::pair<Hotkey, recordOutcome> recordHotkeyKey(bool ctrl, bool shift, bool alt, bool cmd, const std::string& key) {
  if (key == "Escape") return {Hotkey{}, recordOutcome::cancel};
  std::string k = key;
  for (char& c : k)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  // A key without Ctrl, Alt or Cmd, such as a plain "a" or Shift with "a", is ignored, and the
  // recorder goes on waiting.
  if (!validHotkeyKey(k) || !(ctrl || alt || cmd)) return {Hotkey{}, recordOutcome::nothing};
  Hotkey h;
  h.Ctrl = ctrl, h.Shift = shift, h.Alt = alt, h.Cmd = cmd, h.Key = k;
  return {h, recordOutcome::combination};
}

// Both buttons are first set from the configuration, then the one being recorded is overwritten.
// So ending a recording needs no more than clearing hotkeyRecord and calling this.
void UI::refreshHotkeyButtons() {
  if (!hotkeyShotBtn || !hotkeyCopyBtn) return;
  const auto [shot, copy] = Hotkeys(cfg);
  hotkeyShotBtn->SetText(label(shot));
  hotkeyShotBtn->SetImportance(toolkit::Importance::kMedium);
  hotkeyCopyBtn->SetText(label(copy));
  hotkeyCopyBtn->SetImportance(toolkit::Importance::kMedium);
  if (hotkeyRecord == "shot" || hotkeyRecord == "copy") {
    auto& b = hotkeyRecord == "copy" ? hotkeyCopyBtn : hotkeyShotBtn;
    b->SetText(hotkeyNote.empty() ? T("set.hotkey.press") : hotkeyNote);
    b->SetImportance(toolkit::Importance::kHigh);
  }
  hotkeyShotBtn->Refresh();
  hotkeyCopyBtn->Refresh();
}

void UI::startHotkeyRecord(const std::string& slot) {
  // A click on the button already recording turns the recording off.
  hotkeyRecord = hotkeyRecord == slot ? "" : slot;
  hotkeyNote.clear();
  // A modifier released while the window did not get the event would otherwise still count as
  // held.
  hkCtrl = hkShift = hkAlt = hkCmd = false;
  refreshHotkeyButtons();
  if (settingsWin) settingsWin->GetCanvas().Unfocus();
}

void UI::hotkeyRecorder(toolkit::Window& win) {
  auto& c = win.GetCanvas();
  if (!c.HasKeyHandlers()) return;
  auto w = weak();
  c.SetOnKeyDown([w](const toolkit::KeyEvent& e) {
    if (auto ui = w.lock()) ui->hotkeyKeyDown(e);
  });
  c.SetOnKeyUp([w](const toolkit::KeyEvent& e) {
    if (auto ui = w.lock()) ui->hotkeyModifier(e.name, false);
  });
}

// Returns true when the key was a modifier, so that hotkeyKeyDown does not take it for the key of
// a combination. The left and right keys share one flag.
bool UI::hotkeyModifier(const std::string& key, bool down) {
  if (key == "LeftControl" || key == "RightControl")
    hkCtrl = down;
  else if (key == "LeftShift" || key == "RightShift")
    hkShift = down;
  else if (key == "LeftAlt" || key == "RightAlt")
    hkAlt = down;
  else if (key == "LeftSuper" || key == "RightSuper")
    hkCmd = down;
  else
    return false;
  return true;
}

void UI::hotkeyKeyDown(const toolkit::KeyEvent& e) {
  // Modifiers are tracked before the recording test, so the flags follow the keys even when
  // nothing is recorded.
  if (hotkeyModifier(e.name, true)) return;
  if (hotkeyRecord.empty()) return;
  auto [h, outcome] = recordHotkeyKey(hkCtrl, hkShift, hkAlt, hkCmd, e.name);
  if (outcome == recordOutcome::cancel) {
    hotkeyRecord.clear();
    refreshHotkeyButtons();
  } else if (outcome == recordOutcome::combination) {
    setHotkey(hotkeyRecord, h);
  }
}

// The slot is taken by value because hotkeyKeyDown passes hotkeyRecord itself, which is cleared
// below; a reference would be empty when the callback is made.
void UI::setHotkey(std::string slot, const Hotkey& h) {
  if (hotkeyReservedFor(h, kHotkeyOS)) {
    // The recording stays on with this note on the button, so the user can press another
    // combination at once.
    hotkeyNote = T("set.hotkey.reserved");
    refreshHotkeyButtons();
    return;
  }
  const auto [shot, copy] = Hotkeys(cfg);
  const int idx = slotIndex(slot);
  // Only the other slot's combination is a duplicate; setting a slot to what it already has is
  // allowed.
  if ((idx == hotkeySlotShot && h.Equal(copy)) || (idx == hotkeySlotCopy && h.Equal(shot))) {
    pushMarked("warn", T("set.hotkey.dup"));
    return;
  }
  const HotkeyPair old{shot, copy};
  HotkeyPair want = old;
  want[size_t(idx)] = h;
  hotkeyRecord.clear();
  hotkeyNote.clear();
  refreshHotkeyButtons();

  auto w = weak();
  auto apply = hotkeyApply ? hotkeyApply : ApplyHotkeys;
  auto post = uiDo;
  toolkit::App* a = &app;
  // The service may answer on another thread, so both answers go through this. It holds copies and
  // works without the UI object.
  auto onMain = [post, a](std::function<void()> fn) {
    if (post)
      post(std::move(fn));
    else
      a->RunOnMain(std::move(fn));
  };
  apply(want, false, [w, slot, idx, h, old, apply, onMain](const hotkeyResult& r) {
    onMain([w, slot, idx, h, old, apply, onMain, r] {
      auto ui = w.lock();
      if (!ui) return;
      // The configuration is written only after the slot is registered, so a refused combination
      // is never saved from here.
      if (r.OK[size_t(idx)]) {
        (idx == hotkeySlotShot ? ui->cfg.HotkeyShot : ui->cfg.HotkeyCopy) = h.String();
        (void)SaveConfig(ui->cfg);
        ui->onHotkeyResult(r);
        return;
      }
      // The recording is opened again with a note, and the old pair is requested, this time with a
      // fallback allowed. The note survives the second answer, because onHotkeyResult leaves the
      // recording as it is.
      ui->hotkeyRecord = slot;
      ui->hotkeyNote = T("set.hotkey.taken");
      ui->refreshHotkeyButtons();
      apply(old, true, [w, onMain](const hotkeyResult& again) {
        onMain([w, again] {
          if (auto ui = w.lock()) ui->onHotkeyResult(again);
        });
      });
    });
  });
}

// Takes over what was really registered: a slot that got a fallback is written to the
// configuration, while a failed one keeps its setting and gives a warning.
void UI::onHotkeyResult(const hotkeyResult& r) {
  bool changed = false;
  for (int slot : {hotkeySlotShot, hotkeySlotCopy}) {
    const size_t i = size_t(slot);
    if (!r.OK[i]) {
      pushMarked("warn", Tf("ui.hotkey.fail", label(r.Want[i])));
    } else if (r.Switched(slot)) {
      pushMarked("warn", Tf("ui.hotkey.taken", label(r.Want[i]), label(r.Got[i])));
      (slot == hotkeySlotShot ? cfg.HotkeyShot : cfg.HotkeyCopy) = r.Got[i].String();
      changed = true;
    }
  }
  if (changed) (void)SaveConfig(cfg);
  if (r.OK[0] && r.OK[1])
    pushMarked("info", Tf("ui.hotkey.ready", label(r.Got[size_t(hotkeySlotCopy)]), label(r.Got[size_t(hotkeySlotShot)])));
  // The labels are read from the configuration, so this must come after the fallbacks are stored,
  // and before the button and the tray are redrawn.
  applyHotkeyLabels(cfg);
  refreshHotkeyButtons();
  if (panes.refreshShotBtn) panes.refreshShotBtn();
  buildTray();
}

// For answers that come off the GUI thread, since onHotkeyResult changes the configuration and the
// widgets.
void UI::onHotkeyResultAsync(const hotkeyResult& r) {
  auto w = weak();
  app.RunOnMain([w, r] {
    if (auto ui = w.lock()) ui->onHotkeyResult(r);
  });
}

}  // namespace tandril
