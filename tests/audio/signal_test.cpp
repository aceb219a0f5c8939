/*
 * Checks the signalling client at three levels: its JSON form and relay addresses as plain
 * functions, the shared room tests on an in-process relay, and hand-made traffic on the wire. The
 * wire tests hold both the relay and the sealing key, so they can send what a proper peer would
 * not. What arrives is seen through the client's In() queue, and the queue closing marks the end
 * of the connection. Timeouts run on a fake clock: a test waits until the client has armed its
 * timers and only then advances.
 */
#include "audio/signal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "base/entrances.h"
#include "tests/integration/devservice_fixture.h"

#include "tests/audio/room_relay.h"
#include "signal_rooms.h"

namespace {

TEST(SignalMsg, KeyOrderAndAbsentObjects) {
  // Whole strings are compared, so key order counts. An absent description or candidate leaves its
  // key out, while an absent field inside the candidate is written as null.
  EXPECT_EQ(voice::EncodeSignalMsg({"hello", "0123456789abcdef", std::nullopt, std::nullopt}),
            R"({"kind":"hello","from":"0123456789abcdef"})");
  EXPECT_EQ(voice::EncodeSignalMsg({"offer", "f", voice::SessionDescription{"offer", "v=0\r\n"}, std::nullopt}),
            R"({"kind":"offer","from":"f","sdp":{"type":"offer","sdp":"v=0\r\n"}})");
  voice::IceCandidate ice{"candidate:1 1 udp 1 127.0.0.1 9 typ host", "0", 0, std::nullopt};
  std::string iceJson =
      R"({"kind":"ice","from":"f","ice":{"candidate":"candidate:1 1 udp 1 127.0.0.1 9 typ host","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":null}})";
  EXPECT_EQ(voice::EncodeSignalMsg({"ice", "f", std::nullopt, ice}), iceJson);

  auto back = voice::DecodeSignalMsg(iceJson);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, (voice::SignalMsg{"ice", "f", std::nullopt, ice}));
  // A null object reads as absent and an unknown key is skipped, so neither makes a message
  // unreadable.
  auto nulls = voice::DecodeSignalMsg(
      R"({"kind":"ice","from":"x","sdp":null,"ice":{"candidate":"c","sdpMid":null,"sdpMLineIndex":null,"usernameFragment":"u"},"extra":1})");
  ASSERT_TRUE(nulls.ok()) << nulls.error().Text();
  EXPECT_FALSE(nulls->SDP);
  ASSERT_TRUE(nulls->ICE);
  EXPECT_FALSE(nulls->ICE->sdpMid);
  EXPECT_FALSE(nulls->ICE->sdpMLineIndex);
  EXPECT_EQ(nulls->ICE->usernameFragment, "u");
  // Wrong shapes are refused, not patched: an array, cut-off text, a number for kind, a string for
  // sdp, and a line index of 70000, which does not fit WebRTC's unsigned short.
  for (const char* bad : {"[]", "{", R"({"kind":1})", R"({"kind":"offer","sdp":"text"})",
                          R"({"kind":"ice","ice":{"sdpMLineIndex":70000}})"})
    EXPECT_FALSE(voice::DecodeSignalMsg(bad).ok()) << bad;
}

TEST(SignalMsg, PeerIDsAndRelayAddresses) {
  auto a = voice::newPeerID(), b = voice::newPeerID();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(std::regex_match(*a, std::regex("^[0-9a-f]{16}$"))) << *a;
  EXPECT_NE(*a, *b);

  std::string room(64, 'c');
  // The query comes back sorted by key, and room replaces what was there:
  // "room=old&z=1&room=older" gives one room, then z=1. A bare "flag" gains its "=".
  struct Case {
    std::string relay, want;
  } cases[] = {
      {"wss://relay.example/ws", "wss://relay.example/ws?room=" + room},
      {"wss://relay.example:8443/ws?b=2&a=x+y", "wss://relay.example:8443/ws?a=x+y&b=2&room=" + room},
      {"ws://127.0.0.1:9/ws?room=old&z=1&room=older", "ws://127.0.0.1:9/ws?room=" + room + "&z=1"},
      {"ws://h/ws?flag&q=%2F", "ws://h/ws?flag=&q=%2F&room=" + room},
  };
  for (const auto& tc : cases) {
    auto u = voice::roomURL(tc.relay, room);
    ASSERT_TRUE(u.ok()) << tc.relay;
    EXPECT_EQ(*u, tc.want);
  }
  ASSERT_EQ(voice::defaultRelay(), base::OfficialEntrances().front());
  // The first entry of the list wins, with the blank before it trimmed.
  setenv("TANDRIL_ENTRANCES", " ws://127.0.0.1:4000/ws , wss://b.example/ws", 1);
  EXPECT_EQ(voice::defaultRelay(), "ws://127.0.0.1:4000/ws");
  // The environment belongs to the whole process; left set, it would steer the next check and
  // later tests.
  unsetenv("TANDRIL_ENTRANCES");
  EXPECT_TRUE(voice::defaultRelay().starts_with("wss://"));

  auto bad = voice::roomURL("ws://[bad/ws", room);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text().rfind("服务器地址无效: ", 0), 0u) << bad.error().Text();
}

