// WsStream on a Beast websocket::stream over a WsTransport: the one instantiation of
// Beast's WebSocket code, for connections with and without TLS alike.
#include <boost/beast/core.hpp>
#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/beast/websocket.hpp>
#include <cstring>
#include <utility>

#include "base/ws_transport.h"

namespace base {

namespace {

// Turns the calls of WsStream into operations of one websocket stream that reads and writes
// through a WsNext holding the transport. Socket calls, the connect and the TLS handshake go past
// the WebSocket layer to the transport; messages, pings and the close go through it. A client
// connects, does the TLS handshake and then upgrades, while a server starts with Accept. Pings and
// pongs are noticed inside reads, so a read must be outstanding for their callbacks to run.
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

  // The filter below the stream takes these pings out of the incoming bytes, so Beast neither
  // answers them nor shows them to the control callback.
  void HoldPings(std::function<void(std::string)> f) override { ws_.next_layer().HoldPings(std::move(f)); }

  bool GotBinary() const override { return ws_.got_binary(); }

  uint16_t CloseCode() const override { return ws_.reason().code; }

  void AsyncRead(boost::beast::flat_buffer& buf, Handler done) override;
  void AsyncWrite(bool binary, boost::asio::const_buffer data, Handler done) override;
  void AsyncPing(std::string_view payload, Handler done) override;
  void AsyncPong(std::string_view payload, Handler done) override;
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
    // Beast keeps one control callback and a new one replaces it, hence a shared lambda that looks
    // at both members when it runs. It captures this, so the object must stay at its address.
    ws_.control_callback([this](boost::beast::websocket::frame_type kind, boost::beast::string_view p) {
      if (kind == boost::beast::websocket::frame_type::pong && onPong_) onPong_(std::string_view(p.data(), p.size()));
      if (kind == boost::beast::websocket::frame_type::ping && onPing_) onPing_();
    });
  }

  // The false leaves out permessage-deflate, so compression is not negotiated.
  boost::beast::websocket::stream<WsNext, false> ws_;
  std::function<void(std::string_view)> onPong_;
  std::function<void()> onPing_;
};

void BeastWsStream::AsyncUpgrade(const std::vector<std::pair<std::string, std::string>>& headers, size_t read_limit,
                                 boost::beast::websocket::response_type& res, const std::string& host,
                                 const std::string& target, Handler done) {
  namespace websocket = boost::beast::websocket;
  // No handshake limit, no idle limit and no keep-alive pings from Beast: the caller keeps the
  // deadlines and ends a stuck operation by closing the socket.
  ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
  // The stream keeps the decorator, so it holds its own copy of the headers. Of two entries with
  // the same name the later one wins, because set replaces.
  ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [k, v] : headers) req.set(k, v);
  }));
  ws_.read_message_max(read_limit);
  // A message goes out as one frame, masked and written in pieces of the write buffer:
  // room for a whole relay frame, so that one takes a single write.
  ws_.auto_fragment(false);
  // 131072 bytes: a message of 100000 bytes goes out in one piece, one of 200000 in two, still as
  // a single frame.
  ws_.write_buffer_bytes(size_t(1) << 17);
  ws_.async_handshake(res, host, target, [done = std::move(done)](boost::system::error_code ec) { done(ec); });
}

void BeastWsStream::AsyncRead(boost::beast::flat_buffer& buf, Handler done) {
  // The message is appended to buf, so the caller must first consume what an earlier read left
  // there. The byte count is dropped, as buf tells the size.
  ws_.async_read(buf, [done = std::move(done)](boost::system::error_code ec, size_t) { done(ec); });
}

void BeastWsStream::AsyncWrite(bool binary, boost::asio::const_buffer data, Handler done) {
  // The kind is a setting of the stream that applies when a message starts, so it is set before
  // async_write.
  ws_.binary(binary);
  ws_.async_write(data, [done = std::move(done)](boost::system::error_code ec, size_t) { done(ec); });
}

void BeastWsStream::AsyncPing(std::string_view payload, Handler done) {
  // ping_data holds at most 125 bytes and throws on more. Beast does not look at it once
  // async_ping has returned, so the payload may go before done runs.
  boost::beast::websocket::ping_data data(payload.data(), payload.size());
  ws_.async_ping(data, [done = std::move(done)](boost::system::error_code ec) { done(ec); });
}

void BeastWsStream::AsyncPong(std::string_view payload, Handler done) {
  boost::beast::websocket::ping_data data(payload.data(), payload.size());
  ws_.async_pong(data, [done = std::move(done)](boost::system::error_code ec) { done(ec); });
}

void BeastWsStream::AsyncClose(const boost::beast::websocket::close_reason& reason, Handler done) {
  // After sending its frame Beast reads on until the peer's close frame comes, then tears the
  // transport down. On a client stream a silent peer keeps this pending until the socket is
  // closed.
  ws_.async_close(reason, [done = std::move(done)](boost::system::error_code ec) { done(ec); });
}

