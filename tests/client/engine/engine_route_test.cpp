/*
 * Follows routed transfers from their first frame to a result for each device, and checks the
 * messages that carry this. Tests open a track with trackStart, mark the last frame with trackSent
 * and feed the relay's "routed" and "ack" messages through handleControl; results come back on the
 * engine's event queue. A result is due when the frames are out and the devices the relay reached
 * have answered, or when a timer ends: 3 s without a "routed" reply, otherwise a wait that grows
 * with the size. The clock is fake and moved by hand, but waiting for an event takes real time.
 */
#include "client/engine/engine_route.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/clock.h"
#include "client/engine/engine.h"

namespace tandril {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::string asText(const base::Bytes& b) { return std::string(b.begin(), b.end()); }

base::Bytes asBytes(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

// Tracking needs only these fields, so there are no frames and no payload, and a test can claim a
// large size without making the data.
transfer routedTransfer(uint64_t id, DeviceIDs targets, int64_t size = 1000, uint8_t flags = flagRouted) {
  transfer t;
  t.id = id;
  t.kind = KindImage;
  t.flags = flags;
  t.bytes = size;
  t.name = "PNG";
  t.targets = std::move(targets);
  return t;
}

// The two lists are JSON text put in without quotes, so callers pass whole arrays such as "[1,2]".
std::string routed(uint64_t id, const std::string& sent, const std::string& offline) {
  return "{\"t\":\"routed\",\"x\":\"" + xferHex(id) + "\",\"sent\":" + sent + ",\"offline\":" + offline + "}";
}

// rest is raw JSON placed after "from", which lets a test leave out "ok" or report a failure with
// its cause.
std::string ack(uint64_t id, int64_t from, const std::string& rest = "\"ok\":true") {
  return "{\"t\":\"ack\",\"x\":\"" + xferHex(id) + "\",\"from\":" + std::to_string(from) + "," + rest + "}";
}

class Tracks : public ::testing::Test {
 protected:
  Tracks() : e(NewEngine(clock)) {}

  void control(const std::string& msg) { e->handleControl(asBytes(msg)); }

  // The next delivery result; the timer's action runs on a task of its own.
  std::optional<SendResult> nextResult(milliseconds wait = milliseconds(5000)) {
    // Other kinds of event are skipped and lost, so a test that needs them cannot read them after
    // this call.
    for (;;) {
      auto ev = e->Events.PopFor(wait);
      if (!ev) return std::nullopt;
      if (ev->Kind != EvSendResult) continue;
      EXPECT_TRUE(ev->Result);
      EXPECT_EQ(ev->ID, ev->Result->ID);
      EXPECT_EQ(ev->Text, ev->Result->Name);
      return *ev->Result;
    }
  }
  // Waits 100 ms of real time, so it can only show that nothing came within that span. A result
  // that does come is consumed.
  bool noResult() { return !nextResult(milliseconds(100)); }

  // Declared before e because members are built in this order and the engine is made with the
  // clock.
  base::FakeClock clock;
  std::shared_ptr<Engine> e;
};

TEST(RouteMessages, IdsAndMessageBytes) {
  struct Case {
    uint64_t id;
    const char* hex;
  };
  for (const Case& c : std::vector<Case>{{0, "0000000000000000"},
                                         {0x0123456789abcdefULL, "0123456789abcdef"},
                                         {~0ULL, "ffffffffffffffff"}}) {
    // Ids are written as 16 lower-case digits with leading zeros; reading accepts upper case too.
    EXPECT_EQ(xferHex(c.id), c.hex);
    EXPECT_EQ(parseXferHex(c.hex), c.id);
  }
  EXPECT_EQ(parseXferHex("0123456789ABCDEF"), 0x0123456789abcdefULL);
  // Too short, too long, and two of the right length with a character that is not a hex digit:
  // "0x23456789abcdef" also has 16 characters, so it fails on the x and not on its length.
  for (const char* bad : {"", "0123456789abcde", "0123456789abcdef0", "0123456789abcdeg", "0x23456789abcdef"})
    EXPECT_FALSE(parseXferHex(bad)) << bad;

  // The exact bytes are compared: keys stand in alphabetical order without spaces, an empty target
  // list is still written, and "err" is left out when there is no error.
  EXPECT_EQ(asText(routeFrame(0xff, {7, 9})), R"({"t":"route","to":[7,9],"x":"00000000000000ff"})");
  EXPECT_EQ(asText(routeFrame(1, {})), R"({"t":"route","to":[],"x":"0000000000000001"})");
  EXPECT_EQ(asText(ackFrame(2, true, "")), R"({"ok":true,"t":"ack","x":"0000000000000002"})");
  EXPECT_EQ(asText(ackFrame(2, false, "save")), R"({"err":"save","ok":false,"t":"ack","x":"0000000000000002"})");
}

TEST(RouteMessages, ControlFrameTypes) {
  // Parsing checks the types of the fields, not their meaning: "00" is no valid id but passes
  // here, and unknown keys are ignored.
  auto f = parseCtrlFrame(asBytes(R"({"t":"ack","x":"00","from":7,"ok":false,"err":"paused","extra":[1]})"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->t, "ack");
  EXPECT_EQ(f->from, 7);
  EXPECT_EQ(f->ok, false);
  EXPECT_EQ(f->err, "paused");
  EXPECT_FALSE(f->sent);

  auto g = parseCtrlFrame(asBytes(R"({"t":"routed","x":"01","sent":[1,2],"offline":[],"ok":null})"));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->sent, (DeviceIDs{1, 2}));
  // An empty list is present but empty, unlike the missing "sent" above, which stays unset.
  EXPECT_EQ(g->offline, DeviceIDs{});
  EXPECT_FALSE(g->ok);  // null counts as absent

  // One known field of the wrong type rejects the whole message, even when the others are good.
  for (const char* bad : {R"([1])", R"("ack")", R"({"t":"ack","from":"7"})", R"({"t":"ack","ok":1})",
                          R"({"t":"routed","sent":[1.5]})", R"({"t":"routed","x":5})", "{", ""})
    EXPECT_FALSE(parseCtrlFrame(asBytes(bad))) << bad;
}

TEST(RouteMessages, ReceiptTimer) {
  struct Case {
    int64_t bytes;
    int64_t ms;
  };
  // The wait is 30 s plus two parts that grow with the size. For 102400 bytes they are 0.5 s and
  // 6.25 s, giving 36.75 s. The second part is 64 s at 1 MiB and still 64 s at 128 MiB, where the
  // sum is 30 + 655.36 + 64 = 749.36 s.
  for (const Case& c : std::vector<Case>{{0, 30000}, {102400, 36750}, {1048576, 99120}, {134217728, 749360}})
    EXPECT_EQ(ackWait(c.bytes), milliseconds(c.ms)) << c.bytes;
  // Whole nanoseconds, each division truncating.
  EXPECT_EQ(ackWait(1).count(), 30000000000 + 4882 + 61035);
}

TEST_F(Tracks, RelayWithoutRoutingGivesALegacyResultAfterThreeSeconds) {
  auto t = routedTransfer(11, {5, 6});
  e->delivery.trackStart(t);
  e->delivery.trackSent(11, t.bytes);
  clock.Advance(milliseconds(2900));
  EXPECT_TRUE(noResult());
  clock.Advance(milliseconds(100));
  auto r = nextResult();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Legacy);
  EXPECT_TRUE(r->Results.empty());
  // A legacy result has no states for single devices and counts as delivered, so Results must not
  // be read without looking at Legacy first.
  EXPECT_TRUE(r->AllDelivered());
  EXPECT_EQ(r->Targets, (DeviceIDs{5, 6}));
  EXPECT_EQ(r->Kind, KindImage);
  EXPECT_EQ(r->Bytes, 1000);
  EXPECT_EQ(e->delivery.openTracks(), 0u);

  // A late "routed" finds no track: it only tells that the relay routes.
  EXPECT_FALSE(e->serverRoutes.load());
  control(routed(11, "[5,6]", "[]"));
  EXPECT_TRUE(e->serverRoutes.load());
  control(ack(11, 5));
  EXPECT_TRUE(noResult());
}

TEST_F(Tracks, ResultComesWithTheLastReceipt) {
  auto t = routedTransfer(21, {1, 2, 3}, 5000, flagRouted | flagBatch);
  t.kind = KindFile;
  t.name = "a/b.txt";
  e->delivery.trackStart(t);
  control(routed(21, "[1,2]", "[3]"));
  e->delivery.trackSent(21, t.bytes);
  control(ack(21, 2));
  control(ack(21, 99));  // not a target: neither counts nor hinders
  EXPECT_TRUE(noResult());
  control(ack(21, 1, R"("ok":false,"err":"save")"));
  auto r = nextResult();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Legacy);
  EXPECT_TRUE(r->Batch);
  EXPECT_EQ(r->Name, "a/b.txt");
  // Results follow the order of the targets, not that of the receipts: device 2 answered before
  // device 1.
  const std::vector<DeviceResult> want = {{1, StateFailed, "save"}, {2, StateDelivered, ""}, {3, StateOffline, ""}};
  EXPECT_EQ(r->Results, want);
  EXPECT_EQ(r->Delivered(), 1);
  // Missing holds failed devices as well as offline ones.
  EXPECT_EQ(r->Missing(), (DeviceIDs{1, 3}));
  EXPECT_FALSE(r->AllDelivered());
  EXPECT_FALSE(r->Unconfirmed());
  // Well past the wait for 5000 bytes, which is about 30.3 s.
  clock.Advance(seconds(120));
  EXPECT_TRUE(noResult());  // the timer of a finished track does nothing
}

