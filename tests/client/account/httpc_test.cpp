/*
 * Runs HttpClient::Do against servers inside the test process and checks what it sends, how it
 * limits or streams a body, and which error each kind of failure gives. EchoServer gives complete
 * replies, EndlessServer replies that never finish, ShortBodyServer bodies cut off early, and
 * SilentPort stands for a peer that does not answer. Do blocks, so requests that have to be ended
 * from outside run in an async task while the test thread cancels the context or advances a fake
 * clock.
 */
#include "client/account/httpc.h"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "devservice/server.h"
#include "tests/client/account/endless_server.h"
#include "tests/integration/devservice_fixture.h"
#include "tests/platform/scoped_env.h"

namespace tandril {
namespace {

using namespace std::chrono_literals;

using testing::SilentPort;

// An in-process server whose /echo answers with the request it saw.
class EchoServer {
 public:
  // The handlers are registered before Start, and the port is known only from its return value, so
  // URL() is useful only after construction.
  explicit EchoServer(devservice::Options opt = {}) : srv_(std::move(opt)) {
    // The empty method lets one handler take both the POST and the GET sent below.
    srv_.Handle("", "/echo", [](const devservice::Request& r) {
      nlohmann::json j;
      j["method"] = r.method;
      j["body"] = r.body;
      // A header that occurs twice keeps only its last value here.
      for (auto& [name, value] : r.headers) j["headers"][name] = value;
      return devservice::Server::Text(r, 200, j.dump(), "application/json");
    });
    srv_.Handle("GET", "/big", [](const devservice::Request& r) {
      // 2097157 bytes: about twice the 1 MiB cap used below, with 5 odd bytes so that a cap of
      // exactly this size can be told from a rounded one.
      return devservice::Server::Text(r, 200, std::string(2 * 1024 * 1024 + 5, 'x'));
    });
    srv_.Handle("GET", "/teapot", [](const devservice::Request& r) {
      return devservice::Server::Text(r, 418, "short and stout");
    });
    port_ = srv_.Start();
  }
  // The scheme is not checked against the server: "https" works only when the options carried a
  // certificate and key.
  std::string URL(const std::string& path, const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  devservice::Server srv_;
  unsigned short port_ = 0;
};

TEST(HttpClient, SendsMethodBodyAndHeadersAndReturnsAnyStatus) {
  EchoServer srv;
  HttpClient c;
  HttpRequest req;
  req.method = "POST";
  req.url = srv.URL("/echo");
  req.body = R"({"a":1})";
  req.headers = {{"Content-Type", "application/json"}};
  req.user_agent = "tandril-client/4.3.3";
  req.bearer = "tok123";
  auto r = c.Do(base::Context(), req);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->peer_ip, "127.0.0.1");
  auto j = nlohmann::json::parse(r->body);
  EXPECT_EQ(j["method"], "POST");
  EXPECT_EQ(j["body"], R"({"a":1})");
  EXPECT_EQ(j["headers"]["Content-Type"], "application/json");
  EXPECT_EQ(j["headers"]["User-Agent"], "tandril-client/4.3.3");
  EXPECT_EQ(j["headers"]["Authorization"], "Bearer tok123");
  // An Expect header would let the server hold back the body until an interim reply.
  EXPECT_FALSE(j["headers"].contains("Expect"));

  // A GET without body or token: no Authorization, no form content type.
  HttpRequest get;
  get.url = srv.URL("/echo");
  r = c.Do(base::Context(), get);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  j = nlohmann::json::parse(r->body);
  EXPECT_EQ(j["method"], "GET");
  EXPECT_FALSE(j["headers"].contains("Authorization"));
  EXPECT_FALSE(j["headers"].contains("Content-Type"));

