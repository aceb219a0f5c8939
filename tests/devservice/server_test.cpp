#include <gtest/gtest.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "devservice/service.h"

namespace devservice {
namespace {

namespace beast = boost::beast;

Response get(unsigned short port, const std::string& target) {
  boost::asio::io_context ioc;
  beast::tcp_stream s(ioc);
  s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  Request req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1");
  http::write(s, req);
  beast::flat_buffer buf;
  Response res;
  http::read(s, buf, res);
  return res;
}

TEST(Devservice, HealthzOnEphemeralPortAndCleanStop) {
  Service svc(Options{});
  unsigned short port = svc.Start();
  ASSERT_NE(port, 0);
  Response ok = get(port, "/healthz");
  EXPECT_EQ(ok.result(), http::status::ok);
  EXPECT_EQ(get(port, "/healthz?x=1").result(), http::status::ok);
  EXPECT_EQ(get(port, "/nothing").result(), http::status::not_found);

  // An idle keep-alive connection must not hold up Stop.
  boost::asio::io_context ioc;
  beast::tcp_stream idle(ioc);
  idle.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  svc.Stop();
  beast::error_code ec;
  beast::flat_buffer buf;
  Response res;
  http::read(idle, buf, res, ec);
  EXPECT_TRUE(ec) << "connection still served after Stop";
}

}  // namespace
}  // namespace devservice
