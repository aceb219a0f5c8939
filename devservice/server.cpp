/*
 * Serves HTTP/1.1, plain or over TLS, with blocking calls and one thread per connection. The
 * accept thread registers a socket under mu_ and hands it to a new thread, which answers requests
 * in a loop until the connection ends or a registered upgrade handler takes the stream. Since a
 * thread cannot join itself, it leaves its handle for the reaper thread to join. mu_ guards the
 * handler tables and the connection lists, and ended_ signals each change that Stop, the reaper or
 * the accept loop may wait for. Handlers are copied under mu_ and run without it.
 */
#include "devservice/server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <iostream>
#include <optional>
#include <system_error>

#include "devservice/server_conn.h"

namespace devservice {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Sizes are compared first because std::equal reads as many characters of b as a has. The casts
// matter: tolower is undefined for a negative char.
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The first match wins. A missing header and an empty one both give an empty string.
std::string headerOf(const Headers& hs, std::string_view name) {
  for (const auto& [k, v] : hs)
    if (sameName(k, name)) return v;
  return {};
}

// Copies every part, so the result stays valid after connection moves the Beast request away.
// Repeated headers stay separate entries, in order.
Request fromBeast(const BeastRequest& r) {
  Request req;
  req.method = std::string(r.method_string());
  req.target = std::string(r.target());
  req.version = r.version();
  for (const auto& f : r) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  req.body = r.body();
  req.keep_alive = r.keep_alive();
  return req;
}

// Shuts a connection's socket down when its deadline passes, which ends a blocked read
// or write.
class Deadline {
 public:
  // The descriptor is borrowed: it is shut down here but never closed.
  Deadline(base::Clock& clock, int fd) : clock_(clock), st_(std::make_shared<State>()) { st_->fd = fd; }
  ~Deadline() { Disarm(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // Replaces a running deadline. On a new object Disarm makes the generation 1 and the line below
  // makes it 2; the timer remembers 2, so a later Disarm (3) turns it into a no-op even if it
  // fires anyway.
  void Arm(base::Duration d) {
    Disarm();
    uint64_t gen;
    {
      std::lock_guard<std::mutex> l(st_->mu);
      gen = ++st_->gen;
    }
    // The callback shares State rather than pointing at the Deadline, which may be gone by the
    // time it runs. It shuts the socket down under the lock, so Disarm cannot return halfway
    // through and let the descriptor be closed and its number reused.
    timer_ = clock_.AfterFunc(d, [st = st_, gen] {
      std::lock_guard<std::mutex> l(st->mu);
      if (st->gen != gen) return;
      st->expired = true;
      ::shutdown(st->fd, SHUT_RDWR);
    });
  }
  // After Disarm the socket is not touched again.
  void Disarm() {
    {
      std::lock_guard<std::mutex> l(st_->mu);
      st_->gen++;
    }
    if (timer_) timer_->Stop();
    timer_.reset();
  }
  // Stays true after Disarm, so serve can disarm first and then ask why the read failed.
  bool Expired() const {
    std::lock_guard<std::mutex> l(st_->mu);
    return st_->expired;
  }

 private:
  struct State {
    std::mutex mu;
    int fd = -1;
    uint64_t gen = 0;  // a timer of an earlier generation does nothing
    bool expired = false;
  };
  base::Clock& clock_;
  std::shared_ptr<State> st_;
  std::shared_ptr<base::TimerHandle> timer_;
};

// Best effort, without waiting: a refused connection must not hold up the accept loop.
void sendBusy(int fd) {
  // Content-Length is the 20 characters of the text plus its newline. The send leaves out the
  // array's final NUL, and MSG_NOSIGNAL keeps a vanished peer from raising SIGPIPE.
  static const char kBusy[] =
      "HTTP/1.1 503 Service Unavailable\r\nServer: tandril-devservice\r\nContent-Type: text/plain; "
      "charset=utf-8\r\nContent-Length: 21\r\nConnection: close\r\n\r\ntoo many connections\n";
  (void)::send(fd, kBusy, sizeof kBusy - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
}

}  // namespace

std::string Request::Header(std::string_view name) const { return headerOf(headers, name); }

// "/ws?room=1" gives "/ws"; without a '?' find returns npos and the whole target is kept.
std::string Request::Path() const { return target.substr(0, target.find('?')); }

void Response::Set(std::string name, std::string value) {
  for (auto& [k, v] : headers)
    if (sameName(k, name)) {
      v = std::move(value);
      return;
    }
  headers.emplace_back(std::move(name), std::move(value));
}

std::string Response::Header(std::string_view name) const { return headerOf(headers, name); }

// The order counts: headers of res are set after the defaults and so replace them, and keep_alive
// comes last so that it decides the Connection header. Of repeated names in res only the last
// survives.
BeastResponse ToBeast(const Request& req, const Response& res) {
  BeastResponse r{static_cast<http::status>(res.status), req.version};
  r.set(http::field::server, "tandril-devservice");
  r.body() = res.body;
  r.prepare_payload();
  for (const auto& [k, v] : res.headers) r.set(k, v);
  r.keep_alive(res.keep_alive);
  return r;
}

// The calls made here block, so none of them needs ioc to be run. protocol is kept because a
// released descriptor needs it to become a socket again.
struct Server::Impl {
  asio::io_context ioc;
  std::unique_ptr<ssl::context> tls;
  tcp::acceptor acceptor{ioc};
  tcp protocol = tcp::v4();

  template <class Stream>
  std::optional<BeastRequest> serve(Server& srv, Stream& s, Deadline& deadline, const std::string& peer);
};

// TLS needs both files; with only one the server speaks plain HTTP. An unreadable file throws from
// here.
Server::Server(Options opt) : opt_(std::move(opt)), impl_(std::make_unique<Impl>()) {
  if (!opt_.cert_file.empty() && !opt_.key_file.empty()) {
    impl_->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(opt_.cert_file);
    impl_->tls->use_private_key_file(opt_.key_file, ssl::context::pem);
  }
}

Server::~Server() { Stop(); }

bool Server::Tls() const { return impl_->tls != nullptr; }

void Server::Handle(std::string method, std::string path, Handler h) {
  std::lock_guard<std::mutex> l(mu_);
  handlers_[{std::move(method), std::move(path)}] = std::move(h);
}

void Server::HandleUpgrade(std::string path, UpgradeHandler h) {
  std::lock_guard<std::mutex> l(mu_);
  upgrades_[std::move(path)] = std::move(h);
}

// Throws when the address cannot be bound. With port 0 the system picks a free one, which is why
// the port is read back from the acceptor.
unsigned short Server::Start() {
  tcp::endpoint ep(asio::ip::make_address(opt_.host), opt_.port);
  auto& acc = impl_->acceptor;
  impl_->protocol = ep.protocol();
  acc.open(ep.protocol());
  acc.set_option(asio::socket_base::reuse_address(true));
  acc.bind(ep);
  acc.listen();
  port_ = acc.local_endpoint().port();
  reaper_ = std::thread([this] { reapLoop(); });
  accept_thread_ = std::thread([this] { acceptLoop(); });
  return port_;
}

void Server::OnStop(std::function<void()> fn) {
  std::lock_guard<std::mutex> l(mu_);
  on_stop_.push_back(std::move(fn));
}

// A second call returns at once, even while the first still works. Calling it from a connection's
// thread would deadlock, as it waits for that very connection to end.
void Server::Stop() {
  if (stopping_.exchange(true)) return;
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard<std::mutex> l(mu_);
    hooks = on_stop_;
  }
  for (auto& h : hooks) h();
  auto& acc = impl_->acceptor;
  // Shutting down wakes the blocked accept. The close waits until the thread is joined, so the
  // accept loop never uses a closed descriptor.
  if (acc.is_open()) {
    ::shutdown(acc.native_handle(), SHUT_RDWR);
  }
  if (accept_thread_.joinable()) accept_thread_.join();
  {
    std::unique_lock<std::mutex> l(mu_);
    // No connection can be added now that the accept thread is joined. Shutdown only wakes blocked
    // reads and writes; closing is left to each connection's thread.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    ended_.wait(l, [&] { return conns_.empty(); });
    // Set only once conns_ is empty, so the reaper already has every handle when it is told to
    // end.
    reaper_stop_ = true;
    ended_.notify_all();
  }
  if (reaper_.joinable()) reaper_.join();
  boost::system::error_code ec;
  acc.close(ec);
}

Response Server::Text(const Request& req, int status, std::string body, std::string content_type) {
  Response res;
  res.status = status;
  res.Set("Content-Type", std::move(content_type));
  res.keep_alive = req.keep_alive;
  res.body = std::move(body);
  return res;
}

// An exact method goes before the "" entry, which takes any method. A path registered only for
// POST therefore answers GET with 404.
Response Server::Dispatch(const Request& req) {
  const std::string path = req.Path();
  Handler h;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = handlers_.find({req.method, path});
    if (it == handlers_.end()) it = handlers_.find({"", path});
    if (it != handlers_.end()) h = it->second;
  }
  return h ? h(req) : Text(req, 404, "not found\n");
}

void Server::acceptLoop() {
  while (!stopping_) {
    boost::system::error_code ec;
    tcp::socket sock(impl_->ioc);
    impl_->acceptor.accept(sock, ec);
    if (ec) {
      if (stopping_) return;
      // Out of descriptors or memory: the connection waits in the backlog; don't spin.
      std::unique_lock<std::mutex> l(mu_);
      // Ends early when a connection finishes, which may have freed a descriptor.
      ended_.wait_for(l, std::chrono::milliseconds(50));
      continue;
    }
    std::unique_lock<std::mutex> l(mu_);
    if (stopping_) return;
    if (conns_.size() >= opt_.max_connections) {
      // Logs once per full spell: finished clears the flag when the count drops below the limit.
      if (!refusing_)
        std::cerr << "devservice: " << conns_.size() << " connections open; refusing more until one ends\n";
      refusing_ = true;
      sendBusy(sock.native_handle());
      continue;  // sock closes it
    }
    // Small messages (a pong, a receipt) go out at once, not held back for the peer's ACK.
    sock.set_option(tcp::no_delay(true), ec);
    if (ec) std::cerr << "devservice: cannot turn off Nagle's delay on a connection: " << ec.message() << "\n";
    // From here the descriptor has no owning object until connection assigns it to a socket again.
    int fd = sock.release(ec);
    if (ec) continue;
    fds_.push_back(fd);
    const uint64_t id = next_conn_++;
    // mu_ stays held until the thread's handle is in the slot. A connection that ends at once
    // blocks in finished until then, and so never moves out an empty handle.
    auto& slot = conns_[id];
    try {
      auto run = [this, fd, id] {
        connection(fd);
        finished(id);
      };
      slot = opt_.start_thread ? opt_.start_thread(run) : std::thread(run);
    } catch (const std::exception& e) {
      // The thread never ran, so its entries and the descriptor must be undone here; otherwise
      // Stop would wait forever for conns_ to empty.
      conns_.erase(id);
      fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end());
      ::close(fd);
      std::cerr << "devservice: cannot start a thread for a connection (" << e.what() << "); closed it\n";
      // Give running connections a moment to end before the next try.
      ended_.wait_for(l, std::chrono::milliseconds(100));
    }
  }
}

