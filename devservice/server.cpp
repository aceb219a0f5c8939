#include "devservice/server.h"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <iostream>
#include <optional>

#include "devservice/server_conn.h"

namespace devservice {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string headerOf(const Headers& hs, std::string_view name) {
  for (const auto& [k, v] : hs)
    if (sameName(k, name)) return v;
  return {};
}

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

}  // namespace

std::string Request::Header(std::string_view name) const { return headerOf(headers, name); }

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

BeastResponse ToBeast(const Request& req, const Response& res) {
  BeastResponse r{static_cast<http::status>(res.status), req.version};
  r.set(http::field::server, "tandril-devservice");
  r.body() = res.body;
  r.prepare_payload();
  for (const auto& [k, v] : res.headers) r.set(k, v);
  r.keep_alive(res.keep_alive);
  return r;
}

struct Server::Impl {
  asio::io_context ioc;
  std::unique_ptr<ssl::context> tls;
  tcp::acceptor acceptor{ioc};
  tcp protocol = tcp::v4();

  template <class Stream>
  std::optional<BeastRequest> serve(Server& srv, Stream& s);
};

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

unsigned short Server::Start() {
  tcp::endpoint ep(asio::ip::make_address(opt_.host), opt_.port);
  auto& acc = impl_->acceptor;
  impl_->protocol = ep.protocol();
  acc.open(ep.protocol());
  acc.set_option(asio::socket_base::reuse_address(true));
  acc.bind(ep);
  acc.listen();
  port_ = acc.local_endpoint().port();
  accept_thread_ = std::thread([this] { acceptLoop(); });
  return port_;
}

void Server::OnStop(std::function<void()> fn) {
  std::lock_guard<std::mutex> l(mu_);
  on_stop_.push_back(std::move(fn));
}

void Server::Stop() {
  if (stopping_.exchange(true)) return;
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard<std::mutex> l(mu_);
    hooks = on_stop_;
  }
  for (auto& h : hooks) h();
  auto& acc = impl_->acceptor;
  if (acc.is_open()) {
    ::shutdown(acc.native_handle(), SHUT_RDWR);
  }
  if (accept_thread_.joinable()) accept_thread_.join();
  std::vector<std::thread> conns;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    conns.swap(conns_);
  }
  for (auto& t : conns) t.join();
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

void Server::acceptLoop() {
  while (!stopping_) {
    boost::system::error_code ec;
    tcp::socket sock(impl_->ioc);
    impl_->acceptor.accept(sock, ec);
    if (ec) {
      if (stopping_) return;
      continue;
    }
    std::lock_guard<std::mutex> l(mu_);
    if (stopping_) return;
    int fd = sock.release(ec);
    if (ec) continue;
    fds_.push_back(fd);
    conns_.emplace_back([this, fd] { connection(fd); });
  }
}

template <class Stream>
std::optional<BeastRequest> Server::Impl::serve(Server& srv, Stream& s) {
  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    beast::error_code ec;
    http::read(s, buf, parser, ec);
    if (ec) return std::nullopt;
    BeastRequest raw = parser.release();
    Request req = fromBeast(raw);
    std::string path = req.Path();
    if (beast::websocket::is_upgrade(raw)) {
      std::lock_guard<std::mutex> l(srv.mu_);
      if (srv.upgrades_.count(path)) return raw;
    }
    Handler h;
    {
      std::lock_guard<std::mutex> l(srv.mu_);
      auto it = srv.handlers_.find({req.method, path});
      if (it == srv.handlers_.end()) it = srv.handlers_.find({"", path});
      if (it != srv.handlers_.end()) h = it->second;
    }
    Response res = h ? h(req) : Text(req, 404, "not found\n");
    auto out = ToBeast(req, res);
    http::write(s, out, ec);
    if (ec || !res.keep_alive) return std::nullopt;
  }
}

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
  try {
    if (impl_->tls) {
      up.tls = std::make_unique<base::WsTlsSocket>(beast::tcp_stream(std::move(sock)), *impl_->tls);
      beast::error_code hec;
      up.tls->handshake(ssl::stream_base::server, hec);
      if (!hec) raw = impl_->serve(*this, *up.tls);
    } else {
      up.plain = std::make_unique<beast::tcp_stream>(std::move(sock));
      raw = impl_->serve(*this, *up.plain);
    }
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
    std::cerr << "devservice: connection " << peer << ": " << e.what() << "\n";
  }
  std::lock_guard<std::mutex> l(mu_);
  fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end());
}

}  // namespace devservice
