#pragma once
// The Beast WebSocket stream under WsConn and under the devservice's relay connections,
// behind a small interface: Beast's WebSocket code is compiled once (ws_stream_beast.cpp)
// for every kind of connection. Only for the WebSocket files of base and of the
// devservice's relay: it brings in Asio and Beast.
//
// Every completion handler runs on the strand (or the executor) the stream was made with.
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace base {

using WsStrand = boost::asio::strand<boost::asio::io_context::executor_type>;

class WsStream {
 public:
  using Handler = std::function<void(boost::system::error_code)>;

  virtual ~WsStream() = default;

  // Closes the TCP socket; pending operations complete with an error.
  virtual void CloseSocket() = 0;
  // Closes it with a reset: what it has not sent yet is dropped, and the peer learns of the end
  // even while it reads nothing.
  virtual void ResetSocket() = 0;
  virtual void AsyncConnect(const boost::asio::ip::tcp::resolver::results_type& endpoints, Handler done) = 0;
  virtual void SetNoDelay() = 0;
  // The client side of the TLS handshake; without TLS it completes at once.
  virtual void AsyncTlsHandshake(Handler done) = 0;
  // Sets no Beast timeouts, the request headers and the read limit, then sends the
  // upgrade request; the server's answer goes into `res`, which must outlive the call.
  virtual void AsyncUpgrade(const std::vector<std::pair<std::string, std::string>>& headers, size_t read_limit,
                            boost::beast::websocket::response_type& res, const std::string& host,
                            const std::string& target, Handler done) = 0;
  // Called for every pong received (from inside reads), with its payload.
  virtual void OnPong(std::function<void(std::string_view payload)> f) = 0;
  // Called for every ping received (from inside reads), before its pong is written.
  virtual void OnPing(std::function<void()> f) = 0;
  // The server side: pings read from now on are not answered; each goes to f (from inside
  // reads, in order) with its payload, for an AsyncPong when the server will. Instead of OnPing.
  virtual void HoldPings(std::function<void(std::string payload)> f) = 0;
  virtual void AsyncRead(boost::beast::flat_buffer& buf, Handler done) = 0;
  // The kind of the message last read.
  virtual bool GotBinary() const = 0;
  // The code of the server's close frame.
  virtual uint16_t CloseCode() const = 0;
  // The data must stay valid until `done` runs.
  virtual void AsyncWrite(bool binary, boost::asio::const_buffer data, Handler done) = 0;
  // A ping with a payload of at most 125 bytes.
  virtual void AsyncPing(std::string_view payload, Handler done) = 0;
  // A pong with a payload of at most 125 bytes; one at a time.
  virtual void AsyncPong(std::string_view payload, Handler done) = 0;
  virtual void AsyncClose(const boost::beast::websocket::close_reason& reason, Handler done) = 0;

  // The server side. Answers the upgrade request `req`, read already, and blocks until the
  // answer is written; `handshake_timeout` limits the closing handshake.
  virtual boost::system::error_code Accept(const boost::beast::websocket::request_type& req, size_t read_limit,
                                           std::chrono::seconds handshake_timeout) = 0;
  // Shuts the TCP connection down both ways (CloseSocket still closes it).
  virtual void ShutdownSocket() = 0;
  virtual boost::asio::ip::tcp::socket::native_handle_type NativeSocket() = 0;
  // Corked, the socket sends only full segments until uncorked (or 200 ms later): for writes
  // queued back to back. Where the system has no cork, it does nothing.
  void Cork(bool on);
};

std::unique_ptr<WsStream> NewPlainWsStream(const WsStrand& strand);
// Verifies the peer against the system's trust store plus TANDRIL_CA_FILE when set, with
// `host` as the name to check and, unless it is an IP address, to send as SNI.
Result<std::unique_ptr<WsStream>> NewTlsWsStream(const WsStrand& strand, const std::string& host);

}  // namespace base
