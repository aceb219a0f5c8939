#pragma once
// BeastWsStream over TLS. Beast's operations over TLS are too many for one file to
// compile quickly: the upgrade is instantiated in ws_stream_tls_upgrade.cpp, the reads
// and writes in ws_stream_tls_io.cpp, the rest in ws_stream_tls.cpp.
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/ws_stream_beast.h"

namespace base {

using TlsWsNext = boost::beast::ssl_stream<boost::beast::tcp_stream>;

extern template void BeastWsStream<TlsWsNext>::AsyncUpgrade(const std::vector<std::pair<std::string, std::string>>&,
                                                           size_t, boost::beast::websocket::response_type&,
                                                           const std::string&, const std::string&, Handler);
extern template void BeastWsStream<TlsWsNext>::AsyncRead(boost::beast::flat_buffer&, Handler);
extern template void BeastWsStream<TlsWsNext>::AsyncWrite(bool, boost::asio::const_buffer, Handler);
extern template void BeastWsStream<TlsWsNext>::AsyncPing(std::string_view, Handler);
extern template void BeastWsStream<TlsWsNext>::AsyncClose(const boost::beast::websocket::close_reason&, Handler);

}  // namespace base
