// The account client and the entrance choice against the real devservice program.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/pathutf8.h"
#include "client/account/account.h"
#include "client/account/entrance.h"
#include "client/core/i18n.h"
#include "tests/integration/devservice_fixture.h"
#include "tests/platform/scoped_env.h"

namespace tandril {
namespace {

using namespace std::chrono_literals;
using testing::AccountFault;
using testing::Devservice;
using testing::SilentPort;

// The two keys differ, so a login with kKey2 to an account registered with kKey1 is the
// wrong-password case.
const std::string kKey1(64, '1');
const std::string kKey2(64, '2');

// Starts from the defaults, so two computers differ just in id and name. The id decides which
// device the service sees: the restart test logs in again with the same id and expects the same
// DeviceID back.
Config deviceConfig(const std::string& id, const std::string& name) {
  Config c = DefaultConfig();
  c.DeviceID = id;
  c.DeviceName = name;
  return c;
}

// The whole account round: two computers of one account.
void accountRound(AccountClient& c) {
  base::Context ctx;
  // Two ids make two devices of one account. The ".local" ending is there for the name check on
  // the Me reply below.
  Config desk = deviceConfig("11111111111111111111111111111111", "desk.local");
  Config lap = deviceConfig("22222222222222222222222222222222", "laptop");

  auto reg = c.Register(ctx, "13800138000", kKey1, desk);
  ASSERT_TRUE(reg.ok()) << reg.error().Text();
  EXPECT_FALSE(reg->Token.empty());
  // The phone number is taken even though another computer asks, so the refusal hangs on the
  // account and not on the device.
  auto again = c.Register(ctx, "13800138000", kKey1, lap);
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().Text().find("已经注册"), std::string::npos) << again.error().Text();

  // An unknown phone and a wrong key must stay distinguishable: two different errors, not one
  // common login failure.
  EXPECT_TRUE(c.Login(ctx, "13900000000", kKey1, lap).error().Is(errNoAccount));
  EXPECT_TRUE(c.Login(ctx, "13800138000", kKey2, lap).error().Is(errBadPassword));
  auto login = c.Login(ctx, "13800138000", kKey1, lap);
  ASSERT_TRUE(login.ok()) << login.error().Text();
  EXPECT_EQ(login->AccountID, reg->AccountID);
  EXPECT_NE(login->DeviceID, reg->DeviceID);
  EXPECT_FALSE(login->JoinedReceiver);

  auto me = c.Me(ctx, reg->Token);
  ASSERT_TRUE(me.ok()) << me.error().Text();
  EXPECT_EQ(me->Phone, "13800138000");
  EXPECT_EQ(me->DeviceID, reg->DeviceID);
  // ASSERT rather than EXPECT, because the next lines index the list. The registering computer is
  // expected first, the later login second.
  ASSERT_EQ(me->Devices.size(), 2u);
  EXPECT_EQ(me->Devices[0].Name, "desk");  // ".local" removed
  // IsThis depends on whose token asks. Here the desk asks, so entry 0 is marked; with the
  // laptop's token further down it is entry 1.
  EXPECT_TRUE(me->Devices[0].IsThis);
  EXPECT_FALSE(me->Devices[1].IsThis);
  EXPECT_FALSE(me->Roles.Duplex);
  EXPECT_GT(me->ServerTime, 0);

  // The desk's token renames the laptop, so one device may rename another of its account. The
  // blanks around the name must be gone from the reply, and the later Me call shows that the
  // trimmed name was stored.
  auto renamed = c.RenameDevice(ctx, reg->Token, login->DeviceID, "  书房电脑 ");
  ASSERT_TRUE(renamed.ok()) << renamed.error().Text();
  EXPECT_EQ(*renamed, "书房电脑");

  Roles want;
  want.SenderIDs = {reg->DeviceID};
  want.ReceiverIDs = {login->DeviceID};
  auto roles = c.SetRoles(ctx, reg->Token, false, want);
  ASSERT_TRUE(roles.ok()) << roles.error().Text();
  // The request filled just the SenderIDs list, yet SenderID has to come back with the same
  // device.
  EXPECT_EQ(roles->SenderID, reg->DeviceID);
  EXPECT_EQ(roles->ReceiverIDs, std::vector<int64_t>{login->DeviceID});
  // A proposal only for an account without roles: the stored ones stay.
  Roles other;
  other.SenderIDs = {login->DeviceID};
  // With true the call still succeeds, but the reply carries the stored sender, the desk, instead
  // of the proposed laptop. Success therefore does not mean that the proposal was taken.
  auto kept = c.SetRoles(ctx, login->Token, true, other);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->SenderIDs, std::vector<int64_t>{reg->DeviceID});

