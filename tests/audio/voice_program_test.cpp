// The real helper programs: a tone from one helper's microphone reaches the other's virtual
// cable through the stand-in service's relay, on a PulseAudio server of the test's own.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "audio/crypto.h"
#include "audio/signal.h"
#include "base/process.h"
#include "tests/audio/private_pulse.h"
#include "tests/audio/room_relay.h"
#include "tests/integration/devservice_fixture.h"

namespace {

using namespace std::chrono_literals;

const std::string kSecret = "0123456789abcdef0123456789abcdef";

class VoiceProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto m = testpulse::PrivatePulse::Missing(); !m.empty())
      GTEST_SKIP() << "no PulseAudio here (" << m << " not found): install pulseaudio and pulseaudio-utils";
  }
  void StartPulse(testpulse::Options opt) {
    auto p = testpulse::PrivatePulse::Start(opt);
    ASSERT_TRUE(p.ok()) << p.error().Text();
    pulse_ = std::move(*p);
    auto svc = tandril::testing::Devservice::Start();
    ASSERT_TRUE(svc.ok()) << svc.error().Text();
    svc_ = std::move(*svc);
  }
  void TearDown() override {
    for (auto& h : helpers_) h.Kill();
  }

  // The Linux helper, or with `windows` the Windows one under wine (its audio through
  // Wine's WASAPI on the same PulseAudio server).
  base::Process Helper(const std::vector<std::string>& extra, bool split = false, const std::string& server = "",
                       bool windows = false) {
    base::Command c;
    if (windows) c.args = {wine_, windowsHelper_};
    else c.args = {TANDRIL_VOICE_PATH};
    for (std::string a : {"-headless", "-secret", kSecret.c_str(), "-server"}) c.args.push_back(a);
    c.args.push_back(server.empty() ? svc_->RelayURL() : server);
    c.args.push_back("-stun");
    c.args.push_back("");
    c.args.insert(c.args.end(), extra.begin(), extra.end());
    for (const auto& [name, value] : pulse_->Env())
      if (!windows || name != "SDL_AUDIODRIVER") c.env.emplace_back(name, value);
    c.env.emplace_back("TANDRIL_VOICE_ICE_ADDRESSES", "127.0.0.1");
    if (windows) {
      c.env.emplace_back("SDL_AUDIODRIVER", "wasapi");
      c.env.emplace_back("WINEDEBUG", "-all");
    }
    c.out = base::Output::Capture();
    c.err = split ? base::Output::Capture() : base::Output::Stdout();
    auto p = base::Process::Start(c);
    EXPECT_TRUE(p.ok()) << p.error().Text();
    helpers_.push_back(p.value_or(base::Process()));
    return helpers_.back();
  }

  // Polls the output (in real time, up to 20 s or as long as asked) until it holds text.
  static bool Says(const base::Process& p, const std::string& text, int seconds = 20) {
    for (int i = 0; i < seconds * 20; i++) {
      if (p.Out().find(text) != std::string::npos) return true;
      if (!p.Running()) break;
      std::this_thread::sleep_for(50ms);
    }
    return p.Out().find(text) != std::string::npos;
  }

  // The 440 Hz tone of the microphone comes out of the cable: the first sound within 5 s,
  // then 3 s of it judged.
  void ExpectToneOnTheCable() {
    // Connected is not yet playing: the first packets fill the jitter buffers.
    bool sounding = false;
    for (int i = 0; i < 25 && !sounding; i++) {
      auto probe = pulse_->RecordCable(0.2);
      ASSERT_TRUE(probe.ok()) << probe.error().Text();
      sounding = testpulse::meanSquare(*probe) > 1e6;
    }
    ASSERT_TRUE(sounding) << "no sound on the cable";
    auto rec = pulse_->RecordCable(3);
    ASSERT_TRUE(rec.ok()) << rec.error().Text();
    const std::vector<int16_t>& x = *rec;  // 24000 samples: whole cycles of 440 Hz
    // Judged in blocks of 200 ms (whole cycles too): the median block must carry the tone
    // 20 dB above 1 kHz and above everything else. A packet late on a loaded machine turns
    // the phase once; that block may fail, the recording does not.
    auto dB = [](double a, double b) { return 10 * std::log10(a / std::max(b, 1e-9)); };
    const size_t kBlock = 1600;
    std::vector<double> overOther, overRest;
    for (size_t at = 0; at + kBlock <= x.size(); at += kBlock) {
      std::vector<int16_t> part(x.begin() + ptrdiff_t(at), x.begin() + ptrdiff_t(at + kBlock));
      const double tone = testpulse::tonePower(part, 440);
      overOther.push_back(dB(tone, testpulse::tonePower(part, 1000)));
      overRest.push_back(dB(tone, testpulse::meanSquare(part) - tone));
    }
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    EXPECT_GE(median(overOther), 20) << ::testing::PrintToString(overOther);
    EXPECT_GE(median(overRest), 20) << ::testing::PrintToString(overRest);
    EXPECT_GT(testpulse::meanSquare(x), 1e7) << "the tone is far too weak";
  }

  // The tag on the helper's room line ("房间 …"). Its output, which the client keeps as
  // voice.log, holds no part of the room: the room comes from the secret.
  static std::string RoomTag(const std::string& out) {
    const std::string room = voice::Derive(kSecret).value().room;
    const std::string lead = "\n房间 ";
    const size_t at = out.find(lead);
    EXPECT_NE(at, std::string::npos) << out;
    if (at == std::string::npos) return "";
    const std::string tag = out.substr(at + lead.size(), 8);
    EXPECT_EQ(out.compare(at + lead.size() + 8, 4, "…\n"), 0) << out;
    EXPECT_EQ(tag.find_first_not_of("0123456789abcdef"), std::string::npos) << tag;
    for (size_t i = 0; i + 6 <= room.size(); i++)
      EXPECT_EQ(tag.find(room.substr(i, 6)), std::string::npos) << tag << " holds part of the room";
    for (size_t i = 0; i + 8 <= room.size(); i++)
      EXPECT_EQ(out.find(room.substr(i, 8)), std::string::npos) << "part of the room in\n" << out;
    return tag;
  }

  std::unique_ptr<testpulse::PrivatePulse> pulse_;
  std::unique_ptr<tandril::testing::Devservice> svc_;
  std::vector<base::Process> helpers_;
  std::string wine_, windowsHelper_;
};

