// The engine's relay connection against the real devservice relay, and the relay itself.
// The engine runs on a fake clock; test clients connect with the plain WebSocket client.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "base/ws_client.h"
#include "client/account/account.h"
#include "client/engine/engine_relay.h"
#include "client/account/httpc.h"
#include "client/core/i18n.h"
#include "tests/client/engine/relay_helpers.h"
#include "tests/integration/devservice_fixture.h"
#include "tests/platform/scoped_env.h"

namespace tandril {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::Devservice;

// Used in both roles: account::make sends it as the account's id when registering and logging in,
// and tokenConfig gives it to the engine as E2EKey. Its 64 hex digits spell 32 bytes, so tests
// with an account need no key derivation.
const std::string kKeyHex(64, 'c');

std::string text(const base::Bytes& b) { return std::string(b.begin(), b.end()); }
base::Bytes bytes(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

// Cuts a translated text at its first placeholder, so a log line can be recognised by its prefix
// whatever arguments it was formatted with. A text without a '%' comes back whole, because substr
// takes npos as "to the end". A text that began with a placeholder would give an empty prefix,
// which waitLog matches against the first event it sees.
std::string lead(const char* key) {
  std::string t = T(key);
  return t.substr(0, t.find('%'));
}

base::Context within(base::Duration d) { return base::Context::WithTimeout(base::Context::Background(), d); }

// A raw relay connection of a test device.
struct peer {
  std::unique_ptr<base::WsConn> conn;

  static peer dial(const std::string& url) {
    base::WsOptions o;
    o.read_timeout = base::Duration::zero();
    o.ping_interval = base::Duration::zero();
    auto c = base::WsConn::Dial(within(seconds(10)), url, o);
    EXPECT_TRUE(c.ok()) << c.error().Text();
    peer p;
    // A failed dial marks the test failed and returns a peer whose conn is null. The read methods
    // dereference conn without a check, so they need a peer that connected.
    if (c) p.conn = std::move(c).value();
    return p;
  }
  // The next message of the type; others are skipped.
  std::optional<base::Bytes> next(base::WsType type, base::Duration wait = seconds(10)) {
    // One context serves the whole loop, so skipped messages do not extend the wait. A timeout and
    // a closed connection both end in nullopt; that is why tests can use a short wait to show that
    // nothing arrived.
    auto ctx = within(wait);
    for (;;) {
      auto m = conn->Read(ctx);
      if (!m) return std::nullopt;
      if (m->type == type) return std::move(m->data);
    }
  }
  std::optional<std::string> nextText(base::Duration wait = seconds(10)) {
    auto m = next(base::WsType::Text, wait);
    if (!m) return std::nullopt;
    return text(*m);
  }
  // The next text message of type t.
  std::optional<nlohmann::json> nextOf(const std::string& t) {
    // Each round calls nextText with a new ten-second wait, so the limit applies to each text
    // message and not to the search as a whole.
    for (;;) {
      auto m = nextText();
      if (!m) return std::nullopt;
      // The false argument turns parse exceptions off: text that is not JSON becomes a discarded
      // value, fails is_object and is skipped like a message of another type.
      auto j = nlohmann::json::parse(*m, nullptr, false);
      if (j.is_object() && j.value("t", "") == t) return j;
    }
  }
};

// An account on the devservice with n devices.
struct account {
  std::vector<LoginResult> devices;

  static account make(const std::string& base, const std::string& phone, int n) {
    AccountClient c(base);
    account a;
    for (int i = 0; i < n; i++) {
      Config d = DefaultConfig();
      // The service tells devices apart by this code: 31 letters and one digit make 32 characters,
      // for example "aaa…a0" and "aaa…a1". The single digit limits n to ten. Device 0 registers
      // the account and the later ones log in to it with the same phone and key.
      d.DeviceID = std::string(31, 'a') + char('0' + i);
      d.DeviceName = "pc" + std::to_string(i);
      auto r = i == 0 ? c.Register(base::Context(), phone, kKeyHex, d) : c.Login(base::Context(), phone, kKeyHex, d);
      EXPECT_TRUE(r.ok()) << r.error().Text();
      // Only successful logins are kept, so index i is the i-th device as long as none failed.
      // After a failure a too large index throws from at() and does not read past the end.
      if (r) a.devices.push_back(*r);
    }
    return a;
  }
  int64_t id(int i) const { return devices.at(i).DeviceID; }
  const std::string& token(int i) const { return devices.at(i).Token; }
};

class RelayIT : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Devservice::Start();
    ASSERT_TRUE(s.ok()) << s.error().Text();
    svc = std::move(s).value();
  }
  void TearDown() override {
    if (e) stop();
  }

  void setSwitches(const std::string& body) {
    // The call returns after the service has answered 200, so a test may rely on the switch in its
    // next step. The assertions here leave only this helper; the calling test runs on, marked as
    // failed.
    HttpClient http;
    HttpRequest req;
    req.method = "POST";
    req.url = svc->BaseURL() + "/test/relay";
    req.body = body;
    auto r = http.Do(within(seconds(10)), req);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    ASSERT_EQ(r->status, 200) << r->body;
  }
  std::string tokenURL(const std::string& token) { return svc->RelayURL() + "?token=" + token; }