  auto voice = c.SetVoice(ctx, login->Token, reg->DeviceID, login->DeviceID, true);
  ASSERT_TRUE(voice.ok()) << voice.error().Text();
  EXPECT_TRUE(voice->VoiceOn);

  // Read with the laptop's token this time, so the rename and the roles set through the desk's
  // token must be visible to the other device too.
  me = c.Me(ctx, login->Token);
  ASSERT_TRUE(me.ok());
  EXPECT_EQ(me->Devices[1].Name, "书房电脑");
  EXPECT_TRUE(me->Devices[1].IsThis);
  EXPECT_EQ(me->Roles.ReceiverIDs, std::vector<int64_t>{login->DeviceID});
  EXPECT_EQ(me->Roles.VoiceSender, reg->DeviceID);
  EXPECT_EQ(me->Roles.VoiceReceiver, login->DeviceID);

  // A third computer waits: the account has its receiver already.
  auto third = c.Login(ctx, "13800138000", kKey1, deviceConfig("33333333333333333333333333333333", "tablet"));
  ASSERT_TRUE(third.ok());
  EXPECT_FALSE(third->JoinedReceiver);
  auto three = c.Me(ctx, reg->Token);
  ASSERT_TRUE(three.ok());
  EXPECT_EQ(three->Roles.ReceiverIDs, std::vector<int64_t>{login->DeviceID});
  // A base::Error counts as true when something failed, so ASSERT_FALSE means the removal worked.
  // It also ends the removed device's login, which the next line checks.
  ASSERT_FALSE(c.RemoveDevice(ctx, reg->Token, third->DeviceID));
  EXPECT_TRUE(c.Me(ctx, third->Token).error().Is(errAuth));

  EXPECT_FALSE(c.Logout(ctx, login->Token));
  auto gone = c.Me(ctx, login->Token);
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(gone.error().Is(errAuth)) << gone.error().Text();
  EXPECT_TRUE(gone.error().Text().starts_with("auth: ")) << gone.error().Text();
  EXPECT_TRUE(c.Me(ctx, "").error().Is(errAuth));
  // A token the service did not issue gives the same error as one that was logged out.
  EXPECT_TRUE(c.SetVoice(ctx, "nonsense", 1, 2, false).error().Is(errAuth));
}

TEST(AccountIntegration, FullRoundOverHttp) {
  auto svc = Devservice::Start();
  ASSERT_TRUE(svc.ok()) << svc.error().Text();
  auto c = NewAccountClient((*svc)->RelayURL());
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(c->Base(), (*svc)->BaseURL());
  accountRound(*c);
}

TEST(AccountIntegration, FullRoundOverHttpsWithTheTestCA) {
  auto svc = Devservice::Start({.tls = true, .extra_args = {}});
  ASSERT_TRUE(svc.ok()) << svc.error().Text();
  testenv::ScopedEnv env;
  // A value inherited from the environment must not decide the outcome of the first call, which
  // has to fail for want of the CA.
  env.Set("TANDRIL_CA_FILE", std::nullopt);
  AccountClient c((*svc)->BaseURL());
  base::Error untrusted = c.Logout(base::Context(), "tok");
  ASSERT_TRUE(untrusted);
  // errAuth is what a 401 reply turns into, so seeing it would prove that the TLS connection had
  // been accepted. The token's value plays no part.
  EXPECT_FALSE(untrusted.Is(errAuth)) << "no reply may arrive without the CA";

  // The file lies in the fixture's temporary folder, so svc has to live as long as the clients
  // that read it. A new client is made after the variable is set.
  env.Set("TANDRIL_CA_FILE", (*svc)->CAFile());
  auto tls = NewAccountClient((*svc)->RelayURL());  // wss -> https
  ASSERT_TRUE(tls.ok());
  EXPECT_TRUE(tls->Base().starts_with("https://"));
  accountRound(*tls);
}