// The last step of a connection's thread. notify_all is needed because Stop, the reaper and the
// accept loop wait on ended_ for different things.
void Server::finished(uint64_t id) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = conns_.find(id);
  ended_threads_.push_back(std::move(it->second));
  conns_.erase(it);
  if (conns_.size() < opt_.max_connections) refusing_ = false;
  ended_.notify_all();
}

void Server::reapLoop() {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    ended_.wait(l, [&] { return !ended_threads_.empty() || reaper_stop_; });
    if (ended_threads_.empty()) return;  // stopping, and every connection has ended
    auto ended = std::move(ended_threads_);
    ended_threads_.clear();
    // Joining without the lock lets other connections start and finish meanwhile.
    l.unlock();
    for (auto& t : ended) t.join();
    l.lock();
  }
}

// Returns the request that asks for a registered upgrade, or nullopt when the connection is over.
template <class Stream>
std::optional<BeastRequest> Server::Impl::serve(Server& srv, Stream& s, Deadline& deadline,
                                                const std::string& peer) {
  // Outlives the loop's rounds because a read may already take in the start of the next request.
  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::string_body> parser;
    // A larger body makes the read fail, and the connection ends without a response.
    parser.body_limit(64 * 1024 * 1024);
    beast::error_code ec;
    // Covers the idle wait as well: a kept-alive connection that sends nothing for this long is
    // closed.
    deadline.Arm(srv.opt_.request_timeout);
    http::read(s, buf, parser, ec);
    deadline.Disarm();
    if (ec) {
      // An idle kept-alive connection ends quietly; a cut-off request is worth a line.
      if (deadline.Expired() && (parser.got_some() || buf.size() > 0))
        std::cerr << "devservice: connection " << peer << ": no whole request within "
                  << std::chrono::duration_cast<std::chrono::seconds>(srv.opt_.request_timeout).count()
                  << " s; closed\n";
      return std::nullopt;
    }
    BeastRequest raw = parser.release();
    Request req = fromBeast(raw);
    std::string path = req.Path();
    // An upgrade request for an unregistered path falls through to Dispatch like any other.
    if (beast::websocket::is_upgrade(raw)) {
      std::lock_guard<std::mutex> l(srv.mu_);
      if (srv.upgrades_.count(path)) return raw;
    }
    Response res = srv.Dispatch(req);
    auto out = ToBeast(req, res);
    // Left armed after the write; the next round's Arm or connection's Disarm ends it.
    deadline.Arm(srv.opt_.request_timeout);
    http::write(s, out, ec);
    if (ec || !res.keep_alive) return std::nullopt;
  }
}