  get.url = srv.URL("/teapot");
  r = c.Do(base::Context(), get);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // An error status is a normal result with its body; Do fails only when no proper response could
  // be had.
  EXPECT_EQ(r->status, 418);
  EXPECT_EQ(r->body, "short and stout");
}

TEST(HttpClient, RefusesHeadersWithLineBreaksAndBadURLs) {
  HttpClient c;
  HttpRequest req;
  req.url = "http://127.0.0.1:1/";
  // The line break would end the Authorization line and start a header of its own. The exact error
  // text shows that the check comes before any connection to port 1.
  req.bearer = "tok\r\nX-Injected: 1";
  EXPECT_EQ(c.Do(base::Context(), req).error().Text(), "invalid request header");
  req.bearer.clear();
  // A bare line feed is refused as well, in ordinary headers as in the token.
  req.headers = {{"X-A", "b\nc"}};
  EXPECT_EQ(c.Do(base::Context(), req).error().Text(), "invalid request header");
  // Cleared so that only the scheme can make the next request fail.
  req.headers.clear();
  req.url = "ftp://127.0.0.1/";
  EXPECT_FALSE(c.Do(base::Context(), req).ok());
}

// body holds at most max_body bytes, while body_bytes counts what was received, including the rest
// of the piece that crossed the cap. Hence body is exactly 1048576 bytes and body_bytes may be up
// to 64 KiB more.
TEST(HttpClient, CapKeepsTheFirstBytesAndStillSucceeds) {
  EchoServer srv;
  HttpClient c;
  HttpRequest req;
  req.url = srv.URL("/big");
  req.max_body = 1 << 20;
  auto r = c.Do(base::Context(), req);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.size(), size_t{1} << 20);
  EXPECT_TRUE(r->truncated);
  // Reading stopped at the cap, in the piece that crossed it.
  EXPECT_GE(r->body_bytes, int64_t{1} << 20);
  EXPECT_LT(r->body_bytes, (int64_t{1} << 20) + 64 * 1024);

  // A body of exactly the cap is whole.
  req.max_body = 2 * 1024 * 1024 + 5;
  r = c.Do(base::Context(), req);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->body.size(), req.max_body);
  EXPECT_FALSE(r->truncated);
  EXPECT_EQ(r->body_bytes, 2 * 1024 * 1024 + 5);

  // The connection that was cut is not reused by mistake: the next request works.
  req.url = srv.URL("/teapot");
  // The same client is used again on purpose; "short and stout" is 15 bytes, so a cap of 5 leaves
  // "short".
  req.max_body = 5;
  r = c.Do(base::Context(), req);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->status, 418);
  EXPECT_EQ(r->body, "short");
  EXPECT_TRUE(r->truncated);
}

// How long a capped request over an endless body may take at most; the request's own
// time-out is far longer, so without the cap ending the transfer the request would go on.
constexpr auto kCapDeadline = 10s;

