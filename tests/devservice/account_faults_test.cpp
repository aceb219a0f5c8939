// The account endpoints' test switches over HTTP, on a fake clock.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "base/clock.h"
#include "devservice/account.h"
#include "devservice/server.h"
#include "nlohmann/json.hpp"
#include "tests/devservice/raw_http.h"

namespace devservice {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

using rawhttp::Reply;

Reply call(unsigned short port, const std::string& method, const std::string& target, const std::string& body = "",
           const std::string& token = "") {
  return rawhttp::Call(port, method, target, body, token);
}

const std::string kFaultsKey(64, 'a');

// Member order matters: the account endpoints are registered on the server before Start opens the
// port. Members are destroyed in reverse, so the clock outlives the server whose requests may be
// waiting on it.
struct FaultyService {
  base::FakeClock clock;
  Server srv{Options{}};
  std::shared_ptr<AccountStore> store = RegisterAccount(srv, clock);
  unsigned short port = srv.Start();
  std::string token;
  int64_t account = 0, device = 0;

  FaultyService() {
    // Registers one account with one device. This request is counted too, which is why a test
    // below expects one call to /api/register.
    auto r = call(port, "POST", "/api/register",
                  R"({"phone":"13800138000","auth_key":")" + kFaultsKey +
                      R"(","device_code":"dev1","device_name":"desk","platform":"windows"})");
    auto j = json::parse(r.body);
    token = j["token"];
    account = j["account_id"];
    device = j["device_id"];
  }
  // The switch endpoint is called without a token, unlike rename.
  Reply switches(const std::string& body) { return call(port, "POST", "/test/account", body); }
  json state() { return json::parse(call(port, "GET", "/test/account").body); }
  Reply rename(const std::string& name) {
    return call(port, "POST", "/api/devices/rename",
                json{{"device_id", device}, {"name", name}}.dump(), token);
  }
  // Reads the store directly, so looking at the name adds nothing to the request counts.
  std::string name() { return store->Account(account)->devices[0].name; }
};

