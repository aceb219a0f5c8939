#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "devservice/service.h"

namespace devservice {
namespace {

// A connected socket to 127.0.0.1:port.
int dial(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// The status code of a GET of target on a keep-alive connection.
int get(unsigned short port, const std::string& target) {
  int fd = dial(port);
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  EXPECT_EQ(::send(fd, req.data(), req.size(), 0), ssize_t(req.size()));
  std::string got;
  char buf[4096];
  while (got.find("\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  ::close(fd);
  if (got.rfind("HTTP/1.1 ", 0) != 0 || got.size() < 12) return 0;
  return std::stoi(got.substr(9, 3));
}

TEST(Devservice, HealthzOnEphemeralPortAndCleanStop) {
  Service svc(Options{});
  unsigned short port = svc.Start();
  ASSERT_NE(port, 0);
  EXPECT_EQ(get(port, "/healthz"), 200);
  EXPECT_EQ(get(port, "/healthz?x=1"), 200);
  EXPECT_EQ(get(port, "/nothing"), 404);

  // An idle keep-alive connection must not hold up Stop.
  int idle = dial(port);
  svc.Stop();
  char c;
  EXPECT_LE(::recv(idle, &c, 1, 0), 0) << "connection still served after Stop";
  ::close(idle);
}

}  // namespace
}  // namespace devservice