// Each case hides the end of the body in another way: no length at all, endless chunks, a length
// of 1 TiB, and an error status. In the chunked case ten pieces of 100 bytes meet the cap of 1000
// exactly, and the result must still be marked truncated, since the body has not ended.
TEST(HttpClient, CapEndsAnEndlessBodyPromptly) {
  using Endless = testhttp::EndlessServer;
  const std::string kOK = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n";
  struct Case {
    const char* name;
    testhttp::EndlessServer::Options opt;
    size_t cap;
  } cases[] = {
      {"no length, fast", Endless::Reply(kOK, "", std::string(64 * 1024, 'a')), 1 << 20},
      {"chunked, a slow drip", Endless::Reply(kOK, "", std::string(100, 'b'), true, 5ms), 1000},
      {"a huge length",
       Endless::Reply("HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\n", "", std::string(4096, 'c'), false, 1ms),
       4096 * 3 + 7},
      {"an error status", Endless::Reply("HTTP/1.1 500 Oops\r\n", "{", "dd"), 100},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    testhttp::EndlessServer srv(k.opt);
    HttpClient c;
    HttpRequest req;
    req.url = srv.URL("/");
    req.max_body = k.cap;
    // Far beyond kCapDeadline, so a request that ends in time was ended by the cap.
    req.timeout = 120s;
    auto ctx = base::Context::WithCancel(base::Context());
    auto fut = std::async(std::launch::async, [&] { return c.Do(ctx, req); });
    if (fut.wait_for(kCapDeadline) != std::future_status::ready) {
      ADD_FAILURE() << "still reading after " << kCapDeadline.count() << " s, past the cap of " << k.cap;
      ctx.Cancel();
      // The task uses c, ctx and req by reference, so it has to finish before they go out of
      // scope.
      fut.wait();
      continue;
    }
    auto r = fut.get();
    ASSERT_TRUE(r.ok()) << r.error().Text();
    // "HTTP/1.1 " is 9 characters long, so the status code is at positions 9 to 11.
    EXPECT_EQ(r->status, k.opt.headers.substr(9, 3) == "500" ? 500 : 200);
    std::string want = k.opt.first;
    while (want.size() < k.cap) want += k.opt.piece;
    // The loop above may overshoot. With "{" and pieces of "dd", a cap of 100 is passed at 101
    // bytes and one is cut off; a cap of 12295 takes three pieces of 4096 and 7 bytes of the
    // fourth.
    want.resize(k.cap);
    EXPECT_EQ(r->body, want);
    EXPECT_TRUE(r->truncated);
    EXPECT_GE(r->body_bytes, static_cast<int64_t>(k.cap));
    EXPECT_LT(r->body_bytes, static_cast<int64_t>(k.cap) + 64 * 1024);
    // The transfer itself ended: the server sees the client go.
    const auto until = std::chrono::steady_clock::now() + kCapDeadline;
    while (srv.ClientClosed() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    // The client object is still alive here, so the connection was closed by the cut itself and
    // not by a destructor. One accepted connection means that the request was not repeated.
    EXPECT_EQ(srv.ClientClosed(), 1);
    EXPECT_EQ(srv.Accepted(), 1);
  }
}

TEST(HttpClient, SinkStreamsTheBodyAndItsErrorStopsTheTransfer) {
  EchoServer srv;
  HttpClient c;
  HttpRequest req;
  req.url = srv.URL("/big");
  int seen_status = 0;
  int64_t seen_len = 0, got = 0;
  // Called with the status and the announced length before the body reaches the sink, so a
  // download can be turned down by its size.
  req.on_start = [&](int st, int64_t len) {
    seen_status = st;
    seen_len = len;
    return base::Error();
  };
  // Adds up, because the body may come in several pieces; with a sink set, the body of the
  // response stays empty.
  req.sink = [&](std::string_view p) {
    got += static_cast<int64_t>(p.size());
    return base::Error();
  };
  auto r = c.Do(base::Context(), req);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(seen_status, 200);
  EXPECT_EQ(seen_len, 2 * 1024 * 1024 + 5);
  EXPECT_EQ(got, seen_len);
  EXPECT_TRUE(r->body.empty());

  req.on_start = [](int, int64_t len) { return len > 1000 ? base::Error("too large") : base::Error(); };
  EXPECT_EQ(c.Do(base::Context(), req).error().Text(), "too large");
  // Otherwise on_start would refuse the length first and the sink would never run.
  req.on_start = nullptr;
  req.sink = [](std::string_view) { return base::Error("disk full"); };
  EXPECT_EQ(c.Do(base::Context(), req).error().Text(), "disk full");
}

// Answers each of `n` connections with a body that stops 1000 bytes short of its length.
class ShortBodyServer {
 public:
  // Port 0 lets the system pick a free one. The acceptor already listens when the constructor
  // returns, so a client may connect before the thread reaches accept.
  explicit ShortBodyServer(int n) : acc_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acc_.local_endpoint().port();
    th_ = std::thread([this, n] {
      for (int i = 0; i < n; i++) {
        boost::system::error_code ec;
        boost::asio::ip::tcp::socket s(ioc_);
        acc_.accept(s, ec);
        if (ec) return;
        boost::asio::streambuf buf;
        // The request is read first because closing a socket with unread input can reset the
        // connection and lose the reply. The socket closes at the end of each round, which is what
        // cuts the body short.
        boost::asio::read_until(s, buf, "\r\n\r\n", ec);
        std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 10000\r\n\r\n" + std::string(9000, 'x');
        boost::asio::write(s, boost::asio::buffer(reply), ec);
      }
    });
  }
  // Waits until all n connections were served, so a test must make as many requests as it
  // announced or it hangs here.
  ~ShortBodyServer() { th_.join(); }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  // Declared before acc_, which is built from it. The calls are synchronous, so it is never run.
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acc_;
  unsigned short port_ = 0;
  std::thread th_;
};

