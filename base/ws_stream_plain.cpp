// The WebSocket stream without TLS.
#include <boost/asio/post.hpp>

#include "base/ws_stream_beast.h"

namespace base {

namespace {

class PlainWsStream final : public BeastWsStream<boost::beast::tcp_stream> {
 public:
  explicit PlainWsStream(const WsStrand& strand) : BeastWsStream(strand) {}

  void AsyncTlsHandshake(Handler done) override {
    boost::asio::post(ws_.get_executor(), [done = std::move(done)] { done(boost::system::error_code()); });
  }
};

}  // namespace

std::unique_ptr<WsStream> NewPlainWsStream(const WsStrand& strand) { return std::make_unique<PlainWsStream>(strand); }

}  // namespace base