boost::system::error_code BeastWsStream::Accept(const boost::beast::websocket::request_type& req, size_t read_limit,
                                                std::chrono::seconds handshake_timeout) {
  namespace websocket = boost::beast::websocket;
  ws_.set_option(websocket::stream_base::timeout{handshake_timeout, websocket::stream_base::none(), false});
  ws_.read_message_max(read_limit);
  // The write buffer keeps its default size here: a server's frames are not masked, so the payload
  // need not be copied to be sent.
  ws_.auto_fragment(false);
  boost::system::error_code ec;
  ws_.accept(req, ec);
  return ec;
}

}  // namespace

// Gives the stream the transport's bytes without the held pings, leftovers first. The filter and t
// must outlive the operation, and reads must not overlap, since they share raw_ and the parser's
// state.
void WsPingFilter::Read(WsTransport& t, boost::asio::mutable_buffer into, WsTransport::IoHandler done) {
  if (outPos_ < out_.size() || into.size() == 0) {
    const size_t n = give(into);
    // Posted, so that done does not run inside Read, just as after a real socket read.
    boost::asio::post(t.executor(), [done = std::move(done), n]() mutable { std::move(done)(boost::system::error_code(), n); });
    return;
  }
  // May ask for more than the stream wants; what does not fit into its buffer waits in out_ for
  // the next calls.
  raw_.resize(std::max<size_t>(into.size(), 4096));
  t.ReadSome(boost::asio::buffer(raw_), [this, &t, into, done = std::move(done)](boost::system::error_code ec,
                                                                                 size_t n) mutable {
    // Parsed before ec is looked at, so that bytes which came along with an error are not lost.
    take(raw_.data(), n);
    if (outPos_ < out_.size()) {
      // What was read goes first; an error comes again on the next read.
      std::move(done)(boost::system::error_code(), give(into));
      return;
    }
    if (ec) {
      std::move(done)(ec, 0);
      return;
    }
    // An unfinished frame header leads here too: its bytes wait in head_ until the rest arrives.
    Read(t, into, std::move(done));  // only pings came
  });
}

// With 10 bytes waiting and room for 4, three calls give 4, 4 and 2; the last one resets the
// buffer.
size_t WsPingFilter::give(boost::asio::mutable_buffer into) {
  const size_t n = std::min(into.size(), out_.size() - outPos_);
  std::memcpy(into.data(), out_.data() + outPos_, n);
  outPos_ += n;
  if (outPos_ == out_.size()) {
    out_.clear();
    outPos_ = 0;
  }
  return n;
}

// Splits the bytes into frames wherever the reads cut them: the progress lives in members, so a
// header or a ping may arrive one byte at a time. The pings of a read are reported before its
// other bytes are handed on.
void WsPingFilter::take(const uint8_t* p, size_t n) {
  while (n > 0) {
    if (!inPayload_) {
      head_[headLen_++] = *p++;
      n--;
      if (headLen_ < 2) continue;
      const uint8_t len7 = head_[1] & 0x7f;
      const bool masked = head_[1] & 0x80;
      // Between 2 and 14 bytes. The start 0x89 0x85 means length 5 with a mask, so the header
      // takes 2 + 0 + 4 = 6.
      const size_t need = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + (masked ? 4 : 0);
      if (headLen_ < need) continue;
      left_ = len7;
      if (len7 >= 126) {
        left_ = 0;
        // Big-endian: the length bytes 0x01 0x00 give 256.
        for (size_t i = 2; i < (len7 == 126 ? 4u : 10u); i++) left_ = left_ << 8 | head_[i];
      }
      // A ping the stream would take (final, masked, short); anything else it judges itself.
      ping_ = (head_[0] & 0x8f) == 0x89 && masked && len7 <= 125;
      // Other frames pass unchanged, still masked, so the stream parses them as they were sent.
      if (!ping_) out_.append(reinterpret_cast<const char*>(head_), headLen_);
      inPayload_ = true;
    } else {
      const size_t m = size_t(std::min<uint64_t>(left_, n));
      (ping_ ? ping_payload_ : out_).append(reinterpret_cast<const char*>(p), m);
      p += m;
      n -= m;
      left_ -= m;
    }
    // Tested in the same pass that completes the header, so that an empty frame ends at once
    // instead of waiting for another byte.
    if (inPayload_ && left_ == 0) {
      if (ping_) {
        // The mask is the last four bytes of the header. Its index counts from the start of the
        // payload, which has been gathered whole by now.
        const uint8_t* mask = head_ + headLen_ - 4;
        for (size_t i = 0; i < ping_payload_.size(); i++) ping_payload_[i] = char(ping_payload_[i] ^ mask[i % 4]);
        onPing_(std::move(ping_payload_));
        // A moved-from string has unspecified content, so it is emptied for the next ping.
        ping_payload_.clear();
      }
      inPayload_ = ping_ = false;
      headLen_ = 0;
    }
  }
}

std::unique_ptr<WsStream> NewBeastWsStream(std::unique_ptr<WsTransport> transport) {
  return std::make_unique<BeastWsStream>(std::move(transport));
}

}  // namespace base
