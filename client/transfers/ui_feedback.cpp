#include "client/transfers/transfers.h"

namespace tandril {

void installFeedback(UI&) {}

}  // namespace tandril
