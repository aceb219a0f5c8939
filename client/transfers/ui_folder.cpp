#include "client/transfers/transfers.h"

namespace tandril {

void installFolder(UI&) {}

}  // namespace tandril
