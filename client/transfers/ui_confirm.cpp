#include "client/transfers/transfers.h"

namespace tandril {

void installConfirm(UI&) {}

}  // namespace tandril
