#pragma once
// A UI on a fake clock with its own configuration folder, a tray without a session bus, and
// helpers that read the canvas tree and the tray menu as text.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/core/i18n.h"
#include "client/shell/notify.h"
#include "client/shell/ui.h"
#include "tests/client/shell/ui_settle.h"
#include "tests/platform/scoped_env.h"
#include "toolkit/app.h"
#include "toolkit/canvas.h"
#include "toolkit/tray.h"
#include "toolkit/widgets.h"
#include "toolkit/window.h"

namespace tandril::shelltest {

inline Config loggedInConfig() {
  Config c = DefaultConfig();
  c.Token = "tok";
  c.E2EKey = std::string(64, 'a');
  c.Phone = "13800000000";
  c.DeviceName = "Desk";
  return c;
}

// Every Text, Label, Button, Check and Select text below o, in tree order; a disabled
// control's text is marked "(off)".
inline void collectTexts(const toolkit::ObjectPtr& o, std::vector<std::string>& out) {
  if (!o || !o->Visible()) return;
  auto disabled = [&o] {
    auto d = std::dynamic_pointer_cast<toolkit::Disableable>(o);
    return d && d->Disabled() ? " (off)" : "";
  };
  if (auto t = std::dynamic_pointer_cast<toolkit::Text>(o)) {
    if (!t->text.empty()) out.push_back(t->text);
    return;
  }
  if (auto l = std::dynamic_pointer_cast<toolkit::Label>(o)) {
    out.push_back(l->GetText());
    return;
  }
  if (auto b = std::dynamic_pointer_cast<toolkit::Button>(o)) {
    out.push_back("[" + b->GetText() + "]" + disabled());
    return;
  }
  if (auto c = std::dynamic_pointer_cast<toolkit::Check>(o)) {
    out.push_back(std::string(c->Checked() ? "[x] " : "[ ] ") + c->GetText() + disabled());
    return;
  }
  if (auto s = std::dynamic_pointer_cast<toolkit::Select>(o)) {
    out.push_back("<" + s->Selected() + ">");
    return;
  }
  for (const auto& c : o->Children()) collectTexts(c, out);
}

inline std::vector<std::string> texts(const toolkit::ObjectPtr& o) {
  std::vector<std::string> out;
  collectTexts(o, out);
  return out;
}

inline bool has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// The menu as lines: "---" for separators, "-" in front of disabled items, "[x] " for
// checked ones, children indented by two blanks.
inline void menuLines(const toolkit::MenuPtr& m, const std::string& indent, std::vector<std::string>& out) {
  if (!m) return;
  for (const auto& it : m->items) {
    if (it->separator) {
      out.push_back(indent + "---");
      continue;
    }
    out.push_back(indent + (it->disabled ? "-" : "") + (it->checked ? "[x] " : "") + it->label);
    menuLines(it->child, indent + "  ", out);
  }
}

inline std::vector<std::string> menuLines(const toolkit::MenuPtr& m) {
  std::vector<std::string> out;
  menuLines(m, "", out);
  return out;
}

// The first menu item (depth first) with this label.
inline toolkit::MenuItemPtr findItem(const toolkit::MenuPtr& m, const std::string& label) {
  if (!m) return nullptr;
  for (const auto& it : m->items) {
    if (it->label == label) return it;
    if (auto c = findItem(it->child, label)) return c;
  }
  return nullptr;
}

// Taps the dismiss button of every dialog shown over the window (a shown dialog keeps
// itself until dismissed).
inline void dismissDialogs(toolkit::Window& w) {
  std::function<std::shared_ptr<toolkit::Button>(const toolkit::ObjectPtr&)> find =
      [&](const toolkit::ObjectPtr& o) -> std::shared_ptr<toolkit::Button> {
    if (auto b = std::dynamic_pointer_cast<toolkit::Button>(o)) {
      const std::string& t = b->GetText();
      return t == "OK" || t == T("confirm.cancel") || t == T("ui.close") ? b : nullptr;
    }
    for (const auto& c : o->Children())
      if (auto b = find(c)) return b;
    return nullptr;
  };
  for (int i = 0; i < 8; i++) {
    auto top = w.GetCanvas().TopOverlay();
    if (!top) return;
    auto b = find(top);
    if (!b) return;
    b->Tapped({});
  }
}

class UIFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    home = std::make_unique<testenv::TempHome>();
    // The tray keeps its menu without a session bus.
    home->env().Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    // A user's usual home: received files go to Downloads/Tandril.
    std::filesystem::create_directories(home->root() / "Downloads");
    SetLang("en");
    app = std::make_unique<toolkit::App>("test.shell.ui", clock);
    engine = NewEngine(clock);
    notifier = std::make_shared<Notifier>(
        [this](const std::string& t, const std::string& b) { notices.push_back(t + " | " + b); }, true, clock);
#ifdef _WIN32
    // The shell's folders must have followed the home, else the case would write the user's
    // own settings (it is not run).
    ASSERT_EQ(ConfigDir(), home->root() / "config" / "Tandril") << "the configuration folder is not the temporary one";
#endif
  }
  void TearDown() override {
    if (ui && ui->win) dismissDialogs(*ui->win);
    if (ui && ui->settingsWin) dismissDialogs(*ui->settingsWin);
    if (ui) ui->closeSettings();
    // A task still running would reach the app after it has gone.
    if (ui) {
      EXPECT_TRUE(shelltest::settleUIs(*app, {ui})) << ui->runningTasks() << " tasks still running";
    }
    ui.reset();
    app.reset();
    SetLang("en");
  }

  // A UI with its main window and tray built.
  void make(Config cfg) {
    applyHotkeyLabels(cfg);
    ui = std::make_shared<UI>(*app, engine, notifier, cfg);
    ui->desk = &app->GetTray();
    ui->buildWindow();
    ui->buildTray();
  }

  std::vector<std::string> activity() const {
    std::vector<std::string> out;
    for (const auto& e : ui->logs) {
      ActivityLine l = splitActivity(e);
      out.push_back(l.mark + "|" + l.text.substr(7));
    }
    return out;
  }

  // The engine connected, with the relay's presence notice naming these devices online.
  void presence(const std::vector<int64_t>& ids) {
    engine->online = true;
    engine->sawPeerMsg = true;
    std::lock_guard<std::mutex> l(engine->onlineMu);
    engine->onlineIDs.clear();
    for (auto id : ids) engine->onlineIDs[id] = true;
  }

  std::vector<std::string> winTexts() const { return texts(ui->win->Content()); }
  std::vector<std::string> settingsTexts() const { return texts(ui->settingsWin->Content()); }

  std::unique_ptr<testenv::TempHome> home;
  base::FakeClock clock;
  std::unique_ptr<toolkit::App> app;
  std::shared_ptr<Engine> engine;
  std::shared_ptr<Notifier> notifier;
  std::shared_ptr<UI> ui;
  std::vector<std::string> notices;
};

}  // namespace tandril::shelltest
