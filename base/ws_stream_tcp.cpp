// The transports of the WebSocket stream: TCP, and TLS over TCP (one file: they share
// most of what they compile).
#include <openssl/ssl.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstdlib>
#ifdef __linux__
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include "base/tls_roots.h"
#include "base/ws_accept.h"
#include "base/ws_transport.h"

namespace base {

// Uncorking sends a partial segment that was held back. A failure is ignored, as corking changes
// how data is packed and not what is sent. With TLS, too, the option goes to the TCP socket
// underneath.
void WsStream::Cork(bool on) {
#ifdef TCP_CORK
  const int v = on ? 1 : 0;
  ::setsockopt(NativeSocket(), IPPROTO_TCP, TCP_CORK, &v, sizeof v);
#else
  (void)on;
#endif
}

namespace {

// Closes the socket and ends the reads and writes waiting on it. The operations are
// cancelled first: under wine a closed socket keeps a send that its peer does not take
// pending, and the connection's thread would wait for it for ever.
void closeSocket(boost::asio::ip::tcp::socket& s) {
  // Errors are dropped, so that closing a socket which is already closed does no harm.
  boost::system::error_code ec;
  s.cancel(ec);
  s.close(ec);
}

// Closes with a reset: what waits to be sent is dropped, and the peer sees the end at once.
void resetSocket(boost::asio::ip::tcp::socket& s) {
  boost::system::error_code ec;
  // Lingering for 0 seconds is what turns the close into a reset, so it must be set before
  // closing.
  s.set_option(boost::asio::socket_base::linger(true, 0), ec);
  closeSocket(s);
}

// Carries the WebSocket bytes over bare TCP. What it starts asynchronously completes on the
// executor of the tcp_stream; the blocking overloads use the socket directly and report through
// ec.
class PlainTransport final : public WsTransport {
 public:
  explicit PlainTransport(const WsStrand& strand) : s_(strand) {}
  // A connection accepted elsewhere keeps the executor it was made with.
  explicit PlainTransport(boost::beast::tcp_stream&& s) : s_(std::move(s)) {}

  boost::asio::any_io_executor executor() override { return s_.get_executor(); }

  void ReadSome(boost::asio::mutable_buffer into, IoHandler done) override {
    s_.async_read_some(into, bound(std::move(done)));
  }

  void WriteSome(const WsBuffers& from, IoHandler done) override { s_.async_write_some(from, bound(std::move(done))); }

  void Teardown(boost::beast::role_type role, DoneHandler done) override {
    // Ends the TCP connection in order, waiting for the peer's end, whereas CloseSocket waits for
    // nothing.
    boost::beast::websocket::async_teardown(role, s_.socket(), bound(std::move(done)));
  }

  void CloseSocket() override { closeSocket(s_.socket()); }

  void ResetSocket() override { resetSocket(s_.socket()); }

  void Connect(const boost::asio::ip::tcp::resolver::results_type& endpoints, DoneHandler done) override {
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
    s_.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  }

  boost::asio::ip::tcp::socket::native_handle_type NativeSocket() override { return s_.socket().native_handle(); }

  void TlsHandshake(DoneHandler done) override {
    // Completes through the executor, so that done does not run before this call has returned.
    boost::asio::post(s_.get_executor(), [done = std::move(done)]() mutable { std::move(done)(boost::system::error_code()); });
  }

 private:
  boost::beast::tcp_stream s_;
};

namespace ssl = boost::asio::ssl;

bool isIpLiteral(const std::string& host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  return !ec;
}

// Puts TLS between the WebSocket stream and TCP. Reads, writes and the teardown go through the TLS
// stream, while connecting, closing and socket options go to the TCP stream below it. On a dialled
// connection Verify comes first, then Connect, then TlsHandshake; data can flow after that.
class TlsTransport final : public WsTransport {
 public:
  // Members are initialised in the order they are declared, so ctx_ already owns the context when
  // s_ is built from it.
  TlsTransport(std::unique_ptr<ssl::context> c, const WsStrand& strand) : ctx_(std::move(c)), s_(strand, *ctx_) {}
  explicit TlsTransport(WsTlsSocket&& s) : s_(std::move(s)) {}

  // Peer verification with `host`, and SNI unless it is an IP address.
  Error Verify(const std::string& host) {
    boost::system::error_code ec;
    // Must be set before the handshake, which is when the certificate is judged. verify_peer
    // checks the chain of trust; the callback adds the check that the certificate is for this
    // host.
    s_.set_verify_mode(ssl::verify_peer, ec);
    if (!ec) s_.set_verify_callback(ssl::host_name_verification(host), ec);
    if (ec) return Error("tls: " + ec.message());
    // Server name indication carries DNS names and no address literals. The call returns 0 on
    // failure, unlike the ones above that fill ec.
    if (!isIpLiteral(host) && !SSL_set_tlsext_host_name(s_.native_handle(), host.c_str()))
      return Error("tls: cannot set the server name");
    return Error();
  }