  Config tokenConfig(const std::string& token) {
    Config cfg = DefaultConfig();
    cfg.Token = token;
    // This number is fixed and differs from the phones the accounts are registered with. The
    // engine masks the number from its config, which is why the connect line reads 138****5678 for
    // every account.
    cfg.Phone = "13812345678";
    cfg.E2EKey = kKeyHex;
    cfg.ServerURL = svc->RelayURL();
    return cfg;
  }
  void startEngine(const std::string& token) { startEngine(tokenConfig(token)); }
  void startEngine(const Config& cfg) {
    e = NewEngine(clock);
    // The seams are set before Start, so the run uses them from its first step. This one replaces
    // the derivation from a pairing code with a fixed id of 64 'd' characters, which a test can
    // later search for in log lines.
    e->seams.derive = [](const std::string&) -> base::Result<DerivedKeys> {
      return DerivedKeys{std::string(64, 'd'), base::Bytes(32, 7)};
    };
    installRelay(*e);
    // Incoming frames are only collected, not decoded. The engine may call the reader from its own
    // thread, hence the lock here and in framesSeen.
    e->seams.newFrameReader = [this](Engine&, const RunArgs&) {
      return [this](base::Bytes&& f) {
        std::lock_guard<std::mutex> l(framesMu);
        framesIn.push_back(std::move(f));
      };
    };
    ASSERT_FALSE(e->Start(cfg));
    // Waiting for the run's context matters because imageTransfer and the pushes read box and
    // outbound from runFields, which belong to a run under way.
    ASSERT_TRUE(eventually([&] { return e->runFields().ctx.has_value(); }));
  }
  void stop() {
    std::atomic<bool> done{false};
    // Stop may wait on the fake clock, which nobody else moves, so it runs on a thread of its own
    // while this one first gives it about two seconds of real time and then advances the clock in
    // 100 ms steps, up to 30 s. The join must come before the return because the thread holds
    // references to locals.
    std::thread t([&] {
      e->Stop();
      done = true;
    });
    // A relay that answers the close message ends the wait before its limit.
    for (int i = 0; i < 2000 && !done; i++) std::this_thread::sleep_for(milliseconds(1));
    clock.AdvanceUntil([&] { return done.load(); }, milliseconds(100), seconds(30));
    t.join();
  }
  bool eventually(const std::function<bool()>& pred, milliseconds limit = milliseconds(10000)) {
    // Polls in real time and leaves the fake clock alone, so it suits work of other threads but
    // not timers. The predicate runs many times and once more after the limit, which covers a
    // condition that came true during the last sleep.
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (pred()) return true;
      std::this_thread::sleep_for(milliseconds(2));
    }
    return pred();
  }
  std::optional<Event> waitEvent(const std::function<bool(const Event&)>& pred, base::Duration wait = seconds(10)) {
    for (;;) {
      // Events that do not match are taken off the queue and kept only in seen, so a later wait
      // cannot find them. Tests must therefore wait for events in the order the engine sends them.
      // The limit applies to each event, not to the whole search.
      auto ev = e->Events.PopFor(wait);
      if (!ev) return std::nullopt;
      seen.push_back(*ev);
      if (pred(*ev)) return ev;
    }
  }
  std::optional<Event> waitKind(EventKind k) {
    return waitEvent([k](const Event& ev) { return ev.Kind == k; });
  }
  std::optional<Event> waitLog(const std::string& prefix) {
    return waitEvent([&](const Event& ev) { return ev.Text.rfind(prefix, 0) == 0; });
  }
  bool advanceFor(const std::function<bool()>& pred, base::Duration maxFake) {
    return testing::advanceFor(clock, pred, maxFake);
  }
  bool waitStatus(Status want) {
    // Statuses passed over are consumed as with events, but here a single ten-second limit covers
    // the whole search.
    auto ctx = within(seconds(10));
    for (;;) {
      auto s = e->Status.Pop(ctx);
      if (!s) return false;
      if (*s == want) return true;
    }
  }
  std::shared_ptr<transfer> imageTransfer(uint64_t id, size_t size, std::optional<DeviceIDs> targets) {
    return testing::imageTransferOf(*e->runFields().box, id, size, 13, 1, std::move(targets));
  }
  size_t framesSeen() {
    std::lock_guard<std::mutex> l(framesMu);
    return framesIn.size();
  }

  // Members are destroyed in reverse order, so the engine goes before the clock it was built with,
  // and the service goes last. The frame list and its mutex go before the engine, which is one
  // more reason why TearDown stops it first.
  std::unique_ptr<Devservice> svc;
  base::FakeClock clock;
  std::shared_ptr<Engine> e;
  std::vector<Event> seen;
  std::mutex framesMu;
  std::vector<base::Bytes> framesIn;
};