TEST_F(VoiceProgram, ToneReachesTheCableAndTheSendersEndEndsTheReceiver) {
  ASSERT_NO_FATAL_FAILURE(StartPulse({}));
  base::Process recv = Helper({"-mode", "recv"});
  ASSERT_TRUE(Says(recv, "等待对方上线")) << recv.Out();
  EXPECT_NE(recv.Out().find("播放到: CABLE Input (VB-Audio Virtual Cable)"), std::string::npos) << recv.Out();

  auto quiet = pulse_->RecordCable(1);
  ASSERT_TRUE(quiet.ok()) << quiet.error().Text();
  EXPECT_LT(testpulse::meanSquare(*quiet), 1.0) << "a receiver alone plays something";

  base::Process send = Helper({"-mode", "send", "-gate", "always"});
  ASSERT_TRUE(Says(recv, "连接状态: connected")) << recv.Out() << "\n---\n" << send.Out();
  ASSERT_TRUE(Says(send, "连接状态: connected")) << send.Out();
  EXPECT_NE(send.Out().find("采集自: Microphone(系统默认)"), std::string::npos) << send.Out();

  ASSERT_NO_FATAL_FAILURE(ExpectToneOnTheCable());

  ASSERT_TRUE(send.Terminate());
  auto sent = send.Wait(20s);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->code, 0) << send.Out();
  EXPECT_NE(send.Out().find("\n正在退出…\n"), std::string::npos);
  auto got = recv.Wait(20s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->code, 1);
  EXPECT_NE(recv.Out().find("错误:连接失败: 对方已断开\n"), std::string::npos) << recv.Out();
  // Each connection draws its own tag.
  EXPECT_NE(RoomTag(recv.Out()), RoomTag(send.Out()));
}

// Every hex digit of the fingerprint lines changed (0 becomes 1, f becomes 0).
std::string alterFingerprints(const std::string& sdp, int& altered) {
  std::string out = sdp;
  for (size_t at = out.find("a=fingerprint:"); at != std::string::npos; at = out.find("a=fingerprint:", at + 1)) {
    size_t digits = out.find(' ', at);
    size_t end = out.find_first_of("\r\n", at);
    if (digits == std::string::npos || digits > end) continue;
    for (size_t i = digits + 1; i < end; i++) {
      char& c = out[i];
      if (c >= '0' && c <= '8') c++;
      else if (c == '9') c = 'A';
      else if (c >= 'A' && c <= 'E') c++;
      else if (c == 'F') c = '0';
      else if (c >= 'a' && c <= 'e') c++;
      else if (c == 'f') c = '0';
    }
    altered++;
  }
  return out;
}

