#pragma once
// WsStreams on the server side, over a connection a server accepted and read the upgrade
// request from (then WsStream::Accept). For the devservice's relay; it brings in Asio and
// Beast.
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <memory>

#include "base/ws_stream.h"

namespace base {

using WsTlsSocket = boost::beast::ssl_stream<boost::beast::tcp_stream>;

std::unique_ptr<WsStream> AcceptedPlainWsStream(boost::beast::tcp_stream&& s);
// After the TLS handshake; the stream's TLS context must outlive the WsStream.
std::unique_ptr<WsStream> AcceptedTlsWsStream(WsTlsSocket&& s);

}  // namespace base