TEST_F(RelayIT, WaitingUntilASecondDeviceJoins) {
  auto acct = account::make(svc->BaseURL(), "13800000001", 2);
  startEngine(acct.token(0));
  ASSERT_TRUE(waitLog(Tf("engine.connected.acct", svc->RelayURL(), "138****5678")));
  ASSERT_TRUE(waitStatus(StatusWaiting));
  EXPECT_TRUE(eventually([&] { return e->myDev.load() == acct.id(0); }));

  auto other = peer::dial(tokenURL(acct.token(1)));
  ASSERT_TRUE(waitStatus(StatusOnline));
  // The count includes the engine's own device: 2 means itself and one other. The notice read
  // below follows the same rule, with "online" listing the receiver of the notice too and "you"
  // telling it which id is its own.
  EXPECT_EQ(e->peers.load(), 2);
  EXPECT_TRUE(e->deviceOnline(acct.id(1)));
  auto notice = other.nextOf("peers");
  ASSERT_TRUE(notice);
  EXPECT_EQ((*notice)["you"], acct.id(1));
  EXPECT_EQ((*notice)["n"], 2);
  EXPECT_EQ((*notice)["online"], (std::vector<int64_t>{acct.id(0), acct.id(1)}));
  EXPECT_TRUE((*notice)["receivers"].is_array());

  other.conn->Abort();
  ASSERT_TRUE(waitStatus(StatusWaiting));
  EXPECT_FALSE(e->deviceOnline(acct.id(1)));
}

TEST_F(RelayIT, RefusedTokenEndsTheKeeper) {
  startEngine("not-a-token");
  auto lost = waitKind(EvAuthLost);
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->Text, T("engine.authlost"));
  ASSERT_TRUE(waitStatus(StatusOff));
  // Sixty seconds is twice the longest retry wait of 30 s, so a keeper that was still running
  // would have dialled again and reported something. The 200 ms that follow are real time for such
  // an event to arrive.
  clock.Advance(seconds(60));
  EXPECT_FALSE(waitEvent([](const Event&) { return true; }, milliseconds(200)));
}

// A port that takes connections and closes them at once, noting the fake time of each.
class closingPort {
 public:
  explicit closingPort(base::Clock& clock) : clock_(clock) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The address is zeroed, so the port asked for is 0 and the system picks a free one;
    // getsockname then reads back which. Tests can run side by side without agreeing on a number.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        // Accept fails once close() shuts the listening socket down, and that is how the thread
        // ends.
        if (c < 0) return;
        {
          std::lock_guard<std::mutex> l(m_);
          // The time is noted before the connection is closed, so by the time the client sees its
          // dial fail the attempt is already counted.
          at_.push_back(clock_.Now());
        }
        ::close(c);
      }
    });
  }
  ~closingPort() { close(); }
  void close() {
    // A second call returns here, which lets a test close the port early and the destructor call
    // close again. The order below is shutdown, join, close: the shutdown wakes the blocked
    // accept, and the descriptor is released only after the thread has stopped using it.
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    fd_ = -1;
  }
  unsigned short port() const { return port_; }
  std::vector<base::TimePoint> attempts() {
    std::lock_guard<std::mutex> l(m_);
    return at_;
  }

 private:
  base::Clock& clock_;
  int fd_ = -1;
  unsigned short port_ = 0;
  std::thread thread_;
  std::mutex m_;
  std::vector<base::TimePoint> at_;
};