TEST(AccountSwitches, FailChosenEndpointsWithoutTouchingTheStoreAndCountEveryRequest) {
  FaultyService s;
  struct Case {
    const char* path;
    const char* method;
    std::string body;
    std::string fault;
    int status;
    std::string reply;
  };
  // An error text is wrapped in a JSON object, while a body is sent as it stands, even when it is
  // HTML. With a body and no status, the reply is 200.
  const Case cases[] = {
      {"/api/devices/rename", "POST", json{{"device_id", s.device}, {"name", "书房"}}.dump(),
       R"({"status": 500, "error": "服务器忙"})", 500, R"({"error":"服务器忙"})"},
      {"/api/roles", "POST", json{{"sender_ids", {s.device}}}.dump(), R"({"body": "{}"})", 200, "{}"},
      {"/api/voice", "POST", R"({"sender_id":0,"receiver_id":0,"on":false})",
       R"({"status": 502, "body": "<html>bad gateway</html>"})", 502, "<html>bad gateway</html>"},
      {"/api/me", "GET", "", R"({"status": 401, "error": "登录已失效，请重新登录"})", 401,
       R"({"error":"登录已失效，请重新登录"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_EQ(s.switches(std::string(R"({"faults": {")") + c.path + "\": " + c.fault + "}}").status, 200);
    auto r = call(s.port, c.method, c.path, c.body, s.token);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
    // Another endpoint is served as usual meanwhile.
    EXPECT_EQ(call(s.port, "POST", "/api/logout", "{}", "no-such-token").status, 401);
    // A null entry removes the fault for that path alone; the same request is then served
    // normally.
    ASSERT_EQ(s.switches(std::string(R"({"faults": {")") + c.path + "\": null}}").status, 200);
    EXPECT_EQ(call(s.port, c.method, c.path, c.body, s.token).status, 200);
  }
  // The faulted calls changed nothing in the store before their switch went.
  EXPECT_EQ(s.name(), "书房");  // from the served rename only
  // The served roles call put this device in the sender list.
  EXPECT_TRUE(s.store->Roles(s.account)->senders == std::vector<int64_t>{s.device});

  json st = s.state();
  EXPECT_EQ(st["faults"], json::object());
  EXPECT_EQ(st["requests"]["/api/register"], 1);
  EXPECT_EQ(st["requests"]["/api/logout"], 4);  // refused ones count too
  // One faulted and one served call for each path.
  for (const auto& c : cases) EXPECT_EQ(st["requests"][c.path], 2) << c.path;
  ASSERT_EQ(s.switches(R"({"reset_requests": true})").status, 200);
  // The calls to the switch endpoint itself are not counted, or the list could not be empty here.
  EXPECT_EQ(s.state()["requests"], json::object());
  s.rename("x");
  EXPECT_EQ(s.state()["requests"], (json{{"/api/devices/rename", 1}}));
}

TEST(AccountSwitches, DelaysRunOnTheServiceClockAndEndWhenTheSwitchChanges) {
  FaultyService s;
  // A delay alone: the request is served late.
  ASSERT_EQ(s.switches(R"({"faults": {"/api/devices/rename": {"delay_ms": 15000}}})").status, 200);
  EXPECT_EQ(s.state()["faults"]["/api/devices/rename"]["delay_ms"], 15000);
  // The request blocks until the clock moves, so it needs its own thread.
  auto late = std::async(std::launch::async, [&] { return s.rename("late"); });
  // Waits until the request is really sleeping on the clock. Advancing earlier would start its
  // delay from the later time, and it would then never wake.
  ASSERT_TRUE(s.clock.BlockUntil(1));
  s.clock.Advance(14999ms);
  // One millisecond short of 15000, the request must still be waiting and the store unchanged. The
  // 50 ms here are real time.
  EXPECT_EQ(late.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(s.name(), "desk");
  s.clock.Advance(1ms);
  EXPECT_EQ(late.get().status, 200);
  EXPECT_EQ(s.name(), "late");

  // A delay and a failure: the failure comes after the wait.
  ASSERT_EQ(s.switches(R"({"faults": {"/api/devices/rename": {"delay_ms": 5000, "status": 503, "error": "忙"}}})")
                .status,
            200);
  auto failed = std::async(std::launch::async, [&] { return s.rename("never"); });
  ASSERT_TRUE(s.clock.BlockUntil(1));
  s.clock.Advance(5s);
  EXPECT_EQ(failed.get().status, 503);

  // Clearing the switch lets a waiting request go at once, served as usual.
  ASSERT_EQ(s.switches(R"({"faults": {"/api/devices/rename": {"delay_ms": 3600000, "status": 503}}})").status, 200);
  // The hour is on the fake clock and never passes; clearing the switch is what wakes the request.
  // It then gets 200 and not the 503, so the fault in force after the wait decides.
  auto held = std::async(std::launch::async, [&] { return s.rename("released"); });
  ASSERT_TRUE(s.clock.BlockUntil(1));
  ASSERT_EQ(s.switches(R"({"clear": true})").status, 200);
  EXPECT_EQ(held.get().status, 200);
  EXPECT_EQ(s.name(), "released");

  // Stopping the service does not wait for a held request.
  ASSERT_EQ(s.switches(R"({"faults": {"/api/me": {"delay_ms": 3600000}}})").status, 200);
  auto stuck = std::async(std::launch::async, [&] { return call(s.port, "GET", "/api/me", "", s.token); });
  ASSERT_TRUE(s.clock.BlockUntil(1));
  // Must return although the clock has not moved.
  s.srv.Stop();
  // Joins the request's thread before the service it uses goes away; what the reply says is left
  // open.
  stuck.get();
}

TEST(AccountSwitches, ABadSwitchIsRefusedWhole) {
  FaultyService s;
  // Wrong shapes, an unknown path, a status given as text, a status of 42 and a negative delay are
  // each refused with 400. In the last one a valid fault stands beside an unknown path, so the
  // whole body has to be checked before a part of it is applied.
  const char* bad[] = {
      R"([1])",
      R"({"faults": []})",
      R"({"faults": {"/api/nope": {"status": 500}}})",
      R"({"faults": {"/api/me": {"status": "500"}}})",
      R"({"faults": {"/api/me": {"status": 42}}})",
      R"({"faults": {"/api/me": {"delay_ms": -1}}})",
      R"({"faults": {"/api/me": 500}})",
      R"({"clear": "yes"})",
      // The good entry is not applied either.
      R"({"faults": {"/api/me": {"status": 500}, "/api/nope": null}})",
  };
  for (const char* b : bad) {
    SCOPED_TRACE(b);
    EXPECT_EQ(s.switches(b).status, 400);
  }
  EXPECT_EQ(s.state()["faults"], json::object());
  // The real endpoint still answers normally, which shows that no refused status was kept.
  EXPECT_EQ(call(s.port, "GET", "/api/me", "", s.token).status, 200);
  EXPECT_EQ(call(s.port, "DELETE", "/test/account").status, 405);
}

}  // namespace
}  // namespace devservice
