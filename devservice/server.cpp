#include "devservice/server.h"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <iostream>

namespace devservice {

namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;

Server::Server(Options opt) : opt_(std::move(opt)), acceptor_(ioc_) {
  if (!opt_.cert_file.empty() && !opt_.key_file.empty()) {
    tls_ = std::make_unique<ssl::context>(ssl::context::tls_server);
    tls_->use_certificate_chain_file(opt_.cert_file);
    tls_->use_private_key_file(opt_.key_file, ssl::context::pem);
  }
}

Server::~Server() { Stop(); }

void Server::Handle(std::string method, std::string path, Handler h) {
  std::lock_guard<std::mutex> l(mu_);
  handlers_[{std::move(method), std::move(path)}] = std::move(h);
}

void Server::HandleUpgrade(std::string path, UpgradeHandler h) {
  std::lock_guard<std::mutex> l(mu_);
  upgrades_[std::move(path)] = std::move(h);
}

unsigned short Server::Start() {
  tcp::endpoint ep(boost::asio::ip::make_address(opt_.host), opt_.port);
  acceptor_.open(ep.protocol());
  acceptor_.set_option(boost::asio::socket_base::reuse_address(true));
  acceptor_.bind(ep);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  accept_thread_ = std::thread([this] { acceptLoop(); });
  return port_;
}

void Server::Stop() {
  if (stopping_.exchange(true)) return;
  if (acceptor_.is_open()) {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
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
  acceptor_.close(ec);
}

Response Server::Text(const Request& req, http::status st, std::string body, std::string content_type) {
  Response res{st, req.version()};
  res.set(http::field::server, "tandril-devservice");
  res.set(http::field::content_type, content_type);
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

void Server::acceptLoop() {
  while (!stopping_) {
    boost::system::error_code ec;
    tcp::socket sock(ioc_);
    acceptor_.accept(sock, ec);
    if (ec) {
      if (stopping_) return;
      continue;
    }
    std::lock_guard<std::mutex> l(mu_);
    if (stopping_) return;
    fds_.push_back(sock.native_handle());
    conns_.emplace_back([this, s = std::move(sock)]() mutable { connection(std::move(s)); });
  }
}

template <class Stream>
std::optional<Request> Server::serve(Stream& s) {
  beast::flat_buffer buf;
  for (;;) {
    Request req;
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    beast::error_code ec;
    http::read(s, buf, parser, ec);
    if (ec) return std::nullopt;
    req = parser.release();
    std::string target(req.target());
    std::string path = target.substr(0, target.find('?'));
    if (beast::websocket::is_upgrade(req)) {
      std::lock_guard<std::mutex> l(mu_);
      if (upgrades_.count(path)) return req;
    }
    Handler h;
    {
      std::lock_guard<std::mutex> l(mu_);
      auto it = handlers_.find({std::string(req.method_string()), path});
      if (it == handlers_.end()) it = handlers_.find({"", path});
      if (it != handlers_.end()) h = it->second;
    }
    Response res = h ? h(req) : Text(req, http::status::not_found, "not found\n");
    bool keep = res.keep_alive();
    http::write(s, res, ec);
    if (ec || !keep) return std::nullopt;
  }
}

void Server::connection(tcp::socket sock) {
  int fd = sock.native_handle();
  std::string peer;
  {
    boost::system::error_code ec;
    auto ep = sock.remote_endpoint(ec);
    if (!ec) peer = ep.address().to_string() + ":" + std::to_string(ep.port());
  }
  Upgrade up;
  up.peer = peer;
  std::optional<Request> req;
  try {
    if (tls_) {
      up.tls = std::make_unique<ssl::stream<beast::tcp_stream>>(beast::tcp_stream(std::move(sock)), *tls_);
      beast::error_code ec;
      up.tls->handshake(ssl::stream_base::server, ec);
      if (!ec) req = serve(*up.tls);
    } else {
      up.plain = std::make_unique<beast::tcp_stream>(std::move(sock));
      req = serve(*up.plain);
    }
    if (req) {
      std::string target(req->target());
      UpgradeHandler h;
      {
        std::lock_guard<std::mutex> l(mu_);
        auto it = upgrades_.find(target.substr(0, target.find('?')));
        if (it != upgrades_.end()) h = it->second;
      }
      up.req = std::move(*req);
      if (h) h(up);
    }
  } catch (const std::exception& e) {
    std::cerr << "devservice: connection " << peer << ": " << e.what() << "\n";
  }
  std::lock_guard<std::mutex> l(mu_);
  fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end());
}

}  // namespace devservice
