/*
 * Checks the account code from two sides: plain functions that mask phone numbers and word errors,
 * and AccountClient talking HTTP to a server in the same process. FakeService holds one canned
 * answer and the requests it has seen; a test sets the answer, makes a blocking client call, then
 * compares the result and the recorded request. The answer stays until it is replaced. SetLang
 * affects the code that runs after it, so tests that compare translated texts set the language
 * first.
 */
#include "client/account/account.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "client/account/entrance.h"
#include "client/core/i18n.h"
#include "client/core/version.h"
#include "devservice/server.h"
#include "tests/client/account/endless_server.h"
#include "tests/platform/scoped_env.h"

namespace tandril {
namespace {


// From seven characters on, the first three and last four are kept with four stars between,
// whatever the length: "1380013" is split into 138 and 0013. Six characters come back as they are.
// A country code isn't parsed; it just takes up the first three places.
TEST(Account, MaskPhone) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"13800138000", "138****8000"},
      {"1380013", "138****0013"},
      {"138001", "138001"},
      {"", ""},
      {"+8613800138000", "+86****8000"},
  };
  for (const auto& c : cases) EXPECT_EQ(maskPhone(c.in), c.want) << c.in;
}

TEST(Account, NetHintAndTransportErrorText) {
  SetLang("en");
  const std::string fake =
      "198.18.x.x detected: that's the fake-IP range used by proxy tools like Clash. The proxy is probably on but "
      "not forwarding — check it or turn it off and retry.";
  struct Case {
    std::string err;
    bool hint;
  } cases[] = {
      {"Failed to connect to relay port 443 after 3 ms: Couldn't connect to server (198.18.0.1)", true},
      {"dial tcp 198.19.4.2:443: i/o timeout", true},
      {"Could not resolve host: relay.example", false},
      {"dial tcp 198.20.0.1:443: refused", false},
      {"1198.180.0.1", false},  // not the range, though the digits appear
  };
  for (const auto& c : cases) {
    base::Error e(c.err);
    EXPECT_EQ(netHint(e), c.hint ? fake : "") << c.err;
    base::Error net = acctNetError(e);
    EXPECT_EQ(net.Text(), "Can't reach the server: " + c.err + (c.hint ? "\n" + fake : "")) << c.err;
  }
  SetLang("zh");
  EXPECT_EQ(acctNetError(base::Error("x")).Text(), "连不上服务器： x");
  // Switched back, so that the Chinese setting doesn't carry over into tests that run later in
  // this process.
  SetLang("en");
}

// A mapping needs both the errAuth identity and a known text: a wrapped refusal with another text
// stays as it is, and so does the right text without errAuth.
TEST(Account, LoginErrorMapsTheTwoKnownRefusals) {
  const base::Error plain("auth: 账号不存在");  // the text alone does not make it an auth error
  struct Case {
    base::Error in;
    base::Error want;  // identity; none: unchanged
  } cases[] = {
      {base::Error::Wrap("auth: 账号不存在", errAuth), errNoAccount},
      {base::Error::Wrap("auth: 密码错误", errAuth), errBadPassword},
      {base::Error::Wrap("auth: 登录已失效", errAuth), {}},
      {plain, {}},
  };
  for (const auto& c : cases) {
    base::Error got = loginError(c.in);
    if (c.want)
      EXPECT_TRUE(got.Is(c.want)) << c.in.Text();
    else
      EXPECT_EQ(got.Text(), c.in.Text());
  }
  EXPECT_FALSE(loginError(base::Error()));
}

