#pragma once
// The Beast side of the server, for the files of this folder that take over upgraded
// connections. Not for other folders: it brings in Asio and Beast.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "base/ws_accept.h"
#include "devservice/server.h"

namespace devservice {

using BeastRequest = boost::beast::http::request<boost::beast::http::string_body>;
using BeastResponse = boost::beast::http::response<boost::beast::http::string_body>;

struct Upgrade {
  Request req;       // as the handlers see it
  BeastRequest raw;  // for the WebSocket accept
  std::unique_ptr<boost::beast::tcp_stream> plain;  // set without TLS
  std::unique_ptr<base::WsTlsSocket> tls;            // set with TLS
  std::string peer;  // "127.0.0.1:port"
};

// A response in Beast's form, ready to write.
BeastResponse ToBeast(const Request& req, const Response& res);

// Answers the upgrade request with `status` and `text` instead, and ends the connection.
void Refuse(Upgrade& up, int status, const std::string& text);

}  // namespace devservice
