// The relay's WebSocket connections without TLS.
#include "devservice/relay_ws.h"

namespace devservice {

template void Relay::run<PlainConn>(PlainConn&&, const BeastRequest&, const std::string&, bool, int64_t, int64_t);
template void refuse<PlainConn>(PlainConn&, const Request&, int, const std::string&);

}  // namespace devservice
