/*
 * Carries a client's WebSocket calls to a Beast stream built over the layer given as the template
 * argument. Socket calls reach down to the lowest layer, while messages, pings and the close go
 * through the WebSocket layer; results come back through the handler passed in. The TCP connect
 * comes first, then a TLS handshake where there is one, then AsyncUpgrade, and messages after
 * that. A derived class supplies the methods of WsStream that stay pure here.
 */
#pragma once
// WsStream on a Beast websocket::stream<Next>, for ws_stream_plain.cpp and
// ws_stream_tls.cpp, which instantiate it for one Next each. The TLS handshake is left
// to them.
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <utility>

#include "base/ws_stream.h"

namespace base {

// The lowest layer of Next must offer socket() and async_connect, as a Beast tcp_stream does.
template <class Next>
class BeastWsStream : public WsStream {
 public:
  // The arguments go on to the constructor of Next, which the stream holds by value.
  template <class... Args>
  explicit BeastWsStream(Args&&... args) : ws_(std::forward<Args>(args)...) {}

  void CloseSocket() override {
    boost::system::error_code ec;
    // The error is dropped, so closing twice does no harm.
    boost::beast::get_lowest_layer(ws_).socket().close(ec);
  }

  void AsyncConnect(const boost::asio::ip::tcp::resolver::results_type& endpoints, Handler done) override {
    // Tries the endpoints in turn until one connects; which one it was is not passed on.
    boost::beast::get_lowest_layer(ws_).async_connect(
        endpoints,
        [done = std::move(done)](boost::system::error_code ec, const boost::asio::ip::tcp::endpoint&) { done(ec); });
  }

  void SetNoDelay() override {
    boost::system::error_code ignored;
    // Needs an open socket, so it belongs after the connect. A failure costs latency at worst and
    // is ignored.
    boost::beast::get_lowest_layer(ws_).socket().set_option(boost::asio::ip::tcp::no_delay(true), ignored);
  }

  void AsyncUpgrade(const std::vector<std::pair<std::string, std::string>>& headers, size_t read_limit,
                    boost::beast::websocket::response_type& res, const std::string& host, const std::string& target,
                    Handler done) override;

  void OnPong(std::function<void(std::string_view)> f) override {
    // Replaces a callback set before. f is called without a check, so it must not be empty, and
    // the payload view lasts for the call.
    ws_.control_callback([f = std::move(f)](boost::beast::websocket::frame_type kind, boost::beast::string_view p) {
      if (kind == boost::beast::websocket::frame_type::pong) f(std::string_view(p.data(), p.size()));
    });
  }

  bool GotBinary() const override { return ws_.got_binary(); }

  uint16_t CloseCode() const override { return ws_.reason().code; }

  void AsyncRead(boost::beast::flat_buffer& buf, Handler done) override;
  void AsyncWrite(bool binary, boost::asio::const_buffer data, Handler done) override;
  void AsyncPing(std::string_view payload, Handler done) override;
  void AsyncClose(const boost::beast::websocket::close_reason& reason, Handler done) override;

 protected:
  // Protected, so that a derived class can reach the layer below for its handshake.
  boost::beast::websocket::stream<Next> ws_;
};

template <class Next>
void BeastWsStream<Next>::AsyncUpgrade(const std::vector<std::pair<std::string, std::string>>& headers,
                                       size_t read_limit, boost::beast::websocket::response_type& res,
                                       const std::string& host, const std::string& target, Handler done) {
  namespace websocket = boost::beast::websocket;
  // Switches off Beast's own limits and keep-alive pings; a stuck operation ends when the socket
  // is closed.
  ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
  // Copies the headers, because the stream keeps the decorator after this call returns.
  ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [k, v] : headers) req.set(k, v);
  }));
  ws_.read_message_max(read_limit);
  // A message goes out as one frame, masked and written in pieces of the write buffer:
  // room for a whole relay frame, so that one takes a single write.
  ws_.auto_fragment(false);
  ws_.write_buffer_bytes(size_t(1) << 17);
  ws_.async_handshake(res, host, target, [done = std::move(done)](boost::system::error_code ec) { done(ec); });
}

template <class Next>
void BeastWsStream<Next>::AsyncRead(boost::beast::flat_buffer& buf, Handler done) {
  // Appends to buf; pings, pongs and close frames are handled along the way.
  ws_.async_read(buf, [done = std::move(done)](boost::system::error_code ec, size_t) { done(ec); });
}

template <class Next>
void BeastWsStream<Next>::AsyncWrite(bool binary, boost::asio::const_buffer data, Handler done) {
  // Set before the write starts, since the message takes its kind from the stream at that point.
  ws_.binary(binary);
  ws_.async_write(data, [done = std::move(done)](boost::system::error_code ec, size_t) { done(ec); });
}

template <class Next>
void BeastWsStream<Next>::AsyncPing(std::string_view payload, Handler done) {
  // Throws when the payload is longer than 125 bytes.
  boost::beast::websocket::ping_data data(payload.data(), payload.size());
  ws_.async_ping(data, [done = std::move(done)](boost::system::error_code ec) { done(ec); });
}

template <class Next>
void BeastWsStream<Next>::AsyncClose(const boost::beast::websocket::close_reason& reason, Handler done) {
  ws_.async_close(reason, [done = std::move(done)](boost::system::error_code ec) { done(ec); });
}

}  // namespace base
