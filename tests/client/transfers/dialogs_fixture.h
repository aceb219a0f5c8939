#pragma once
// A logged-in UI with the roles panes and the result, confirmation and quick-pick panes
// installed, a device list to pick from, and a stand-in for the engine's task that calls a
// blocking hook while the test thread runs the GUI queue.
#include <future>

#include "client/transfers/transfers.h"
#include "client/transfers/ui_confirm.h"
#include "client/transfers/ui_feedback.h"
#include "client/transfers/ui_quickpick.h"
#include "client/ui/theme.h"
#include "client/ui/ui_kit.h"
#include "client/ui/ui_layout.h"
#include "tests/client/roles/roles_fixture.h"

namespace tandril::dialogtest {

using namespace tandril::rolestest;
using namespace std::chrono_literals;

// Every object of type W below o, in tree order.
template <class W>
void collect(const ObjectPtr& o, std::vector<std::shared_ptr<W>>& out) {
  if (!o) return;
  if (auto w = std::dynamic_pointer_cast<W>(o)) out.push_back(w);
  for (const auto& c : o->Children()) collect(c, out);
}
template <class W>
std::vector<std::shared_ptr<W>> all(const ObjectPtr& o) {
  std::vector<std::shared_ptr<W>> out;
  collect(o, out);
  return out;
}

// The texts below o, fitted ones in full (they may be shortened on screen).
inline std::vector<std::string> fullTexts(const ObjectPtr& o) {
  std::vector<std::string> out = texts(o);
  for (const auto& f : all<fitText>(o)) out.push_back(f->full);
  return out;
}

// The first object of type W below o whose texts include text.
template <class W>
std::shared_ptr<W> holding(const ObjectPtr& o, const std::string& text) {
  for (const auto& w : all<W>(o))
    if (has(fullTexts(w), text)) return w;
  return nullptr;
}

// A send of three files to Laptop and Den, as the confirmation card asks about it.
inline SendAsk threeFilesAsk() {
  SendAsk a;
  a.Kind = KindFile;
  a.Names = {"季度报告-final.pdf", "photos.zip", "notes.txt"};
  a.Sizes = {12 * 1048576, 48 * 1048576, 2048};
  a.Total = a.Sizes[0] + a.Sizes[1] + a.Sizes[2];
  a.Targets = DeviceIDs{2, 3};
  return a;
}

// The quick-pick's question for the same send.
inline PickRequest pickFor(const SendAsk& a) {
  PickRequest req;
  req.Kind = a.Kind;
  req.Bytes = a.Total;
  req.Names = a.Names;
  req.Default = a.Targets.value_or(DeviceIDs{});
  return req;
}

class DialogFixture : public RolesFixture {
 protected:
  void SetUp() override {
    RolesFixture::SetUp();
    Config c = loggedInConfig();
    c.ServerDevID = 1;
    c.AskOverMB = 10;
    makeRoles(c);
    engine->SetMyDevice(1);
    installFeedback(*ui);
    installConfirm(*ui);
    installQuickPick(*ui);
  }
  void TearDown() override {
    for (auto& w : app->Windows())
      if (w != ui->win) w->Close();
    RolesFixture::TearDown();
  }

  // This device (1) and the others: Laptop 2, Den 3, Attic 4, … each online when listed.
  void devices(int others, std::vector<int64_t> onlineIDs) {
    std::vector<DeviceInfo> d = {dev(1, "Desk", 1'000'000, true, "", true)};
    const char* names[] = {"Laptop", "Den", "Attic", "Office", "Studio", "Garage", "Loft"};
    for (int i = 0; i < others; i++) d.push_back(dev(i + 2, names[i], 1'000'000 - 600 * (i + 1)));
    snapshot(d, 1);
    onlineIDs.push_back(1);
    online(onlineIDs);
    pane->refreshRolesCard();
  }

  // Runs fn on a thread of its own (the engine's task); the GUI queue runs on this thread
  // until it returns.
  template <class R>
  struct call {
    std::future<R> result;
    bool done() const { return result.wait_for(0s) == std::future_status::ready; }
  };
  template <class F>
  auto onTask(F fn) -> call<decltype(fn())> {
    return {std::async(std::launch::async, std::move(fn))};
  }
  template <class R>
  R finish(call<R>& c) {
    EXPECT_TRUE(pump([&] { return c.done(); })) << "the hook never returned";
    R r = c.result.get();
    app->RunPending();  // the hook's last step
    return r;
  }

  std::shared_ptr<feedbackPane> feedback() { return feedbackPaneOf(*ui); }
  std::shared_ptr<quickPickPane> picker() { return quickPickPaneOf(*ui); }
  ObjectPtr overlay() { return ui->win->GetCanvas().TopOverlay(); }
  std::vector<std::string> overlayTexts() { return fullTexts(overlay()); }
  void key(toolkit::Window& w, const std::string& name) { w.GetCanvas().KeyDown({name}); }
};

}  // namespace tandril::dialogtest
