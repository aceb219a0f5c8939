#pragma once
// Marker formats: the three written beside received content so that other clipboard
// tools leave it alone, and the one honoured on collected copies.
#include <atomic>
#include <vector>

#include "client/clip/clipboard.h"
#include "client/clip/winclip.h"

namespace tandril {

class Engine;

// Whether received content is written with the marks ("mark_received_clip"); true at start.
extern std::atomic<bool> markReceived;
void setMarkReceived(bool on);

// "ExcludeClipboardContentFromMonitorProcessing", "CanIncludeInClipboardHistory",
// "CanUploadToCloudClipboard", each a 32-bit 0.
std::vector<clipMark> receivedClipMarks();
// The received marks while markReceived is set, else none.
std::vector<clipMark> currentReceivedMarks();

// Whether a collected item may be sent as far as its marks go: content its source marked
// "don't monitor" passes only while the manual gate is open (the gate is only read). The
// first item held back of a run logs engine.marked.skip.
bool checkClipMarks(Engine& e, const ClipItem& item);

}  // namespace tandril
