#include "base/ws_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "base/chan.h"
#include "base/pathutf8.h"
#include "tests/base/test_env.h"
#include "tests/base/ws_test_server.h"

namespace {

using namespace std::chrono_literals;

using testws::MakeCert;
using testws::TestCert;
using testws::TestServer;

base::WsOptions Opts(base::FakeClock& clock) {
  base::WsOptions o;
  o.clock = &clock;
  o.headers = {{"User-Agent", "tandril-test/1.0"}};
  return o;
}

std::string Text(const base::WsMessage& m) { return std::string(m.data.begin(), m.data.end()); }

// Runs a blocking dial on a task of its own, so a test can move the fake clock meanwhile.
struct AsyncDial {
  base::Chan<base::Result<std::unique_ptr<base::WsConn>>> out{1};
  std::thread t;
  AsyncDial(const base::Context& ctx, std::string url, base::WsOptions o) {
    t = std::thread([this, ctx, url, o = std::move(o)]() mutable { out.TryPush(base::WsConn::Dial(ctx, url, o)); });
  }
  ~AsyncDial() { t.join(); }
  std::optional<base::Result<std::unique_ptr<base::WsConn>>> Wait(base::Duration d = 10s) { return out.PopFor(d); }
};

// Waits in real time (bounded) for cond.
template <class F>
bool Eventually(F cond) {
  for (int i = 0; i < 1000; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

TEST(WsClient, ExchangesTextAndBinaryWithHeadersAndQuery) {
  TestServer srv(TestServer::Mode::Echo);
  base::FakeClock clock;
  auto c = base::WsConn::Dial(base::Context(), srv.Url("/ws?a=1&token=s3cret"), Opts(clock));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(srv.Target(), "/ws?a=1&token=s3cret");
  EXPECT_EQ(srv.Header("User-Agent"), "tandril-test/1.0");
  EXPECT_EQ(srv.Header("Sec-WebSocket-Extensions"), "");  // no compression offered

  auto& conn = **c;
  ASSERT_FALSE(conn.WriteText("hello"));
  base::Bytes bin = {0, 1, 2, 255};
  ASSERT_FALSE(conn.WriteBinary(bin));
  auto m1 = conn.Read();
  ASSERT_TRUE(m1.ok()) << m1.error().Text();
  EXPECT_EQ(m1->type, base::WsType::Text);
  EXPECT_EQ(Text(*m1), "hello");
  auto m2 = conn.Read();
  ASSERT_TRUE(m2.ok());
  EXPECT_EQ(m2->type, base::WsType::Binary);
  EXPECT_EQ(m2->data, bin);
}

TEST(WsClient, DialFailuresNameNoPathOrQuery) {
  TestServer refuse(TestServer::Mode::Refuse);
  unsigned short closedPort;
  {
    TestServer gone(TestServer::Mode::Echo);
    closedPort = gone.Port();
  }
  struct Case {
    std::string url;
    int status;
    bool badHandshake;
  } cases[] = {
      {refuse.Url("/ws?token=s3cret"), 401, true},
      {"ws://127.0.0.1:" + std::to_string(closedPort) + "/ws?token=s3cret", 0, false},
      {"http://127.0.0.1:1/ws?token=s3cret", 0, false},
      {"ws:///ws?token=s3cret", 0, false},
      {"not a url token=s3cret", 0, false},
  };
  for (const auto& tc : cases) {
    base::FakeClock clock;
    base::WsRefusal refusal;
    auto c = base::WsConn::Dial(base::Context(), tc.url, Opts(clock), &refusal);
    ASSERT_FALSE(c.ok()) << tc.url;
    EXPECT_EQ(refusal.status, tc.status) << tc.url;
    EXPECT_EQ(c.error().Is(base::kWsBadHandshake), tc.badHandshake) << c.error().Text();
    EXPECT_EQ(c.error().Text().find("s3cret"), std::string::npos) << c.error().Text();
    EXPECT_EQ(c.error().Text().find("/ws"), std::string::npos) << c.error().Text();
    if (tc.status) {
      EXPECT_EQ(refusal.body, "unauthorized");
    }
  }
}

TEST(WsClient, DialLimitsAndCancel) {
  TestServer silent(TestServer::Mode::Silent);
  struct Case {
    const char* name;
    base::Duration handshake, dial, advance;
  } cases[] = {
      {"handshake limit", 15s, 20s, 15s},
      {"whole dial limit", 0s, 20s, 20s},
  };
  for (const auto& tc : cases) {
    base::FakeClock clock;
    auto o = Opts(clock);
    o.handshake_timeout = tc.handshake;
    o.dial_timeout = tc.dial;
    AsyncDial d(base::Context(), silent.Url(), o);
    ASSERT_TRUE(clock.BlockUntil(tc.handshake > 0s ? 2 : 1)) << tc.name;
    clock.Advance(tc.advance - 1ms);
    EXPECT_FALSE(d.Wait(50ms)) << tc.name << ": ended early";
    clock.Advance(1ms);
    auto r = d.Wait();
    ASSERT_TRUE(r) << tc.name;
    ASSERT_FALSE(r->ok()) << tc.name;
    EXPECT_TRUE(r->error().Is(base::kWsTimeout)) << tc.name << ": " << r->error().Text();
  }

  base::FakeClock clock;
  auto ctx = base::Context::WithCancel(base::Context());
  AsyncDial d(ctx, silent.Url(), Opts(clock));
  ASSERT_TRUE(clock.BlockUntil(2));
  ctx.Cancel();
  auto r = d.Wait(5s);
  ASSERT_TRUE(r) << "cancel did not end the dial";
  ASSERT_FALSE(r->ok());
  EXPECT_TRUE(r->error().Is(base::kCanceled)) << r->error().Text();
}

TEST(WsClient, PongsKeepTheConnectionAndOnlyPongs) {
  // The echo server answers every ping: minutes pass without the deadline firing.
  {
    TestServer srv(TestServer::Mode::Echo);
    base::FakeClock clock;
    auto c = base::WsConn::Dial(base::Context(), srv.Url(), Opts(clock));
    ASSERT_TRUE(c.ok()) << c.error().Text();
    for (uint64_t i = 1; i <= 6; i++) {
      clock.Advance(30s);
      ASSERT_TRUE(Eventually([&] { return (*c)->Pongs() >= i; })) << "ping " << i;
      // Only the read deadline and the next ping are scheduled once the ping was written.
      ASSERT_TRUE(Eventually([&] { return clock.Pending() == 2; })) << "ping " << i;
    }
    EXPECT_FALSE((*c)->Ended());
  }
  // A server that never reads never answers pings: messages arriving do not help.
  TestServer deaf(TestServer::Mode::Deaf);
  base::FakeClock clock;
  auto c = base::WsConn::Dial(base::Context(), deaf.Url(), Opts(clock));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  for (int i = 0; i < 6; i++) {
    clock.Advance(11s);
    deaf.Send("tick");
    auto m = (*c)->Read();
    ASSERT_TRUE(m.ok()) << i << ": " << m.error().Text();
    ASSERT_TRUE(Eventually([&] { return clock.Pending() == 2; })) << "a ping is still being written";
  }
  EXPECT_FALSE((*c)->Ended());
  clock.Advance(4s);  // 70 s after connecting
  auto end = (*c)->Read();
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(end.error().Is(base::kWsTimeout)) << end.error().Text();
  EXPECT_EQ((*c)->Pongs(), 0u);
  EXPECT_TRUE((*c)->WriteText("late").Is(base::kWsClosed));
}

// A flush returns once the server has answered its own ping; against a server that reads
// nothing it waits until the connection ends, or until its context does.
TEST(WsClient, FlushWaitsForTheServersAnswer) {
  {
    TestServer srv(TestServer::Mode::Echo);
    base::FakeClock clock;
    auto c = base::WsConn::Dial(base::Context(), srv.Url(), Opts(clock));
    ASSERT_TRUE(c.ok()) << c.error().Text();
    ASSERT_FALSE((*c)->WriteText("one"));
    EXPECT_FALSE((*c)->Flush());
    EXPECT_FALSE((*c)->Flush());
    EXPECT_EQ(Text(*(*c)->Read()), "one");
  }
  TestServer deaf(TestServer::Mode::Deaf);
  base::FakeClock clock;
  auto c = base::WsConn::Dial(base::Context(), deaf.Url(), Opts(clock));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  auto short_ = base::Context::WithTimeout(base::Context::Background(), 50ms);
  EXPECT_TRUE((*c)->Flush(short_).Is(base::kDeadlineExceeded)) << "no answer from a deaf server";
  base::Chan<base::Error> out(1);
  std::thread t([&] { out.TryPush((*c)->Flush()); });
  clock.Advance(70s);  // the read deadline ends the connection
  auto err = out.PopFor(10s);
  t.join();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Is(base::kWsClosed) || err->Is(base::kWsTimeout)) << err->Text();
  EXPECT_TRUE((*c)->Flush().Is(base::kWsClosed));
}

// A ping written by PingThen returns once written; its answer comes later, in the order the
// pings went, or the end of the connection comes instead.
TEST(WsClient, PingThenReturnsOnceWrittenAndItsAnswerComesInOrder) {
  {
    TestServer srv(TestServer::Mode::Echo);
    base::FakeClock clock;
    auto c = base::WsConn::Dial(base::Context(), srv.Url(), Opts(clock));
    ASSERT_TRUE(c.ok()) << c.error().Text();
    base::Chan<std::pair<int, base::Error>> answers(8);
    for (int i = 1; i <= 3; i++)
      ASSERT_FALSE((*c)->PingThen([&answers, i](base::Error e) { answers.TryPush({i, e}); }));
    for (int i = 1; i <= 3; i++) {
      auto got = answers.PopFor(10s);
      ASSERT_TRUE(got) << i;
      EXPECT_EQ(got->first, i);
      EXPECT_FALSE(got->second) << got->second.Text();
    }
  }
  TestServer deaf(TestServer::Mode::Deaf);
  base::FakeClock clock;
  auto c = base::WsConn::Dial(base::Context(), deaf.Url(), Opts(clock));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  base::Chan<base::Error> answer(1);
  EXPECT_FALSE((*c)->PingThen([&answer](base::Error e) { answer.TryPush(e); })) << "written, not answered";
  EXPECT_FALSE(answer.PopFor(50ms));
  clock.Advance(70s);  // the read deadline ends the connection
  auto err = answer.PopFor(10s);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Is(base::kWsClosed) || err->Is(base::kWsTimeout)) << err->Text();
  EXPECT_TRUE((*c)->PingThen([](base::Error) {}).Is(base::kWsClosed));
}

// Posted messages go in the order they were asked for, between the written ones; on an
// ended connection a post fails at once.
TEST(WsClient, PostedMessagesKeepTheirPlace) {
  TestServer srv(TestServer::Mode::Echo);
  base::FakeClock clock;
  auto c = base::WsConn::Dial(base::Context(), srv.Url(), Opts(clock));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  ASSERT_FALSE((*c)->Post(base::WsType::Text, base::Bytes{'a'}));
  ASSERT_FALSE((*c)->WriteText("b"));
  ASSERT_FALSE((*c)->Post(base::WsType::Text, base::Bytes{'c'}));
  for (const char* want : {"a", "b", "c"}) {
    auto m = (*c)->Read();
    ASSERT_TRUE(m.ok()) << m.error().Text();
    EXPECT_EQ(Text(*m), want);
  }
  (*c)->Abort();
  EXPECT_TRUE((*c)->Post(base::WsType::Text, base::Bytes{'d'}).Is(base::kWsClosed));
}

// What is posted while held stays with the client until Release, a waited write or 64 KiB
// of it; then it goes in order.
TEST(WsClient, HeldPostsGoTogetherAndInOrder) {
  TestServer srv(TestServer::Mode::Echo);
  base::FakeClock clock;
  auto c = base::WsConn::Dial(base::Context(), srv.Url(), Opts(clock));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  auto read = [&](const std::string& want) {
    auto m = (*c)->Read();
    ASSERT_TRUE(m.ok()) << m.error().Text();
    EXPECT_EQ(Text(*m), want);
  };
  (*c)->Hold();
  ASSERT_FALSE((*c)->Post(base::WsType::Text, base::Bytes{'a'}));
  ASSERT_FALSE((*c)->PingThen([](base::Error) {}));
  EXPECT_FALSE((*c)->Read(base::Context::WithTimeout(base::Context(), 100ms)).ok())
      << "held";
  (*c)->Release();
  read("a");

  (*c)->Hold();
  ASSERT_FALSE((*c)->Post(base::WsType::Text, base::Bytes{'b'}));
  ASSERT_FALSE((*c)->WriteText("c"));
  read("b");
  read("c");

  const std::string big(40 << 10, 'd');
  for (int i = 0; i < 2; i++) ASSERT_FALSE((*c)->Post(base::WsType::Text, base::Bytes(big.begin(), big.end())));
  read(big);
  read(big);
  (*c)->Release();
}

// A server that reads nothing lets the socket fill: the first write's deadline ends the
// connection, and a closing handshake waiting behind stuck writes ends it at its own limit.
TEST(WsClient, WriteDeadlinesEndAStuckConnection) {
  struct Case {
    const char* name;
    bool close;           // a Close with a 1 s limit waits behind the stuck writes
    base::Duration ends;  // after the writes were asked for
  } cases[] = {
      {"stuck write", false, 10s},
      {"close behind it", true, 1s},
  };
  for (const auto& tc : cases) {
    TestServer deaf(TestServer::Mode::Deaf);
    base::FakeClock clock;
    auto o = Opts(clock);
    o.read_timeout = base::Duration::zero();
    o.ping_interval = base::Duration::zero();
    if (tc.close) o.write_timeout = base::Duration::zero();
    auto c = base::WsConn::Dial(base::Context(), deaf.Url(), o);
    ASSERT_TRUE(c.ok()) << c.error().Text();
    const base::Bytes big(1 << 20, 0x5a);
    for (int i = 0; i < 64; i++) ASSERT_FALSE((*c)->Post(base::WsType::Binary, big)) << tc.name;
    base::Chan<base::Error> out(1);
    std::thread t([&] { out.TryPush(tc.close ? (*c)->Close(1000, {}, 1s) : (*c)->WriteText("late")); });
    // The only deadline: the posts' (the close's own, behind posts of none).
    ASSERT_TRUE(Eventually([&] { return clock.Pending() >= 1; })) << tc.name;
    clock.Advance(tc.ends - 1ms);
    EXPECT_FALSE(out.PopFor(50ms)) << tc.name << ": ended early";
    EXPECT_FALSE((*c)->Ended()) << tc.name;
    clock.Advance(1ms);
    auto err = out.PopFor(10s);
    t.join();
    ASSERT_TRUE(err) << tc.name;
    ASSERT_TRUE(Eventually([&] { return (*c)->Ended(); })) << tc.name;
    if (tc.close)
      EXPECT_FALSE(*err) << tc.name << ": " << err->Text();
    else
      EXPECT_TRUE(err->Is(base::kWsTimeout) || err->Is(base::kWsClosed)) << tc.name << ": " << err->Text();
    EXPECT_TRUE((*c)->EndReason().Is(tc.close ? base::kWsClosed : base::kWsTimeout))
        << tc.name << ": " << (*c)->EndReason().Text();
  }
}

// A slow link: the server takes four messages at a time, 1 s apart, while 256 wait in the
// queue, all asked for at once. Only the write in flight has a deadline, so none is cut
// however long it waited; once the server takes nothing, the write in flight that makes no
// progress for the timeout ends the connection.
TEST(WsClient, WriteDeadlineHoldsOnlyTheWriteInFlight) {
  TestServer srv(TestServer::Mode::Paced);
  base::FakeClock clock;
  auto o = Opts(clock);
  o.read_timeout = base::Duration::zero();
  o.ping_interval = base::Duration::zero();
  o.write_timeout = 10s;
  auto c = base::WsConn::Dial(base::Context(), srv.Url(), o);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  // More than the sockets' buffers hold, each followed by a ping that tells when it was read.
  constexpr int kMessages = 256;
  // Outlives the connection, whose end answers the pings still waiting.
  auto read = std::make_shared<base::Chan<std::pair<int, base::Error>>>(kMessages + 1);
  for (int i = 0; i < kMessages; i++) {
    ASSERT_FALSE((*c)->Post(base::WsType::Binary, base::Bytes(128 << 10, uint8_t(i))));
    ASSERT_FALSE((*c)->PingThen([read, i](base::Error e) { read->TryPush({i, e}); }));
  }
  int next = 0;
  for (int step = 1; step <= 20; step++) {
    clock.Advance(1s);
    ASSERT_FALSE((*c)->Ended()) << "cut at step " << step << ": " << (*c)->EndReason().Text();
    srv.Allow(4);
    // The server answers the ping behind a message when it goes on to the next one.
    for (; next < 4 * step - 1; next++) {
      auto got = read->PopFor(10s);
      ASSERT_TRUE(got) << "step " << step << ": message " << next << " never read";
      ASSERT_EQ(got->first, next);
      ASSERT_FALSE(got->second) << "step " << step << ": " << got->second.Text();
    }
  }
  // No more progress: the sockets' buffers fill, then the write in flight waits.
  std::this_thread::sleep_for(300ms);
  clock.Advance(10s);
  ASSERT_TRUE(Eventually([&] { return (*c)->Ended(); }));
  EXPECT_TRUE((*c)->EndReason().Is(base::kWsTimeout)) << (*c)->EndReason().Text();
}

// A ping that the socket took behind bytes the server has not read yet has the read timeout
// for its answer from then, not from the last pong (the connect here, 30 s before).
TEST(WsClient, ReadDeadlineOfAPingRunsFromWhenItWasWritten) {
  TestServer srv(TestServer::Mode::Paced);
  base::FakeClock clock;
  auto o = Opts(clock);
  o.ping_interval = base::Duration::zero();
  o.ping_answer_from_write = true;
  auto c = base::WsConn::Dial(base::Context(), srv.Url(), o);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  clock.Advance(30s);
  auto answer = std::make_shared<base::Chan<base::Error>>(2);
  ASSERT_FALSE((*c)->Post(base::WsType::Binary, base::Bytes(1 << 20, 1)));
  ASSERT_FALSE((*c)->PingThen([answer](base::Error e) { answer->TryPush(e); }));
  ASSERT_FALSE((*c)->WriteText("after"));  // once this is written, so is the ping
  clock.Advance(70s - 1ms);
  EXPECT_FALSE(answer->PopFor(50ms));
  EXPECT_FALSE((*c)->Ended()) << (*c)->EndReason().Text();
  srv.Allow(2);  // the message, then the ping and the text
  auto got = answer->PopFor(10s);
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got) << got->Text();
  // The pong renews the deadline; a ping that nobody answers ends the connection 70 s on.
  ASSERT_FALSE((*c)->PingThen([answer](base::Error e) { answer->TryPush(e); }));
  ASSERT_FALSE((*c)->WriteText("after"));
  clock.Advance(70s - 1ms);
  EXPECT_FALSE(answer->PopFor(50ms));
  EXPECT_FALSE((*c)->Ended());
  clock.Advance(1ms);
  got = answer->PopFor(10s);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->Is(base::kWsClosed) || got->Is(base::kWsTimeout)) << got->Text();
  EXPECT_TRUE((*c)->EndReason().Is(base::kWsTimeout)) << (*c)->EndReason().Text();
}

