/*
 * Pins the rules for which devices send and receive: how raw roles are normalized, what the
 * queries answer, when two values are equal and how a change yields a new value. Ids appear both
 * singly and in lists, and much of the checking is that the two agree afterwards, with the list in
 * charge. The normalizing rules come first because the later expectations on equality and changes
 * rely on them. Some queries read the value as stored, so raw and normalized inputs are both used.
 */
#include "client/core/roles.h"

#include <gtest/gtest.h>

#include <ostream>

namespace tandril {

// Found by gtest through the namespace of Roles, so it must stay outside the anonymous namespace.
// With voice ids of 0, R({1}, {2, 3}) prints as {s=1 [1] r=2 [2,3] voice=0>0}.
void PrintTo(const Roles& r, std::ostream* os) {
  auto list = [&](const std::vector<int64_t>& v) {
    *os << "[";
    for (size_t i = 0; i < v.size(); ++i) *os << (i ? "," : "") << v[i];
    *os << "]";
  };
  *os << "{s=" << r.SenderID << " ";
  list(r.SenderIDs);
  *os << " r=" << r.ReceiverID << " ";
  list(r.ReceiverIDs);
  *os << " voice=" << r.VoiceSender << ">" << r.VoiceReceiver << (r.VoiceOn ? " on" : "")
      << (r.Duplex ? " duplex" : "") << "}";
}

namespace {

// Takes the lists as given, zeros and repeats included, and sets each single id to the front of
// its list or to 0. Stale or conflicting single ids must be set by hand afterwards.
Roles R(std::vector<int64_t> s, std::vector<int64_t> r, bool duplex = false) {
  Roles x;
  x.SenderIDs = std::move(s);
  x.ReceiverIDs = std::move(r);
  x.SenderID = x.SenderIDs.empty() ? 0 : x.SenderIDs.front();
  x.ReceiverID = x.ReceiverIDs.empty() ? 0 : x.ReceiverIDs.front();
  x.Duplex = duplex;
  return x;
}

TEST(Roles, Normalize) {
  struct Case {
    const char* name;
    Roles in;
    Roles want;
  };
  Roles single;
  single.SenderID = 7;
  single.ReceiverID = 8;
  // The list gives 3, 5 once the zero and the repeat are gone; the 9 is dropped and the single id
  // becomes 3.
  Roles listWins = R({3, 0, 3, 5}, {});
  listWins.SenderID = 9;
  Roles singleBoth;
  singleBoth.SenderID = 4;
  singleBoth.ReceiverID = 4;
  // The voice direction runs against the roles, from 2 to 1, to show that normalizing does not fit
  // it to the lists.
  Roles voice = R({1}, {2});
  voice.VoiceSender = 2;
  voice.VoiceReceiver = 1;
  voice.VoiceOn = true;
  voice.Duplex = true;
  const Case cases[] = {
      {"empty", Roles{}, Roles{}},
      {"single ids", single, R({7}, {8})},
      {"list wins over single id", listWins, R({3, 5}, {})},
      {"sender on both sides stays sender", R({1}, {1, 2, 2}), R({1}, {2})},
      {"single id on both sides", singleBoth, R({4}, {})},
      {"zeros and repeats", R({0, 0}, {0, 6, 6, 0}), R({}, {6})},
      {"duplex without receivers", R({1}, {}, true), R({1}, {}, false)},
      {"duplex without senders", R({}, {1}, true), R({}, {1}, false)},
      {"duplex with both sides", R({1}, {2, 3, 4}, true), R({1}, {2, 3, 4}, true)},
      {"voice fields copied", voice, voice},
  };
  for (const Case& c : cases) {
    const Roles got = c.in.Normalize();
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(got.Normalize(), got) << c.name << " (idempotent)";
  }
  // The result's lists are its own.
  const Roles in = R({1, 2}, {3});
  // Appending to the result must not reach the input's list.
  Roles out = in.Normalize();
  out.SenderIDs.push_back(9);
  EXPECT_EQ(in.SenderIDs, (std::vector<int64_t>{1, 2}));
}

TEST(Roles, Queries) {
  Roles stored = R({1, 2}, {3});
  Roles onlySingle;
  onlySingle.ReceiverID = 5;
  onlySingle.SenderID = 6;
  EXPECT_TRUE(stored.HasSender(2));
  EXPECT_FALSE(stored.HasSender(3));
  EXPECT_FALSE(stored.HasSender(0));
  EXPECT_TRUE(onlySingle.HasSender(6));     // normalized: the single id counts
  EXPECT_FALSE(onlySingle.HasReceiver(5));  // as stored: the list is empty
  EXPECT_TRUE(stored.HasReceiver(3));
  EXPECT_TRUE(R({}, {0}).HasReceiver(0));   // as stored, no exception for 0
  EXPECT_FALSE(R({}, {0}).InPair(0));
  EXPECT_TRUE(stored.InPair(1));
  EXPECT_TRUE(stored.InPair(3));
  EXPECT_FALSE(stored.InPair(4));

  struct PartnerCase {
    Roles r;
    int64_t id, want;
  };
  // A sender's partner is the first receiver and a receiver's is the first sender: 2 gives 3, and
  // 3 gives 1 although 2 sends as well. A stranger, an id of 0 or an empty other side gives 0.
  const PartnerCase partners[] = {{stored, 1, 3}, {stored, 2, 3}, {stored, 3, 1}, {stored, 4, 0},
                                  {R({1}, {}), 1, 0}, {R({}, {2}), 2, 0},   {stored, 0, 0}};
  for (const PartnerCase& p : partners) EXPECT_EQ(p.r.Partner(p.id), p.want) << p.id;

  EXPECT_FALSE(Roles{}.Set());
  EXPECT_TRUE(onlySingle.Set());
  Roles receiverOnly;
  receiverOnly.ReceiverID = 5;
  EXPECT_TRUE(receiverOnly.Set());
  EXPECT_TRUE(R({0}, {}).Set());  // as stored: a list with only 0 counts

  Roles v;
  v.VoiceSender = 1;
  v.VoiceReceiver = 2;
  v.VoiceOn = true;
  EXPECT_EQ(v.Voice(), (VoiceState{1, 2, true}));
}

TEST(Roles, Equal) {
  struct Case {
    Roles a, b;
    bool want;
  };
  Roles voiceA = R({1}, {2}), voiceB = R({1}, {2});
  voiceA.VoiceSender = 1;
  voiceB.VoiceOn = true;
  Roles singles;
  singles.SenderID = 1;
  singles.ReceiverID = 2;
  const Case cases[] = {
      {R({1, 2}, {}), R({2, 1}, {}), false},  // order counts
      {voiceA, voiceB, true},                 // voice fields not compared
      {singles, R({1}, {2}), true},           // compared after normalizing
      {R({1}, {2}, true), R({1}, {2}), false},
      {R({1}, {}, true), R({1}, {}), true},  // duplex cannot hold without receivers
      {R({1}, {1, 2}), R({1}, {2}), true},
  };
  // Both directions, since only one side of some pairs needs normalizing.
  for (const Case& c : cases) {
    EXPECT_EQ(c.a.Equal(c.b), c.want);
    EXPECT_EQ(c.b.Equal(c.a), c.want);
  }
}

TEST(Roles, Changes) {
  struct Case {
    const char* name;
    Roles got, want;
  };
  const Roles base = R({1}, {2, 3});
  // The two sides are not symmetric: making receiver 3 a sender moves it across, while making
  // sender 1 a receiver changes nothing. A device leaves the sender side only through
  // WithoutSender.
  const Case cases[] = {
      {"receiver becomes last sender", base.WithSender(3), R({1, 3}, {2})},
      {"only receiver becomes sender", R({1}, {2}).WithSender(2), R({1, 2}, {})},
      {"sender already", base.WithSender(1), base},
      {"sender 0", base.WithSender(0), base},
      {"new sender", base.WithSender(9), R({1, 9}, {2, 3})},
      {"without the only sender", base.WithoutSender(1), R({}, {2, 3})},
      {"without a later sender", R({1, 4}, {2}).WithoutSender(4), R({1}, {2})},
      {"without first sender moves the single id", R({1, 4}, {2}).WithoutSender(1), R({4}, {2})},
      {"sender is not made a receiver", base.WithReceiver(1), base},
      {"new receiver last", base.WithReceiver(7), R({1}, {2, 3, 7})},
      {"receiver already", base.WithReceiver(3), base},
      {"receiver 0", base.WithReceiver(0), base},
      {"without the only receiver", R({1}, {2}).WithoutReceiver(2), R({1}, {})},
      {"without first receiver", base.WithoutReceiver(2), R({1}, {3})},
      {"without a stranger", base.WithoutReceiver(8), base},
      {"without receiver ends duplex", R({1}, {2}, true).WithoutReceiver(2), R({1}, {})},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  // The single ids follow the lists even when they were stale in the input.
  Roles stale = R({1}, {2});
  // The list [2] overrides the 99, and removing 2 empties it, so the single id must end as 0 and
  // not fall back to 99.
  stale.ReceiverID = 99;
  EXPECT_EQ(stale.WithoutReceiver(2).ReceiverID, 0);
  // Inputs are never changed.
  const Roles before = base;
  (void)base.WithSender(3);
  EXPECT_EQ(base, before);
}

}  // namespace
}  // namespace tandril
