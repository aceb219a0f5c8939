/*
 * Feeds raw "peers" notices to an engine and checks the state and reports they leave behind. The
 * parser is tried alone first; then whole messages go through handleControl(), and the results are
 * read from the engine's fields and its Events and Status queues. Roles, counts and unread queue
 * entries carry over from one notice to the next within a test, so the order of notices and pops
 * matters. The pairing probe blocks, so it runs on a task of its own while the test moves a fake
 * clock.
 */
#include "client/engine/engine_peers.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/clock.h"
#include "base/task.h"
#include "client/engine/engine.h"

namespace tandril {
namespace {

using std::chrono::seconds;

base::Bytes bytes(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

// Takes what is queued without waiting, so a call returns only the events reported since the last
// one. An empty result after a notice means the notice reported nothing.
std::vector<Event> drainEvents(Engine& e) {
  std::vector<Event> out;
  while (auto ev = e.Events.TryPop()) out.push_back(std::move(*ev));
  return out;
}

// Copies the matches, so the result may outlive a temporary list such as the one drainEvents()
// returns.
std::vector<Event> ofKind(const std::vector<Event>& evs, EventKind k) {
  std::vector<Event> out;
  for (const auto& ev : evs)
    if (ev.Kind == k) out.push_back(ev);
  return out;
}

TEST(PeersNotice, ParsingAndTypeRules) {
  struct Case {
    const char* name;
    const char* msg;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"minimal", R"({"t":"peers","n":2})", true},
      {"n absent is 0", R"({"t":"peers"})", true},
      {"negative n", R"({"t":"peers","n":-1})", false},
      {"other type", R"({"t":"routed","n":2})", false},
      {"no type", R"({"n":2})", false},
      {"not an object", R"([{"t":"peers"}])", false},
      {"not JSON", "peers", false},
      {"n as text", R"({"t":"peers","n":"2"})", false},
      {"n with a fraction", R"({"t":"peers","n":1.5})", false},
      {"online not a list", R"({"t":"peers","online":5})", false},
      {"online with a text", R"({"t":"peers","online":[1,"2"]})", false},
      {"you as text", R"({"t":"peers","you":"7"})", false},
      {"von as number", R"({"t":"peers","von":1})", false},
      {"dx as text", R"({"t":"peers","dx":"true"})", false},
      {"nulls are absent", R"({"t":"peers","n":null,"receivers":null,"von":null,"you":null})", true},
      {"unknown keys", R"({"t":"peers","n":1,"colour":"blue","deep":{"a":[1]}})", true},
  };
  for (const Case& c : cases) {
    auto [n, ok] = parsePeersNotice(bytes(c.msg));
    EXPECT_EQ(ok, c.ok) << c.name;
    if (!ok) {
      // A refused notice hands back no half-read values: the "other type" row carries n 2, yet 0
      // comes out.
      EXPECT_EQ(n.n, 0) << c.name;
    }
  }

  // The single ids differ from the lists on purpose (sender 9 beside senders [5]): the parser
  // keeps both, and choosing between them is left to the handling of the notice.
  auto [full, ok] = parsePeersNotice(bytes(
      R"({"t":"peers","n":3,"online":[5,6],"you":5,"sender":9,"receiver":8,"receivers":[],"senders":[5],)"
      R"("vs":5,"vr":6,"von":true,"dx":true,"joined":6,"renamed":7})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(full.n, 3);
  EXPECT_EQ(full.online, (DeviceIDs{5, 6}));
  EXPECT_EQ(full.you, 5);
  EXPECT_EQ(full.sender, 9);
  EXPECT_EQ(full.receiver, 8);
  ASSERT_TRUE(full.receivers);  // an empty list is not an absent one
  EXPECT_TRUE(full.receivers->empty());
  EXPECT_EQ(full.senders, (DeviceIDs{5}));
  EXPECT_EQ(std::tuple(full.vs, full.vr, full.von, full.dx, full.joined, full.renamed),
            std::tuple(5, 6, true, true, 6, 7));
  auto [bare, ok2] = parsePeersNotice(bytes(R"({"t":"peers","receivers":null})"));
  ASSERT_TRUE(ok2);
  EXPECT_FALSE(bare.receivers);
  EXPECT_FALSE(bare.online);
}

class Peers : public ::testing::Test {
 protected:
  // Discards whatever creating the engine reported, so that a test's first drain shows only what
  // its own notices caused.
  Peers() : e(NewEngine(clock)) { drainEvents(*e); }
  void notice(const std::string& msg) { e->handleControl(bytes(msg)); }
  // Pops one status, or nothing when none waits. A status left unpopped could be mistaken for the
  // result of a later notice.
  std::optional<Status> status() { return e->Status.TryPop(); }

  // Declared before the engine, which is built from it: members are initialised in this order and
  // destroyed in reverse, so the clock outlives the fixture's hold on the engine.
  base::FakeClock clock;
  std::shared_ptr<Engine> e;
};

TEST_F(Peers, RelayWithoutAccountsCountsDevices) {
  notice(R"({"t":"peers","n":2})");
  EXPECT_EQ(e->peers.load(), 2);
  EXPECT_TRUE(e->sawPeerMsg.load());
  EXPECT_TRUE(e->hasPeer());
  EXPECT_EQ(status(), StatusOnline);
  EXPECT_TRUE(drainEvents(*e).empty());  // no roles, voice, joins

  // The count includes this device, so 1 means alone and 2 is the first count that gives a
  // counterpart.
  notice(R"({"t":"peers","n":1})");
  EXPECT_FALSE(e->hasPeer());
  EXPECT_EQ(status(), StatusWaiting);

  notice(R"({"t":"peers","n":-1})");  // ignored entirely
  EXPECT_EQ(e->peers.load(), 1);
  EXPECT_FALSE(status());
  notice("not json");
  notice(R"({"t":"something"})");
  EXPECT_FALSE(status());
}

TEST_F(Peers, NoticeWithRolesAndVoice) {
  notice(R"({"t":"peers","n":2,"online":[5,6],"you":5,"senders":[5],"receivers":[6],"vs":5,"vr":6,"von":true})");
  EXPECT_EQ(e->myDev.load(), 5);
  EXPECT_TRUE(e->serverRoutes.load());
  // Device 5 is among the senders and not among the receivers, which makes its mode "send".
  EXPECT_EQ(e->effectiveMode(), "send");
  auto evs = drainEvents(*e);
  auto roles = ofKind(evs, EvRoles);
  ASSERT_EQ(roles.size(), 1u);
  // The notice names only lists; the event's single ids are filled from them, 5 from the senders
  // and 6 from the receivers.
  EXPECT_EQ(roles[0].Sender, 5);
  EXPECT_EQ(roles[0].Receiver, 6);
  EXPECT_EQ(roles[0].You, 5);
  EXPECT_EQ(roles[0].Senders, DeviceIDs{5});
  EXPECT_EQ(roles[0].Receivers, DeviceIDs{6});
  EXPECT_FALSE(roles[0].Duplex);
  auto voice = ofKind(evs, EvVoice);
  ASSERT_EQ(voice.size(), 1u);
  EXPECT_EQ(voice[0].Voice, (VoiceState{5, 6, true}));
  EXPECT_EQ(status(), StatusOnline);

  // The same again: nothing to report.
  notice(R"({"t":"peers","n":2,"online":[5,6],"you":5,"senders":[5],"receivers":[6],"vs":5,"vr":6,"von":true})");
  EXPECT_TRUE(drainEvents(*e).empty());

  // Without "you" only the count and the online set change.
  notice(R"({"t":"peers","n":1,"online":[5]})");
  EXPECT_TRUE(drainEvents(*e).empty());
  // Lists missing from a notice without "you" leave the roles alone. Device 5 therefore still
  // sends to 6, which is now offline, and the status turns to waiting.
  EXPECT_EQ(e->Senders(), DeviceIDs{5});
  EXPECT_FALSE(e->deviceOnline(6));
  EXPECT_EQ(status(), StatusWaiting);

  // Voice pairing switched off.
  notice(R"({"t":"peers","n":2,"online":[5,6],"you":5,"senders":[5],"receivers":[6]})");
  // With "you" present, missing voice fields do count: they clear the pairing. The notice without
  // "you" above left it untouched.
  voice = ofKind(drainEvents(*e), EvVoice);
  ASSERT_EQ(voice.size(), 1u);
  EXPECT_EQ(voice[0].Voice, VoiceState{});
}

TEST_F(Peers, ListsWinOverSingleIdsAndDuplexNeedsBothSides) {
  // The empty receivers list beats receiver 7, while sender 5 is used because no senders list
  // came. With nobody to receive, "dx" alone does not turn duplex on.
  notice(R"({"t":"peers","n":1,"you":5,"receivers":[],"receiver":7,"sender":5,"dx":true})");
  auto [first, receivers, me] = e->Roles();
  EXPECT_EQ(first, 5);
  EXPECT_TRUE(receivers.empty());
  EXPECT_EQ(me, 5);
  EXPECT_TRUE(e->serverRoutes.load());
  EXPECT_FALSE(e->Duplex());

  // Without a list the single receiver counts, so both sides are filled and the same "dx" now
  // takes effect.
  notice(R"({"t":"peers","n":2,"you":5,"sender":5,"receiver":7,"dx":true})");
  EXPECT_EQ(std::get<1>(e->Roles()), DeviceIDs{7});
  EXPECT_TRUE(e->Duplex());
  EXPECT_EQ(e->effectiveMode(), "both");
}

TEST_F(Peers, JoinsAndRenames) {
  notice(R"({"t":"peers","n":2,"you":5,"joined":5})");
  EXPECT_TRUE(ofKind(drainEvents(*e), EvJoined).empty());  // this device itself
  notice(R"({"t":"peers","n":2,"you":5,"joined":8,"renamed":8})");
  auto evs = drainEvents(*e);
  auto joined = ofKind(evs, EvJoined);
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(joined[0].Joined, 8);
  EXPECT_EQ(ofKind(evs, EvRenamed).size(), 1u);
}

TEST_F(Peers, CounterpartRules) {
  struct Case {
    const char* name;
    DeviceIDs senders, receivers;
    int64_t me;
    int32_t peers;
    DeviceIDs online;
    bool has;
  };
  // The count decides only while roles cannot: no roles, own id 0, or a sender with no receivers.
  // Otherwise the online set decides, so a sender whose receivers 6 and 7 are offline has no
  // counterpart even at a count of 3.
  const std::vector<Case> cases = {
      {"no roles, alone", {}, {}, 5, 1, {}, false},
      {"no roles, two", {}, {}, 5, 2, {}, true},
      {"own id unknown", {5}, {6}, 0, 2, {}, true},
      {"sender without receivers", {5}, {}, 5, 2, {}, true},
      {"sender, receiver offline", {5}, {6, 7}, 5, 3, {5}, false},
      {"sender, one receiver online", {5}, {6, 7}, 5, 2, {5, 7}, true},
      {"receiver, sender online", {5}, {6}, 6, 2, {5, 6}, true},
      {"receiver, only another receiver", {5}, {6, 7}, 6, 2, {6, 7}, false},
      {"not taking part", {5}, {6}, 9, 3, {5, 6, 9}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e->SetRolesDuplex(c.senders, c.receivers, false);
    e->myDev = c.me;
    e->peers = c.peers;
    {
      // The block releases the lock before hasPeer() is called, since a std::mutex must not be
      // locked twice by one thread. The clear() drops the previous row's ids, as all rows share
      // one engine.
      std::lock_guard<std::mutex> l(e->onlineMu);
      e->onlineIDs.clear();
      for (int64_t id : c.online) e->onlineIDs[id] = true;
    }
    EXPECT_EQ(e->hasPeer(), c.has);
  }
}

TEST_F(Peers, SummaryAndOnlineSet) {
  notice(R"({"t":"peers","n":3,"online":[5,7],"you":5,"senders":[5],"receivers":[6,7,8]})");
  EXPECT_EQ(e->PeerSummary(), std::make_tuple(1, 3, true));
  // The set holds this device's own id too, and leaves out receivers 6 and 8, which have roles but
  // are not online.
  EXPECT_EQ(e->OnlineIDs(), (std::map<int64_t, bool>{{5, true}, {7, true}}));
  EXPECT_FALSE(e->deviceOnline(0));
  EXPECT_TRUE(e->deviceOnline(7));
}

TEST_F(Peers, AbsentCounterpartWhileConnected) {
  notice(R"({"t":"peers","n":1,"online":[5],"you":5,"senders":[5],"receivers":[6]})");
  EXPECT_EQ(status(), StatusWaiting);
  EXPECT_FALSE(e->peerAbsent());  // no connection up
  // Set by hand, as no connection is made here; without it a missing counterpart is not reported
  // as absent.
  e->online = true;
  e->nopeerWarned = true;
  EXPECT_TRUE(e->peerAbsent());
  EXPECT_TRUE(e->nopeerWarned.load());  // stays while the counterpart is missing
  notice(R"({"t":"peers","n":2,"online":[5,6],"you":5,"senders":[5],"receivers":[6]})");
  EXPECT_FALSE(e->peerAbsent());
  EXPECT_FALSE(e->nopeerWarned.load());  // re-armed
}

TEST_F(Peers, PairingProbe) {
  auto run = base::Context::WithCancel(base::Context::Background());
  {
    base::Task probe("配对探测", [&] { e->assumePairedIfServerSilent(run); });
    // Waits until the probe has armed its timer. Advancing earlier would move the clock before the
    // wait began, and Join() could then hang.
    ASSERT_TRUE(clock.BlockUntil(1));
    clock.Advance(seconds(3));
    probe.Join();
  }
  // Three seconds without a notice make the probe assume a pair: a count of 2, which is enough for
  // a counterpart when no roles are set.
  EXPECT_EQ(e->peers.load(), 2);
  EXPECT_EQ(status(), StatusOnline);

  e->peers = 0;
  e->sawPeerMsg = false;
  {
    base::Task probe("配对探测", [&] { e->assumePairedIfServerSilent(run); });
    ASSERT_TRUE(clock.BlockUntil(1));
    clock.Advance(seconds(2));
    notice(R"({"t":"peers","n":1})");
    // Popped here so that the check after Join() sees only what the probe itself would publish.
    // The clock then moves from 2 to 3 seconds, the end of the probe's wait.
    EXPECT_EQ(status(), StatusWaiting);
    clock.Advance(seconds(1));
    probe.Join();
  }
  EXPECT_EQ(e->peers.load(), 1);  // the notice came first: the probe does nothing
  EXPECT_FALSE(status());

  // Cleared so that the earlier notice cannot be what stops the probe; only the cancellation can.
  // The clock stands still, so Join() returns only because cancelling ends the wait.
  e->sawPeerMsg = false;
  {
    base::Task probe("配对探测", [&] { e->assumePairedIfServerSilent(run); });
    ASSERT_TRUE(clock.BlockUntil(1));
    run.Cancel();
    probe.Join();
  }
  EXPECT_EQ(e->peers.load(), 1);
  EXPECT_FALSE(status());
}

}  // namespace
}  // namespace tandril