TEST_F(Tracks, ReceiptsBeforeTheLastFrameWait) {
  auto t = routedTransfer(22, {1});
  e->delivery.trackStart(t);
  control(routed(22, "[1]", "[]"));
  control(ack(22, 1, R"("err":"ignored")"));  // "ok" absent counts as true
  // The only device has answered, but the result is held until trackSent says that the frames are
  // out.
  EXPECT_TRUE(noResult());
  e->delivery.trackSent(22, t.bytes);
  auto r = nextResult();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Results, (std::vector<DeviceResult>{{1, StateDelivered, ""}}));
}

TEST_F(Tracks, RelayReachingNobodyFinishesWithTheLastFrame) {
  auto t = routedTransfer(31, {4, 5, 6});
  e->delivery.trackStart(t);
  control(routed(31, "[]", "[4]"));  // 5 and 6 listed nowhere
  e->delivery.trackSent(31, t.bytes);
  auto r = nextResult();
  ASSERT_TRUE(r);
  // A target that the relay names in neither list counts as offline. Nobody is left to wait for,
  // so the result comes without moving the clock.
  for (const auto& d : r->Results) EXPECT_EQ(d.State, StateOffline) << d.ID;
  EXPECT_EQ(r->Results.size(), 3u);
}

TEST_F(Tracks, MalformedReceiptsAreIgnored) {
  auto t = routedTransfer(41, {1});
  e->delivery.trackStart(t);
  control(routed(41, "[1]", "[]"));
  e->delivery.trackSent(41, t.bytes);
  control(ack(41, 0));  // no sender
  control(R"({"t":"ack","x":"zz","from":1,"ok":true})");
  // Hex 29 is 41, the open track, so it is only the quoted "from" that makes this receipt invalid.
  control(R"({"t":"ack","x":"0000000000000029","from":"1"})");
  control(R"({"t":"routed","x":"0000000000000029","sent":"1"})");
  EXPECT_TRUE(noResult());
  EXPECT_EQ(e->delivery.openTracks(), 1u);
}