TEST(WsClient, ReadLimitEndsTheConnection) {
  TestServer srv(TestServer::Mode::Echo);
  base::FakeClock clock;
  auto c = base::WsConn::Dial(base::Context(), srv.Url(), Opts(clock));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  ASSERT_FALSE((*c)->WriteText("big"));
  auto m = (*c)->Read();
  ASSERT_FALSE(m.ok());
  EXPECT_NE(m.error().Text().find("read limit"), std::string::npos) << m.error().Text();
}

TEST(WsClient, CloseCodesBothWays) {
  TestServer srv(TestServer::Mode::Echo);
  base::FakeClock clock;
  {
    auto c = base::WsConn::Dial(base::Context(), srv.Url(), Opts(clock));
    ASSERT_TRUE(c.ok()) << c.error().Text();
    EXPECT_FALSE((*c)->Close(1000));
    EXPECT_EQ(srv.WaitCloseCode(), 1000);
    EXPECT_TRUE((*c)->Ended());
    EXPECT_FALSE((*c)->Close(1000));  // again: nothing
    EXPECT_TRUE((*c)->WriteText("x").Is(base::kWsClosed));
  }
  auto c = base::WsConn::Dial(base::Context(), srv.Url(), Opts(clock));
  ASSERT_TRUE(c.ok());
  ASSERT_FALSE((*c)->WriteText("bye"));
  auto m = (*c)->Read();
  ASSERT_FALSE(m.ok());
  EXPECT_TRUE(m.error().Is(base::kWsClosed)) << m.error().Text();
  EXPECT_NE(m.error().Text().find("4000"), std::string::npos) << m.error().Text();
}