// Needs the stream still in up. A write error is ignored, since the connection is to end either
// way.
void Refuse(Upgrade& up, int status, const std::string& text) {
  Response res = Server::Text(up.req, status, text + "\n");
  res.keep_alive = false;
  auto out = ToBeast(up.req, res);
  beast::error_code ec;
  if (up.tls)
    http::write(*up.tls, out, ec);
  else
    http::write(*up.plain, out, ec);
}

void Server::connection(int fd) {
  boost::system::error_code ec;
  tcp::socket sock(impl_->ioc);
  sock.assign(impl_->protocol, fd, ec);
  std::string peer;
  if (!ec) {
    auto ep = sock.remote_endpoint(ec);
    if (!ec) peer = ep.address().to_string() + ":" + std::to_string(ep.port());
  }
  Upgrade up;
  up.peer = peer;
  std::optional<BeastRequest> raw;
  // Declared after up and so destroyed before it: the timer is disarmed before up can close the
  // descriptor.
  Deadline deadline(opt_.clock ? *opt_.clock : base::Clock::Real(), fd);
  try {
    if (impl_->tls) {
      up.tls = std::make_unique<base::WsTlsSocket>(beast::tcp_stream(std::move(sock)), *impl_->tls);
      beast::error_code hec;
      deadline.Arm(opt_.request_timeout);
      up.tls->handshake(ssl::stream_base::server, hec);
      if (!hec) raw = impl_->serve(*this, *up.tls, deadline, peer);
    } else {
      up.plain = std::make_unique<beast::tcp_stream>(std::move(sock));
      raw = impl_->serve(*this, *up.plain, deadline, peer);
    }
    // An upgrade handler may run far longer than a request, so no deadline may remain.
    deadline.Disarm();
    if (raw) {
      up.req = fromBeast(*raw);
      up.raw = std::move(*raw);
      UpgradeHandler h;
      {
        std::lock_guard<std::mutex> l(mu_);
        auto it = upgrades_.find(up.req.Path());
        if (it != upgrades_.end()) h = it->second;
      }
      if (h) h(up);
    }
  } catch (const std::exception& e) {
    // An exception leaving the thread's function would terminate the process.
    std::cerr << "devservice: connection " << peer << ": " << e.what() << "\n";
  }
  // Runs before up is destroyed and closes a stream it still holds, so Stop does not find that
  // descriptor in fds_ after its number was reused.
  std::lock_guard<std::mutex> l(mu_);
  fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end());
}

}  // namespace devservice
