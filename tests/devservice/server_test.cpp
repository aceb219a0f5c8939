#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "base/clock.h"
#include "devservice/service.h"
#include "tests/devservice/raw_http.h"

namespace devservice {
namespace {

using namespace std::chrono_literals;
using rawhttp::Call;
using rawhttp::Dial;
using rawhttp::ReadToEnd;

// Sends a request on a kept-alive connection and gives the status code of its answer.
int ask(int fd, const std::string& target) {
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) return 0;
  std::string got;
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  if (got.rfind("HTTP/1.1 ", 0) != 0 || got.size() < 12) return 0;
  return std::stoi(got.substr(9, 3));
}

// The status code of a GET of target on a connection of its own.
int get(unsigned short port, const std::string& target) {
  int fd = Dial(port);
  if (fd < 0) return 0;
  int status = ask(fd, target);
  ::close(fd);
  return status;
}

// True once the peer has closed fd (no answer, end of stream or reset).
bool closedByPeer(int fd) {
  char c;
  return ::recv(fd, &c, 1, 0) == 0 || errno == ECONNRESET;
}

// The same, without waiting.
bool closedNow(int fd) {
  char c;
  ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n++;
  return n;
}

// The server's end of a connection of this process to 127.0.0.1:port from `local` (a port):
// the socket whose own port is port and whose peer's is local; -1 when none is open.
int serverEnd(unsigned short port, unsigned short local) {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = -1;
    try {
      fd = std::stoi(e.path().filename().string());
    } catch (const std::exception&) {
      continue;
    }
    sockaddr_in own{}, peer{};
    socklen_t n = sizeof own, m = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &n) != 0 || own.sin_family != AF_INET) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &m) != 0) continue;
    if (ntohs(own.sin_port) == port && ntohs(peer.sin_port) == local) return fd;
  }
  return -1;
}

// A pong or an answer must not wait behind Nagle's delay for the peer's ACK.
TEST(Devservice, AcceptedConnectionsWriteSmallMessagesAtOnce) {
  Service svc(Options{});
  unsigned short port = svc.Start();
  for (const char* target : {"/healthz", "/ws?room=nodelay"}) {
    SCOPED_TRACE(target);
    int fd = Dial(port);
    ASSERT_GE(fd, 0);
    if (std::string(target) == "/healthz") {
      ASSERT_EQ(ask(fd, target), 200);
    } else {
      const std::string req = std::string("GET ") + target +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
      ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));
      char buf[12] = {};
      ASSERT_EQ(::recv(fd, buf, sizeof buf, MSG_WAITALL), ssize_t(sizeof buf));
      ASSERT_EQ(std::string(buf, sizeof buf), "HTTP/1.1 101");
    }
    sockaddr_in local{};
    socklen_t n = sizeof local;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &n), 0);
    const int server = serverEnd(port, ntohs(local.sin_port));
    ASSERT_GE(server, 0) << "the server's end of the connection is not open";
    int on = 0;
    socklen_t len = sizeof on;
    ASSERT_EQ(::getsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
    EXPECT_NE(on, 0) << "Nagle's delay is on";
    ::close(fd);
  }
}

TEST(Devservice, HealthzOnEphemeralPortAndCleanStop) {
  Service svc(Options{});
  unsigned short port = svc.Start();
  ASSERT_NE(port, 0);
  EXPECT_EQ(get(port, "/healthz"), 200);
  EXPECT_EQ(get(port, "/healthz?x=1"), 200);
  EXPECT_EQ(get(port, "/nothing"), 404);

  // An idle keep-alive connection must not hold up Stop.
  int idle = Dial(port);
  svc.Stop();
  EXPECT_TRUE(closedByPeer(idle)) << "connection still served after Stop";
  ::close(idle);
}

TEST(Devservice, DeeplyNestedBodiesAreRefusedAndTheServiceServesOn) {
  Service svc(Options{});
  unsigned short port = svc.Start();
  const std::string deep = std::string(20000, '[') + std::string(20000, ']');
  const std::string bodies[] = {deep, R"({"phone":)" + deep + "}", R"({"t":"ack","x":)" + deep + "}"};
  for (const char* path : {"/api/login", "/api/register", "/test/account", "/test/relay"})
    for (const auto& body : bodies) {
      auto r = Call(port, "POST", path, body);
      EXPECT_EQ(r.status, 400) << path << " answered " << r.status;
    }
  EXPECT_EQ(get(port, "/healthz"), 200);
}

TEST(Devservice, FinishedConnectionsLeaveNoThreadBehind) {
  Service svc(Options{});
  unsigned short port = svc.Start();
  ASSERT_EQ(get(port, "/healthz"), 200);
  const size_t before = threadCount();
  for (int i = 0; i < 300; i++) ASSERT_EQ(Call(port, "GET", "/healthz").status, 200) << i;
  // The last connections' threads may still be on their way out.
  size_t now = threadCount();
  for (int i = 0; i < 1000 && now > before + 2; i++) {
    std::this_thread::sleep_for(10ms);
    now = threadCount();
  }
  EXPECT_LE(now, before + 2) << "threads before: " << before;
}

TEST(Devservice, ConnectionsOverTheCapAreAnsweredBusy) {
  Options opt;
  opt.max_connections = 3;
  Service svc(opt);
  unsigned short port = svc.Start();
  int held[3];
  for (int& fd : held) {
    fd = Dial(port);
    ASSERT_EQ(ask(fd, "/healthz"), 200);  // accepted and being served
  }
  auto busy = ReadToEnd(Dial(port));
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, "too many connections\n");

  ::close(held[0]);
  int status = 0;
  for (int i = 0; i < 1000 && status != 200; i++) {
    status = get(port, "/healthz");
    if (status != 200) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(status, 200) << "no room after a connection ended";
  for (int fd : {held[1], held[2]}) ::close(fd);
}

TEST(Devservice, ARequestMustArriveWithinTheDeadline) {
  base::FakeClock clock;
  Options opt;
  opt.clock = &clock;
  opt.request_timeout = 30s;
  Service svc(opt);
  unsigned short port = svc.Start();

  int kept = Dial(port), silent = Dial(port);
  ASSERT_EQ(ask(kept, "/healthz"), 200);
  ASSERT_TRUE(clock.BlockUntil(2));  // both connections wait for a request
  clock.Advance(29s);
  ASSERT_EQ(ask(kept, "/healthz"), 200) << "closed before its deadline";

  // Half a request, and nothing: no different from silence once the time is up.
  const std::string part = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  ASSERT_EQ(::send(kept, part.data(), part.size(), MSG_NOSIGNAL), ssize_t(part.size()));
  // (Steps: the answer's write deadline gives way to the next read's only after the answer.)
  EXPECT_TRUE(clock.AdvanceUntil([&] { return closedNow(kept) && closedNow(silent); }, 1s, 31s))
      << "cut-off request kept: " << !closedNow(kept) << ", silent one kept: " << !closedNow(silent);
  ::close(kept);
  ::close(silent);
  EXPECT_EQ(get(port, "/healthz"), 200);
}

TEST(Devservice, AFailedThreadStartClosesOnlyThatConnection) {
  std::atomic<int> starts{0};
  Options opt;
  opt.start_thread = [&](std::function<void()> fn) {
    if (starts++ == 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(fn));
  };
  Service svc(opt);
  unsigned short port = svc.Start();
  int first = Dial(port);
  EXPECT_TRUE(closedByPeer(first));
  ::close(first);
  EXPECT_EQ(get(port, "/healthz"), 200);
  EXPECT_EQ(starts.load(), 2);
}

}  // namespace
}  // namespace devservice
