// The relay's WebSocket connections over TLS.
#include "devservice/relay_ws.h"

namespace devservice {

template void Relay::run<TlsConn>(TlsConn&&, const BeastRequest&, const std::string&, bool, int64_t, int64_t);
template void refuse<TlsConn>(TlsConn&, const Request&, int, const std::string&);

}  // namespace devservice
