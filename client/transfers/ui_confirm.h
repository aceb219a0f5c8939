#pragma once
// The send confirmation: a card over the main window asking before a large file send. The
// engine's ConfirmSend waits on its task for the card's answer; everything else runs on the
// GUI thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "client/engine/engine.h"
#include "client/shell/ui.h"
#include "toolkit/objects.h"
#include "toolkit/widget.h"

namespace tandril {

class flatBtn;

inline constexpr int64_t raiseSteps[] = {10, 20, 50, 100, 128};  // MiB
inline constexpr double defaultSendSpeed = 2 * 1024 * 1024;     // bytes per second
inline constexpr float kConfirmCardMaxW = 392;
inline constexpr size_t kConfirmRowsBeforeScroll = 4;

// The megabyte value the "don't ask again" box offers: always above the total.
int64_t raiseStep(int64_t total);
// The first index of the largest size; -1 for none.
int biggestIndex(const std::vector<int64_t>& sizes);
// Whole seconds to send bytes at speed (the default speed when speed is 0 or less); at least 1.
int64_t estimateSeconds(int64_t bytes, double speed);

// Objects left to right at their minimum sizes (at most the width), wrapping into rows.
class flowLayout : public toolkit::Layout {
 public:
  flowLayout(float width, float gap) : width(width), gap(gap) {}
  float width, gap;
  float place(const std::vector<ObjectPtr>& objects, bool apply) const;
  void Arrange(const std::vector<ObjectPtr>& objects, toolkit::Size size) const override;
  toolkit::Size MinSize(const std::vector<ObjectPtr>& objects) const override;
};

// The first object centred, at most kConfirmCardMaxW wide and its minimum height, 8 clear of
// every edge.
class confirmCardLayout : public toolkit::Layout {
 public:
  void Arrange(const std::vector<ObjectPtr>& objects, toolkit::Size size) const override;
  toolkit::Size MinSize(const std::vector<ObjectPtr>& objects) const override;
};

ObjectPtr confirmChip(const std::string& text, bool online);
ObjectPtr confirmChange(std::function<void()> onTap);
ObjectPtr confirmFileRow(const std::string& name, int64_t size, bool biggest, double speed);

struct confirmAnswer {
  DeviceIDs targets;
  bool ok = false;
};

// One confirmation, from the card's building to its removal (GUI thread, but the queue).
struct confirmCard {
  SendAsk ask;
  std::shared_ptr<base::Chan<confirmAnswer>> answers;
  DeviceIDs targets;  // the ask's, replaced by a successful Change pick
  bool raise = false;
  bool finished = false;
  int64_t step = 0;
  ObjectPtr overlay;
  std::function<void(const toolkit::KeyEvent&)> savedKeys;
  toolkit::ContainerPtr flow, raiseBox;
  std::shared_ptr<flatBtn> yes;
};

// What the waiting task shares with the steps it posts.
struct confirmTicket {
  std::weak_ptr<confirmCard> card;
  bool wasHidden = false;
};

// The confirmation's steps on the GUI thread.
void buildConfirmCard(UI& ui, const std::shared_ptr<confirmTicket>& ticket, const SendAsk& ask,
                      std::shared_ptr<base::Chan<confirmAnswer>> answers);
void paintConfirmTargets(UI& ui, confirmCard& c);
// The first answer counts: the setting raised when asked for, the card closed, the answer queued.
void answerConfirm(UI& ui, confirmCard& c, bool ok);
// Removes the card and puts the saved key handler back; nothing when it is gone already.
void closeConfirmCard(UI& ui, confirmCard& c);

// The engine's ConfirmSend: posts the card to the GUI thread and waits for its answer or the
// end of ctx. Never on the GUI thread.
std::pair<DeviceIDs, bool> confirmSend(toolkit::App& app, std::weak_ptr<UI> ui, const base::Context& ctx,
                                       const SendAsk& ask);

}  // namespace tandril