TEST(HttpClient, BodyCutShortIsAnErrorUnlessPartialBodiesAreKept) {
  // Two connections, one for each request below.
  ShortBodyServer srv(2);
  HttpClient c;
  HttpRequest req;
  req.url = srv.URL();
  auto r = c.Do(base::Context(), req);
  EXPECT_FALSE(r.ok());
  req.keep_partial_body = true;
  r = c.Do(base::Context(), req);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.size(), 9000u);
  // The missing 1000 bytes are still reported, beside the 9000 that arrived.
  EXPECT_TRUE(r->body_error);
}

TEST(HttpClient, TransportErrorNamesThePeer) {
  std::string url;  // a free port, closed again
  {
    SilentPort p;
    url = p.URL() + "/";
  }
  // localhost may resolve to IPv4 or IPv6, so either address is accepted in the text.
  url.replace(url.find("127.0.0.1"), 9, "localhost");  // the address comes from the name lookup
  HttpClient c;
  HttpRequest req;
  req.url = url;
  auto r = c.Do(base::Context(), req);
  ASSERT_FALSE(r.ok());
  const std::string& t = r.error().Text();
  EXPECT_TRUE(t.find("(127.0.0.1)") != std::string::npos || t.find("(::1)") != std::string::npos) << t;
}

TEST(HttpClient, CancelAndTimeoutEndAStalledRequest) {
  SilentPort stalled;
  {
    HttpClient c;
    HttpRequest req;
    req.url = stalled.URL() + "/";
    auto ctx = base::Context::WithCancel(base::Context());
    auto fut = std::async(std::launch::async, [&] { return c.Do(ctx, req); });
    // Still waiting after 100 ms, so the cancel below is what ends the request.
    EXPECT_EQ(fut.wait_for(100ms), std::future_status::timeout);
    ctx.Cancel();
    auto r = fut.get();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(base::kCanceled)) << r.error().Text();
    EXPECT_NE(r.error().Text().find("(127.0.0.1)"), std::string::npos) << r.error().Text();
  }
  {
    base::FakeClock clock;
    HttpClient c(clock);
    HttpRequest req;
    req.url = stalled.URL() + "/";
    req.timeout = 20s;
    auto fut = std::async(std::launch::async, [&] { return c.Do(base::Context(), req); });
    // Waits until the request is waiting on the clock. Advancing earlier could move the time
    // before the time-out is set, and 19 s plus 1 s would then fall short of 20 s.
    ASSERT_TRUE(clock.BlockUntil(1));
    clock.Advance(19s);
    EXPECT_EQ(fut.wait_for(100ms), std::future_status::timeout);
    clock.Advance(1s);
    auto r = fut.get();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(kHttpTimeout)) << r.error().Text();
    // The address ends the text, as with transport errors.
    EXPECT_EQ(r.error().Text(), "request timed out after 20s (127.0.0.1)");
  }
}

TEST(HttpClient, TlsIsVerifiedAgainstSystemStorePlusExtraCA) {
  testing::TempDir dir;
  auto cert = testing::MakeTestCert(dir.path());
  ASSERT_TRUE(cert.ok()) << cert.error().Text();
  EchoServer srv(devservice::Options{.cert_file = cert->cert_file, .key_file = cert->key_file});
  // One client serves all three blocks, so TANDRIL_CA_FILE has to take effect per request and not
  // once at construction.
  HttpClient c;
  HttpRequest req;
  req.url = srv.URL("/echo", "https");
  {
    testenv::ScopedEnv env;
    // Without the extra file the test certificate has no known issuer, and the request must fail.
    env.Set("TANDRIL_CA_FILE", std::nullopt);
    auto r = c.Do(base::Context(), req);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Text().find("certificate"), std::string::npos) << r.error().Text();
  }
  {
    testenv::ScopedEnv env;
    env.Set("TANDRIL_CA_FILE", cert->ca_file);
    auto r = c.Do(base::Context(), req);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->status, 200);
  }
  {
    testenv::ScopedEnv env;
    // A file that cannot be read is an error naming the variable, not a silent return to the
    // system store alone.
    env.Set("TANDRIL_CA_FILE", (dir.path() / "nope.pem").string());
    auto r = c.Do(base::Context(), req);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Text().find("TANDRIL_CA_FILE"), std::string::npos) << r.error().Text();
  }
}

}  // namespace
}  // namespace tandril
