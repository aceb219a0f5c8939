#include "base/ws_client.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/chan.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A self-signed certificate for the given subject names ("DNS:localhost,IP:127.0.0.1").
struct TestCert {
  std::string cert_pem, key_pem;
};

TestCert MakeCert(const std::string& san) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, san}, {NID_basic_constraints, std::string("CA:TRUE")}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, key, EVP_sha256());
  auto toString = [](BIO* b) {
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    std::string s(p, size_t(n));
    BIO_free(b);
    return s;
  };
  BIO* cb = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cb, x);
  BIO* kb = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr);
  TestCert c{toString(cb), toString(kb)};
  X509_free(x);
  EVP_PKEY_free(key);
  return c;
}

// A tiny WebSocket server on 127.0.0.1, one thread per connection.
//   Echo: echoes every message; "big" answers 2 MiB, "burst:N" N texts, "bye" closes with 4000.
//   Refuse: answers the upgrade with 401 and the body "unauthorized".
//   Silent: accepts TCP and never answers.
//   Deaf: upgrades, never reads (so never answers pings), sends what Send queues.
class TestServer {
 public:
  enum class Mode { Echo, Refuse, Silent, Deaf };

  explicit TestServer(Mode mode, const TestCert* cert = nullptr) : mode_(mode), acc_(ioc_) {
    if (cert) {
      tls_ = std::make_unique<ssl::context>(ssl::context::tls_server);
      tls_->use_certificate_chain(asio::buffer(cert->cert_pem));
      tls_->use_private_key(asio::buffer(cert->key_pem), ssl::context::pem);
    }
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acc_.open(ep.protocol());
    acc_.bind(ep);
    acc_.listen();
    port_ = acc_.local_endpoint().port();
    accept_ = std::thread([this] { acceptLoop(); });
  }

  ~TestServer() {
    stopping_ = true;
    outbox_.Close();
    ::shutdown(acc_.native_handle(), SHUT_RDWR);
    boost::system::error_code ec;
    acc_.close(ec);
    accept_.join();
    {
      std::lock_guard<std::mutex> l(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : conns_) t.join();
  }

  std::string Url(const std::string& rest = "/ws") const {
    return std::string(tls_ ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_) + rest;
  }
  unsigned short Port() const { return port_; }
  void Send(std::string s) { outbox_.TryPush(std::move(s)); }

  std::string Target() {
    std::lock_guard<std::mutex> l(mu_);
    return target_;
  }
  std::string Header(const std::string& name) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = headers_.find(name);
    return it == headers_.end() ? "" : it->second;
  }
  // The close code the client sent, once the connection has ended (-1 before).
  int WaitCloseCode() {
    for (int i = 0; i < 500; i++) {
      {
        std::lock_guard<std::mutex> l(mu_);
        if (close_code_ >= 0) return close_code_;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

 private:
  void acceptLoop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s(ioc_);
      acc_.accept(s, ec);
      if (ec || stopping_) return;
      std::lock_guard<std::mutex> l(mu_);
      fds_.push_back(s.native_handle());
      conns_.emplace_back([this, s = std::move(s)]() mutable { serve(std::move(s)); });
    }
  }

  void serve(tcp::socket s) {
    try {
      if (mode_ == Mode::Silent) {
        char c;
        boost::system::error_code ec;
        s.read_some(asio::buffer(&c, 1), ec);
        while (!ec && !stopping_) s.read_some(asio::buffer(&c, 1), ec);
        return;
      }
      if (tls_) {
        beast::ssl_stream<tcp::socket> ts(std::move(s), *tls_);
        ts.handshake(ssl::stream_base::server);
        session(ts);
      } else {
        session(s);
      }
    } catch (const std::exception&) {
    }
  }

  template <class Stream>
  void session(Stream& s) {
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    http::read(s, buf, req);
    {
      std::lock_guard<std::mutex> l(mu_);
      target_ = std::string(req.target());
      for (const auto& f : req) headers_[std::string(f.name_string())] = std::string(f.value());
    }
    if (mode_ == Mode::Refuse) {
      http::response<http::string_body> res(http::status::unauthorized, req.version());
      res.body() = "unauthorized";
      res.prepare_payload();
      http::write(s, res);
      return;
    }
    websocket::stream<Stream&> ws(s);
    ws.accept(req);
    if (mode_ == Mode::Deaf) {
      while (auto m = outbox_.Pop()) ws.write(asio::buffer(*m));
      return;
    }
    for (;;) {
      beast::flat_buffer mb;
      boost::system::error_code ec;
      ws.read(mb, ec);
      if (ec) {
        std::lock_guard<std::mutex> l(mu_);
        close_code_ = ec == websocket::error::closed ? int(ws.reason().code) : 0;
        return;
      }
      std::string text = beast::buffers_to_string(mb.data());
      if (!ws.got_binary() && text == "big") {
        ws.binary(true);
        ws.write(asio::buffer(std::string(2 << 20, 'x')));
      } else if (!ws.got_binary() && text.rfind("burst:", 0) == 0) {
        ws.text(true);
        for (int i = 0, n = std::stoi(text.substr(6)); i < n; i++) ws.write(asio::buffer("m" + std::to_string(i)));
      } else if (!ws.got_binary() && text == "bye") {
        ws.close(websocket::close_code(4000));
      } else {
        ws.binary(ws.got_binary());
        ws.write(mb.data());
      }
    }
  }

  Mode mode_;
  asio::io_context ioc_;
  tcp::acceptor acc_;
  std::unique_ptr<ssl::context> tls_;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accept_;
  base::Chan<std::string> outbox_{64};
  std::mutex mu_;
  std::vector<std::thread> conns_;
  std::vector<int> fds_;
  std::string target_;
  std::map<std::string, std::string> headers_;
  int close_code_ = -1;
};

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
  auto dir = std::filesystem::temp_directory_path() / ("ws_client_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto writePem = [&](const std::string& name, const std::string& pem) {
    auto p = dir / name;
    std::ofstream(p) << pem;
    return p.string();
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
    if (tc.ca)
      setenv("TANDRIL_CA_FILE", tc.ca, 1);
    else
      unsetenv("TANDRIL_CA_FILE");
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
  unsetenv("TANDRIL_CA_FILE");
  std::filesystem::remove_all(dir);
}

}  // namespace
