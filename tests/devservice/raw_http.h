#pragma once
// Plain sockets to a devservice server on 127.0.0.1, for the tests of this folder.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

namespace devservice::rawhttp {

// A connected socket to 127.0.0.1:port whose reads give up after 10 s; -1 when refused.
// rcvbuf: its receive buffer, fixed (0: the kernel's, which grows as it likes).
inline int Dial(unsigned short port, int rcvbuf = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Reply {
  int status = 0;  // 0: no answer
  std::string body;
};

// Reads an answer to the end of the connection and closes it.
inline Reply ReadToEnd(int fd) {
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, size_t(n));
  ::close(fd);
  Reply r;
  if (got.rfind("HTTP/1.1 ", 0) != 0 || got.size() < 12) return r;
  r.status = std::stoi(got.substr(9, 3));
  size_t end = got.find("\r\n\r\n");
  if (end != std::string::npos) r.body = got.substr(end + 4);
  return r;
}

// One request on a connection of its own, read to its end.
inline Reply Call(unsigned short port, const std::string& method, const std::string& target,
                  const std::string& body = "", const std::string& token = "") {
  int fd = Dial(port);
  if (fd < 0) return {};
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!token.empty()) req += "Authorization: Bearer " + token + "\r\n";
  req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  return ReadToEnd(fd);
}

}  // namespace devservice::rawhttp