// Someone on the signalling path who holds the pair's key swaps one helper's announced
// DTLS fingerprint for its own. The helper that reads the false fingerprint must not
// connect, and no sound may reach the cable.
// The relay alters the fingerprints in the descriptions of room member `who` (1 the first to
// join, 2 the second), sealed again under the pair's key; `altered` counts them.
void AlterFingerprintsOf(testrelay::RoomRelay& relay, int who, std::atomic<int>& altered) {
  auto keys = voice::Derive(kSecret);
  ASSERT_TRUE(keys.ok());
  auto made = voice::NewBox(keys->key);
  ASSERT_TRUE(made.ok());
  auto box = std::make_shared<voice::Box>(std::move(*made));
  relay.SetRewrite([&altered, box, who](int member, std::string data) {
    if (member != who) return data;
    auto plain = box->Open(base::Bytes(data.begin(), data.end()));
    if (!plain) return data;
    auto m = voice::DecodeSignalMsg(std::string(plain->begin(), plain->end()));
    if (!m || !m->SDP) return data;
    int n = 0;
    m->SDP->sdp = alterFingerprints(m->SDP->sdp, n);
    altered += n;
    const std::string json = voice::EncodeSignalMsg(*m);
    auto sealed = box->Seal(base::Bytes(json.begin(), json.end()));
    return sealed ? std::string(sealed->begin(), sealed->end()) : data;
  });
}

// Both cases run at once, each pair through a relay of its own, on the one cable.
TEST_F(VoiceProgram, AnAlteredFingerprintEndsTheCallBeforeAnySound) {
  ASSERT_NO_FATAL_FAILURE(StartPulse({}));
  // The pair's key is slow to derive: made meanwhile; seals and opens on both relays' threads.
  const std::shared_future<std::optional<voice::Box>> box = std::async(std::launch::async, [] {
    auto keys = voice::Derive(kSecret);
    auto b = keys ? voice::NewBox(keys->key) : base::Result<voice::Box>(keys.error());
    return b ? std::optional<voice::Box>(*b) : std::nullopt;
  }).share();

  struct Case {
    const char* name;
    int altered;  // whose descriptions: 1 the receiver (joins first), 2 the sender
    std::atomic<int> seen{0};  // fingerprint lines altered
    base::Process recv{}, send{};
    testrelay::RoomRelay relay{};  // last: gone first, before what its rewrite uses
    base::Process& misled() { return altered == 2 ? recv : send; }
  } cases[] = {{"the sender's fingerprint", 2}, {"the receiver's fingerprint", 1}};
  for (auto& c : cases) {
    c.relay.SetRewrite([&c, box](int member, std::string data) {
      if (member != c.altered || !box.get()) return data;
      auto plain = box.get()->Open(base::Bytes(data.begin(), data.end()));
      if (!plain) return data;
      auto m = voice::DecodeSignalMsg(std::string(plain->begin(), plain->end()));
      if (!m || !m->SDP) return data;
      int n = 0;
      m->SDP->sdp = alterFingerprints(m->SDP->sdp, n);
      c.seen += n;
      const std::string json = voice::EncodeSignalMsg(*m);
      auto sealed = box.get()->Seal(base::Bytes(json.begin(), json.end()));
      return sealed ? std::string(sealed->begin(), sealed->end()) : data;
    });
    c.recv = Helper({"-mode", "recv"}, false, c.relay.URL());
  }
  // Each receiver joins its room before its sender starts.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Says(c.recv, "等待对方上线")) << c.recv.Out();
    c.send = Helper({"-mode", "send", "-gate", "always"}, false, c.relay.URL());
  }
  ASSERT_TRUE(box.get()) << "no key";

  // Listen on the cable until both misled helpers have ended (at most 30 s).
  double loudest = 0;
  for (int i = 0; i < 60 && (cases[0].misled().Running() || cases[1].misled().Running()); i++) {
    auto probe = pulse_->RecordCable(0.5);
    ASSERT_TRUE(probe.ok()) << probe.error().Text();
    loudest = std::max(loudest, testpulse::meanSquare(*probe));
  }
  EXPECT_LT(loudest, 1.0) << "sound reached the cable";
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Process& misled = c.misled();
    auto st = misled.Wait(5s);
    EXPECT_GT(c.seen.load(), 0) << "no fingerprint went past the relay";
    EXPECT_EQ(misled.Out().find("连接状态: connected"), std::string::npos) << misled.Out();
    EXPECT_TRUE(st) << "the misled helper still runs";
    if (st) {
      EXPECT_EQ(st->code, 1);
      EXPECT_NE(misled.Out().find("sha-256"), std::string::npos) << "the log names the algorithm\n" << misled.Out();
      EXPECT_NE(misled.Out().find("错误:连接失败: 连接已失败\n"), std::string::npos) << misled.Out();
    }
  }
  for (auto& c : cases) {
    c.recv.Kill();
    c.send.Kill();
    (void)c.recv.Wait(5s);
    (void)c.send.Wait(5s);
  }
}

