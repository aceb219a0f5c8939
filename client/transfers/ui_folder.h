#pragma once
// The files page of the settings window (send and receive folders, the Send files button),
// sending a whole folder, sending files dropped on the main window, and the blocking batch
// confirmation both use. One filesPane per UI; GUI thread unless a method says otherwise.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "client/engine/engine_batch.h"
#include "toolkit/objects.h"

namespace toolkit {
class App;
class Button;
class Dialog;
class Label;
}  // namespace toolkit

namespace tandril {

class UI;

// A drop asks first above this many files (or above the size limit).
inline constexpr size_t kDropAskFiles = 20;

// ask_over_mb in bytes, saturated at the ends of the 64-bit range.
int64_t mibBytes(int64_t mb);

// The paths of the dropped items whose scheme is exactly "file", in drop order.
std::vector<std::string> droppedPaths(const std::vector<std::string>& uris);

class filesPane : public std::enable_shared_from_this<filesPane> {
 public:
  explicit filesPane(UI& ui);

  // ---- seams (tests replace them) ----
  // SendBatch of the UI's engine; blocks.
  std::function<std::pair<int, base::Error>(const std::vector<BatchFile>&)> sendBatch;
  // Asks for a folder starting at start; done runs on the GUI thread with a chosen one only.
  std::function<void(const std::string& start, std::function<void(const std::string&)> done)> pickFolder;

  // Whether a folder or drop send task still runs.
  bool busy() const { return tasks_->load() > 0; }

  // ---- folder page ----
  void buildFolderControls();
  toolkit::ObjectPtr folderPane();
  void refreshFolderLabels();
  void chooseSendDir();
  void chooseRecvDir();
  void resetRecvDir();
  void setSendEnabled(bool running);
  void onSendFolder();

  // ---- dropped files ----
  void onDropped(const std::vector<std::string>& uris);
  void sendDropped(const std::vector<std::string>& paths);

  // ---- for background tasks ----
  // Shows the list and waits for yes or no; a dialog closed any other way answers no.
  // Never on the GUI thread.
  bool confirmFolder(int count, int64_t total, const std::vector<std::string>& rels);
  void pushMarkedAsync(const std::string& mark, const std::string& line);

  UI& ui;
  std::shared_ptr<toolkit::Label> sendDirLbl, recvDirLbl;
  std::shared_ptr<toolkit::Button> sendBtn;
  // The open batch confirmation (tests).
  std::weak_ptr<toolkit::Dialog> askDialog;

 private:
  std::weak_ptr<filesPane> weak() { return weak_from_this(); }
  // For tasks: the UI may be gone while they run, the app outlives it.
  toolkit::App* app_;
  std::weak_ptr<UI> wui_;
  // A folder send task runs (GUI thread).
  bool folderBusy_ = false;
  void go(const std::string& label, std::function<void()> body);
  // The error dialog on the main window, posted from a task.
  void postError(const std::string& text);
  void showError(const std::string& text);
  // The skipped items as one warning line.
  void logSkipped(const std::vector<std::string>& skipped);
  void folderTask(const std::string& folder);
  void dropTask(const std::vector<std::string>& paths, int64_t limit);
  void sendLogged(const std::vector<BatchFile>& files);
  std::shared_ptr<std::atomic<int>> tasks_ = std::make_shared<std::atomic<int>>(0);
};

// The files pane of ui, made on first use.
std::shared_ptr<filesPane> filesPaneOf(UI& ui);

}  // namespace tandril
