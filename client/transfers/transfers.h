#pragma once
// The transfer area's panes and windows. Each install call fills its share of the UI's
// pane hooks; installTransfers runs them all, once per UI, on the GUI thread.
namespace tandril {

class UI;

void installTransfers(UI& ui);

void installTransferRows(UI& ui);  // rows, received history
void installFeedback(UI& ui);      // delivery-result and device-joined windows
void installConfirm(UI& ui);       // the send confirmation
void installQuickPick(UI& ui);     // the device quick-pick
void installFolder(UI& ui);        // folder settings and folder sending
void installDrop(UI& ui);          // dropped files
void installUpdate(UI& ui);        // the update check and its dialog

}  // namespace tandril
