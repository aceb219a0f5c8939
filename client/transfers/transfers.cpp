/*
 * Passes one UI through seven installers in turn, the one for rows first.
 */
#include "client/transfers/transfers.h"

namespace tandril {

void installTransfers(UI& ui) {
  installTransferRows(ui);
  installFeedback(ui);
  installConfirm(ui);
  installQuickPick(ui);
  installFolder(ui);
  installDrop(ui);
  installUpdate(ui);
}

}  // namespace tandril