// The program with --data, as scripts/run starts it: accounts and logins outlive a restart,
// and a file it cannot read stops it with a reason, left as it is.
TEST(AccountIntegration, DataFolderKeepsAccountsAndLoginsAcrossARestart) {
  // Declared before the services, so it is destroyed after them and the folder outlasts the
  // programs that use it.
  testing::TempDir dir;
  const std::filesystem::path data = dir.path() / "data";
  const Devservice::Options opt{.tls = false, .extra_args = {"--data", base::PathToUTF8(data)}};
  base::Context ctx;
  const Config desk = deviceConfig("11111111111111111111111111111111", "desk");
  LoginResult reg;
  {
    // The end of this block destroys the fixture, whose destructor waits for the program to end.
    // The second start therefore finds the folder as the first one left it, and reg carries the
    // token out.
    auto svc = Devservice::Start(opt);
    ASSERT_TRUE(svc.ok()) << svc.error().Text();
    auto r = AccountClient((*svc)->BaseURL()).Register(ctx, "13800138000", kKey1, desk);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    reg = *r;
  }
  auto svc = Devservice::Start(opt);
  ASSERT_TRUE(svc.ok()) << svc.error().Text();
  // The restarted program picks a new free port, so the client needs the new address; the old
  // token must still work there.
  AccountClient c((*svc)->BaseURL());
  auto me = c.Me(ctx, reg.Token);
  ASSERT_TRUE(me.ok()) << me.error().Text();
  EXPECT_EQ(me->Phone, "13800138000");
  EXPECT_EQ(me->DeviceID, reg.DeviceID);
  EXPECT_TRUE(c.Login(ctx, "13800138000", kKey2, desk).error().Is(errBadPassword));
  auto again = c.Login(ctx, "13800138000", kKey1, desk);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  // The same device id must lead back to the stored device instead of adding a second one.
  EXPECT_EQ(again->DeviceID, reg.DeviceID);
  (*svc)->Stop();

  const std::string bad = "{not json";
  // The stream is a temporary and closes at the end of the statement, so the broken text is on
  // disk before the program starts. The service was stopped first and cannot write over it.
  std::ofstream(data / "accounts.json", std::ios::trunc) << bad;
  auto refused = Devservice::Start(opt);
  ASSERT_FALSE(refused.ok());
  // Start puts the program's output into its error when the program ends early, which is how the
  // reason gets here.
  EXPECT_NE(refused.error().Text().find("accounts file"), std::string::npos) << refused.error().Text();
  std::ifstream in(data / "accounts.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bad);
}

// The switches of the devservice program as the account client sees them.
TEST(AccountIntegration, SwitchedEndpointsFailOrWaitAndAreCounted) {
  auto svc = Devservice::Start();
  ASSERT_TRUE(svc.ok()) << svc.error().Text();
  Devservice& d = **svc;
  AccountClient c(d.BaseURL());
  base::Context ctx;
  auto reg = c.Register(ctx, "13800138000", kKey1, deviceConfig("11111111111111111111111111111111", "desk"));
  ASSERT_TRUE(reg.ok()) << reg.error().Text();

  // A refusal with the service's own text; nothing changes on the service.
  ASSERT_FALSE(d.SetAccountFault("/api/devices/rename", AccountFault::Fail(500, "服务器忙，请稍后再试")));
  auto refused = c.RenameDevice(ctx, reg->Token, reg->DeviceID, "书房电脑");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Text().find("服务器忙，请稍后再试"), std::string::npos) << refused.error().Text();
  ASSERT_FALSE(d.SetAccountFault("/api/me", AccountFault::Fail(401, "登录已失效")));
  EXPECT_TRUE(c.Me(ctx, reg->Token).error().Is(errAuth));
  ASSERT_FALSE(d.ClearAccountFault("/api/me"));
  auto me = c.Me(ctx, reg->Token);
  ASSERT_TRUE(me.ok()) << me.error().Text();
  EXPECT_EQ(me->Devices[0].Name, "desk");
  EXPECT_EQ(*d.AccountRequests("/api/devices/rename"), 1);
  // Refused calls count as well: one Me under the 401 switch and one after it was cleared make 2.
  // The voice endpoint was not called and reads 0.
  EXPECT_EQ(*d.AccountRequests("/api/me"), 2);
  EXPECT_EQ(*d.AccountRequests("/api/voice"), 0);

  // A long wait: the call is held until the switch is cleared, then served.
  ASSERT_FALSE(d.ClearAccountFaults());
  // The rename switch is still set from above, hence the clearing before it. Counting from zero
  // lets a 1 mean that the held call has arrived.
  ASSERT_FALSE(d.ResetAccountRequests());
  ASSERT_FALSE(d.SetAccountFault("/api/devices/rename", AccountFault::Wait(std::chrono::minutes(10))));
  auto held = std::async(std::launch::async, [&] { return c.RenameDevice(ctx, reg->Token, reg->DeviceID, "书房电脑"); });
  // Waits up to about 10 s (2000 times 5 ms) for the call to reach the service. A failed count
  // query is taken as 0 and tried again.
  for (int i = 0; i < 2000 && d.AccountRequests("/api/devices/rename").value_or(0) == 0; i++)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(*d.AccountRequests("/api/devices/rename"), 1);
  // The call has arrived but is still unanswered 100 ms later, so it is the switch that holds it.
  // The ten minutes are far longer than the test waits, so the answer after the clearing comes
  // from the clearing.
  EXPECT_EQ(held.wait_for(100ms), std::future_status::timeout);
  ASSERT_FALSE(d.ClearAccountFaults());
  auto renamed = held.get();
  ASSERT_TRUE(renamed.ok()) << renamed.error().Text();
  EXPECT_EQ(*renamed, "书房电脑");

  // A reply of the wrong shape: the name the client gets is not the one it sent, and the
  // service kept the old one.
  ASSERT_FALSE(d.SetAccountFault("/api/devices/rename", AccountFault::Answer("{}")));
  auto empty = c.RenameDevice(ctx, reg->Token, reg->DeviceID, "别的名字");
  // An error and a differing name both pass; what fails is the client reporting the requested name
  // as if it had been stored.
  EXPECT_NE(empty.ok() ? *empty : std::string(), "别的名字");
  EXPECT_EQ(c.Me(ctx, reg->Token)->Devices[0].Name, "书房电脑");
  // Here the error is wanted: the switch itself is refused for an unknown path.
  EXPECT_TRUE(d.SetAccountFault("/api/nothing", AccountFault::Fail(500, "")));  // no such endpoint
}

