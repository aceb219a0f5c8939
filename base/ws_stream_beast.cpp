// WsStream on a Beast websocket::stream over a WsTransport: the one instantiation of
// Beast's WebSocket code, for connections with and without TLS alike.
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <utility>

#include "base/ws_transport.h"

namespace base {

namespace {

class BeastWsStream final : public WsStream {
 public:
  explicit BeastWsStream(std::unique_ptr<WsTransport> t) : ws_(WsNext(std::move(t))) {}

  void CloseSocket() override { ws_.next_layer().transport().CloseSocket(); }
  void ResetSocket() override { ws_.next_layer().transport().ResetSocket(); }

  void AsyncConnect(const boost::asio::ip::tcp::resolver::results_type& endpoints, Handler done) override {
    ws_.next_layer().transport().Connect(endpoints, std::move(done));
  }

  void SetNoDelay() override { ws_.next_layer().transport().SetNoDelay(); }

  void AsyncTlsHandshake(Handler done) override { ws_.next_layer().transport().TlsHandshake(std::move(done)); }

  void AsyncUpgrade(const std::vector<std::pair<std::string, std::string>>& headers, size_t read_limit,
                    boost::beast::websocket::response_type& res, const std::string& host, const std::string& target,
                    Handler done) override;

  void OnPong(std::function<void(std::string_view)> f) override {
    onPong_ = std::move(f);
    watchControl();
  }
  void OnPing(std::function<void()> f) override {
    onPing_ = std::move(f);
    watchControl();
  }

  bool GotBinary() const override { return ws_.got_binary(); }

  uint16_t CloseCode() const override { return ws_.reason().code; }

  void AsyncRead(boost::beast::flat_buffer& buf, Handler done) override;
  void AsyncWrite(bool binary, boost::asio::const_buffer data, Handler done) override;
  void AsyncPing(std::string_view payload, Handler done) override;
  void AsyncClose(const boost::beast::websocket::close_reason& reason, Handler done) override;

  boost::system::error_code Accept(const boost::beast::websocket::request_type& req, size_t read_limit,
                                   std::chrono::seconds handshake_timeout) override;

  void ShutdownSocket() override { ws_.next_layer().transport().ShutdownSocket(); }

  boost::asio::ip::tcp::socket::native_handle_type NativeSocket() override {
    return ws_.next_layer().transport().NativeSocket();
  }

 private:
  // One control callback serves both watchers.
  void watchControl() {
    ws_.control_callback([this](boost::beast::websocket::frame_type kind, boost::beast::string_view p) {
      if (kind == boost::beast::websocket::frame_type::pong && onPong_) onPong_(std::string_view(p.data(), p.size()));
      if (kind == boost::beast::websocket::frame_type::ping && onPing_) onPing_();
    });
  }

  boost::beast::websocket::stream<WsNext, false> ws_;
  std::function<void(std::string_view)> onPong_;
  std::function<void()> onPing_;
};

void BeastWsStream::AsyncUpgrade(const std::vector<std::pair<std::string, std::string>>& headers, size_t read_limit,
                                 boost::beast::websocket::response_type& res, const std::string& host,
                                 const std::string& target, Handler done) {
  namespace websocket = boost::beast::websocket;
  ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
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

void BeastWsStream::AsyncRead(boost::beast::flat_buffer& buf, Handler done) {
  ws_.async_read(buf, [done = std::move(done)](boost::system::error_code ec, size_t) { done(ec); });
}

void BeastWsStream::AsyncWrite(bool binary, boost::asio::const_buffer data, Handler done) {
  ws_.binary(binary);
  ws_.async_write(data, [done = std::move(done)](boost::system::error_code ec, size_t) { done(ec); });
}

void BeastWsStream::AsyncPing(std::string_view payload, Handler done) {
  boost::beast::websocket::ping_data data(payload.data(), payload.size());
  ws_.async_ping(data, [done = std::move(done)](boost::system::error_code ec) { done(ec); });
}

void BeastWsStream::AsyncClose(const boost::beast::websocket::close_reason& reason, Handler done) {
  ws_.async_close(reason, [done = std::move(done)](boost::system::error_code ec) { done(ec); });
}

boost::system::error_code BeastWsStream::Accept(const boost::beast::websocket::request_type& req, size_t read_limit,
                                                std::chrono::seconds handshake_timeout) {
  namespace websocket = boost::beast::websocket;
  ws_.set_option(websocket::stream_base::timeout{handshake_timeout, websocket::stream_base::none(), false});
  ws_.read_message_max(read_limit);
  ws_.auto_fragment(false);
  boost::system::error_code ec;
  ws_.accept(req, ec);
  return ec;
}

}  // namespace

std::unique_ptr<WsStream> NewBeastWsStream(std::unique_ptr<WsTransport> transport) {
  return std::make_unique<BeastWsStream>(std::move(transport));
}

}  // namespace base
