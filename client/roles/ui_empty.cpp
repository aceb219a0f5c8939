// The empty transfer view, painted for the page this device is on.
#include "client/roles/ui_empty.h"

#include "client/clip/hotkey.h"
#include "client/core/i18n.h"
#include "client/ui/theme.h"
#include "client/ui/ui_dash.h"
#include "client/ui/ui_icons.h"
#include "client/ui/ui_kit.h"
#include "client/ui/ui_layout.h"

namespace tandril {

namespace {

// Fills the transfer area's placeholder with one dashed box whose content follows ui.pageMode.
// paintEmptyView builds that content from the small helpers, which each return a toolkit object,
// then puts it into ui.xferEmpty and refreshes it. Nothing is remembered between calls, so the
// view has to be painted again after the page mode changes; applyPageRole does this through a hook
// once it has set the mode.
std::shared_ptr<toolkit::Text> centred(const std::string& text, const std::string& colorName, bool bold, float size) {
  auto t = txt(text, colorName, bold, size);
  t->align = toolkit::TextAlign::kCenter;
  return t;
}

toolkit::ContainerPtr middle(ObjectPtr o) { return newBox(std::make_shared<centerLayout>(), {std::move(o)}); }

}  // namespace

// The stack draws its objects in order, so the background comes first and the icon lies on top of
// it.
ObjectPtr iconCard(ObjectPtr icon) {
  auto bg = toolkit::NewRectangle(cc("zephra.card"));
  bg->radius = 14;
  bg->shadow = softShadow(20, 12, 4);
  return fixed(newStack({bg, middle(std::move(icon))}), 48, 48);
}

ObjectPtr keyCap(const std::string& key) {
  auto bg = toolkit::NewRectangle(cc("zephra.card"));
  bg->radius = 5;
  bg->stroke = cc("zephra.inputBorder");
  bg->stroke_width = 1;
  return newStack({bg, insets(txt(key, "zephra.text", true, 11), 2, 7, 2, 7)});
}

ObjectPtr keyRow(const std::string& key, const std::string& caption) {
  return hrow(6, -1, {keyCap(key), txt(caption, "zephra.text2", false, 12)});
}

void paintEmptyView(UI& ui) {
  if (!ui.xferEmpty) return;
  ObjectPtr content;
  switch (ui.pageMode) {
    case pageSender:
    case pageDuplex: {
      const auto [copyLabel, shotLabel] = hotkeyLabels();
      // The click handler ends up inside a widget that the UI itself holds. A shared pointer here
      // would make a cycle and keep the UI alive.
      std::weak_ptr<UI> w = ui.weak_from_this();
      auto keys = newClickable(
          inset(vgap(6, {keyRow(shotLabel, T("set.hotkey.shot")), keyRow(copyLabel, T("set.hotkey.copy"))}), 2), [w] {
            if (auto u = w.lock()) u->showHotkeySettings();
          });
      // Paired by a code, dropped files are refused: the hotkeys alone.
      if (ui.codeMode()) {
        content = middle(keys);
        break;
      }
      content = vgap(10, {middle(iconCard(lineIcon("upload", "zephra.accent", 22))),
                          centred(T("drop.title"), "zephra.text", true, 14), middle(keys)});
      break;
    }
    case pageReceiver:
      content = centred(T("recv.empty"), "zephra.text2", false, 13);
      break;
    default:
      content = vgap(8, {centred(T("unset.hint"), "zephra.text2", true, 13),
                         centred(T("unset.hint2"), "zephra.text3", false, 12)});
      break;
  }
  // SetObjects replaces the previous content, so painting twice leaves one box.
  ui.xferEmpty->SetObjects({dashedBox(middle(inset(content, 16)), 16, 1.5f, "zephra.dash")});
  ui.xferEmpty->Refresh();
}

}  // namespace tandril
