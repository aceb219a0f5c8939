#pragma once
// A small HTTP(S) server on 127.0.0.1 for the local stand-in of the service.
// Each connection is served on a thread of its own, which is joined once it ends; handlers
// are registered by path.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"

namespace devservice {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The relay's limits on its WebSocket connections (devservice/relay.h).
struct RelayLimits {
  // An open connection from which nothing comes, not a message nor a ping, for this long is
  // closed. The clients ping every 30 s and end a connection themselves after 70 s without a
  // pong, so a working one is never silent that long.
  base::Duration idle = std::chrono::seconds(90);
  // A member that takes none of what waits for it for this long is dropped.
  base::Duration drain = std::chrono::seconds(75);
  // A test switch standing in for a network's round trip: each pong is written this long
  // after its ping was read, in order, while messages go on at once (zero: pongs at once).
  base::Duration pong_delay{};
};

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // path and query as sent
  unsigned version = 11;
  Headers headers;
  std::string body;
  bool keep_alive = true;

  // The first value of a header (name without regard to case); "" when absent.
  std::string Header(std::string_view name) const;
  // The target without its query.
  std::string Path() const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  bool keep_alive = true;

  // Sets a header, replacing an earlier value. A Content-Length set here is sent as it
  // is (tests use it to declare a length other than the body's).
  void Set(std::string name, std::string value);
  std::string Header(std::string_view name) const;
};

// The connection a WebSocket upgrade handler takes over (devservice/server_conn.h).
struct Upgrade;

struct Options {
  std::string host = "127.0.0.1";
  unsigned short port = 0;  // 0: any free port
  std::string cert_file;    // PEM; with key_file turns on TLS
  std::string key_file;
  // The service's own: where the account store is kept ("": memory only), and the file
  // served as the version file ("": none).
  std::string data_dir{};
  std::string release_file{};
  RelayLimits relay{};  // on the clock below
  // Connections served at once (WebSocket ones included); one more is answered 503 and
  // closed.
  size_t max_connections = 512;
  // Time to read a request (on a kept-alive connection counted from the previous answer,
  // so it is also the idle limit) and to write its answer; past it the connection is closed.
  base::Duration request_timeout = std::chrono::seconds(30);
  base::Clock* clock = nullptr;  // for that deadline and the relay's limits; nullptr: the real clock
  // Starts a connection's thread (a throw is a failed start, after which the connection is
  // closed); empty: std::thread. Tests make starts fail with it.
  std::function<std::thread(std::function<void()>)> start_thread{};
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

  // Runs at the start of Stop, before open connections are waited for (so that a handler
  // that waits can be let go).
  void OnStop(std::function<void()> fn);

  // Answers a request (not an upgrade) with its handler, or 404, as a connection does.
  Response Dispatch(const Request& req);

  // Binds and starts accepting; returns the port.
  unsigned short Start();
  // Stops accepting and closes open connections; waits for their threads.
  void Stop();
  unsigned short Port() const { return port_; }
  bool Tls() const;

  // A plain-text response with the request's keep-alive.
  static Response Text(const Request& req, int status, std::string body,
                       std::string content_type = "text/plain; charset=utf-8");

  struct Impl;

 private:
  void acceptLoop();
  void connection(int fd);
  // At the end of a connection's thread: hands the thread to the reaper.
  void finished(uint64_t id);
  void reapLoop();

  Options opt_;
  std::unique_ptr<Impl> impl_;  // the io_context, acceptor and TLS context
  std::thread accept_thread_;
  std::atomic<bool> stopping_{false};
  unsigned short port_ = 0;

  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Handler> handlers_;
  std::map<std::string, UpgradeHandler> upgrades_;
  std::map<uint64_t, std::thread> conns_;  // threads of open connections
  uint64_t next_conn_ = 0;
  std::vector<std::thread> ended_threads_;  // joined by reaper_ (they exit in parallel)
  std::thread reaper_;
  bool reaper_stop_ = false;
  std::condition_variable ended_;  // a connection ended
  bool refusing_ = false;          // at the cap (logged once per spell)
  std::vector<int> fds_;  // open connections, shut down on Stop
  std::vector<std::function<void()>> on_stop_;
};

}  // namespace devservice