  boost::asio::any_io_executor executor() override { return s_.get_executor(); }

  void ReadSome(boost::asio::mutable_buffer into, IoHandler done) override {
    s_.async_read_some(into, bound(std::move(done)));
  }

  void WriteSome(const WsBuffers& from, IoHandler done) override { s_.async_write_some(from, bound(std::move(done))); }

  void Teardown(boost::beast::role_type role, DoneHandler done) override {
    using boost::beast::websocket::async_teardown;
    // Called unqualified, so that argument-dependent lookup finds the overload for TLS streams,
    // which shuts TLS down before TCP. Passing the bare socket would skip that part.
    async_teardown(role, s_, bound(std::move(done)));
  }

  // Closes TCP under the TLS stream without a TLS shutdown, so it does not depend on the peer.
  void CloseSocket() override { closeSocket(lowest().socket()); }

  void ResetSocket() override { resetSocket(lowest().socket()); }

  void Connect(const boost::asio::ip::tcp::resolver::results_type& endpoints, DoneHandler done) override {
    // Sets up TCP alone; the TLS handshake is a separate step once this has succeeded.
    lowest().async_connect(endpoints, [done = std::move(done)](boost::system::error_code ec,
                                                               const boost::asio::ip::tcp::endpoint&) mutable {
      std::move(done)(ec);
    });
  }

  void SetNoDelay() override {
    boost::system::error_code ignored;
    lowest().socket().set_option(boost::asio::ip::tcp::no_delay(true), ignored);
  }

  size_t ReadSome(boost::asio::mutable_buffer into, boost::system::error_code& ec) override {
    // One read may have to fetch a whole TLS record from the socket before it can return a byte.
    return s_.read_some(into, ec);
  }

  size_t WriteSome(const WsBuffers& from, boost::system::error_code& ec) override { return s_.write_some(from, ec); }

  void Teardown(boost::beast::role_type role, boost::system::error_code& ec) override {
    using boost::beast::websocket::teardown;
    teardown(role, s_, ec);
  }

  void ShutdownSocket() override {
    boost::system::error_code ec;
    lowest().socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  }

  boost::asio::ip::tcp::socket::native_handle_type NativeSocket() override {
    // The TCP socket below TLS: fit for socket options, but data read or written on it directly
    // would break the TLS stream.
    return lowest().socket().native_handle();
  }

  // Takes the client's role, so it is for dialled connections.
  void TlsHandshake(DoneHandler done) override { s_.async_handshake(ssl::stream_base::client, bound(std::move(done))); }

 private:
  boost::beast::tcp_stream& lowest() { return boost::beast::get_lowest_layer(s_); }

  // Declared first so that it goes last: the stream refers to it. Null when the stream
  // came with a context of its own.
  std::unique_ptr<ssl::context> ctx_;
  WsTlsSocket s_;
};

}  // namespace

std::unique_ptr<WsStream> NewPlainWsStream(const WsStrand& strand) {
  return NewBeastWsStream(std::make_unique<PlainTransport>(strand));
}

std::unique_ptr<WsStream> AcceptedPlainWsStream(boost::beast::tcp_stream&& s) {
  return NewBeastWsStream(std::make_unique<PlainTransport>(std::move(s)));
}

// Everything that can fail here does so before a connection is tried, and the caller gets the
// error in place of a stream.
Result<std::unique_ptr<WsStream>> NewTlsWsStream(const WsStrand& strand, const std::string& host) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  if (Error e = AddSystemRoots(ctx->native_handle())) return e;
  // A variable that is unset or empty is skipped. A file that cannot be loaded is an error rather
  // than a silent return to the system's roots alone.
  if (const char* ca = std::getenv("TANDRIL_CA_FILE"); ca && *ca) {
    ctx->load_verify_file(ca, ec);
    if (ec) return Error("tls: cannot load TANDRIL_CA_FILE: " + ec.message());
  }
  // Refuses TLS 1.0 and 1.1. It comes before the transport is made, because a TLS stream takes its
  // protocol limits from the context at creation.
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  auto t = std::make_unique<TlsTransport>(std::move(ctx), strand);
  // Done while t still has its concrete type, as the stream made below holds it as a WsTransport.
  if (Error e = t->Verify(host)) return e;
  return NewBeastWsStream(std::move(t));
}

// Does not call Verify: the socket keeps the verification settings and the context it came with.
std::unique_ptr<WsStream> AcceptedTlsWsStream(WsTlsSocket&& s) {
  return NewBeastWsStream(std::make_unique<TlsTransport>(std::move(s)));
}

}  // namespace base
