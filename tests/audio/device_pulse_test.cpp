// The PulseAudio back end against a server of the test's own: the device lists, whole
// frames from the microphone, frames played into the cable at the cable's pace.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include "audio/device.h"
#include "tests/audio/private_pulse.h"
#include "tests/platform/scoped_env.h"

namespace {

using namespace std::chrono_literals;

const std::string kCable = "CABLE Input (VB-Audio Virtual Cable)";

double dB(double a, double b) { return 10 * std::log10(std::max(a, 1e-9) / std::max(b, 1e-9)); }

class PulseDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto m = testpulse::PrivatePulse::Missing(); !m.empty())
      GTEST_SKIP() << "no PulseAudio here (" << m << " not found): install pulseaudio and pulseaudio-utils";
    auto p = testpulse::PrivatePulse::Start({});
    ASSERT_TRUE(p.ok()) << p.error().Text();
    pulse_ = std::move(*p);
    for (const auto& [k, v] : pulse_->Env()) env_.Set(k, v);
    auto io = voice::NewPulseAudioIO();
    ASSERT_TRUE(io.ok()) << io.error().Text();
    io_ = std::move(*io);
  }

  const voice::DeviceInfo* Find(const std::vector<voice::DeviceInfo>& list, const std::string& name) {
    auto d = voice::pickDevice(list, name);
    EXPECT_TRUE(d.ok()) << d.error().Text();
    return d.value_or(nullptr);
  }

  std::unique_ptr<testpulse::PrivatePulse> pulse_;
  testenv::ScopedEnv env_;
  std::unique_ptr<voice::AudioIO> io_;
};

TEST_F(PulseDevices, ListsDevicesByDescriptionWithTheDefaultsAndNoMonitors) {
  auto play = io_->ListPlayback();
  ASSERT_TRUE(play.ok()) << play.error().Text();
  std::vector<std::string> names;
  for (const auto& d : *play) names.push_back(d.String());
  EXPECT_NE(std::find(names.begin(), names.end(), "Speaker(系统默认)"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), kCable), names.end());

  auto cap = io_->ListCapture();
  ASSERT_TRUE(cap.ok()) << cap.error().Text();
  names.clear();
  for (const auto& d : *cap) names.push_back(d.String());
  EXPECT_EQ(names, std::vector<std::string>{"Microphone(系统默认)"}) << "a playback device's monitor is no microphone";
}

