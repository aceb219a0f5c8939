/*
 * Builds the marker formats written beside received content and decides whether a marked copy may
 * be sent; an atomic switch shared by the process turns the written markers on or off for later
 * calls.
 */
#include "client/clip/clipmark.h"

#include <algorithm>

#include "client/engine/engine.h"
#include "client/core/i18n.h"

namespace tandril {

std::atomic<bool> markReceived{true};

void setMarkReceived(bool on) { markReceived.store(on); }

std::vector<clipMark> receivedClipMarks() {
  const base::Bytes zero(4, 0);
  return {
      {kExcludeFormat, zero},
      {"CanIncludeInClipboardHistory", zero},
      {"CanUploadToCloudClipboard", zero},
  };
}

std::vector<clipMark> currentReceivedMarks() {
  if (!markReceived.load()) return {};
  return receivedClipMarks();
}

bool checkClipMarks(Engine& e, const ClipItem& item) {
  const bool gateOpen = e.manualGateOpen();
  if (std::find(item.Types.begin(), item.Types.end(), kExcludeFormat) == item.Types.end()) return true;
  if (gateOpen) return true;
  bool expected = false;
  // The exchange succeeds for one caller, so later items are held back without a log line.
  if (e.markedWarned.compare_exchange_strong(expected, true)) e.log("%s", T("engine.marked.skip"));
  return false;
}

}  // namespace tandril
