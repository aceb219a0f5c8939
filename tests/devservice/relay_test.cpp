// The relay under slow readers: a sender waits for its group's slowest reader instead of
// the relay keeping what the reader does not take; a room that stalls stalls only itself, and
// members that take nothing or send nothing are let go.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/ws_client.h"
#include "devservice/service.h"
#include "nlohmann/json.hpp"
#include "tests/devservice/raw_http.h"

namespace devservice {
namespace {

using namespace std::chrono_literals;

constexpr size_t kMsg = 256 << 10;
constexpr int64_t kMiB = 1 << 20;

base::Context within(base::Duration d) { return base::Context::WithTimeout(base::Context::Background(), d); }

std::unique_ptr<base::WsConn> join(unsigned short port, const std::string& room) {
  base::WsOptions o;
  o.read_timeout = base::Duration::zero();
  o.ping_interval = base::Duration::zero();
  o.write_timeout = base::Duration::zero();  // a held sender's write waits as long as it takes
  auto c = base::WsConn::Dial(within(10s), "ws://127.0.0.1:" + std::to_string(port) + "/ws?room=" + room, o);
  EXPECT_TRUE(c.ok()) << c.error().Text();
  return c ? std::move(c).value() : nullptr;
}

// Message i of a transfer: kMsg bytes of i.
base::Bytes message(int i) { return base::Bytes(kMsg, uint8_t(i)); }

// Writes n messages on a thread of its own.
std::thread sendAll(base::WsConn& c, int n) {
  return std::thread([&c, n] {
    for (int i = 0; i < n; i++)
      if (c.WriteBinary(message(i))) return;
  });
}

// Reads binary messages until n arrived; true when they are 0..n-1 in order and whole.
bool receiveAll(base::WsConn& c, int n, base::Duration limit = 60s) {
  auto ctx = within(limit);
  for (int i = 0; i < n;) {
    auto m = c.Read(ctx);
    if (!m) return false;
    if (m->type != base::WsType::Binary) continue;
    if (m->data != message(i)) return false;
    i++;
  }
  return true;
}

// The relay's figures; an empty object when the service does not answer with them.
nlohmann::json relayState(unsigned short port) {
  auto j = nlohmann::json::parse(rawhttp::Call(port, "GET", "/test/relay").body, nullptr, false);
  return j.is_object() ? j : nlohmann::json::object();
}

// Waits (in real time, boundedly) until the relay's figure `key` is `want`.
bool waitState(unsigned short port, const char* key, int64_t want) {
  for (int i = 0; i < 2000; i++) {
    if (relayState(port).value(key, int64_t(-1)) == want) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}
bool waitHeld(unsigned short port, int64_t held) { return waitState(port, "held", held); }

// Waits (in real time, boundedly) until the bytes queued in the relay stay put for half a
// second: the sockets of the members that take nothing are full, so from then on nothing
// more leaves the queues and the relay's clock of "nothing taken" runs from a fixed time.
bool waitQueuedSettles(unsigned short port) {
  int64_t last = -1;
  int same = 0;
  for (int i = 0; i < 400 && same < 10; i++) {
    const int64_t now = relayState(port).value("queued", int64_t(-1));
    same = now == last ? same + 1 : 0;
    last = now;
    std::this_thread::sleep_for(50ms);
  }
  return same >= 10;
}

// A member on a plain socket, upgraded by hand: it reads nothing unless told to (a receive
// buffer of 64 KiB keeps the kernel from taking much for it). -1 when the upgrade is refused.
int rawMember(unsigned short port, const std::string& room) {
  int fd = rawhttp::Dial(port, 64 << 10);
  if (fd < 0) return -1;
  const std::string req = "GET /ws?room=" + room +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  std::string got;
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == ssize_t(req.size())) {
    // Byte by byte: what follows the answer's head is the relay's.
    char c;
    while (got.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) got += c;
  }
  if (got.rfind("HTTP/1.1 101 ", 0) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool readFull(int fd, void* to, size_t n) {
  auto* p = static_cast<char*>(to);
  while (n > 0) {
    ssize_t got = ::recv(fd, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= size_t(got);
  }
  return true;
}

// A raw member writes a short message (opcode 0x2: binary, 0x9: ping), masked with zeros.
bool writeRaw(int fd, uint8_t opcode, const std::string& payload = "") {
  std::string f{char(0x80 | opcode), char(0x80 | payload.size()), 0, 0, 0, 0};
  f += payload;
  return payload.size() < 126 && ::send(fd, f.data(), f.size(), MSG_NOSIGNAL) == ssize_t(f.size());
}

// The next frame a raw member reads (the server's, unmasked): its opcode and payload; opcode
// 0 when the connection ends or gives nothing within 10 s.
std::pair<int, std::string> readFrame(int fd) {
  uint8_t head[2];
  if (!readFull(fd, head, 2)) return {0, ""};
  uint64_t len = head[1] & 0x7f;
  if (len >= 126) {
    uint8_t ext[8];
    const size_t n = len == 126 ? 2 : 8;
    if (!readFull(fd, ext, n)) return {0, ""};
    len = 0;
    for (size_t i = 0; i < n; i++) len = len << 8 | ext[i];
  }
  std::string payload(len, '\0');
  if (len && !readFull(fd, payload.data(), len)) return {0, ""};
  return {head[0] & 0x0f, std::move(payload)};
}

// A raw member pings as the clients do and reads up to the pong (past what came before it).
bool pingPong(int fd) {
  if (!writeRaw(fd, 0x9)) return false;
  for (;;) {
    const int op = readFrame(fd).first;
    if (op == 0) return false;
    if (op == 0x0a) return true;
  }
}

// The next frame a raw member reads other than a text one (the "peers" notices), as readFrame.
std::pair<int, std::string> nextFrame(int fd) {
  for (;;) {
    auto f = readFrame(fd);
    if (f.first != 0x01) return f;
  }
}

Options onClock(base::Clock& clock) {
  Options o;
  o.clock = &clock;
  return o;
}

TEST(Relay, ASilentReaderHoldsItsSenderNotTheRelay) {
  const struct {
    const char* name;
    std::string switches;
    int64_t bound;  // bytes that may wait at most while the sender is held
  } cases[] = {
      {"a full reader", "", 4 * kMiB + int64_t(kMsg) + 4096},
      {"the relay past its budget", R"({"budget":1048576})", kMiB + int64_t(kMsg) + 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service svc(Options{});
    unsigned short port = svc.Start();
    if (!c.switches.empty()) {
      ASSERT_EQ(rawhttp::Call(port, "POST", "/test/relay", c.switches).status, 200);
    }
    auto reader = join(port, "a"), sender = join(port, "a");
    ASSERT_TRUE(reader && sender);
    // Far more than the sockets' buffers take: the reader's WebSocket client stops reading
    // once a few messages wait for it.
    const int n = 96;  // 24 MiB
    std::thread out = sendAll(*sender, n);
    EXPECT_TRUE(waitHeld(port, 1)) << "the sender was never held";
    const auto state = relayState(port);
    EXPECT_LE(state.value("queued", int64_t(-1)), c.bound) << state.dump();
    EXPECT_GE(state.value("queued", int64_t(-1)), 0) << state.dump();

    if (c.switches.empty()) {
      // Another room goes on meanwhile.
      auto r2 = join(port, "b"), s2 = join(port, "b");
      ASSERT_TRUE(r2 && s2);
      std::thread out2 = sendAll(*s2, 32);
      EXPECT_TRUE(receiveAll(*r2, 32)) << "another room was slowed";
      out2.join();
    }

    // Once the reader reads, everything arrives, in order.
    EXPECT_TRUE(receiveAll(*reader, n));
    out.join();
    EXPECT_TRUE(waitHeld(port, 0));
  }
}

TEST(Relay, AHeldSenderThatHangsUpLeaves) {
  Service svc(Options{});
  unsigned short port = svc.Start();
  auto reader = join(port, "a"), sender = join(port, "a");
  ASSERT_TRUE(reader && sender);
  std::thread out = sendAll(*sender, 96);
  ASSERT_TRUE(waitHeld(port, 1));
  sender->Abort();
  out.join();
  EXPECT_TRUE(waitState(port, "members", 1)) << relayState(port).dump();
  EXPECT_EQ(relayState(port).value("held", int64_t(-1)), 0);
}

// 40 rooms stall, each on a reader that takes nothing, with their senders pushing all they
// can: a working room beside them still gets every message through, at its own share.
TEST(Relay, StalledRoomsHoldOnlyTheirOwnSenders) {
  base::FakeClock clock;  // no limit passes: the stalled readers stay
  Service svc(onClock(clock));
  unsigned short port = svc.Start();
  constexpr int kStalled = 40;
  std::vector<int> readers;
  std::vector<std::unique_ptr<base::WsConn>> senders;
  std::vector<std::thread> pushers;
  for (int i = 0; i < kStalled; i++) {
    const std::string room = "stalled" + std::to_string(i);
    readers.push_back(rawMember(port, room));
    ASSERT_GE(readers.back(), 0);
    senders.push_back(join(port, room));
    ASSERT_TRUE(senders.back());
  }
  for (auto& s : senders) pushers.push_back(sendAll(*s, 48));  // 12 MiB each
  EXPECT_TRUE(waitHeld(port, kStalled)) << relayState(port).dump();

  auto reader = join(port, "working"), sender = join(port, "working");
  ASSERT_TRUE(reader && sender);
  std::thread out = sendAll(*sender, 32);
  EXPECT_TRUE(receiveAll(*reader, 32, 20s)) << "the working room was held by the stalled ones: "
                                             << relayState(port).dump();
  for (auto& s : senders) s->Abort();
  for (auto& p : pushers) p.join();
  sender->Abort();
  out.join();
  for (int fd : readers) ::close(fd);
}

// A member that takes nothing of what waits for it is dropped once the drain limit passes,
// with one line saying so, and its sender goes on: held meanwhile, the sender is not held to
// the idle limit, as it cannot be heard.
TEST(Relay, AMemberThatTakesNothingIsDroppedAfterTheDrainLimit) {
  base::FakeClock clock;
  Options o = onClock(clock);
  o.relay.idle = 15s;
  o.relay.drain = 20s;
  Service svc(o);
  unsigned short port = svc.Start();
  int reader = rawMember(port, "a");
  ASSERT_GE(reader, 0);
  auto sender = join(port, "a");
  ASSERT_TRUE(sender);
  std::thread out = sendAll(*sender, 64);  // 16 MiB
  ASSERT_TRUE(waitHeld(port, 1));
  // On a busy machine the kernel may still be taking bytes for the reader after the hold.
  ASSERT_TRUE(waitQueuedSettles(port)) << relayState(port).dump();
  // Nothing taken for a while, but less than the limit; the reader is heard from.
  clock.Advance(10s);
  ASSERT_TRUE(writeRaw(reader, 0x2, "here"));
  for (auto ctx = within(10s);;) {
    auto m = sender->Read(ctx);
    ASSERT_TRUE(m.ok()) << m.error().Text();
    if (m->type == base::WsType::Binary) break;
  }
  clock.Advance(9s);
  std::this_thread::sleep_for(50ms);  // what the relay would wrongly do is done by now
  EXPECT_EQ(relayState(port).value("members", int64_t(-1)), 2);

  ::testing::internal::CaptureStderr();
  clock.Advance(1s);
  const bool dropped = waitState(port, "members", 1);
  EXPECT_TRUE(dropped) << relayState(port).dump();
  if (dropped) {
    EXPECT_TRUE(waitHeld(port, 0));
  } else {
    sender->Abort();
  }
  out.join();  // the rest went to nobody
  EXPECT_FALSE(sender->Flush(within(10s))) << "the sender was let go too";
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find("dropped"), std::string::npos) << log;
  ::close(reader);
}

// With the pong delay, a ping is answered once the delay has passed on the service's clock,
// pongs in the order of their pings, while messages before and after a ping go on at once.
TEST(Relay, PongsWaitTheirDelayWhileMessagesGoAtOnce) {
  using frame = std::pair<int, std::string>;
  constexpr int kBinary = 0x2, kPing = 0x9, kPong = 0xa;
  base::FakeClock clock;
  Options o = onClock(clock);
  o.relay.pong_delay = 20ms;
  Service svc(o);
  unsigned short port = svc.Start();
  int a = rawMember(port, "late"), b = rawMember(port, "late");
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_TRUE(waitState(port, "members", 2));

  ASSERT_TRUE(writeRaw(a, kPing, "k1"));
  ASSERT_TRUE(writeRaw(a, kBinary, "after the ping"));
  // b has it: the relay read the ping before it.
  EXPECT_EQ(nextFrame(b), frame(kBinary, "after the ping"));
  ASSERT_TRUE(writeRaw(b, kBinary, "m2"));
  EXPECT_EQ(nextFrame(a), frame(kBinary, "m2")) << "the pong came before its delay";
  clock.Advance(19ms);
  ASSERT_TRUE(writeRaw(b, kBinary, "m3"));
  EXPECT_EQ(nextFrame(a), frame(kBinary, "m3")) << "the pong came before its delay";
  clock.Advance(1ms);
  EXPECT_EQ(nextFrame(a), frame(kPong, "k1"));

  // Pings one after another, and one of a message's fragments apart: answered in order.
  ASSERT_TRUE(writeRaw(a, kPing, "k2"));
  ASSERT_TRUE(writeRaw(a, kPing, "k3"));
  const std::string first{char(0x02), char(0x80 | 3), 0, 0, 0, 0, 'o', 'n', 'e'};
  const std::string last{char(0x80), char(0x80 | 3), 0, 0, 0, 0, 't', 'w', 'o'};
  ASSERT_EQ(::send(a, first.data(), first.size(), MSG_NOSIGNAL), ssize_t(first.size()));
  ASSERT_TRUE(writeRaw(a, kPing, "k4"));
  ASSERT_EQ(::send(a, last.data(), last.size(), MSG_NOSIGNAL), ssize_t(last.size()));
  EXPECT_EQ(nextFrame(b), frame(kBinary, "onetwo"));
  clock.Advance(20ms);
  EXPECT_EQ(nextFrame(a), frame(kPong, "k2"));
  EXPECT_EQ(nextFrame(a), frame(kPong, "k3"));
  EXPECT_EQ(nextFrame(a), frame(kPong, "k4"));
  ::close(a);
  ::close(b);
}

// 600 open WebSockets that send nothing take every connection the service serves, /healthz's
// too, until the idle limit closes them; one that pings as the clients do (every 30 s) stays.
TEST(Relay, IdleConnectionsAreClosedAndTheServiceServesAgain) {
  base::FakeClock clock;
  Service svc(onClock(clock));  // the default limits
  unsigned short port = svc.Start();
  int live = rawMember(port, "live");
  ASSERT_GE(live, 0);
  std::vector<int> idle;
  int refused = 0;
  for (int i = 0; i < 600; i++) {
    int fd = rawMember(port, "idle" + std::to_string(i));
    if (fd < 0)
      refused++;
    else
      idle.push_back(fd);
  }
  EXPECT_GT(refused, 0);
  EXPECT_EQ(rawhttp::Call(port, "GET", "/healthz").status, 503) << "not shut out: the test shows nothing";

  ::testing::internal::CaptureStderr();
  bool served = false;
  for (int step = 0; step < 8 && !served; step++) {  // up to 4 minutes
    ASSERT_TRUE(pingPong(live)) << "step " << step;
    clock.Advance(30s);
    for (int i = 0; i < 200 && !served; i++) {
      served = relayState(port).value("members", int64_t(-1)) == 1;
      if (!served) std::this_thread::sleep_for(10ms);
    }
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(served) << relayState(port).dump();
  EXPECT_EQ(rawhttp::Call(port, "GET", "/healthz").status, 200);
  EXPECT_TRUE(pingPong(live)) << "a member that pings was closed";
  EXPECT_EQ(size_t(std::count(log.begin(), log.end(), '\n')), idle.size()) << log.substr(0, 2000);
  for (int fd : idle) ::close(fd);
  ::close(live);
}

}  // namespace
}  // namespace devservice