TEST(WsClient, SlowReaderLosesNothingAndCallbacksSeeTheEnd) {
  TestServer srv(TestServer::Mode::Echo);
  base::FakeClock clock;
  {
    auto o = Opts(clock);
    o.read_queue = 2;
    auto c = base::WsConn::Dial(base::Context(), srv.Url(), o);
    ASSERT_TRUE(c.ok());
    ASSERT_FALSE((*c)->WriteText("burst:50"));
    std::this_thread::sleep_for(20ms);  // let the queue fill and reading pause
    for (int i = 0; i < 50; i++) {
      auto m = (*c)->Read();
      ASSERT_TRUE(m.ok()) << i << ": " << m.error().Text();
      ASSERT_EQ(Text(*m), "m" + std::to_string(i));
    }
  }
  auto o = Opts(clock);
  base::Chan<std::string> got(64);
  base::Chan<base::Error> ended(1);
  o.on_message = [&](base::WsMessage&& m) { got.TryPush(Text(m)); };
  o.on_end = [&](const base::Error& e) { ended.TryPush(e); };
  auto c = base::WsConn::Dial(base::Context(), srv.Url(), o);
  ASSERT_TRUE(c.ok());
  ASSERT_FALSE((*c)->WriteText("burst:3"));
  for (int i = 0; i < 3; i++) EXPECT_EQ(got.PopFor(5s).value_or(""), "m" + std::to_string(i));
  ASSERT_FALSE((*c)->Abort());
  auto e = ended.PopFor(5s);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->Is(base::kWsClosed));
}