class InProcessRelay : public signaltest::RelayBackend {
 public:
  std::string URL() override { return relay_.URL(); }
  void Stop() override { relay_.Stop(); }

 private:
  testrelay::RoomRelay relay_;
};

}  // namespace

namespace signaltest {
// The factory runs once per test, so a test that stops its relay leaves the others theirs.
INSTANTIATE_TEST_SUITE_P(InProcess, SignalRooms,
                         testing::Values(Backend{"in-process", [] { return std::make_unique<InProcessRelay>(); }}));
}  // namespace signaltest

namespace {

// The relay's own side: what arrives from it and how the connection ends.
class SignalWire : public testing::Test {
 protected:
  // Waits up to 2 s for the relay's count to move, because a Broadcast sent before the join would
  // miss this member. Dial one client at a time: any join ends the wait.
  std::unique_ptr<voice::Signal> Dial(const std::string& relay, const std::string& room,
                                      base::Clock* clock = nullptr) {
    int before = relay_.Joined();
    auto s = voice::Signal::DialSignal(base::Context(), relay, room, box_, voice::SignalOptions{clock});
    EXPECT_TRUE(s.ok()) << s.error().Text();
    // The relay counts the member a moment after the client sees the upgrade.
    for (int i = 0; i < 1000 && relay_.Joined() == before; i++) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return s.ok() ? std::move(*s) : nullptr;
  }
  // Seals with the key the dialled client uses, so the client can open it. Building the string
  // from iterators keeps zero bytes.
  std::string Sealed(const voice::SignalMsg& m) {
    std::string json = voice::EncodeSignalMsg(m);
    auto s = box_.Seal(base::AsBytes(json));
    return std::string(s->begin(), s->end());
  }

  testrelay::RoomRelay relay_;
  voice::Box box_ = *voice::NewBox(base::Bytes(32, 9));
  std::string room_ = std::string(64, 'e');
};

TEST_F(SignalWire, DropsWhatItCannotUseAndEndsOnOversize) {
  auto s = Dial(relay_.URL(), room_);
  ASSERT_TRUE(s);
  // A text message, even one that reads like a message in the clear, is ignored.
  relay_.Broadcast(room_, false, voice::EncodeSignalMsg({"hello", "text", std::nullopt, std::nullopt}));
  relay_.Broadcast(room_, true, "not sealed at all, long enough to look like a frame");
  relay_.Broadcast(room_, true, std::string(voice::kSignalReadLimit, 'x'));  // exactly the limit: read, not openable
  relay_.Broadcast(room_, true, Sealed({"hello", s->ID(), std::nullopt, std::nullopt}));  // own echo
  relay_.Broadcast(room_, true, Sealed({"bye", "peer", std::nullopt, std::nullopt}));
  // Messages come in the order sent, so "bye" arriving first proves that the earlier ones were
  // dropped, with no timeout to sit through.
  auto m = s->In().PopFor(std::chrono::seconds(10));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Kind, "bye");
  EXPECT_EQ(m->From, "peer");

  relay_.Broadcast(room_, true, std::string(voice::kSignalReadLimit + 1, 'x'));
  // An empty result alone could be a timeout; Closed() tells that the connection ended.
  EXPECT_FALSE(s->In().PopFor(std::chrono::seconds(10)));
  EXPECT_TRUE(s->In().Closed());
}

