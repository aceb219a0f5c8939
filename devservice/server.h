#pragma once
// A small HTTP(S) server on 127.0.0.1 for the local stand-in of the service.
// Each connection is served on a thread of its own; handlers are registered by path.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace devservice {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
using tcp = boost::asio::ip::tcp;

// The connection a WebSocket upgrade handler takes over: plain or TLS.
struct Upgrade {
  Request req;
  std::unique_ptr<boost::beast::tcp_stream> plain;                                 // set without TLS
  std::unique_ptr<boost::asio::ssl::stream<boost::beast::tcp_stream>> tls;         // set with TLS
  std::string peer;  // "127.0.0.1:port"
};

struct Options {
  std::string host = "127.0.0.1";
  unsigned short port = 0;  // 0: any free port
  std::string cert_file;    // PEM; with key_file turns on TLS
  std::string key_file;
};

class Server {
 public:
  using Handler = std::function<Response(const Request&)>;
  using UpgradeHandler = std::function<void(Upgrade&)>;

  explicit Server(Options opt);
  ~Server();

  // Exact path match (the query is ignored). method "" matches any method.
  void Handle(std::string method, std::string path, Handler h);
  // Paths whose requests are WebSocket upgrades; the handler owns the connection.
  void HandleUpgrade(std::string path, UpgradeHandler h);

  // Binds and starts accepting; returns the port.
  unsigned short Start();
  // Stops accepting and closes open connections; waits for their threads.
  void Stop();
  unsigned short Port() const { return port_; }
  bool Tls() const { return tls_ != nullptr; }

  // A plain-text response with the request's version and keep-alive.
  static Response Text(const Request& req, http::status st, std::string body,
                       std::string content_type = "text/plain; charset=utf-8");

 private:
  void acceptLoop();
  void connection(tcp::socket sock);
  // Serves requests on s until it closes; returns the upgrade request when one arrives.
  template <class Stream>
  std::optional<Request> serve(Stream& s);

  Options opt_;
  boost::asio::io_context ioc_;
  std::unique_ptr<boost::asio::ssl::context> tls_;
  tcp::acceptor acceptor_;
  std::thread accept_thread_;
  std::atomic<bool> stopping_{false};
  unsigned short port_ = 0;

  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Handler> handlers_;
  std::map<std::string, UpgradeHandler> upgrades_;
  std::vector<std::thread> conns_;
  std::vector<int> fds_;  // open connections, shut down on Stop
};

}  // namespace devservice
