// The WebSocket stream over TLS.
#include <openssl/ssl.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdlib>

#include "base/tls_roots.h"
#include "base/ws_stream_beast.h"

namespace base {

namespace {

namespace ssl = boost::asio::ssl;

using TlsWsNext = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// Prepares a TLS client context with its root certificates and a TLS 1.2 floor, then moves it into
// the stream that will own it. Peer checks and the server name are set right after construction,
// because the handshake, which the caller starts later, works from them. An error from the roots
// or from those checks is returned in place of a stream.
bool isIpLiteral(const std::string& host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  return !ec;
}

// Holds the TLS context; a base of TlsWsStream ahead of the stream, so that it goes last.
struct TlsContextHolder {
  explicit TlsContextHolder(std::unique_ptr<ssl::context> c) : ctx(std::move(c)) {}
  std::unique_ptr<ssl::context> ctx;
};

class TlsWsStream final : private TlsContextHolder, public BeastWsStream<TlsWsNext> {
 public:
  // Bases are built in declaration order, so `ctx` is already filled when `*ctx` is passed to the
  // stream.
  TlsWsStream(std::unique_ptr<ssl::context> c, const WsStrand& strand)
      : TlsContextHolder(std::move(c)), BeastWsStream(strand, *ctx) {}

  // Peer verification with `host`, and SNI unless it is an IP address.
  Error Verify(const std::string& host) {
    boost::system::error_code ec;
    auto& s = ws_.next_layer();
    s.set_verify_mode(ssl::verify_peer, ec);
    if (!ec) s.set_verify_callback(ssl::host_name_verification(host), ec);
    if (ec) return Error("tls: " + ec.message());
    // SNI carries DNS names only; an IP host is still matched against the certificate by the
    // callback above.
    if (!isIpLiteral(host) && !SSL_set_tlsext_host_name(s.native_handle(), host.c_str()))
      return Error("tls: cannot set the server name");
    return Error();
  }

  void AsyncTlsHandshake(Handler done) override {
    ws_.next_layer().async_handshake(ssl::stream_base::client,
                                     [done = std::move(done)](boost::system::error_code ec) { done(ec); });
  }
};

}  // namespace

Result<std::unique_ptr<WsStream>> NewTlsWsStream(const WsStrand& strand, const std::string& host) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  if (Error e = AddSystemRoots(ctx->native_handle())) return e;
  // Unset and empty are treated alike; a file named here adds to the system roots.
  if (const char* ca = std::getenv("TANDRIL_CA_FILE"); ca && *ca) {
    ctx->load_verify_file(ca, ec);
    if (ec) return Error("tls: cannot load TANDRIL_CA_FILE: " + ec.message());
  }
  // A TLS session copies its version limits from the context when created, so this comes before
  // the stream is made.
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  auto s = std::make_unique<TlsWsStream>(std::move(ctx), strand);
  if (Error e = s->Verify(host)) return e;
  return std::unique_ptr<WsStream>(std::move(s));
}

}  // namespace base
