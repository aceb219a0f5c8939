/*
 * A WebSocket relay on the loopback address that sends each binary message to everyone in the
 * sender's room, the sender included. A connection passes from accept through upgrade to read, and
 * outgoing data goes through send and writeNext. One thread runs all these handlers, so the
 * members and their queues need no lock. Calls from the test's threads post work to it, or use an
 * atomic or rewriteMu_.
 */
#include "tests/audio/room_relay.h"

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace testrelay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// The first match wins and nothing is percent-decoded. A missing key and an empty value both give
// "".
std::string QueryParam(const std::string& target, const std::string& key) {
  size_t q = target.find('?');
  if (q == std::string::npos) return "";
  std::string rest = target.substr(q + 1);
  size_t at = 0;
  while (at <= rest.size()) {
    size_t end = rest.find('&', at);
    if (end == std::string::npos) end = rest.size();
    std::string kv = rest.substr(at, end - at);
    // With the "=" in the prefix, "rooms=b" is not taken for "room".
    if (kv.rfind(key + "=", 0) == 0) return kv.substr(key.size() + 1);
    at = end + 1;
  }
  return "";
}

}  // namespace

class RoomRelay::Impl {
 public:
  // Port 0 lets the system pick a free port, which is read back for URL().
  Impl() : acc_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acc_.local_endpoint().port();
    // Queued before the thread starts, because run() returns as soon as it has no work.
    accept();
    th_ = std::thread([this] { ioc_.run(); });
  }
  ~Impl() { Stop(); }

  std::string URL() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws"; }

  // Closes the listener and every connection (no close frames).
  void Stop() {
    // Only the first call goes on, so the destructor may follow an explicit Stop without joining
    // twice. Not to be called from the rewrite function: that runs on th_, which cannot join
    // itself.
    if (stopped_.exchange(true)) return;
    asio::post(ioc_, [this] {
      boost::system::error_code ec;
      acc_.close(ec);
      for (auto& m : members_) beast::get_lowest_layer(m->ws).close();
      members_.clear();
    });
    th_.join();
  }

  // Sends raw data to every member of a room.
  void Broadcast(const std::string& room, bool binary, std::string data) {
    // Returns before anything is sent. Deaf members get the data too.
    asio::post(ioc_, [this, room, binary, data = std::move(data)] {
      for (auto& m : members_)
        if (m->room == room) send(m, binary, data);
    });
  }

  // Members that have joined so far.
  int Joined() const { return joined_.load(); }

  void SetRewrite(Rewrite f) {
    std::lock_guard<std::mutex> l(rewriteMu_);
    rewrite_ = std::move(f);
  }

 private:
  // Each pending handler holds a MemberPtr, so a member outlives its removal from members_ until
  // its last operation ends.
  struct Member {
    explicit Member(tcp::socket s) : ws(std::move(s)) {}
    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    std::string room;
    int number = 0;
    std::deque<std::pair<bool, std::string>> out;
    bool writing = false;
  };
  using MemberPtr = std::shared_ptr<Member>;

  void accept() {
    acc_.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      auto m = std::make_shared<Member>(std::move(s));
      http::async_read(m->ws.next_layer(), m->buf, m->req, [this, m](boost::system::error_code ec, size_t) {
        if (!ec) upgrade(m);
      });
      // Accepts the next client without waiting for this one's request.
      accept();
    });
  }

  void upgrade(const MemberPtr& m) {
    std::string target(m->req.target());
    m->room = QueryParam(target, "room");
    if (m->room.empty() || m->room == "refuse") {
      auto res = std::make_shared<http::response<http::string_body>>(http::status::unauthorized, m->req.version());
      res->body() = "unauthorized";
      res->prepare_payload();
      // The handler holds res because the message must live until the write is done.
      http::async_write(m->ws.next_layer(), *res, [m, res](boost::system::error_code, size_t) {
        beast::get_lowest_layer(m->ws).close();
      });
      return;
    }
    // A deaf member is sent messages but never read from, so its disconnect goes unnoticed and it
    // stays in members_ until Stop.
    bool deaf = QueryParam(target, "deaf") == "1";
    m->ws.async_accept(m->req, [this, m, deaf](boost::system::error_code ec) {
      if (ec || stopped_) return;
      members_.insert(m);
      // Counted after the insert, so a Broadcast made once Joined() shows this member will find
      // it. Numbers start at 1, and the count does not fall when members leave.
      m->number = ++joined_;
      send(m, false, R"({"t":"peers","n":1})");
      if (!deaf) read(m);
    });
  }

  void read(const MemberPtr& m) {
    // async_read appends, so the previous message has to go first.
    m->buf.consume(m->buf.size());
    m->ws.async_read(m->buf, [this, m](boost::system::error_code ec, size_t) {
      if (ec) {
        members_.erase(m);
        return;
      }
      if (m->ws.got_binary()) {
        std::string data = beast::buffers_to_string(m->buf.data());
        Rewrite f;
        {
          // Copied under the lock but called outside it, so a slow rewrite does not block
          // SetRewrite.
          std::lock_guard<std::mutex> l(rewriteMu_);
          f = rewrite_;
        }
        if (f) data = f(m->number, std::move(data));
        for (auto& other : members_)
          if (other->room == m->room) send(other, true, data);
      }
      read(m);
    });
  }

  // A WebSocket stream allows one async_write at a time, so messages wait in out while one is
  // under way.
  void send(const MemberPtr& m, bool binary, std::string data) {
    m->out.emplace_back(binary, std::move(data));
    if (!m->writing) writeNext(m);
  }

  void writeNext(const MemberPtr& m) {
    if (m->out.empty()) {
      m->writing = false;
      return;
    }
    m->writing = true;
    m->ws.binary(m->out.front().first);
    // The buffer points into the front entry, which stays put while send appends to the deque and
    // is popped only after the write.
    m->ws.async_write(asio::buffer(m->out.front().second), [this, m](boost::system::error_code ec, size_t) {
      m->out.pop_front();
      if (ec) {
        m->writing = false;
        return;
      }
      writeNext(m);
    });
  }

  // Declared before acc_ and members_, so it is destroyed after them, as their sockets use it.
  asio::io_context ioc_;
  tcp::acceptor acc_;
  unsigned short port_ = 0;
  std::thread th_;
  std::atomic<bool> stopped_{false};
  std::atomic<int> joined_{0};
  std::set<MemberPtr> members_;
  std::mutex rewriteMu_;
  Rewrite rewrite_;
};

RoomRelay::RoomRelay() : impl_(std::make_unique<Impl>()) {}
RoomRelay::~RoomRelay() = default;
std::string RoomRelay::URL() const { return impl_->URL(); }
void RoomRelay::Stop() { impl_->Stop(); }
void RoomRelay::Broadcast(const std::string& room, bool binary, std::string data) {
  impl_->Broadcast(room, binary, std::move(data));
}
int RoomRelay::Joined() const { return impl_->Joined(); }
void RoomRelay::SetRewrite(Rewrite f) { impl_->SetRewrite(std::move(f)); }

}  // namespace testrelay