TEST_F(RelayIT, BacksOffWhileTheRelayIsDownAndReconnects) {
  svc.reset();
  closingPort down(clock);
  Config cfg = DefaultConfig();
  cfg.Code = "246810";  // a room needs no account, so a new relay on that port takes it
  cfg.ServerURL = "ws://127.0.0.1:" + std::to_string(down.port()) + "/ws";
  startEngine(cfg);
  // Each wait is checked exactly: time moves only while the keeper waits (its timer is
  // then the only one, for a while), so a dial takes no fake time.
  auto attempts = [&] { return down.attempts().size(); };
  auto sleeping = [&] {
    // One look is not enough, since a dial in progress may also have a single timer for a moment.
    // Exactly one pending timer must be seen in 20 checks, a millisecond apart, before the keeper
    // counts as waiting.
    for (int stable = 0; stable < 20; stable++) {
      if (clock.Pending() != 1) return false;
      std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
  };
  bool retrying = false;
  // Seconds after each failed attempt: doubled from 1 up to 16, then held at 30, as the next
  // doubling would give 32. The second 30 shows that the limit stays.
  const std::vector<int> waits = {1, 2, 4, 8, 16, 30, 30};
  for (size_t k = 1; k <= waits.size(); k++) {
    ASSERT_TRUE(eventually([&] { return attempts() == k && sleeping(); })) << "attempt " << k;
    if (e->Status.TryPop() == StatusRetrying) retrying = true;
    // Stops one millisecond short of the wait, gives a too early dial 20 ms of real time to show
    // up, then adds the missing millisecond. For k = 3 the clock moves 3.999 s with the count
    // still at 3, and the last millisecond must bring attempt 4.
    clock.Advance(seconds(waits[k - 1]) - milliseconds(1));
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(attempts(), k) << "waited less than " << waits[k - 1] << " s after attempt " << k;
    clock.Advance(milliseconds(1));
    ASSERT_TRUE(eventually([&] { return attempts() == k + 1; })) << "no attempt after " << waits[k - 1] << " s";
  }
  EXPECT_TRUE(retrying);
  std::vector<std::string> logs;
  while (auto ev = e->Events.TryPop()) {
    if (ev->Kind == EvLog || ev->Kind == EvWarn) logs.push_back(ev->Text);
  }
  // Eight dials have been made by now. The order checked is the first failure with its 1 s wait,
  // then the hint that the relay cannot be reached, then a shorter repeat line carrying the number
  // 5. The hint must not come again however long the outage lasts.
  ASSERT_GE(logs.size(), 3u);
  EXPECT_EQ(logs[0].rfind(lead("engine.dialfailed"), 0), 0u) << logs[0];
  EXPECT_NE(logs[0].find("1s"), std::string::npos) << logs[0];
  EXPECT_EQ(logs[1], T("engine.cantreach"));
  EXPECT_EQ(logs[2], Tf("engine.dialfailed.again", 5));
  EXPECT_EQ(std::count(logs.begin(), logs.end(), T("engine.cantreach")), 1);

  // The relay comes back on that port; the keeper finds it after its current wait.
  ASSERT_TRUE(eventually(sleeping));
  unsigned short port = down.port();
  // The port has to be free before the new service can bind it. The keeper is asleep at this
  // moment, so no dial falls into the gap.
  down.close();
  auto back = Devservice::Start({.tls = false, .extra_args = {"--port", std::to_string(port)}});
  ASSERT_TRUE(back.ok()) << back.error().Text();
  svc = std::move(back).value();
  // The eighth attempt has failed too and its wait is again the longest one, so a full 30 s is
  // needed to bring the next dial.
  clock.Advance(seconds(30));
  ASSERT_TRUE(eventually([&] { return e->online.load(); }));
  auto connected = waitLog(lead("engine.connected"));
  ASSERT_TRUE(connected);
  // The derive seam returns an id made only of 'd', so a run of eight would betray that the
  // connect line shows part of what was derived from the code.
  EXPECT_EQ(connected->Text.find("dddddddd"), std::string::npos) << connected->Text;  // nothing of the room
  ASSERT_TRUE(waitStatus(StatusWaiting));
}

TEST_F(RelayIT, ReadDeadlineEndsAConnectionWithoutPongs) {
  auto acct = account::make(svc->BaseURL(), "13800000003", 1);
  startEngine(acct.token(0));
  ASSERT_TRUE(waitStatus(StatusWaiting));
  // The relay stops answering pings: the read deadline ends the connection.
  setSwitches(R"({"no_pong":true,"drop_after":-1})");
  // Connections opened from now on are not read; end the current one by a drop.
  setSwitches(R"({"drop_after":0})");
  // The transfer has no targets and its content does not matter: it only gives the relay a frame
  // on which to cut the connection.
  auto t = imageTransfer(1, 100, std::nullopt);
  ASSERT_EQ(e->runFields().outbound->Push(t), base::PushStatus::Ok);
  ASSERT_TRUE(waitLog(lead("engine.dropped")));
  // Connected again, to a relay that does not read: the first ping without its pong has
  // kReadDeadline from when the socket took it, at most a ping interval after the connect.
  ASSERT_TRUE(advanceFor([&] { return e->online.load(); }, seconds(2)));
  ASSERT_TRUE(advanceFor([&] { return !e->online.load(); }, kPingEvery + kReadDeadline + seconds(10)));
  auto dropped = waitLog(lead("engine.dropped"));
  ASSERT_TRUE(dropped);
  EXPECT_NE(dropped->Text.find("deadline"), std::string::npos) << dropped->Text;
  // It lived 70 s: redialled after 1 s.
  EXPECT_NE(dropped->Text.find(base::Sprintf("%v", seconds(1)) + "…"), std::string::npos) << dropped->Text;
  // Pongs are switched back on before the clock moves again, so the connection dialled next is
  // answered normally. Two seconds of fake time are enough for the 1 s wait.
  setSwitches(R"({"no_pong":false})");
  ASSERT_TRUE(advanceFor([&] { return e->online.load(); }, seconds(2)));
}

TEST_F(RelayIT, UnroutedTransferArrivesByteExactInOrder) {
  auto acct = account::make(svc->BaseURL(), "13800000004", 2);
  startEngine(acct.token(0));
  auto other = peer::dial(tokenURL(acct.token(1)));
  ASSERT_TRUE(waitStatus(StatusOnline));
  // The size is five bytes more than three times 65536, so a fourth frame carries the small
  // remainder. This covers full frames and a short last one in a single transfer.
  auto t = imageTransfer(0xabc, 3 * 65536 + 5, std::nullopt);
  ASSERT_EQ(t->frames.size(), 4u);
  ASSERT_EQ(e->runFields().outbound->Push(t), base::PushStatus::Ok);
  auto sent = waitKind(EvSent);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->ID, 0xabcu);
  for (size_t i = 0; i < t->frames.size(); i++) {
    auto f = other.next(base::WsType::Binary);
    ASSERT_TRUE(f) << i;
    EXPECT_TRUE(std::ranges::equal(*f, t->frames[i])) << i;
  }
  EXPECT_EQ(e->delivery.openTracks(), 0u);  // a broadcast is not tracked
}

