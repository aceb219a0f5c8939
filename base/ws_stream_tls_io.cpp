// The reads and writes of the WebSocket stream over TLS.
#include "base/ws_stream_tls.h"

namespace base {

template void BeastWsStream<TlsWsNext>::AsyncRead(boost::beast::flat_buffer&, Handler);
template void BeastWsStream<TlsWsNext>::AsyncWrite(bool, boost::asio::const_buffer, Handler);
template void BeastWsStream<TlsWsNext>::AsyncPing(std::string_view, Handler);
template void BeastWsStream<TlsWsNext>::AsyncClose(const boost::beast::websocket::close_reason&, Handler);

}  // namespace base