TEST(WsClient, TlsVerifiesPeerAndHostName) {
  TestCert good = MakeCert("DNS:localhost,IP:127.0.0.1");
  TestCert other = MakeCert("DNS:elsewhere.test");
  auto dir = std::filesystem::temp_directory_path() / ("ws_client_test_" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  auto writePem = [&](const std::string& name, const std::string& pem) {
    auto p = dir / name;
    std::ofstream(p) << pem;
    return base::PathToUTF8(p);
  };
  std::string goodCa = writePem("good.pem", good.cert_pem);
  std::string otherCa = writePem("other.pem", other.cert_pem);

  TestServer goodSrv(TestServer::Mode::Echo, &good);
  TestServer otherSrv(TestServer::Mode::Echo, &other);
  struct Case {
    const char* name;
    std::string url;
    const char* ca;  // TANDRIL_CA_FILE, null: unset
    bool ok;
  } cases[] = {
      {"trusted by ip", goodSrv.Url(), goodCa.c_str(), true},
      {"trusted by name", "wss://localhost:" + std::to_string(goodSrv.Port()) + "/ws", goodCa.c_str(), true},
      {"untrusted", goodSrv.Url(), nullptr, false},
      {"other name", otherSrv.Url(), otherCa.c_str(), false},
  };
  for (const auto& tc : cases) {
    base::testutil::SetEnv("TANDRIL_CA_FILE", tc.ca);
    base::FakeClock clock;
    auto c = base::WsConn::Dial(base::Context(), tc.url, Opts(clock));
    EXPECT_EQ(c.ok(), tc.ok) << tc.name << ": " << c.error().Text();
    if (c.ok()) {
      ASSERT_FALSE((*c)->WriteText("over tls")) << tc.name;
      auto m = (*c)->Read();
      ASSERT_TRUE(m.ok()) << tc.name;
      EXPECT_EQ(Text(*m), "over tls");
    }
  }
  base::testutil::SetEnv("TANDRIL_CA_FILE", nullptr);
  std::filesystem::remove_all(dir);
}

}  // namespace