TEST_F(RelayIT, RoutedTransferCollectsReceipts) {
  auto acct = account::make(svc->BaseURL(), "13800000005", 5);
  {
    // The roles are stored before the engine connects. Devices 1 to 3 are receivers and device 4
    // has no role; device 3 never connects in this test, which makes it the offline target.
    AccountClient c(svc->BaseURL());
    Roles r;
    r.SenderIDs = {acct.id(0)};
    r.ReceiverIDs = {acct.id(1), acct.id(2), acct.id(3)};
    ASSERT_TRUE(c.SetRoles(base::Context(), acct.token(0), false, r).ok());
  }
  startEngine(acct.token(0));
  auto b = peer::dial(tokenURL(acct.token(1)));
  auto c = peer::dial(tokenURL(acct.token(2)));
  auto bystander = peer::dial(tokenURL(acct.token(4)));  // takes no part
  ASSERT_TRUE(eventually([&] { return e->deviceOnline(acct.id(2)) && e->deviceOnline(acct.id(4)); }));
  EXPECT_EQ(e->effectiveMode(), "send");
  EXPECT_TRUE(e->hasPeer());

  const DeviceIDs targets = {acct.id(1), acct.id(2), acct.id(3)};
  auto t = imageTransfer(0x5150, 70000, targets);
  // The timers already pending are counted before the push, so that one more proves the receipt
  // timer is armed. If the clock were advanced before that, the timer would start from the later
  // time and not fire.
  size_t timers = clock.Pending();
  ASSERT_EQ(e->runFields().outbound->Push(t), base::PushStatus::Ok);
  ASSERT_TRUE(waitKind(EvSent));
  ASSERT_TRUE(clock.BlockUntil(timers + 1));  // the receipt timer runs
  for (peer* p : {&b, &c}) {
    for (size_t i = 0; i < t->frames.size(); i++) {
      auto f = p->next(base::WsType::Binary);
      ASSERT_TRUE(f) << i;
      EXPECT_TRUE(std::ranges::equal(*f, t->frames[i])) << i;
    }
  }
  // B confirms; a frame of B's sent after it shows that the receipt reached the engine.
  ASSERT_FALSE(b.conn->WriteText(text(ackFrame(0x5150, true, ""))));
  base::Bytes marker(59, 0);
  marker[10] = 0x77;
  ASSERT_FALSE(b.conn->WriteBinary(marker));
  ASSERT_TRUE(eventually([&] { return framesSeen() == 1; }));
  // The bystander has read no binary message until now. If the relay had passed it the routed
  // transfer, those frames would come out first and the comparison with the marker would fail.
  auto seenByBystander = bystander.next(base::WsType::Binary);  // only B's frame
  ASSERT_TRUE(seenByBystander);
  EXPECT_EQ(*seenByBystander, marker);
  EXPECT_TRUE(e->serverRoutes.load());

  clock.Advance(ackWait(t->bytes));
  auto res = waitKind(EvSendResult);
  ASSERT_TRUE(res);
  ASSERT_TRUE(res->Result);
  // One target for each outcome, in the order of targets: device 1 sent a receipt, device 2 got
  // the frames but stayed silent until the limit, and device 3 was not connected. Missing then
  // names the last two.
  const std::vector<DeviceResult> want = {
      {acct.id(1), StateDelivered, ""}, {acct.id(2), StateUnconfirmed, ""}, {acct.id(3), StateOffline, ""}};
  EXPECT_EQ(res->Result->Results, want);
  EXPECT_FALSE(res->Result->Legacy);
  EXPECT_EQ(res->Result->Missing(), (DeviceIDs{acct.id(2), acct.id(3)}));

  // C answers late, refusing: the late update carries its reason.
  ASSERT_FALSE(c.conn->WriteText(text(ackFrame(0x5150, false, "paused"))));
  auto late = waitKind(EvSendResult);
  ASSERT_TRUE(late);
  EXPECT_TRUE(late->Result->Late);
  EXPECT_EQ(late->Result->Results[1], (DeviceResult{acct.id(2), StateFailed, "paused"}));
}