TEST_F(Tracks, UnconfirmedDevicesCanAnswerLate) {
  const int64_t size = 102400;
  auto t = routedTransfer(51, {1, 2, 3}, size);
  e->delivery.trackStart(t);
  control(routed(51, "[1,2,3]", "[]"));
  e->delivery.trackSent(51, size);
  control(ack(51, 1));
  // The wait for 102400 bytes is 36750 ms: nothing comes at 36749, and the result comes with the
  // next millisecond.
  clock.Advance(milliseconds(36749));
  EXPECT_TRUE(noResult());
  clock.Advance(milliseconds(1));
  auto r = nextResult();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Late);
  EXPECT_TRUE(r->Unconfirmed());
  EXPECT_EQ(r->Results[1].State, StateUnconfirmed);
  // The finished result is kept aside while a device is unconfirmed, so that later receipts can
  // still update it.
  EXPECT_EQ(e->delivery.lateResults(), 1u);

  clock.Advance(seconds(120));
  control(ack(51, 2));
  auto late = nextResult();
  ASSERT_TRUE(late);
  EXPECT_TRUE(late->Late);
  // A late result repeats the states of all three targets, not just the one that changed.
  EXPECT_EQ(late->Results[0].State, StateDelivered);
  EXPECT_EQ(late->Results[1].State, StateDelivered);
  EXPECT_EQ(late->Results[2].State, StateUnconfirmed);
  EXPECT_EQ(r->Results[1].State, StateUnconfirmed);  // the first result is a copy of its own

  control(ack(51, 1, R"("ok":false,"err":"save")"));  // a delivered device stays delivered
  EXPECT_TRUE(noResult());
  control(ack(51, 3, R"("ok":false,"err":"paused")"));
  auto last = nextResult();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Results[2], (DeviceResult{3, StateFailed, "paused"}));
  EXPECT_EQ(e->delivery.lateResults(), 0u);  // nothing is unconfirmed any more
}

