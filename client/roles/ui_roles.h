#pragma once
// The roles and voice panes: the roles as the UI shows them, the role actions and their
// posts to the account service, the voice pairing and its helper process, the usage
// statistics, the roles card with its device rows and menus, and device renames. One
// rolesPane per UI, GUI thread only; its background tasks post their outcomes back.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "client/account/account.h"
#include "client/core/config.h"
#include "client/core/roles.h"
#include "client/services/voice.h"
#include "client/shell/ui.h"
#include "toolkit/objects.h"
#include "toolkit/widget.h"

namespace toolkit {
class Canvas;
class Dialog;
class Window;
}  // namespace toolkit

namespace tandril {

class flatBtn;

// One entry of a popup menu.
struct menuAction {
  std::string label;
  bool danger = false;  // drawn in the error colour
  bool sep = false;     // a separator line comes before it
  std::function<void()> run;
};

// Roles of at most one sender and one receiver (the receiver dropped when it is the sender).
Roles oneToOne(int64_t sender, int64_t receiver);
// How long ago lastSeen was at serverTime (Unix seconds; 0 = the local clock's now).
std::string humanAgo(int64_t lastSeen, int64_t serverTime, base::Clock& clock = base::Clock::Real());
std::string platformLabel(const std::string& platform);
// The trimmed name and whether it has 1 to 32 characters.
std::pair<std::string, bool> validDeviceName(std::string_view name);
// The day count of the statistics at now (Unix seconds): day 1 from the start on.
int64_t Days(const UsageStats& s, int64_t now);
std::string fmtCount(int64_t n);
std::string trimZero(double x);

// The content inset on a rounded rectangle of the hero colour with a soft shadow.
ObjectPtr heroCard(const std::string& colorName, ObjectPtr content);

// One child at the full width and its minimum height, centred vertically.
class vcenterLayout : public toolkit::Layout {
 public:
  void Arrange(const std::vector<ObjectPtr>& objects, toolkit::Size size) const override;
  toolkit::Size MinSize(const std::vector<ObjectPtr>& objects) const override;
};
// o in a vcenterLayout.
ObjectPtr vcentered(ObjectPtr o);

// A non-modal popup of content at a canvas position; returns what hides it.
using popupShow = std::function<std::function<void()>(toolkit::Canvas& canvas, ObjectPtr content, toolkit::Position at)>;

class rolesPane : public std::enable_shared_from_this<rolesPane> {
 public:
  explicit rolesPane(UI& ui);

  // ---- seams (tests replace them) ----
  // The voice controller's apply; the result tells whether a helper was started by it.
  std::function<base::Result<bool>(const std::string& mode, const std::string& secret, voiceProc::ExitCallback)>
      voiceApply;
  std::function<std::string()> voiceError;  // lastVoiceError
  std::function<base::Result<AccountClient>(const Config&)> accountClient;
  popupShow showPopup;
  // The last popup's hide, and its content (tests).
  std::function<void()> popupHide;
  ObjectPtr popupContent;

  // Whether a background task of the panes is still running.
  bool busy() const { return tasks_->load() > 0; }

  // ---- view model ----
  int64_t myDevID() const { return ui.myDevID(); }
  // Online as shown: nobody but this device while the relay has not said who is online.
  // asShown false: the last word heard (the engine's online set, else the snapshot's), for
  // choosing among devices.
  std::vector<deviceOpt> roleDevOpts(bool asShown = true) const;
  std::vector<int64_t> otherDevices() const;
  Roles shownRoles() const { return ui.shownRoles(); }
  std::string meRole() const { return ui.meRole(); }
  toolkit::ContainerPtr buildRolesCard();
  void refreshRolesCard();
  void applyPageRole(int mode);
  std::string devName(int64_t id) const { return ui.devName(id); }
  std::string devNames(const std::vector<int64_t>& ids) const { return ui.devNames(ids); }
  deviceOpt devOpt(int64_t id) const;

  // ---- role actions ----
  void takeOver();
  void setSender(int64_t d);
  void setReceiver(int64_t d);
  void becomeReceiver();
  void makeReceiver(int64_t d);
  void becomeDuplex();
  void setPartner(int64_t p);
  void onTriggerPick(int index);
  void applyRoles(bool onlyIfUnset, const Roles& r);
  void setRolesLocal(bool log, const Roles& r);
  void noteSelfRole(const std::string& prev);
  void onAccountInfo(const AccountInfo& info);
  void confirmBecomeSender(std::function<void()> then);
  // The open question (at most one) and what follows its yes; asked anew after a language or
  // theme change.
  std::weak_ptr<toolkit::Dialog> askDlg;
  std::function<void()> askThen;
  void restyleAsk();

