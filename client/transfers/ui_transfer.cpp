#include "client/transfers/transfers.h"

namespace tandril {

void installTransferRows(UI&) {}

}  // namespace tandril
