#include "client/transfers/transfers.h"

namespace tandril {

void installUpdate(UI&) {}

}  // namespace tandril