// An in-process stand-in whose answers each test sets; records the requests.
class FakeService {
 public:
  struct Seen {
    std::string method, path, body, content_type, auth, agent;
  };
  FakeService() : srv_(devservice::Options{}) {
    for (const char* path : {"/api/register", "/api/login", "/api/logout", "/api/me", "/api/devices/rename",
                             "/api/devices/remove", "/api/roles", "/api/voice"})
      srv_.Handle("", path, [this](const devservice::Request& r) {
        std::lock_guard<std::mutex> l(mu_);
        seen_.push_back({r.method, r.target, r.body, r.Header("Content-Type"), r.Header("Authorization"),
                         r.Header("User-Agent")});
        return devservice::Server::Text(r, status_, body_, "application/json");
      });
    port_ = srv_.Start();
  }
  void answer(int st, std::string body) {
    std::lock_guard<std::mutex> l(mu_);
    status_ = st;
    body_ = std::move(body);
  }
  // Call it after the client call has returned, when the request is already recorded; with none
  // recorded it gives empty fields.
  Seen last() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_.empty() ? Seen{} : seen_.back();
  }
  AccountClient client() { return AccountClient("http://127.0.0.1:" + std::to_string(port_)); }

 private:
  devservice::Server srv_;
  unsigned short port_ = 0;
  // Guards the three fields below, which the request handler shares with the test thread's calls
  // to answer and last.
  std::mutex mu_;
  int status_ = 200;
  std::string body_ = "{}";
  std::vector<Seen> seen_;
};

// The device id and name are fixed because the login body is compared character by character.
Config testConfig() {
  Config c = DefaultConfig();
  c.DeviceID = "0123456789abcdef0123456789abcdef";
  c.DeviceName = "desk";
  return c;
}

// Bodies are compared as text, so key order counts as well as values. Login sends phone first and
// platform last; the other bodies have their keys in alphabetical order. The platform comes from
// PlatformOS, so the expected text fits the system the test runs on.
TEST(AccountClient, RequestsCarryTheirBodiesInKeyOrderAndHeaders) {
  SetLang("en");
  FakeService svc;
  AccountClient c = svc.client();
  base::Context ctx;
  const std::string key(64, 'a');

  svc.answer(200, R"({"token":"t1","account_id":7,"device_id":9,"joined_receiver":true,"extra":1})");
  auto login = c.Login(ctx, "13800138000", key, testConfig());
  ASSERT_TRUE(login.ok()) << login.error().Text();
  EXPECT_EQ(login->Token, "t1");
  EXPECT_EQ(login->AccountID, 7);
  EXPECT_EQ(login->DeviceID, 9);
  EXPECT_TRUE(login->JoinedReceiver);
  auto seen = svc.last();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.path, "/api/login");
  EXPECT_EQ(seen.body, R"({"phone":"13800138000","auth_key":")" + key +
                           R"(","device_code":"0123456789abcdef0123456789abcdef","device_name":"desk","platform":")" +
                           std::string(PlatformOS()) + R"("})");
  EXPECT_EQ(seen.auth, "");  // no token for login
  EXPECT_EQ(seen.agent, "tandril-client/4.3.3");
  EXPECT_EQ(seen.content_type, "application/json");

  struct Case {
    std::function<base::Error()> call;
    std::string path, body;
  } cases[] = {
      {[&] { return c.Logout(ctx, "tok"); }, "/api/logout", "{}"},
      {[&] { return c.RemoveDevice(ctx, "tok", 12); }, "/api/devices/remove", R"({"device_id":12})"},
      {[&] { return c.RenameDevice(ctx, "tok", 12, "新名字").error(); }, "/api/devices/rename",
       R"({"device_id":12,"name":"新名字"})"},
      {[&] {
         // Shows the clean-up before sending: {3, 3, 0} becomes [3], as the repeat and the zero
         // go, and {3, 4} becomes [4], because 3 is already a sender. The single sender_id and
         // receiver_id carry the id left in each list, or 0 when it is empty.
         Roles r;
         r.SenderIDs = {3, 3, 0};
         r.ReceiverIDs = {3, 4};
         r.Duplex = true;
         return c.SetRoles(ctx, "tok", true, r).error();
       },
       "/api/roles",
       R"({"duplex":true,"if_unset":true,"receiver_id":4,"receiver_ids":[4],"sender_id":3,"sender_ids":[3]})"},
      {[&] { return c.SetRoles(ctx, "tok", false, Roles{}).error(); }, "/api/roles",
       R"({"duplex":false,"if_unset":false,"receiver_id":0,"receiver_ids":[],"sender_id":0,"sender_ids":[]})"},
      {[&] { return c.SetVoice(ctx, "tok", 3, 4, true).error(); }, "/api/voice",
       R"({"on":true,"receiver_id":4,"sender_id":3})"},
  };
  // One reply serves the whole table. RenameDevice must find a name in it, and the role calls
  // accept it as well, whereas a bare {} would be refused, as the next test checks.
  svc.answer(200, R"({"name":"新名字"})");
  for (const auto& k : cases) {
    EXPECT_FALSE(k.call()) << k.path;
    seen = svc.last();
    EXPECT_EQ(seen.method, "POST") << k.path;
    EXPECT_EQ(seen.path, k.path);
    EXPECT_EQ(seen.body, k.body) << k.path;
    EXPECT_EQ(seen.auth, "Bearer tok") << k.path;
  }

  // A GET without a body still says its content type.
  svc.answer(200, "{}");
  ASSERT_TRUE(c.Me(ctx, "tok").ok());
  seen = svc.last();
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.path, "/api/me");
  EXPECT_EQ(seen.body, "");
  EXPECT_EQ(seen.content_type, "application/json");
}