TEST_F(SignalWire, AFullQueueDropsTheNewest) {
  auto s = Dial(relay_.URL(), room_);
  ASSERT_TRUE(s);
  for (int i = 0; i < 40; i++)
    relay_.Broadcast(room_, true, Sealed({"ice", "p" + std::to_string(i), std::nullopt, std::nullopt}));
  for (int i = 0; i < 1000 && s->In().Size() < voice::kSignalQueue; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Gives the surplus time to arrive, so a queue growing past its bound would show in the size
  // check.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(s->In().Size(), voice::kSignalQueue);
  // p0 to p31 remain and p32 to p39 are lost; dropping the oldest instead would leave p8 to p39.
  for (int i = 0; i < 32; i++) EXPECT_EQ(s->In().TryPop()->From, "p" + std::to_string(i));
}

TEST_F(SignalWire, RefusedUpgradeNamesTheStatus) {
  // Dials directly, since the fixture's Dial expects success.
  auto s = voice::Signal::DialSignal(base::Context(), relay_.URL(), "refuse", box_);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "websocket: bad handshake (HTTP 401)");
  EXPECT_TRUE(s.error().Is(base::kWsBadHandshake));
}

TEST_F(SignalWire, OnlyPongsKeepItAlive) {
  base::FakeClock clock;
  auto s = Dial(relay_.URL() + "?deaf=1", room_, &clock);  // this relay never answers its pings
  ASSERT_TRUE(s);
  ASSERT_TRUE(clock.BlockUntil(2));  // the read deadline and the first ping
  // The number of timers at rest, used below to tell when the client has armed its next ping.
  size_t idle = clock.Pending();
  // Messages keep arriving; pings go out at 30 s and 60 s; no pong comes back.
  for (base::Duration step : {base::Duration(base::seconds(30)), base::Duration(base::seconds(30)),
                              base::Duration(base::seconds(9))}) {
    clock.Advance(step);
    // A fired ping timer lowers the count until the next is armed. Advancing before that would
    // start the next ping late and shift the schedule.
    for (int i = 0; i < 1000 && clock.Pending() != idle; i++) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    relay_.Broadcast(room_, true, Sealed({"ice", "peer", std::nullopt, std::nullopt}));
    ASSERT_TRUE(s->In().PopFor(std::chrono::seconds(10))) << "the connection ended early";
  }
  // The steps add up to 69 s with the connection alive; this second makes 70 s and ends it,
  // although a message came just before. Had messages extended the deadline, it would still be
  // open.
  clock.Advance(base::seconds(1));
  EXPECT_FALSE(s->In().PopFor(std::chrono::seconds(10)));
  EXPECT_TRUE(s->In().Closed());
}

TEST_F(SignalWire, DialLimits) {
  // A relay that takes the connection and never answers.
  tandril::testing::SilentPort silent;
  std::string url = silent.URL("ws") + "/ws";

  base::FakeClock clock;
  // Room for one result, so the dialling thread never waits to deliver it. An empty error stands
  // for a dial that succeeded, which fails the checks below.
  base::Chan<base::Error> out(1);
  std::thread t([&] {
    auto s = voice::Signal::DialSignal(base::Context(), url, room_, box_, voice::SignalOptions{&clock});
    out.TryPush(s.ok() ? base::Error() : s.error());
  });
  ASSERT_TRUE(clock.BlockUntil(2));
  clock.Advance(base::seconds(20));
  auto e = out.PopFor(std::chrono::seconds(10));
  // Joined before the assertion, because leaving the test with a joinable std::thread would
  // terminate the program.
  t.join();
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->Is(base::kWsTimeout)) << e->Text();

  auto ctx = base::Context::WithCancel(base::Context());
  std::thread t2([&] {
    auto s = voice::Signal::DialSignal(ctx, url, room_, box_, voice::SignalOptions{&clock});
    out.TryPush(s.ok() ? base::Error() : s.error());
  });
  ASSERT_TRUE(clock.BlockUntil(2));
  // The fake clock stands still here, so only the cancellation can end this dial.
  ctx.Cancel();
  auto c = out.PopFor(std::chrono::seconds(10));
  t2.join();
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Is(base::kCanceled)) << c->Text();
}

}  // namespace