// A receipt goes to the sender device's newest connection: one that comes after the
// connection that announced the transfer ended is not lost with it.
TEST_F(RelayIT, AReceiptFollowsTheSenderToItsNextConnection) {
  auto acct = account::make(svc->BaseURL(), "13800000011", 2);
  auto first = peer::dial(tokenURL(acct.token(0)));
  auto b = peer::dial(tokenURL(acct.token(1)));
  const std::string to = "[" + std::to_string(acct.id(1)) + "]";
  // Both transfers are announced on the first connection, and each "routed" reply shows that the
  // relay has noted one. The 16 hex digits are the same ids that ackFrame gets as numbers, such as
  // 0xa01. The first receipt checks the ordinary path; the second is kept back until the sender
  // has changed connections.
  for (const char* x : {"0000000000000a01", "0000000000000a02"}) {
    ASSERT_FALSE(first.conn->WriteText(std::string("{\"t\":\"route\",\"to\":") + to + ",\"x\":\"" + x + "\"}"));
    auto routed = first.nextOf("routed");
    ASSERT_TRUE(routed);
    EXPECT_EQ((*routed)["x"], x);
  }
  ASSERT_FALSE(b.conn->WriteText(text(ackFrame(0xa01, true, ""))));
  auto ack = first.nextOf("ack");
  ASSERT_TRUE(ack);
  EXPECT_EQ((*ack)["x"], "0000000000000a01");
  first.conn->Abort();
  // B hears of the sender leaving.
  for (;;) {
    // Earlier notices with n = 2 may still be queued, so the loop reads on to n = 1. Only then has
    // the relay let go of the first connection; a receipt sent sooner could still be addressed to
    // it.
    auto peers = b.nextOf("peers");
    ASSERT_TRUE(peers);
    if ((*peers)["n"] == 1) break;
  }
  auto second = peer::dial(tokenURL(acct.token(0)));
  // The notice shows that the relay has registered the new connection, so the receipt sent next
  // has somewhere to go.
  ASSERT_TRUE(second.nextOf("peers"));
  ASSERT_FALSE(b.conn->WriteText(text(ackFrame(0xa02, true, ""))));
  ack = second.nextOf("ack");
  ASSERT_TRUE(ack) << "the receipt was lost with the first connection";
  EXPECT_EQ((*ack)["x"], "0000000000000a02");
  EXPECT_EQ((*ack)["from"], acct.id(1));
}

// The receipt of a transfer whose result went out unconfirmed comes after the engine has
// reconnected: the late result says delivered.
TEST_F(RelayIT, ALateReceiptAfterAReconnectTurnsTheResultDelivered) {
  auto acct = account::make(svc->BaseURL(), "13800000012", 2);
  {
    AccountClient c(svc->BaseURL());
    Roles r;
    r.SenderIDs = {acct.id(0)};
    r.ReceiverIDs = {acct.id(1)};
    ASSERT_TRUE(c.SetRoles(base::Context(), acct.token(0), false, r).ok());
  }
  startEngine(acct.token(0));
  auto b = peer::dial(tokenURL(acct.token(1)));
  ASSERT_TRUE(eventually([&] { return e->deviceOnline(acct.id(1)); }));
  auto t = imageTransfer(0x6001, 1000, DeviceIDs{acct.id(1)});
  size_t timers = clock.Pending();
  ASSERT_EQ(e->runFields().outbound->Push(t), base::PushStatus::Ok);
  ASSERT_TRUE(waitKind(EvSent));
  ASSERT_TRUE(clock.BlockUntil(timers + 1));  // the receipt timer runs
  // The relay's "routed" may come after the transfer counted sent, and start the timer again.
  std::optional<Event> res;
  ASSERT_TRUE(advanceFor(
      [&] {
        // The event is taken without waiting because advanceFor moves the clock between calls.
        // Once found it is kept, so another call of the predicate does not replace it. The limit
        // is twice the receipt wait to allow for one restart of the timer.
        if (!res) res = waitEvent([](const Event& ev) { return ev.Kind == EvSendResult; }, base::Duration::zero());
        return res.has_value();
      },
      2 * ackWait(t->bytes)));
  ASSERT_TRUE(res->Result);
  EXPECT_EQ(res->Result->Results, (std::vector<DeviceResult>{{acct.id(1), StateUnconfirmed, ""}}));

  // The relay cuts the engine off at its next frame; it connects again.
  setSwitches(R"({"drop_after":0})");
  // This transfer has no targets, so it is not tracked and cannot yield a send result of its own.
  // The wait for the late result below also compares the id.
  ASSERT_EQ(e->runFields().outbound->Push(imageTransfer(0x6002, 100, std::nullopt)), base::PushStatus::Ok);
  ASSERT_TRUE(waitLog(lead("engine.dropped")));
  ASSERT_TRUE(advanceFor([&] { return e->online.load(); }, seconds(2)));

  ASSERT_FALSE(b.conn->WriteText(text(ackFrame(0x6001, true, ""))));
  auto late = waitEvent([](const Event& ev) { return ev.Kind == EvSendResult && ev.ID == 0x6001; });
  ASSERT_TRUE(late && late->Result) << "the receipt was lost with the first connection";
  EXPECT_TRUE(late->Result->Late);
  EXPECT_EQ(late->Result->Results, (std::vector<DeviceResult>{{acct.id(1), StateDelivered, ""}}));
}