TEST(AccountClient, RepliesBecomeValuesOrErrors) {
  SetLang("en");
  FakeService svc;
  AccountClient c = svc.client();
  base::Context ctx;
  const std::string key(64, 'a');

  svc.answer(401, R"({"error":"账号不存在"})");
  EXPECT_TRUE(c.Login(ctx, "1", key, testConfig()).error().Is(errNoAccount));
  // Register gets the same reply as Login here but leaves it as errAuth with the server's text;
  // the mapping to errNoAccount belongs to Login.
  auto reg = c.Register(ctx, "1", key, testConfig()).error();
  EXPECT_TRUE(reg.Is(errAuth));
  EXPECT_EQ(reg.Text(), "auth: 账号不存在");
  svc.answer(401, R"({"error":"密码错误"})");
  EXPECT_TRUE(c.Login(ctx, "1", key, testConfig()).error().Is(errBadPassword));

  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string me_err;      // error text of Me; empty: success
    // Logout and RemoveDevice don't decode a 200 body, so they succeed on rows where Me fails.
    bool logout_ok;          // Logout and RemoveDevice succeed
    bool auth = false;       // Me's error wraps errAuth
  } cases[] = {
      {"401 with message", 401, R"({"error":"登录已失效"})", "auth: 登录已失效", false, true},
      {"401 without message", 401, "", "auth: HTTP 401", false, true},
      {"500 empty", 500, "", "HTTP 500", false},
      {"500 not JSON", 500, "<html>oops</html>", "HTTP 500", false},
      {"409 message", 409, R"({"error":"这个手机号已经注册过了"})", "这个手机号已经注册过了", false},
      {"200 not JSON", 200, "<html>", "Unexpected reply from server: ", true},
      {"200 wrong type", 200, R"({"account_id":"7"})", "Unexpected reply from server: ", true},
      {"200 above 1 MiB", 200, "{\"phone\":\"" + std::string(1 << 20, '1') + "\"}", "Unexpected reply from server: ",
       true},
  };
  // The last row holds 1,048,576 digits after the 10 characters that open the object, so a read
  // cut at 1 MiB stops inside the string and leaves JSON that can't be decoded.
  for (const auto& k : cases) {
    svc.answer(k.status, k.body);
    auto me = c.Me(ctx, "tok");
    ASSERT_FALSE(me.ok()) << k.name;
    EXPECT_TRUE(me.error().Text().starts_with(k.me_err)) << k.name << ": " << me.error().Text().substr(0, 300);
    EXPECT_LT(me.error().Text().size(), 400u) << k.name;  // a shown text, however long the reply
    if (k.me_err.ends_with(": ")) {
      EXPECT_GT(me.error().Text().size(), k.me_err.size()) << k.name;
    }
    EXPECT_EQ(me.error().Is(errAuth), k.auth) << k.name;
    EXPECT_EQ(!c.Logout(ctx, "tok"), k.logout_ok) << k.name;
    EXPECT_EQ(!c.RemoveDevice(ctx, "tok", 1), k.logout_ok) << k.name;
  }

  // A snapshot: roles normalized, ".local" names cleaned, unknown keys ignored.
  svc.answer(200, R"({"account_id":7,"phone":"13800138000","device_id":9,"server_time":1700000000,
    "devices":[{"id":9,"name":"desk.local","platform":"windows","code_short":"0123","created_at":1,
                "last_seen":2,"bytes_total":3,"online":true,"is_this":true},
               {"id":10,"name":".local","online":false}],
    "traffic":{"total":100,"month":40,"month_label":"2024-05"},
    "monthly":{"2024-04":60,"2024-05":40},
    "daily":[{"day":"2024-05-01","bytes":40}],
    "roles":{"sender_id":9,"sender_ids":[],"receiver_ids":[9,10,10],"duplex":true,"voice_on":true,
             "voice_sender":9,"voice_receiver":10},
    "future":{"x":1}})");
  // The single sender_id 9 fills the empty sender_ids; from the receivers [9,10,10], 9 goes as a
  // sender and the second 10 as a repeat, which leaves 10. A device called just ".local" keeps its
  // name, since cutting the suffix would leave nothing.
  auto me = c.Me(ctx, "tok");
  ASSERT_TRUE(me.ok()) << me.error().Text();
  EXPECT_EQ(me->AccountID, 7);
  EXPECT_EQ(me->ServerTime, 1700000000);
  ASSERT_EQ(me->Devices.size(), 2u);
  EXPECT_EQ(me->Devices[0].Name, "desk");
  EXPECT_EQ(me->Devices[0].CodeShort, "0123");
  EXPECT_EQ(me->Devices[0].BytesTotal, 3);
  EXPECT_TRUE(me->Devices[0].IsThis);
  EXPECT_EQ(me->Devices[1].Name, ".local");
  EXPECT_EQ(me->Traffic.MonthLabel, "2024-05");
  EXPECT_EQ(me->Monthly.at("2024-04"), 60);
  ASSERT_EQ(me->Daily.size(), 1u);
  EXPECT_EQ(me->Daily[0].Bytes, 40);
  EXPECT_EQ(me->Roles.SenderIDs, std::vector<int64_t>{9});
  EXPECT_EQ(me->Roles.ReceiverIDs, std::vector<int64_t>{10});
  EXPECT_TRUE(me->Roles.Duplex);
  EXPECT_EQ(me->Roles.VoiceReceiver, 10);

  // Roles replies come back normalized.
  svc.answer(200, R"({"sender_ids":[5,5],"receiver_ids":[5,6]})");
  // 5 leaves the receivers as it is already the sender, and SenderID is filled from sender_ids
  // though the reply has no sender_id.
  auto roles = c.SetVoice(ctx, "tok", 5, 6, false);
  ASSERT_TRUE(roles.ok());
  EXPECT_EQ(roles->SenderID, 5);
  EXPECT_EQ(roles->ReceiverIDs, std::vector<int64_t>{6});

  // null stands for nothing, at the top and inside.
  svc.answer(200, R"({"account_id":7,"roles":null,"devices":[null,{"id":3}],"traffic":null})");
  me = c.Me(ctx, "tok");
  ASSERT_TRUE(me.ok()) << me.error().Text();
  // The null device still takes a place in the list, so the one with id 3 is at index 1.
  ASSERT_EQ(me->Devices.size(), 2u);
  EXPECT_EQ(me->Devices[1].ID, 3);
  EXPECT_TRUE(me->Roles.SenderIDs.empty());
  // An answer that must say what was stored and says nothing is a bad reply, never "no
  // roles" or an empty name.
  for (const char* empty : {"null", "{}"}) {
    SCOPED_TRACE(empty);
    svc.answer(200, empty);
    roles = c.SetVoice(ctx, "tok", 5, 6, false);
    ASSERT_FALSE(roles.ok());
    EXPECT_EQ(roles.error().Text().rfind("Unexpected reply from server: ", 0), 0u) << roles.error().Text();
    roles = c.SetRoles(ctx, "tok", false, Roles{});
    ASSERT_FALSE(roles.ok());
    EXPECT_EQ(roles.error().Text().rfind("Unexpected reply from server: ", 0), 0u) << roles.error().Text();
    auto name = c.RenameDevice(ctx, "tok", 3, "x");
    ASSERT_FALSE(name.ok());
    EXPECT_EQ(name.error().Text().rfind("Unexpected reply from server: ", 0), 0u) << name.error().Text();
  }
}