TEST_F(PulseDevices, CaptureGivesWholeFramesOfTheMicrophone) {
  auto list = io_->ListCapture();
  ASSERT_TRUE(list.ok());
  std::mutex mu;
  std::vector<int16_t> got;
  size_t odd = 0;
  auto s = io_->OpenCapture(Find(*list, "Microphone"), 8000, 1, 160, [&](std::span<const int16_t> f) {
    std::lock_guard<std::mutex> l(mu);
    if (f.size() != 160) odd++;
    got.insert(got.end(), f.begin(), f.end());
  });
  ASSERT_TRUE(s.ok()) << s.error().Text();
  // Until a second of audio is in, at the device's own pace.
  for (int i = 0; i < 250; i++) {
    {
      std::lock_guard<std::mutex> l(mu);
      if (got.size() >= 8000) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE((*s)->Stop());
  EXPECT_FALSE((*s)->Stop());
  std::lock_guard<std::mutex> l(mu);
  ASSERT_GE(got.size(), 8000u) << "the microphone gave too little";
  EXPECT_EQ(odd, 0u) << "frames of another size than 160";
  std::vector<int16_t> tail(got.end() - 4000, got.end());
  EXPECT_GT(dB(testpulse::tonePower(tail, 440), testpulse::tonePower(tail, 1000)), 20) << "no tone captured";
}

TEST_F(PulseDevices, PlaybackCarriesFramesIntoTheCable) {
  auto list = io_->ListPlayback();
  ASSERT_TRUE(list.ok());
  std::atomic<size_t> odd{0};
  size_t n = 0;  // only the device's thread touches it
  auto s = io_->OpenPlayback(Find(*list, kCable), 8000, 1, 160, [&](std::span<int16_t> f) {
    if (f.size() != 160) odd++;
    for (auto& v : f) v = int16_t(12000 * std::sin(2 * M_PI * 440 * double(n++) / 8000));
  });
  ASSERT_TRUE(s.ok()) << s.error().Text();
  auto rec = pulse_->RecordCable(1);
  EXPECT_FALSE((*s)->Stop());
  ASSERT_TRUE(rec.ok()) << rec.error().Text();
  EXPECT_EQ(odd.load(), 0u);
  std::vector<int16_t> tail(rec->end() - 4000, rec->end());
  const double tone = testpulse::tonePower(tail, 440);
  EXPECT_GT(testpulse::meanSquare(tail), 1e7) << "the cable stayed quiet";
  EXPECT_GT(dB(tone, testpulse::tonePower(tail, 1000)), 20);
}

// The cable's configured latency as the server reports it, in microseconds; -1 when absent.
long cableLatencyUs(const testpulse::PrivatePulse& pulse) {
  auto r = pulse.Pactl({"list", "sinks"});
  if (!r.ok()) return -1;
  // "Name: cable" comes first in its block, "Latency: … configured N usec" after it.
  const std::string& out = *r;
  const size_t at = out.find("Name: cable\n");
  if (at == std::string::npos) return -1;
  const size_t conf = out.find("configured ", at);
  if (conf == std::string::npos) return -1;
  return std::stol(out.substr(conf + 11));
}

TEST_F(PulseDevices, PlaybackLeavesTheSinkAPeriodOfItsOwn) {
  auto list = io_->ListPlayback();
  ASSERT_TRUE(list.ok());
  auto s = io_->OpenPlayback(Find(*list, kCable), 8000, 1, 160, [](std::span<int16_t> f) {
    std::fill(f.begin(), f.end(), int16_t(0));
  });
  ASSERT_TRUE(s.ok()) << s.error().Text();
  std::this_thread::sleep_for(300ms);
  const long us = cableLatencyUs(*pulse_);
  EXPECT_FALSE((*s)->Stop());
  // At 0.5 ms the sink, and every stream on it, wakes 2000 times a second.
  EXPECT_GE(us, 5000) << "the playback stream drove the sink to its shortest period";
}

// A device thread that is late once must not leave the lost time queued behind it: the
// frames it asks for keep pace with the clock.
TEST_F(PulseDevices, ALatePlaybackWakeUpLeavesNoLastingDelay) {
  auto list = io_->ListPlayback();
  ASSERT_TRUE(list.ok());
  std::atomic<int> frames{0};
  std::atomic<bool> stall{false};
  auto s = io_->OpenPlayback(Find(*list, kCable), 8000, 1, 160, [&](std::span<int16_t> f) {
    std::fill(f.begin(), f.end(), int16_t(1000));
    frames++;
    if (stall.exchange(false)) std::this_thread::sleep_for(300ms);  // on the device's thread
  });
  ASSERT_TRUE(s.ok()) << s.error().Text();
  // A null sink that was idle has rendered up to two seconds ahead: wait until it plays.
  for (int i = 0; i < 500 && frames.load() < 10; i++) std::this_thread::sleep_for(10ms);
  ASSERT_GE(frames.load(), 10) << "the cable never played";
  const int before = frames.load();
  const auto start = std::chrono::steady_clock::now();
  stall = true;
  std::this_thread::sleep_for(1500ms);
  const int got = frames.load() - before;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_FALSE((*s)->Stop());
  // One frame per 20 ms; waiting out the stall instead would leave 15 frames behind.
  const int due = int(elapsed.count() / 20);
  EXPECT_GE(got, due - 6) << got << " frames in " << elapsed.count() << " ms";
  EXPECT_LE(got, due + 6) << got << " frames in " << elapsed.count() << " ms";
}

TEST(PulseAudioIO, NoServerIsAnError) {
  testenv::ScopedEnv env;
  env.Set("PULSE_SERVER", "unix:/nonexistent/tandril-pulse");
  auto io = voice::NewPulseAudioIO();
  ASSERT_FALSE(io.ok());
  EXPECT_EQ(io.error().Text().rfind("音频后端初始化失败: ", 0), 0u) << io.error().Text();
}

}  // namespace
