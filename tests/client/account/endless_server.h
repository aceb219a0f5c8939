#pragma once
// A local HTTP server whose replies never end: after the status line and the headers it
// writes a first piece and then the same piece again and again (optionally pausing between
// writes) until the client goes away or the server is destroyed. Each connection has a
// thread of its own; the destructor stops and joins them all.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testhttp {

class EndlessServer {
 public:
  struct Options {
    // Status line and header lines, each ending in CRLF; the blank line is added.
    std::string headers = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n";
    bool chunked = false;  // adds "Transfer-Encoding: chunked" and frames every piece
    std::string first;     // written once before the endless pieces (may be empty)
    std::string piece = std::string(16 * 1024, 'x');
    std::chrono::milliseconds gap{0};  // pause between pieces
  };

  // The options in one call (designated initializers of a nested aggregate warn).
  static Options Reply(std::string headers, std::string first, std::string piece, bool chunked = false,
                       std::chrono::milliseconds gap = std::chrono::milliseconds(0)) {
    Options o;
    o.headers = std::move(headers);
    o.chunked = chunked;
    o.first = std::move(first);
    o.piece = std::move(piece);
    o.gap = gap;
    return o;
  }

  explicit EndlessServer(Options opt) : opt_(std::move(opt)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    accepter_ = std::thread([this] { acceptLoop(); });
  }
  EndlessServer(const EndlessServer&) = delete;
  EndlessServer& operator=(const EndlessServer&) = delete;
  ~EndlessServer() {
    stop_ = true;
    if (accepter_.joinable()) accepter_.join();
    std::lock_guard<std::mutex> l(mu_);
    for (auto& t : conns_) t.join();
    if (fd_ >= 0) ::close(fd_);
  }

  unsigned short Port() const { return port_; }
  std::string URL(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int Accepted() const { return accepted_; }
  // Connections on which the client stopped the reply (closed or reset the connection).
  int ClientClosed() const { return closed_; }

 private:
  bool waitFor(int fd, short events) const {
    while (!stop_) {
      pollfd p{fd, events, 0};
      const int n = ::poll(&p, 1, 20);
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return false;
    }
    return false;
  }

  void acceptLoop() {
    while (waitFor(fd_, POLLIN)) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++accepted_;
      std::lock_guard<std::mutex> l(mu_);
      conns_.emplace_back([this, c] {
        serve(c);
        ::close(c);
      });
    }
  }

  // Sends all of data; false once the client is gone or the server stops.
  bool sendAll(int c, std::string_view data) {
    while (!data.empty()) {
      if (!waitFor(c, POLLOUT)) return false;
      const ssize_t n = ::send(c, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) {
        ++closed_;
        return false;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  std::string framed(const std::string& s) const {
    if (!opt_.chunked || s.empty()) return s;
    char len[32];
    std::snprintf(len, sizeof len, "%zx\r\n", s.size());
    return len + s + "\r\n";
  }

  void serve(int c) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      if (!waitFor(c, POLLIN)) return;
      const ssize_t n = ::recv(c, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return;
      req.append(buf, static_cast<size_t>(n));
    }
    std::string head = opt_.headers + (opt_.chunked ? "Transfer-Encoding: chunked\r\n" : "") + "\r\n";
    if (!sendAll(c, head + framed(opt_.first))) return;
    const std::string piece = framed(opt_.piece);
    while (sendAll(c, piece)) {
      if (opt_.gap.count() > 0) std::this_thread::sleep_for(opt_.gap);
    }
  }

  Options opt_;
  int fd_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> closed_{0};
  std::thread accepter_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
};

}  // namespace testhttp
