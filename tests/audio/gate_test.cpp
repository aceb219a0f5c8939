#include "audio/gate.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "base/chan.h"

namespace {

// A frame whose level (root mean square) is exactly v.
std::vector<int16_t> Level(int16_t v) { return std::vector<int16_t>(160, v); }

// Feeds `count` frames of one level; returns how many were let through.
int Feed(voice::VAD& vad, int16_t level, int count) {
  int sent = 0;
  auto f = Level(level);
  for (int i = 0; i < count; i++) sent += vad.Update(f) ? 1 : 0;
  return sent;
}

TEST(VAD, LearningThresholdAndHangover) {
  struct Case {
    const char* name;
    std::vector<std::pair<int16_t, int>> runs;  // level, frames
    std::vector<int> sent;                      // frames let through per run
  } cases[] = {
      // The first 25 frames only learn, even when loud; the 26th can be sent.
      {"learning", {{10, 24}, {1000, 1}, {1000, 1}}, {0, 0, 1}},
      // Steady noise at 100: the floor settles at 100, the threshold is 350.
      {"steady noise", {{100, 25}, {100, 500}, {348, 1}}, {0, 0, 0}},
      {"above steady noise", {{100, 25}, {100, 500}, {352, 1}}, {0, 0, 1}},
      // Level equal to the threshold (the 180 floor) is silence; above it, speech.
      {"threshold is strict", {{10, 25}, {180, 1}, {181, 1}}, {0, 0, 1}},
      // One loud frame and 25 quiet ones go out; the 26th quiet frame is held back.
      {"hangover", {{10, 25}, {1000, 1}, {10, 25}, {10, 1}}, {0, 1, 25, 0}},
      // Pure digital silence leaves the floor at 0, so the next level replaces it
      // (blended, the floor would be 100 and 2000 would count as speech).
      {"zero floor is replaced", {{0, 24}, {1000, 1}, {2000, 1}, {3600, 1}}, {0, 0, 0, 1}},
  };
  for (const auto& tc : cases) {
    voice::VAD vad;
    for (size_t i = 0; i < tc.runs.size(); i++)
      EXPECT_EQ(Feed(vad, tc.runs[i].first, tc.runs[i].second), tc.sent[i]) << tc.name << ", run " << i;
  }
}

TEST(VAD, FloorAdaptsOnlyInSilenceAfterTheHangover) {
  voice::VAD vad;
  Feed(vad, 100, 25);  // floor 100, threshold 350
  // Loud speech and hangover leave the floor alone: 360 is still speech afterwards.
  Feed(vad, 20000, 200);
  Feed(vad, 100, 25);
  EXPECT_EQ(Feed(vad, 360, 1), 1);
  // Long quiet at 300 pulls the floor up; 360 becomes silence.
  Feed(vad, 100, 25);
  Feed(vad, 300, 2000);
  EXPECT_EQ(Feed(vad, 360, 1), 0);
  auto s = vad.Snapshot();
  EXPECT_EQ(s.Frames, s.Sent + s.Skipped);
}

TEST(Gate, ModesDescriptionsAndReport) {
  struct Case {
    voice::GateMode mode, effective;
    std::string describe;
  } cases[] = {
      {"always", "always", "常开(一直传输,会持续占用流量)"},
      {"manual", "manual", "手动开关麦(按回车切换,默认闭麦)"},
      {"vad", "vad", "自动静音检测(不说话时不发包)"},
      {"auto", "vad", "自动静音检测(不说话时不发包)"},
  };
  for (const auto& tc : cases) {
    auto g = voice::NewGate(tc.mode);
    EXPECT_EQ(g->Mode(), tc.effective);
    EXPECT_EQ(g->Describe(), tc.describe);
    EXPECT_EQ(g->Report(), "") << tc.mode << ": nothing judged yet";
    for (int i = 0; i < 30; i++) g->Allow(Level(0));
    EXPECT_EQ(g->Report().empty(), tc.effective != "vad") << tc.mode;
  }
  EXPECT_TRUE(voice::NewGate("always")->Allow(Level(0)));

  // 25 learning frames, 75 loud ones and 4900 quiet ones of which 25 are hangover.
  auto g = voice::NewGate("vad");
  for (auto [level, n] : {std::pair{10, 25}, {5000, 75}, {10, 4900}})
    for (int i = 0; i < n; i++) g->Allow(Level(int16_t(level)));
  EXPECT_EQ(g->Report(), "[静音检测] 已跳过 4900/5000 帧,省下约 1.0 MB");
}

TEST(Gate, ManualKeyboard) {
  struct Case {
    const char* input;
    bool open;     // the switch once the input is used up
    int exitCode;  // -1: the task ended without ending the program
  } cases[] = {
      {"", false, -1},
      {"\n", true, -1},
      {"\n\n", false, -1},
      {"x\n\n\n", true, -1},
      {"\n  Q \n\n", true, 0},
      {"\nq\n", true, 0},
      {"\nq", true, -1},  // a last line without a line end is not acted on
  };
  // What the keyboard task uses. Its exit function holds it, so that it outlives the task:
  // the task may still be leaving the reader's lock, or the channel, when the result is seen.
  struct console {
    std::istringstream in;
    std::ostringstream out, err;
    voice::LineReader reader{in};
    voice::Console c{reader, out, err};
    base::Chan<int> exited{1};
    explicit console(const std::string& input) : in(input) {}
  };
  for (const auto& tc : cases) {
    auto con = std::make_shared<console>(tc.input);
    auto g = voice::NewGate("manual");
    EXPECT_FALSE(g->Allow(Level(1000))) << "closed at start";
    g->WatchKeyboard(con->c, [con](int code) { con->exited.TryPush(code); });
    int code = -1;
    for (int i = 0; i < 5000; i++) {
      if (auto v = con->exited.TryPop()) {
        code = *v;
        break;
      }
      if (con->reader.Ended()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(code, tc.exitCode) << tc.input;
    EXPECT_EQ(g->Allow(Level(0)), tc.open) << tc.input;
    if (code == 0) {
      EXPECT_NE(con->out.str().find("正在退出…"), std::string::npos);
      EXPECT_FALSE(con->reader.Ended()) << "nothing is read after q";
    }
  }
}

}  // namespace
