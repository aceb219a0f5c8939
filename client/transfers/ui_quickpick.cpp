#include "client/transfers/transfers.h"

namespace tandril {

void installQuickPick(UI&) {}

}  // namespace tandril