TEST_F(VoiceProgram, ReceiverWithoutTheCableReportsIt) {
  ASSERT_NO_FATAL_FAILURE(StartPulse({.cable = false, .tone = false}));
  base::Process recv = Helper({"-mode", "recv"}, true);
  auto st = recv.Wait(30s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 1);
  const std::string err = recv.Err();
  EXPECT_EQ(err.rfind("\n错误:没找到虚拟声卡。\n\nWindows 上需要 VB-CABLE", 0), 0u) << err;
  // Its folder holds no installer to offer: the steps end the text.
  EXPECT_NE(err.find("    4. 重启电脑\n\n当前可用的播放设备:"), std::string::npos) << err;
  EXPECT_EQ(err.find("安装_Windows.bat"), std::string::npos) << err;
  EXPECT_NE(err.find("\n\n当前可用的播放设备:\n  - Speaker(系统默认)\n"), std::string::npos) << err;
  EXPECT_EQ(recv.Out().find("错误"), std::string::npos) << "the report goes to standard error";
}

// The Windows helper under wine beside a Linux one, through the stand-in service's relay:
// its microphone and cable are Wine's WASAPI devices over the same PulseAudio server.
// TANDRIL_WIN_VOICE names Tandril语音.exe (scripts/test-windows sets it), TANDRIL_WINE the
// wine program; wine runs in this environment's WINEPREFIX. Without it the tests skip.
class VoiceWithWindows : public VoiceProgram {
 protected:
  void SetUp() override {
    VoiceProgram::SetUp();
    if (IsSkipped()) return;
    const char* exe = std::getenv("TANDRIL_WIN_VOICE");
    if (!exe || !*exe || !std::filesystem::exists(exe))
      GTEST_SKIP() << "TANDRIL_WIN_VOICE does not name Tandril语音.exe (scripts/test-windows runs these tests with it)";
    const char* wine = std::getenv("TANDRIL_WINE");
    wine_ = wine && *wine ? wine : "/usr/lib/wine/wine64";
    windowsHelper_ = exe;
  }
  base::Process Windows(const std::vector<std::string>& extra, const std::string& server = "") {
    return Helper(extra, false, server, true);
  }
  // Wine and Argon2 under it take a while before the helper waits for its peer.
  static constexpr int kStartSeconds = 90;
};

TEST_F(VoiceWithWindows, TheWindowsMicrophoneIsHeardOnTheLinuxCable) {
  ASSERT_NO_FATAL_FAILURE(StartPulse({}));
  base::Process recv = Helper({"-mode", "recv"});
  ASSERT_TRUE(Says(recv, "等待对方上线")) << recv.Out();
  base::Process send = Windows({"-mode", "send", "-gate", "always"});
  ASSERT_TRUE(Says(send, "等待对方上线", kStartSeconds)) << send.Out();
  // Wine's default capture device, which is PulseAudio's default source.
  EXPECT_NE(send.Out().find("采集自: PulseAudio(系统默认)\n"), std::string::npos) << send.Out();
  ASSERT_TRUE(Says(recv, "连接状态: connected", 60)) << recv.Out() << "\n---\n" << send.Out();
  ASSERT_TRUE(Says(send, "连接状态: connected")) << send.Out();
  ASSERT_NO_FATAL_FAILURE(ExpectToneOnTheCable());
}

