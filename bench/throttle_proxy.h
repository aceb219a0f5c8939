#pragma once
// A TCP proxy on 127.0.0.1 that passes each connection on to a port of 127.0.0.1 at a given
// rate, in each direction on its own: a slow link without root. Its sockets keep small
// buffers, so that what waits is held by the ends, as on a real link, not by the proxy.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace bench {

class throttleProxy {
 public:
  // Bytes per second each way, on every connection.
  throttleProxy(uint16_t target, double rate) : target_(target), rate_(rate) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("throttle proxy: cannot listen");
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] { acceptLoop(); });
  }

  ~throttleProxy() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    accept_.join();
    {
      std::lock_guard<std::mutex> l(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : pumps_) t.join();
    for (int fd : fds_) ::close(fd);
  }

  uint16_t port() const { return port_; }
  // Connections taken so far.
  int accepted() const { return accepted_.load(); }

 private:
  static sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }

  static void smallBuffers(int fd) {
    const int size = 64 << 10, one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }

  void acceptLoop() {
    for (;;) {
      const int in = ::accept(listener_, nullptr, nullptr);
      if (in < 0 || stopping_) {
        if (in >= 0) ::close(in);
        return;
      }
      smallBuffers(in);
      const int out = ::socket(AF_INET, SOCK_STREAM, 0);
      smallBuffers(out);
      sockaddr_in a = loopback(target_);
      if (::connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(in);
        ::close(out);
        continue;
      }
      accepted_++;
      std::lock_guard<std::mutex> l(mu_);
      fds_.push_back(in);
      fds_.push_back(out);
      pumps_.emplace_back([this, in, out] { pump(in, out); });
      pumps_.emplace_back([this, in, out] { pump(out, in); });
    }
  }

  // Copies from one socket to the other, no faster than the rate since the first byte.
  void pump(int from, int to) {
    using clock = std::chrono::steady_clock;
    std::vector<char> buf(1460);
    clock::time_point start{};
    double sent = 0;
    for (;;) {
      const ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      const auto now = clock::now();
      // A link idle for a while starts again from now, not with the time it was idle.
      if (sent == 0 || now - start > std::chrono::duration<double>(sent / rate_ + 0.1))
        start = now, sent = 0;
      sent += double(n);
      std::this_thread::sleep_until(start + std::chrono::duration_cast<clock::duration>(
                                                std::chrono::duration<double>(sent / rate_)));
      if (!sendAll(to, buf.data(), size_t(n))) break;
    }
    ::shutdown(to, SHUT_WR);
    ::shutdown(from, SHUT_RD);
  }

  static bool sendAll(int fd, const char* p, size_t n) {
    while (n > 0) {
      const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= size_t(w);
    }
    return true;
  }

  uint16_t target_;
  double rate_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread accept_;
  std::mutex mu_;
  std::list<std::thread> pumps_;
  std::vector<int> fds_;
};

}  // namespace bench