TEST(EntranceIntegration, DeadOrSilentEntranceLosesToAHealthyOne) {
  // The log line and the address error below are compared with their English text.
  SetLang("en");
  auto svc = Devservice::Start();
  ASSERT_TRUE(svc.ok()) << svc.error().Text();
  std::string healthy = (*svc)->RelayURL();
  std::string dead;
  {
    // The URL has to be taken while the object lives. After the block the port has no listener, so
    // a connection is refused at once.
    SilentPort closed;  // a free port, closed again
    dead = closed.URL("ws") + "/ws";
  }
  // Stays open for the whole test: connections are accepted by the system but no reply comes, so
  // this probe ends by its timeout.
  SilentPort silent;
  std::string stalled = silent.URL("ws") + "/ws";

  struct Case {
    const char* name;
    std::string first;
  } cases[] = {{"refused", dead}, {"never answers", stalled}};
  for (const auto& k : cases) {
    testenv::ScopedEnv env;
    // The bad entrance stands first, so the healthy one cannot win by its place in the list.
    env.Set("TANDRIL_ENTRANCES", k.first + "," + healthy);
    base::FakeClock clock;
    std::atomic<bool> healthyAnswered{false};
    entrancePicker picker([&](const base::Context& ctx, const std::string& url) {
      auto r = probeHealthz(ctx, url, clock);
      // Set from the probe and polled by the test thread, hence atomic. It tells when the fake
      // clock may move: moving it earlier could time out the healthy probe too.
      if (!r.second) healthyAnswered = true;
      return r;
    }, clock);
    // Pick waits for its probes, so it runs on another thread while this one drives the clock.
    auto fut = std::async(std::launch::async, [&] { return picker.Pick(base::Context(), ""); });
    // The healthy probe needs real time only; fake time then ends the other one.
    for (int i = 0; i < 1000 && !healthyAnswered; i++) std::this_thread::sleep_for(10ms);
    clock.AdvanceUntil([&] { return fut.wait_for(0s) == std::future_status::ready; }, 100ms, 60s);
    auto got = fut.get();
    EXPECT_EQ(got.url, healthy) << k.name;
    EXPECT_TRUE(got.changed) << k.name;
    ASSERT_EQ(got.results.size(), 2u) << k.name;
    EXPECT_TRUE(got.results[0].err) << k.name;
    EXPECT_FALSE(got.results[1].err) << k.name << ": " << got.results[1].err.Text();
    EXPECT_TRUE(picker.Unsure()) << k.name;
    // rfind with position 0 tests for a prefix, as the rest of the line varies. The labels follow
    // the place in the list, first direct and then Singapore, although both addresses are local.
    EXPECT_EQ(entranceLogLine(got.url, got.results).rfind("[Route] Using Singapore entrance (probe: direct (China) unreachable, Singapore entrance ", 0), 0u)
        << entranceLogLine(got.url, got.results);

    // The account client and moved downloads follow the choice.
    auto c = NewAccountClient("", picker);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->Base(), (*svc)->BaseURL()) << k.name;
    auto b = apiBase(k.first);
    // An address under the losing entrance's base keeps its path and moves to the chosen base.
    EXPECT_EQ(viaEntrance(*b + "/version.json", picker), (*svc)->BaseURL() + "/version.json") << k.name;
  }

  // The probe asks <base>/healthz whatever path the address has.
  EXPECT_FALSE(probeHealthz(base::Context(), (*svc)->BaseURL() + "/nothing").second);
  EXPECT_EQ(probeHealthz(base::Context(), "ftp://127.0.0.1/").second.Text(), "Invalid server address");
}

}  // namespace
}  // namespace tandril