TEST_F(Tracks, LateResultsLiveFiveMinutes) {
  auto t = routedTransfer(52, {1});
  e->delivery.trackStart(t);
  control(routed(52, "[1]", "[]"));
  // The timer uses the count passed here, not the transfer's 1000 bytes. With 0 the wait is
  // exactly 30 s; with 1000 it would be about 30.07 s and the next step would end too early.
  e->delivery.trackSent(52, 0);
  clock.Advance(seconds(30));
  ASSERT_TRUE(nextResult());
  clock.Advance(seconds(301));
  control(ack(52, 1));
  EXPECT_TRUE(noResult());
  EXPECT_EQ(e->delivery.lateResults(), 0u);
}

TEST_F(Tracks, RoutedReplyRestartsTheTimer) {
  const int64_t size = 1048576;
  auto t = routedTransfer(61, {1});
  e->delivery.trackStart(t);
  e->delivery.trackSent(61, size);  // no reply yet: 3 s
  clock.Advance(seconds(2));
  control(routed(61, "[1]", "[]"));  // now the full wait for the track's bytes
  // 7 s after the last frame the first 3 s timer would long have fired. The reply replaced it with
  // the wait for 1 MiB, 99.12 s.
  clock.Advance(seconds(5));
  EXPECT_TRUE(noResult());
  control(ack(61, 1));
  auto r = nextResult();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Legacy);
}

TEST_F(Tracks, ConnectionLossStartsTheTrackOver) {
  auto t = routedTransfer(71, {1, 2});
  e->delivery.trackStart(t);
  control(routed(71, "[1]", "[2]"));
  control(ack(71, 1));
  e->delivery.trackAbort(71);  // the frames broke off
  clock.Advance(seconds(60));
  EXPECT_TRUE(noResult());
  // An aborted track stays open without a result, ready for the transfer to be sent again.
  EXPECT_EQ(e->delivery.openTracks(), 1u);

  // Starting a known id again replaces its track and forgets the earlier reply and receipts, since
  // those were about frames that broke off.
  e->delivery.trackStart(t);  // sent again on the next connection: a fresh track
  e->delivery.trackSent(71, t.bytes);
  control(routed(71, "[1,2]", "[]"));
  control(ack(71, 2));
  EXPECT_TRUE(noResult());  // the receipt of device 1 belonged to the old track
  control(ack(71, 1));
  auto r = nextResult();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Delivered(), 2);
}

TEST_F(Tracks, TracksThatEndedForGoodAreRemoved) {
  auto t = routedTransfer(81, {1});
  e->delivery.trackStart(t);
  e->delivery.trackAbort(81);
  // Unlike an abort, a drop removes the track, for a transfer that will not be sent again.
  e->delivery.trackDrop(81);
  EXPECT_EQ(e->delivery.openTracks(), 0u);
  clock.Advance(seconds(10));
  EXPECT_TRUE(noResult());
}

TEST_F(Tracks, ResendableComesFromTheResendRecords) {
  // Atomic because the seam may be called on the timer's task while the test reads the value on
  // its own.
  std::atomic<uint64_t> asked{0};
  e->seams.canResend = [&](Engine&, uint64_t id) {
    asked = id;
    return true;
  };
  auto t = routedTransfer(91, {1});
  e->delivery.trackStart(t);
  e->delivery.trackSent(91, t.bytes);
  clock.Advance(seconds(3));
  auto r = nextResult();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Resendable);
  EXPECT_EQ(asked.load(), 91u);
}

TEST_F(Tracks, TimerAndLastReceiptRacingGiveOneResult) {
  // The winner depends on scheduling, so the race is run twenty times, each with a new id to keep
  // the rounds apart.
  for (uint64_t id = 100; id < 120; id++) {
    auto t = routedTransfer(id, {1});
    e->delivery.trackStart(t);
    control(routed(id, "[1]", "[]"));
    // Zero bytes make the wait exactly 30 s, so the advance below fires the timer while the other
    // thread delivers the receipt.
    e->delivery.trackSent(id, 0);
    std::thread receipt([&] { control(ack(id, 1)); });
    clock.Advance(seconds(30));
    receipt.join();
    auto first = nextResult();
    ASSERT_TRUE(first);
    // Whoever wins, the first result is the regular one; a late one can only follow it.
    EXPECT_FALSE(first->Late);
    auto second = nextResult(milliseconds(500));
    // Either the receipt won, or the timer did and the receipt came as a late update.
    if (second) {
      EXPECT_TRUE(second->Late);
      EXPECT_EQ(first->Results[0].State, StateUnconfirmed);
      EXPECT_EQ(second->Results[0].State, StateDelivered);
    } else {
      EXPECT_EQ(first->Results[0].State, StateDelivered);
    }
    EXPECT_TRUE(noResult());
  }
}

}  // namespace
}  // namespace tandril