  // ---- voice ----
  bool voiceValid(int64_t s, int64_t r, bool on = false) const;
  void setVoiceLocal(int64_t s, int64_t r, bool on);
  std::string voiceMode() const;
  // The pass phrase for mode ("" when off) and the key a helper's configuration is known by.
  std::string voiceSecretFor(const std::string& mode) const;
  static std::string voiceKeyOf(const std::string& mode, const std::string& secret) { return mode + "|" + secret; }
  // Asks for a helper once per configuration: again starts the same one once more (the
  // reconnect after a long run).
  void syncVoiceProc(bool again = false);
  void onVoiceExit(const std::string& key, uint64_t seq, base::Duration runTime);
  toolkit::ContainerPtr voiceBtn(const std::string& ink);
  void paintVoiceBtn();
  void refreshVoiceBtn();
  void toggleVoice();
  void setVoicePair(int64_t s, int64_t r);
  void pushVoice(int64_t s, int64_t r, bool on);
  ObjectPtr voiceDeviceBtn(int64_t d, std::shared_ptr<toolkit::Window> window, std::function<void()> after);
  std::vector<menuAction> voiceMenu(int64_t d, std::function<void()> after);
  void popupMenu(const ObjectPtr& anchor, std::vector<menuAction> entries);

  // ---- statistics ----
  void ensureStatsSince(const AccountInfo& info);
  void countSent(uint8_t kind, int64_t bytes);
  void countRecv(uint8_t kind, int64_t bytes);
  toolkit::ContainerPtr statsStrip(bool received, const std::string& labelColor);
  toolkit::ContainerPtr statsStripBoth(const std::string& labelColor);
  void paintStats();
  void refreshStats();

  // ---- the card ----
  ObjectPtr roleTiles(int page);
  ObjectPtr roleSwitch(int page);
  std::string selfName() const;
  ObjectPtr heroNameRow(const std::string& heroColor);
  ObjectPtr senderHero();
  ObjectPtr receiverHero();
  ObjectPtr duplexHero(const Roles& r);
  ObjectPtr unsetCard(const std::vector<deviceOpt>& opts, const Roles& r);
  ObjectPtr sendToSection(const std::vector<deviceOpt>& opts, const Roles& r);
  std::string shotBtnText() const;
  void refreshShotBtn();

  // ---- device rows, menu and rename ----
  ObjectPtr deviceRow(bool picked, const deviceOpt& o, const Roles& r);
  ObjectPtr addDeviceRow();
  ObjectPtr dotsButton(std::function<void(ObjectPtr anchor)> onTap);
  void showDeviceMenu(const ObjectPtr& anchor, bool settings, std::function<void()> followUp, const deviceOpt& o);
  std::vector<menuAction> deviceMenu(bool settings, std::shared_ptr<toolkit::Window> window,
                                     std::function<void()> followUp, const deviceOpt& o);
  void promptRename(std::shared_ptr<toolkit::Window> window, int64_t id, const std::string& current,
                    std::function<void()> followUp);
  void doRename(std::shared_ptr<toolkit::Window> window, int64_t id, const std::string& name,
                std::function<void()> followUp);
  void applyRename(int64_t id, const std::string& name);
  // The account pane's removal dialog; unset: the menu entry does nothing.
  std::function<void(std::shared_ptr<toolkit::Window> window, int64_t id, const std::string& name,
                     std::function<void()> done)>
      confirmRemoveDevice;

  // ---- state ----
  UI& ui;
  toolkit::ContainerPtr rolesBody;
  std::shared_ptr<flatBtn> shotBtn;
  VoiceState voice;
  toolkit::ContainerPtr voiceBox;
  std::string voiceHeroBg;
  std::string voiceFailKey;
  toolkit::ContainerPtr statsBox;
  bool statsRecv = false, statsBoth = false;
  std::string statsSub;
  bool addOpen = false;

 private:
  std::weak_ptr<rolesPane> weak() { return weak_from_this(); }
  // Runs body on a guarded task; done runs on the GUI thread afterwards unless the login
  // changed meanwhile.
  void post(const std::string& label, std::function<std::function<void(rolesPane&)>()> body);
  bool sameLogin(const std::string& token, int64_t account) const;
  void rolesAnswer(uint64_t seq, const base::Result<Roles>& answer);
  std::shared_ptr<std::atomic<int>> tasks_ = std::make_shared<std::atomic<int>>(0);
  uint64_t rolesSeq_ = 0;  // the newest roles post
  uint64_t voiceSeq_ = 0;  // the newest voice post
  uint64_t voiceGen_ = 0;  // each adopted pairing
  std::shared_ptr<base::TimerHandle> voiceRestart_;
  // Reconciliations run one at a time, newest last: one still waiting is replaced by a newer.
  uint64_t voiceJobSeq_ = 0;   // the newest reconciliation posted
  uint64_t voiceDoneSeq_ = 0;  // the newest whose outcome came back
  // The configuration last handed to the controller to start; empty after a stop. A helper
  // of it that ended by itself is not started again by a reconciliation of the same pairing,
  // which would also empty the voice log that tells why it ended.
  std::string voiceStartKey_;
  struct voiceJob {
    std::string mode, secret, key, token;
    int64_t account = 0;
    uint64_t seq = 0;
    voiceProc::ExitCallback onExit;
  };
  struct voiceQueue {
    std::mutex mu;  // guards next and busy
    std::optional<voiceJob> next;
    bool busy = false;
  };
  std::shared_ptr<voiceQueue> voiceQ_ = std::make_shared<voiceQueue>();
  void voiceOutcome(const voiceJob& job, const base::Result<bool>& started);
};

// Makes the panes of this area and fills the UI's hooks with them.
std::shared_ptr<rolesPane> installRoles(UI& ui);
// The panes installed on ui, or null.
std::shared_ptr<rolesPane> rolesPaneOf(const UI& ui);

}  // namespace tandril
