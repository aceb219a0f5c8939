#pragma once
// Signalling through a relay of rooms, run against each relay the test program names
// with INSTANTIATE_TEST_SUITE_P(..., SignalRooms, testing::Values(Backend{...})).
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <memory>
#include <string>

#include "audio/crypto.h"
#include "audio/signal.h"

namespace signaltest {

class RelayBackend {
 public:
  virtual ~RelayBackend() = default;
  // The relay address, or empty when this relay cannot serve rooms (the tests skip).
  virtual std::string URL() = 0;
  // The relay goes away: every connection is dropped.
  virtual void Stop() = 0;
};

struct Backend {
  std::string name;
  std::function<std::unique_ptr<RelayBackend>()> make;
};
inline void PrintTo(const Backend& b, std::ostream* os) { *os << b.name; }

class SignalRooms : public testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    relay_ = GetParam().make();
    url_ = relay_->URL();
    if (url_.empty()) GTEST_SKIP() << "the relay has no rooms yet";
  }

  std::unique_ptr<voice::Signal> Dial(const voice::Derived& d) { return Dial(d.room, d.key); }
  std::unique_ptr<voice::Signal> Dial(const std::string& room, const base::Bytes& key) {
    auto box = voice::NewBox(key);
    EXPECT_TRUE(box.ok());
    auto s = voice::Signal::DialSignal(base::Context(), url_, room, *box);
    EXPECT_TRUE(s.ok()) << s.error().Text();
    return s.ok() ? std::move(*s) : nullptr;
  }

  static std::optional<voice::SignalMsg> Next(voice::Signal& s, base::Duration d = std::chrono::seconds(10)) {
    return s.In().PopFor(d);
  }

  std::unique_ptr<RelayBackend> relay_;
  std::string url_;
};

TEST_P(SignalRooms, SamePassPhraseMeetsOthersSeeNothing) {
  auto p = voice::Derive("246810");
  auto q = voice::Derive("135790");
  ASSERT_TRUE(p.ok() && q.ok());
  ASSERT_NE(p->room, q->room);
  auto a = Dial(*p), b = Dial(*p);
  auto other = Dial(*q);                // another pass phrase: another room
  auto wrongKey = Dial(p->room, q->key);  // the right room, the wrong key
  ASSERT_TRUE(a && b && other && wrongKey);
  ASSERT_NE(a->ID(), b->ID());

  ASSERT_FALSE(a->Send(voice::kHello));
  auto hello = Next(*b);
  ASSERT_TRUE(hello);
  EXPECT_EQ(*hello, (voice::SignalMsg{"hello", a->ID(), std::nullopt, std::nullopt}));

  voice::SessionDescription sdp{"answer", "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n"};
  voice::IceCandidate ice{"candidate:1 1 udp 2122260223 127.0.0.1 9 typ host", "0", 0, std::nullopt};
  ASSERT_FALSE(b->Send(voice::kAnswer, sdp));
  ASSERT_FALSE(b->Send(voice::kIce, std::nullopt, ice));
  // A's own hello, if the relay echoes it, never shows: B's messages come first.
  auto answer = Next(*a);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, (voice::SignalMsg{"answer", b->ID(), sdp, std::nullopt}));
  auto cand = Next(*a);
  ASSERT_TRUE(cand);
  EXPECT_EQ(*cand, (voice::SignalMsg{"ice", b->ID(), std::nullopt, ice}));

  EXPECT_FALSE(Next(*other, std::chrono::milliseconds(300))) << "a message crossed rooms";
  EXPECT_FALSE(Next(*wrongKey, std::chrono::milliseconds(300))) << "opened under the wrong key";
  EXPECT_FALSE(a->In().Closed());
}

TEST_P(SignalRooms, RelayGoingAwayClosesTheQueue) {
  base::Bytes key(32, 3);
  auto a = Dial(std::string(64, 'a'), key);
  ASSERT_TRUE(a);
  relay_->Stop();
  auto m = a->In().PopFor(std::chrono::seconds(10));
  EXPECT_FALSE(m);
  EXPECT_TRUE(a->In().Closed());

  EXPECT_FALSE(a->Close());
  EXPECT_FALSE(a->Close()) << "a second Close does nothing";
  EXPECT_TRUE(a->Send(voice::kBye).Is(voice::kSignalClosed));
}

}  // namespace signaltest
