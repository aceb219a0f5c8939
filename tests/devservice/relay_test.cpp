// The relay under slow readers: a sender waits for its group's slowest reader instead of
// the relay keeping what the reader does not take.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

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
bool receiveAll(base::WsConn& c, int n) {
  auto ctx = within(60s);
  for (int i = 0; i < n;) {
    auto m = c.Read(ctx);
    if (!m) return false;
    if (m->type != base::WsType::Binary) continue;
    if (m->data != message(i)) return false;
    i++;
  }
  return true;
}

nlohmann::json relayState(unsigned short port) {
  return nlohmann::json::parse(rawhttp::Call(port, "GET", "/test/relay").body, nullptr, false);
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

}  // namespace
}  // namespace devservice
