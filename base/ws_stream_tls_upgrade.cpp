// The upgrade request of the WebSocket stream over TLS.
#include "base/ws_stream_tls.h"

namespace base {

template void BeastWsStream<TlsWsNext>::AsyncUpgrade(const std::vector<std::pair<std::string, std::string>>&, size_t,
                                                    boost::beast::websocket::response_type&, const std::string&,
                                                    const std::string&, Handler);

}  // namespace base