// A reply that never ends is read up to the 1 MiB cap and decoded as far as it came, at
// once, rather than held until the client's 20 s time-out.
TEST(AccountClient, AnEndlessReplyEndsAtTheCap) {
  SetLang("en");
  struct Case {
    const char* name;
    std::string headers;
    std::string want;  // start of the error text
  } cases[] = {
      {"200", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n", "Unexpected reply from server: "},
      {"500", "HTTP/1.1 500 Internal Server Error\r\n", "HTTP 500"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The JSON string opened here is never closed, so a 200 cut at the cap can't decode, and a 500
    // falls back to its status number.
    testhttp::EndlessServer srv(
        testhttp::EndlessServer::Reply(k.headers, "{\"phone\":\"", std::string(16 * 1024, '1')));
    AccountClient c("http://127.0.0.1:" + std::to_string(srv.Port()));
    auto ctx = base::Context::WithCancel(base::Context());
    // Run on another thread so the test can give up on a hung call. 10 s is less than the client's
    // own time-out, so ending by that time-out counts as a failure too.
    auto fut = std::async(std::launch::async, [&] { return c.Me(ctx, "tok"); });
    if (fut.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the reply is still read after 10 s";
      // The task uses c and ctx by reference, so it has to finish before they go out of scope;
      // cancelling is meant to make that quick.
      ctx.Cancel();
      fut.wait();
      continue;
    }
    auto me = fut.get();
    ASSERT_FALSE(me.ok());
    EXPECT_TRUE(me.error().Text().starts_with(k.want)) << me.error().Text().substr(0, 300);
    EXPECT_LT(me.error().Text().size(), 400u);
  }
}

TEST(AccountClient, TransportFailureAndNewClientBase) {
  SetLang("en");
  testenv::ScopedEnv env;
  // Cleared so that a value in the environment running the tests can't change the outcome.
  env.Set("TANDRIL_ENTRANCES", std::nullopt);
  // Relies on nothing listening on port 1 of loopback, so that the connection fails.
  AccountClient c("http://127.0.0.1:1");
  auto err = c.Logout(base::Context(), "tok");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("Can't reach the server: ")) << err.Text();

  auto ctx = base::Context::WithCancel(base::Context());
  // Cancelled before the call, so the outcome doesn't hang on timing; the error must be
  // recognisable as kCanceled.
  ctx.Cancel();
  EXPECT_TRUE(c.Logout(ctx, "tok").Is(base::kCanceled));

  // A custom address is used unchanged; an official one goes through the picker's choice.
  auto custom = NewAccountClient(" wss://relay.example:8443/ws ");
  ASSERT_TRUE(custom.ok());
  // The spaces and the path are dropped and wss becomes https, while host and port are kept.
  EXPECT_EQ(custom->Base(), "https://relay.example:8443");
  auto official = NewAccountClient("");
  ASSERT_TRUE(official.ok());
  EXPECT_EQ(official->Base(), *apiBase(officialEntrances()[0]));
  auto bad = NewAccountClient("file:///etc/passwd");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "Invalid server address");
}

}  // namespace
}  // namespace tandril
