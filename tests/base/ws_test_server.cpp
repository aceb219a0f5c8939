/*
 * Runs a blocking WebSocket server on loopback, plain or over TLS, and makes the throwaway
 * certificate the TLS case needs. TestServer forwards to Impl, whose constructor binds, listens
 * and starts the accept thread; an accepted socket then gets its own thread, which goes through
 * serve and session, where the mode picks the behaviour. The test thread steers Deaf and Paced
 * sessions through two channels and reads back the target, headers and close code under mu_. The
 * destructor has to wake blocked calls before it joins their threads.
 */
#include "tests/base/ws_test_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#ifndef _WIN32
#include <sys/socket.h>
#endif

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/chan.h"

namespace testws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

#ifdef _WIN32
constexpr int kShutBoth = SD_BOTH;  // from Asio's winsock2.h
#else
constexpr int kShutBoth = SHUT_RDWR;
#endif

// Subject and issuer are the same name and the certificate is signed with its own key, which makes
// it self-signed. It is valid from one hour before the call to one hour after, so a result
// shouldn't be kept for longer.
TestCert MakeCert(const std::string& san) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // The field counts from zero, so 2 means X.509 v3, the version that allows the extensions added
  // below.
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
  // Signed last, since the signature covers the fields and extensions set above.
  X509_sign(x, key, EVP_sha256());
  auto toString = [](BIO* b) {
    char* p = nullptr;
    // p points into memory the BIO owns, so the bytes are copied to a string before BIO_free.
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

class TestServer::Impl {
 public:
  using Mode = TestServer::Mode;

  Impl(Mode mode, const TestCert* cert) : mode_(mode), acc_(ioc_) {
    if (cert) {
      tls_ = std::make_unique<ssl::context>(ssl::context::tls_server);
      tls_->use_certificate_chain(asio::buffer(cert->cert_pem));
      tls_->use_private_key(asio::buffer(cert->key_pem), ssl::context::pem);
    }
    // Port 0 lets the system pick a free port, so several servers can run side by side; the real
    // number is read back below. Listening starts before the constructor returns, so a client can
    // connect right away.
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acc_.open(ep.protocol());
    acc_.bind(ep);
    acc_.listen();
    port_ = acc_.local_endpoint().port();
    accept_ = std::thread([this] { acceptLoop(); });
  }

  // The order matters. Closing the channels ends the Pop loops, and shutting the listener down
  // wakes the blocked accept; once that thread is joined, fds_ and conns_ can't grow. Shutting
  // down the client sockets then ends blocked reads and writes. The connection threads are joined
  // with mu_ released, because a session may need it to finish.
  ~Impl() {
    stopping_ = true;
    outbox_.Close();
    allow_.Close();
    ::shutdown(acc_.native_handle(), kShutBoth);  // on Windows closing it ends the accept
    boost::system::error_code ec;
    acc_.close(ec);
    accept_.join();
    {
      std::lock_guard<std::mutex> l(mu_);
      for (auto fd : fds_) ::shutdown(fd, kShutBoth);
    }
    for (auto& t : conns_) t.join();
  }

  std::string Url(const std::string& rest = "/ws") const {
    return std::string(tls_ ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_) + rest;
  }
  unsigned short Port() const { return port_; }
  void Send(std::string s) { outbox_.TryPush(std::move(s)); }
  void Allow(int n) { allow_.TryPush(n); }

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
    // 500 waits of 10 ms give up after about 5 s. Echo is the mode that records a code, so the
    // others run into this limit.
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
      // The handle must be taken before s is moved into the thread; the destructor uses it to wake
      // that thread.
      fds_.push_back(s.native_handle());
      conns_.emplace_back([this, s = std::move(s)]() mutable { serve(std::move(s)); });
    }
  }

  void serve(tcp::socket s) {
    // An exception leaving a thread would end the process, so a failed handshake, read or write
    // just ends this connection.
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
    if (mode_ == Mode::Paced) {
      while (auto n = allow_.Pop())
        for (int i = 0; i < *n; i++) {
          beast::flat_buffer mb;
          ws.read(mb);
        }
      return;
    }
    for (;;) {
      beast::flat_buffer mb;
      boost::system::error_code ec;
      ws.read(mb, ec);
      if (ec) {
        std::lock_guard<std::mutex> l(mu_);
        // 0 stands for an end without a close handshake, which still lets WaitCloseCode return.
        close_code_ = ec == websocket::error::closed ? int(ws.reason().code) : 0;
        return;
      }
      std::string text = beast::buffers_to_string(mb.data());
      if (!ws.got_binary() && text == "big") {
        ws.binary(true);
        ws.write(asio::buffer(std::string(2 << 20, 'x')));
      } else if (!ws.got_binary() && text.rfind("burst:", 0) == 0) {
        ws.text(true);
        // "burst:3" sends m0, m1 and m2; a count that isn't a number makes stoi throw, which drops
        // the connection.
        for (int i = 0, n = std::stoi(text.substr(6)); i < n; i++) ws.write(asio::buffer("m" + std::to_string(i)));
      } else if (!ws.got_binary() && text == "bye") {
        ws.close(websocket::close_code(4000));
      } else {
        // The reply takes the type of the message; without this, a text after "big" would come
        // back as binary.
        ws.binary(ws.got_binary());
        ws.write(mb.data());
      }
    }
  }

  Mode mode_;
  // Declared before acc_, which is constructed from it.
  asio::io_context ioc_;
  tcp::acceptor acc_;
  std::unique_ptr<ssl::context> tls_;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accept_;
  base::Chan<std::string> outbox_{64};
  base::Chan<int> allow_{256};
  // Guards the fields below, which the accept, connection and test threads share.
  std::mutex mu_;
  std::vector<std::thread> conns_;
  std::vector<tcp::socket::native_handle_type> fds_;
  std::string target_;
  std::map<std::string, std::string> headers_;
  int close_code_ = -1;
};

TestServer::TestServer(Mode mode, const TestCert* cert) : impl_(std::make_unique<Impl>(mode, cert)) {}
TestServer::~TestServer() = default;
std::string TestServer::Url(const std::string& rest) const { return impl_->Url(rest); }
unsigned short TestServer::Port() const { return impl_->Port(); }
void TestServer::Send(std::string s) { impl_->Send(std::move(s)); }
void TestServer::Allow(int n) { impl_->Allow(n); }
std::string TestServer::Target() { return impl_->Target(); }
std::string TestServer::Header(const std::string& name) { return impl_->Header(name); }
int TestServer::WaitCloseCode() { return impl_->WaitCloseCode(); }

}  // namespace testws