TEST_F(RelayIT, WithheldRoutingReplyGivesALegacyResult) {
  auto acct = account::make(svc->BaseURL(), "13800000006", 2);
  setSwitches(R"({"withhold_routed":true})");
  startEngine(acct.token(0));
  auto b = peer::dial(tokenURL(acct.token(1)));
  ASSERT_TRUE(waitStatus(StatusOnline));
  auto t = imageTransfer(0x66, 1000, DeviceIDs{acct.id(1)});
  size_t timers = clock.Pending();
  ASSERT_EQ(e->runFields().outbound->Push(t), base::PushStatus::Ok);
  ASSERT_TRUE(waitKind(EvSent));
  ASSERT_TRUE(clock.BlockUntil(timers + 1));  // the receipt timer runs
  auto f = b.next(base::WsType::Binary);  // a relay that does not route passes frames on
  ASSERT_TRUE(f);
  EXPECT_TRUE(std::ranges::equal(*f, t->frames[0]));
  // The engine gives the relay three seconds to answer the routing request. At 2999 ms there must
  // be no result, and the next millisecond brings it: marked legacy, with the target counted as
  // delivered although no receipt came.
  clock.Advance(milliseconds(2999));
  EXPECT_FALSE(waitEvent([](const Event& ev) { return ev.Kind == EvSendResult; }, milliseconds(200)));
  clock.Advance(milliseconds(1));
  auto res = waitKind(EvSendResult);
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->Result->Legacy);
  EXPECT_TRUE(res->Result->AllDelivered());
}

TEST_F(RelayIT, SilentRelayIsTakenAsAPair) {
  auto acct = account::make(svc->BaseURL(), "13800000007", 1);
  setSwitches(R"({"no_peers":true})");
  startEngine(acct.token(0));
  ASSERT_TRUE(waitStatus(StatusWaiting));
  ASSERT_TRUE(eventually([&] { return e->online.load(); }));
  // Fake time stands still until the test moves it, so this is the moment of the connect, and the
  // check below can require that the full kPairingProbe has passed before a peer is assumed.
  auto connected = clock.Now();
  ASSERT_TRUE(advanceFor([&] { return e->peers.load() == 2; }, seconds(4)));
  EXPECT_GE(clock.Since(connected), kPairingProbe);
  // The status is set just after the event/peer count it goes with.
  std::optional<Status> shown;
  EXPECT_TRUE(eventually([&] {
    if (auto got = e->Status.TryPop()) shown = got;
    return shown == StatusOnline;
  }));
  // The count of 2 is an assumption made after the silence; no peers message was received.
  EXPECT_FALSE(e->sawPeerMsg.load());
}

TEST(RelayTLS, VerifiesTheRelayCertificate) {
  auto s = Devservice::Start({.tls = true, .extra_args = {}});
  ASSERT_TRUE(s.ok()) << s.error().Text();
  testenv::ScopedEnv env;
  env.Set("TANDRIL_CA_FILE", (*s)->CAFile());
  // The account is made over the same TLS service, so the CA file has to be set before this call.
  auto acct = account::make((*s)->BaseURL(), "13800000008", 1);
  base::FakeClock clock;
  {
    testenv::ScopedEnv untrusted;
    // Removes the CA for this block only. The inner object puts the outer value back when it goes
    // out of scope, so the second dial differs from the first in nothing but the trusted
    // certificate.
    untrusted.Set("TANDRIL_CA_FILE", std::nullopt);
    auto bad = dial(base::Context(), (*s)->RelayURL(), "", acct.token(0), clock);
    ASSERT_FALSE(bad);
    // Error texts can end up in a log, and the token is what logs the device in, so it must not
    // appear in one.
    EXPECT_EQ(bad.error().Text().find(acct.token(0)), std::string::npos) << bad.error().Text();
  }
  auto good = dial(base::Context(), (*s)->RelayURL(), "", acct.token(0), clock);
  ASSERT_TRUE(good.ok()) << good.error().Text();
  auto m = (*good)->Read(within(seconds(10)));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->type, base::WsType::Text);  // the peers notice
}

TEST(RelayRooms, MembersOfARoomHearEachOther) {
  auto s = Devservice::Start();
  ASSERT_TRUE(s.ok()) << s.error().Text();
  auto room = [&](const std::string& r) { return peer::dial((*s)->RelayURL() + "?room=" + r); };
  auto a = room("r1");
  // The notices are compared whole: in a room they hold only the type and the count, without the
  // device ids that account members receive.
  const nlohmann::json alone{{"t", "peers"}, {"n", 1}}, two{{"t", "peers"}, {"n", 2}};
  auto first = a.nextOf("peers");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, alone);
  auto b = room("r1");
  auto elsewhere = room("r2");
  auto second = a.nextOf("peers");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, two);

  ASSERT_FALSE(a.conn->WriteText("{\"t\":\"route\",\"to\":[1],\"x\":\"0000000000000001\"}"));  // dropped
  ASSERT_FALSE(a.conn->WriteBinary(bytes("one")));
  ASSERT_FALSE(a.conn->WriteBinary(bytes("two")));
  EXPECT_EQ(b.next(base::WsType::Binary), bytes("one"));
  EXPECT_EQ(b.next(base::WsType::Binary), bytes("two"));
  EXPECT_FALSE(elsewhere.next(base::WsType::Binary, milliseconds(200)));
  EXPECT_FALSE(a.next(base::WsType::Binary, milliseconds(200)));  // not echoed

  // After one more relayed message the next sender is cut off and its message dropped.
  HttpClient http;
  HttpRequest req;
  req.method = "POST";
  req.url = (*s)->BaseURL() + "/test/relay";
  // "three" uses up the one message allowed, so the sender of the next one, b, is cut off.
  req.body = R"({"drop_after":1})";
  ASSERT_TRUE(http.Do(within(seconds(10)), req).ok());
  ASSERT_FALSE(a.conn->WriteBinary(bytes("three")));
  EXPECT_EQ(b.next(base::WsType::Binary), bytes("three"));
  ASSERT_FALSE(b.conn->WriteBinary(bytes("four")));
  EXPECT_FALSE(b.conn->Read(within(seconds(5))).ok());  // b was dropped
  // Read is used here because nextOf would skip binary messages. A relayed "four" would be the
  // next message and fail the type check; what must come is the notice that a is alone again.
  auto m = a.conn->Read(within(seconds(10)));  // and "four" was not relayed
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->type, base::WsType::Text);
  EXPECT_EQ(nlohmann::json::parse(text(m->data)), alone);
}

