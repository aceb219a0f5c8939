#pragma once
// The device quick-pick: a small fixed window that asks which of the account's other
// devices get a send. The engine asks through pickTargets (blocking its task); the send
// confirmation opens the same window through pickTargetsWindow. GUI thread only, except
// pickTargets.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "client/engine/engine.h"
#include "client/shell/ui.h"
#include "toolkit/objects.h"

namespace toolkit {
class Text;
class Window;
}  // namespace toolkit

namespace tandril {

class flatBtn;
struct pickState;

struct pickTile {
  deviceOpt opt;
  bool on = false;
  toolkit::ContainerPtr box;  // the tile paints itself into it
  int key = 0;                // 1-based position; keys 1 to 5 reach the first five
  std::weak_ptr<pickState> parent;
};

// One window's state.
struct pickState {
  std::vector<std::shared_ptr<pickTile>> tiles;
  bool remember = false;
  toolkit::ContainerPtr rememberBox;
  std::shared_ptr<flatBtn> sendBtn;
  std::shared_ptr<toolkit::Text> count;
  bool allowOff = false;
  std::function<void(const PickResult&)> done;  // called once
  std::shared_ptr<toolkit::Window> win;
  bool finished = false;
  bool standalone = false;
  PickRequest req;

  // Ids of the ticked tiles, in tile order.
  DeviceIDs picked() const;
};

class quickPickPane : public std::enable_shared_from_this<quickPickPane> {
 public:
  explicit quickPickPane(UI& ui) : ui(ui) {}

  // Opens the window and returns at once; done gets the answer later, on the GUI thread.
  // standalone: the engine asks (remember box, offline devices cannot be ticked).
  void pickTargetsWindow(bool standalone, std::function<void(const PickResult&)> done, const PickRequest& req);
  ObjectPtr pickLeftPanel(const PickRequest& req);
  // The window's content for its state, in the language and theme of now.
  ObjectPtr pickContent(const std::shared_ptr<pickState>& st);
  // The open window painted anew, its ticks kept.
  void restyle();
  void paintTile(const std::shared_ptr<pickTile>& t);
  void toggleTile(const std::shared_ptr<pickTile>& t);
  void paintPickSend(pickState& s);
  void paintRemember(pickState& s);
  void selectAllOnline(pickState& s);
  void sendPicked(pickState& s);
  // The first answer counts: the window is closed and done called.
  void finish(pickState& s, const PickResult& r);
  void onKey(pickState& s, const std::string& key);

  UI& ui;
  // The open window and its state, if any (one at a time).
  std::shared_ptr<toolkit::Window> pickWin;
  std::shared_ptr<pickState> pickSt;
};

// The engine's PickTargets for the pane: posts the window to the GUI thread and waits for
// its answer or the end of ctx. Callable on any thread but the GUI thread.
PickResult pickTargets(toolkit::App& app, std::weak_ptr<quickPickPane> pane, const base::Context& ctx,
                       const PickRequest& req);

// The pane installed on ui, or null.
std::shared_ptr<quickPickPane> quickPickPaneOf(const UI& ui);

}  // namespace tandril
