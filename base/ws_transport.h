#pragma once
// The byte stream under the Beast WebSocket stream, behind virtual calls: the WebSocket
// code (ws_stream_beast.cpp) is compiled once for every kind of connection, and each kind
// (TCP, TLS; ws_stream_tcp.cpp) compiles only its own reads and writes. Only for base's
// WebSocket files: it brings in Asio and Beast.
#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/ws_stream.h"

namespace base {

// At most this many pieces of a write go into one write_some; the rest wait for the next.
struct WsBuffers {
  std::array<boost::asio::const_buffer, 16> pieces;
  size_t count = 0;
  const boost::asio::const_buffer* begin() const { return pieces.data(); }
  const boost::asio::const_buffer* end() const { return pieces.data() + count; }
};

class WsTransport {
 public:
  using IoHandler = boost::asio::any_completion_handler<void(boost::system::error_code, size_t)>;
  using DoneHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  virtual ~WsTransport() = default;
  virtual boost::asio::any_io_executor executor() = 0;
  virtual void ReadSome(boost::asio::mutable_buffer into, IoHandler done) = 0;
  virtual void WriteSome(const WsBuffers& from, IoHandler done) = 0;
  // The end of the connection under a closed WebSocket (TLS close, then TCP).
  virtual void Teardown(boost::beast::role_type role, DoneHandler done) = 0;
  virtual void CloseSocket() = 0;
  virtual void ResetSocket() = 0;
  virtual void Connect(const boost::asio::ip::tcp::resolver::results_type& endpoints, DoneHandler done) = 0;
  virtual void SetNoDelay() = 0;
  // The client side of the TLS handshake; without TLS it completes at once.
  virtual void TlsHandshake(DoneHandler done) = 0;
  // Blocking reads and writes, for a server's upgrade.
  virtual size_t ReadSome(boost::asio::mutable_buffer into, boost::system::error_code& ec) = 0;
  virtual size_t WriteSome(const WsBuffers& from, boost::system::error_code& ec) = 0;
  virtual void Teardown(boost::beast::role_type role, boost::system::error_code& ec) = 0;
  virtual void ShutdownSocket() = 0;
  virtual boost::asio::ip::tcp::socket::native_handle_type NativeSocket() = 0;

 protected:
  // A handler for Beast's and Asio's operations: on the connection's strand, which is
  // where every handler given here runs (Beast posts to a handler's executor, and an
  // erased handler's own executor cannot be posted to).
  template <class Handler>
  auto bound(Handler&& h) {
    return boost::asio::bind_executor(executor(), std::forward<Handler>(h));
  }
};

// Takes the pings out of what a server reads (client frames, masked), so that the WebSocket
// stream does not answer them; each goes to the hook instead, whole, in the order read.
class WsPingFilter {
 public:
  explicit WsPingFilter(std::function<void(std::string payload)> onPing) : onPing_(std::move(onPing)) {}
  void Read(WsTransport& t, boost::asio::mutable_buffer into, WsTransport::IoHandler done);

 private:
  // Runs bytes read through: all but the pings go to out_.
  void take(const uint8_t* p, size_t n);
  // Hands out what waits in out_; how much went into `into`.
  size_t give(boost::asio::mutable_buffer into);

  std::function<void(std::string)> onPing_;
  std::vector<uint8_t> raw_;
  std::string out_;
  size_t outPos_ = 0;
  // The frame being read: its head (held until whole), then its payload.
  uint8_t head_[14] = {};
  size_t headLen_ = 0;
  bool inPayload_ = false;
  bool ping_ = false;
  uint64_t left_ = 0;
  std::string ping_payload_;
};

// The Next layer of the WebSocket stream: a WsTransport with the stream interface Beast
// asks for.
class WsNext {
 public:
  using executor_type = boost::asio::any_io_executor;

  explicit WsNext(std::unique_ptr<WsTransport> t) : t_(std::move(t)) {}

  executor_type get_executor() { return t_->executor(); }
  WsTransport& transport() { return *t_; }
  // Asynchronous reads from now on go through a WsPingFilter with this hook.
  void HoldPings(std::function<void(std::string payload)> onPing) {
    pings_ = std::make_unique<WsPingFilter>(std::move(onPing));
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](WsTransport::IoHandler h, boost::asio::mutable_buffer into) {
          if (pings_)
            pings_->Read(*t_, into, std::move(h));
          else
            t_->ReadSome(into, std::move(h));
        },
        token, first(buffers));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](WsTransport::IoHandler h, const WsBuffers& b) { t_->WriteSome(b, std::move(h)); }, token,
        pieces(buffers));
  }

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    return t_->ReadSome(first(buffers), ec);
  }
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers) {
    return orThrow([&](boost::system::error_code& ec) { return read_some(buffers, ec); });
  }
  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
    return t_->WriteSome(pieces(buffers), ec);
  }
  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers) {
    return orThrow([&](boost::system::error_code& ec) { return write_some(buffers, ec); });
  }

 private:
  template <class Op>
  static size_t orThrow(Op op) {
    boost::system::error_code ec;
    size_t n = op(ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // A read takes the first piece that has room.
  template <class MutableBuffers>
  static boost::asio::mutable_buffer first(const MutableBuffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it)
      if (boost::asio::mutable_buffer piece = *it; piece.size()) return piece;
    return {};
  }
  template <class ConstBuffers>
  static WsBuffers pieces(const ConstBuffers& buffers) {
    WsBuffers b;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && b.count < b.pieces.size(); ++it)
      if (boost::asio::const_buffer piece = *it; piece.size()) b.pieces[b.count++] = piece;
    return b;
  }

  std::unique_ptr<WsTransport> t_;
  std::unique_ptr<WsPingFilter> pings_;
};

// Found by Beast through argument-dependent lookup.
inline void beast_close_socket(WsNext& next) { next.transport().CloseSocket(); }

inline void teardown(boost::beast::role_type role, WsNext& next, boost::system::error_code& ec) {
  next.transport().Teardown(role, ec);
}

template <class Handler>
void async_teardown(boost::beast::role_type role, WsNext& next, Handler&& handler) {
  boost::asio::async_initiate<Handler, void(boost::system::error_code)>(
      [&next, role](WsTransport::DoneHandler h) { next.transport().Teardown(role, std::move(h)); }, handler);
}

// A WsStream on the transport.
std::unique_ptr<WsStream> NewBeastWsStream(std::unique_ptr<WsTransport> transport);

}  // namespace base