TEST_F(VoiceWithWindows, TheLinuxMicrophoneIsHeardOnTheWindowsCable) {
  ASSERT_NO_FATAL_FAILURE(StartPulse({}));
  base::Process recv = Windows({"-mode", "recv"});
  ASSERT_TRUE(Says(recv, "等待对方上线", kStartSeconds)) << recv.Out();
  // Found among Wine's playback devices by its name.
  EXPECT_NE(recv.Out().find("播放到: CABLE Input (VB-Audio Virtual Cable)\n"), std::string::npos) << recv.Out();
  base::Process send = Helper({"-mode", "send", "-gate", "always"});
  ASSERT_TRUE(Says(recv, "连接状态: connected", 60)) << recv.Out() << "\n---\n" << send.Out();
  ASSERT_NO_FATAL_FAILURE(ExpectToneOnTheCable());
  // The Linux side's end reaches the Windows one, which ends as on Linux.
  ASSERT_TRUE(send.Terminate());
  ASSERT_TRUE(send.Wait(20s));
  auto got = recv.Wait(30s);
  ASSERT_TRUE(got) << recv.Out();
  EXPECT_EQ(got->code, 1) << "ended by signal " << got->signal << "\n" << recv.Out();
  EXPECT_NE(recv.Out().find("错误:连接失败: 对方已断开\n"), std::string::npos) << recv.Out();
}

// The Linux sender's fingerprint altered on the way: the Windows receiver must end the call
// before anything is played.
TEST_F(VoiceWithWindows, AnAlteredFingerprintEndsTheWindowsCallBeforeAnySound) {
  ASSERT_NO_FATAL_FAILURE(StartPulse({}));
  testrelay::RoomRelay relay;
  std::atomic<int> altered{0};
  ASSERT_NO_FATAL_FAILURE(AlterFingerprintsOf(relay, 2, altered));
  base::Process recv = Windows({"-mode", "recv"}, relay.URL());
  ASSERT_TRUE(Says(recv, "等待对方上线", kStartSeconds)) << recv.Out();
  base::Process send = Helper({"-mode", "send", "-gate", "always"}, false, relay.URL());
  double loudest = 0;
  for (int i = 0; i < 80 && recv.Running(); i++) {
    auto probe = pulse_->RecordCable(0.5);
    ASSERT_TRUE(probe.ok()) << probe.error().Text();
    loudest = std::max(loudest, testpulse::meanSquare(*probe));
  }
  auto st = recv.Wait(5s);
  EXPECT_GT(altered.load(), 0) << "no fingerprint went past the relay";
  EXPECT_EQ(recv.Out().find("连接状态: connected"), std::string::npos) << recv.Out();
  EXPECT_LT(loudest, 1.0) << "sound reached the cable";
  ASSERT_TRUE(st) << "the misled Windows helper still runs\n" << recv.Out();
  EXPECT_EQ(st->code, 1);
  EXPECT_NE(recv.Out().find("sha-256"), std::string::npos) << recv.Out();
  EXPECT_NE(recv.Out().find("错误:连接失败: 连接已失败\n"), std::string::npos) << recv.Out();
}

// A name that is not in the system's code page reaches the helper whole, and its
// message comes back whole, each line ended by a line feed alone.
TEST_F(VoiceWithWindows, ChineseArgumentsAndMessagesStayWhole) {
  ASSERT_NO_FATAL_FAILURE(StartPulse({}));
  base::Process send = Helper({"-mode", "send", "-mic", "不存在的话筒"}, true, "", true);
  auto st = send.Wait(std::chrono::seconds(kStartSeconds));
  ASSERT_TRUE(st) << send.Out();
  EXPECT_EQ(st->code, 1);
  const std::string err = send.Err();
  EXPECT_EQ(err.rfind("错误:找不到名字含 \"不存在的话筒\" 的设备。当前可用:", 0), 0u) << err;
  EXPECT_NE(err.find("Microphone"), std::string::npos) << err;
  EXPECT_TRUE(err.ends_with("\n") && err.find('\r') == std::string::npos) << err;
  EXPECT_NE(send.Out().find("\n正在从配对码派生密钥(Argon2id,约 1 秒)…\n"), std::string::npos) << send.Out();
  EXPECT_EQ(send.Out().find('\r'), std::string::npos) << send.Out();
}

}  // namespace
