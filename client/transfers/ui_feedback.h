#pragma once
// The delivery-result window (a send that missed some of its devices, with a resend) and
// the device-joined window (a new receiver, with an undo). GUI thread only.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/engine/engine_route.h"
#include "client/shell/ui.h"
#include "toolkit/objects.h"

namespace toolkit {
class Window;
}

namespace tandril {

class feedbackPane : public std::enable_shared_from_this<feedbackPane> {
 public:
  explicit feedbackPane(UI& ui) : ui(ui) {}

  void showResultWindow(const std::string& name, const SendResult& r);
  void updateResultWindow(const std::string& name, const SendResult& r);
  ObjectPtr resultContent(const std::shared_ptr<toolkit::Window>& window, const std::string& name, const SendResult& r);
  std::shared_ptr<toolkit::Window> showJoinedWindow(int64_t id, const std::string& name);
  ObjectPtr joinedContent(const std::shared_ptr<toolkit::Window>& window, int64_t id, const std::string& name);
  // The open windows painted anew in the language and theme of now.
  void restyle();
  // Takes the device out of the receivers (when logged in and it is one), then closes.
  void undoJoined(int64_t id, const std::string& name, const std::shared_ptr<toolkit::Window>& window);

  UI& ui;
  // The open result window (at most one) and the transfer it shows.
  std::shared_ptr<toolkit::Window> resultWin;
  uint64_t resultWinID = 0;
  std::string resultWinName;
  std::shared_ptr<const SendResult> resultWinRes;
  // The open joined windows with the device each shows.
  struct joined {
    std::weak_ptr<toolkit::Window> win;
    int64_t id;
    std::string name;
  };
  std::vector<joined> joinedWins;
};

// The result window's height for the result.
float resultWindowHeight(const SendResult& r);

// The pane installed on ui, or null.
std::shared_ptr<feedbackPane> feedbackPaneOf(const UI& ui);

}  // namespace tandril