// A member that reads nothing is dropped once more than the queue limit waits for it; under
// the default limit its sender is held (not read) instead, until the reader leaves.
TEST(RelayRooms, AReaderThatFallsBehindIsDroppedOnlyBeyondTheQueueLimit) {
  auto s = Devservice::Start();
  ASSERT_TRUE(s.ok()) << s.error().Text();
  auto switches = [&](const std::string& body) {
    HttpClient http;
    HttpRequest req;
    req.url = (*s)->BaseURL() + "/test/relay";
    // Without a body the method stays at its default and the call only reads the relay's state.
    // Both forms return that state as JSON, which the rows use for the members and held counts.
    if (!body.empty()) {
      req.method = "POST";
      req.body = body;
    }
    auto r = http.Do(within(seconds(10)), req);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r ? nlohmann::json::parse(r->body, nullptr, false) : nlohmann::json();
  };
  EXPECT_EQ(switches("")["queue_limit"], int64_t(160) << 20);
  const std::string url = (*s)->RelayURL() + "?room=slow";
  auto a = peer::dial(url);
  ASSERT_TRUE(a.nextOf("peers"));
  // The slow reader takes its first message and then stops reading its socket.
  auto slow = [&] {
    base::WsOptions o;
    o.read_timeout = base::Duration::zero();
    o.ping_interval = base::Duration::zero();
    o.read_queue = 1;
    auto c = base::WsConn::Dial(within(seconds(10)), url, o);
    EXPECT_TRUE(c.ok()) << c.error().Text();
    return c ? std::move(c).value() : nullptr;
  };
  const base::Bytes piece(65536, 0x5a);
  auto send32MiB = [&] {
    // 512 pieces of 65536 bytes make 32 MiB. That is well below the default limit of 160 MiB,
    // where the sender is held, and far above the 1 MiB of the second row, where the reader is
    // dropped.
    for (int i = 0; i < 512; i++) ASSERT_FALSE(a.conn->WriteBinary(piece)) << i;
    ASSERT_FALSE(a.conn->Flush(within(seconds(30))));  // the relay has taken every piece
  };

  struct Row {
    const char* name;
    std::string body;
    bool dropped;
  };
  // The default row comes first because the lowered limit stays in force until the last line of
  // the test posts 0, which restores 160 MiB.
  const Row rows[] = {{"default", "", false}, {"1 MiB", R"({"queue_limit":1048576})", true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    if (!r.body.empty()) switches(r.body);
    auto b = slow();
    ASSERT_TRUE(b);
    auto joined = a.nextOf("peers");
    ASSERT_TRUE(joined);
    EXPECT_EQ((*joined)["n"], 2);
    // The sender needs its own thread: in the default row its Flush cannot finish while the reader
    // is stuck, and this thread has to watch for the hold and then end it.
    std::thread sender(send32MiB);
    if (r.dropped) {
      sender.join();
      EXPECT_EQ(switches("")["members"], 1);
    } else {
      bool held = false;
      for (int i = 0; i < 2000 && !held; i++) {
        held = switches("")["held"] == 1;
        if (!held) std::this_thread::sleep_for(milliseconds(10));
      }
      EXPECT_TRUE(held) << "the sender was not held";
      EXPECT_EQ(switches("")["members"], 2);
    }
    // In the held case the reader must go before the join. Joined first, the sender would wait for
    // a relay that is not reading until Flush gave up after 30 s. In the other row the relay has
    // already dropped this member.
    b.reset();
    if (!r.dropped) sender.join();  // the reader left: the sender is read again
    auto left = a.nextOf("peers");
    ASSERT_TRUE(left);
    EXPECT_EQ((*left)["n"], 1);
  }
  EXPECT_EQ(switches(R"({"queue_limit":0})")["queue_limit"], int64_t(160) << 20);
}

}  // namespace
}  // namespace tandril
