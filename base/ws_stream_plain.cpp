// The WebSocket stream without TLS.
#include <boost/asio/post.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "base/ws_accept.h"
#include "base/ws_transport.h"

namespace base {

namespace {

// Moves the bytes of a WebSocket stream over bare TCP. The asynchronous calls run on the executor
// of the tcp_stream, the strand for a dialled connection, and the blocking ones go straight to its
// socket. Reads and writes may transfer less than asked for, so the layer above repeats them.
class PlainTransport final : public WsTransport {
 public:
  explicit PlainTransport(const WsStrand& strand) : s_(strand) {}
  explicit PlainTransport(boost::beast::tcp_stream&& s) : s_(std::move(s)) {}

  boost::asio::any_io_executor executor() override { return s_.get_executor(); }

  void ReadSome(boost::asio::mutable_buffer into, IoHandler done) override {
    s_.async_read_some(into, bound(std::move(done)));
  }

  void WriteSome(const WsBuffers& from, IoHandler done) override { s_.async_write_some(from, bound(std::move(done))); }

  void Teardown(boost::beast::role_type role, DoneHandler done) override {
    // In Beast's teardown a server ends its sending side first, while a client waits for that end
    // before it closes.
    boost::beast::websocket::async_teardown(role, s_.socket(), bound(std::move(done)));
  }

  void CloseSocket() override {
    boost::system::error_code ec;
    s_.socket().close(ec);
  }

  void Connect(const boost::asio::ip::tcp::resolver::results_type& endpoints, DoneHandler done) override {
    // The lambda names no executor of its own, so it runs on that of the stream.
    s_.async_connect(endpoints, [done = std::move(done)](boost::system::error_code ec,
                                                         const boost::asio::ip::tcp::endpoint&) mutable {
      std::move(done)(ec);
    });
  }

  void SetNoDelay() override {
    boost::system::error_code ignored;
    s_.socket().set_option(boost::asio::ip::tcp::no_delay(true), ignored);
  }

  size_t ReadSome(boost::asio::mutable_buffer into, boost::system::error_code& ec) override {
    // Blocks the calling thread; the timeouts of tcp_stream do not cover it.
    return s_.socket().read_some(into, ec);
  }

  size_t WriteSome(const WsBuffers& from, boost::system::error_code& ec) override {
    return s_.socket().write_some(from, ec);
  }

  void Teardown(boost::beast::role_type role, boost::system::error_code& ec) override {
    boost::beast::websocket::teardown(role, s_.socket(), ec);
  }

  void ShutdownSocket() override {
    boost::system::error_code ec;
    // Keeps the descriptor open but ends a read blocked on it. The error of an unconnected socket
    // is dropped.
    s_.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  }

  boost::asio::ip::tcp::socket::native_handle_type NativeSocket() override { return s_.socket().native_handle(); }

  void TlsHandshake(DoneHandler done) override {
    // Posted although there is nothing to do, so that done does not run inside the call and
    // callers can treat both transports alike.
    boost::asio::post(s_.get_executor(), [done = std::move(done)]() mutable { std::move(done)(boost::system::error_code()); });
  }

 private:
  boost::beast::tcp_stream s_;
};

}  // namespace

std::unique_ptr<WsStream> NewPlainWsStream(const WsStrand& strand) {
  return NewBeastWsStream(std::make_unique<PlainTransport>(strand));
}

// Takes over a connected socket together with the executor it came with, so no connect follows.
std::unique_ptr<WsStream> AcceptedPlainWsStream(boost::beast::tcp_stream&& s) {
  return NewBeastWsStream(std::make_unique<PlainTransport>(std::move(s)));
}

}  // namespace base
