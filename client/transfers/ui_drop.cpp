#include "client/transfers/transfers.h"

namespace tandril {

void installDrop(UI&) {}

}  // namespace tandril
