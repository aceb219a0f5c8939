// Tandril语音: carries this computer's microphone to the helper on another computer over
// one WebRTC audio connection, and plays what arrives into the virtual audio cable.
#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#endif

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/codec.h"
#include "audio/conout.h"
#include "audio/crypto.h"
#include "audio/device.h"
#include "audio/gate.h"
#include "audio/interactive.h"
#include "audio/jitter.h"
#include "audio/options.h"
#include "audio/peer.h"
#include "audio/pump.h"
#include "audio/signal.h"
#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/format.h"
#include "base/task.h"
#include "base/utf.h"

namespace {

using namespace voice;

// One whole line (or lines) on standard output, never interleaved with another task's.
void say(const std::string& s) { WriteStd(1, s); }

template <typename... A>
void sayf(std::string_view format, const A&... args) {
  say(base::Sprintf(format, args...));
}

[[noreturn]] void endProcess(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

#ifdef _WIN32
// Ctrl+C, Ctrl+Break and the console's closing, on the thread the system starts for them.
// Until the run context exists the process ends as the system would; afterwards the first
// one cancels the run context and later ones change nothing.
struct Interrupts {
  std::atomic<bool> armed{false};
  std::atomic<bool> seen{false};
  base::Context ctx;

  void block() {}
  void start() {
    self = this;
    SetConsoleCtrlHandler(&Interrupts::onControl, TRUE);
  }

  static inline Interrupts* self = nullptr;
  static BOOL WINAPI onControl(DWORD event) {
    Interrupts& me = *self;
    if (!me.armed.load()) return FALSE;
    if (!me.seen.exchange(true)) {
      say("\n正在退出…\n");
      me.ctx.Cancel();
    }
    // The console is going away: the system ends the process once this returns, so the
    // call is given the time the system allows to end itself.
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) Sleep(INFINITE);
    return TRUE;
  }
};
#else
// Interrupt and terminate: blocked in every thread from the start; one thread waits for
// them. Until the run context exists a notification ends the process as the system
// would; afterwards the first one cancels the run context and later ones change nothing.
struct Interrupts {
  sigset_t set;
  std::atomic<bool> armed{false};
  base::Context ctx;

  void block() {
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }
  void start() {
    std::thread([this] {
      bool first = true;
      for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        if (!armed.load()) {
          ::signal(sig, SIG_DFL);
          pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
          ::raise(sig);
          endProcess(128 + sig);
        }
        if (!first) continue;
        first = false;
        say("\n正在退出…\n");
        ctx.Cancel();
      }
    }).detach();
  }
};
#endif

void reportJitter(const base::Context& ctx, Jitter& j) {
  base::Ticker t(base::Clock::Real(), std::chrono::seconds(10));
  JitterStats last;
  for (bool done = false; !done;) {
    base::Select()
        .Recv(t.C(),
              [&](std::optional<base::TimePoint>) {
                JitterStats s = j.Snapshot();
                if (s.Popped == last.Popped) return;
                sayf("  [网络] 缓冲 %d 帧  欠载 %d  丢弃 %d\n", j.Depth(), s.Underruns - last.Underruns,
                     s.Dropped - last.Dropped);
                last = s;
              })
        .Done(ctx, [&] { done = true; })
        .Wait();
  }
}

void reportGate(const base::Context& ctx, Gate& g) {
  base::Ticker t(base::Clock::Real(), std::chrono::seconds(60));
  for (bool done = false; !done;) {
    base::Select()
        .Recv(t.C(),
              [&](std::optional<base::TimePoint>) {
                std::string r = g.Report();
                if (!r.empty()) say("  " + r + "\n");
              })
        .Done(ctx, [&] { done = true; })
        .Wait();
  }
}

int latencySetting() {
  const char* v = std::getenv("TANDRIL_VOICE_RTP_LATENCY_MS");
  if (!v || !*v) return kRtpLatencyMs;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  if (*end || n < 0 || n > 10000) return kRtpLatencyMs;
  return int(n);  // 0: webrtcbin's own default
}

// Tests on one machine keep ICE on loopback: a comma-separated list of local addresses.
std::vector<std::string> iceAddressSetting() {
  std::vector<std::string> out;
  const char* v = std::getenv("TANDRIL_VOICE_ICE_ADDRESSES");
  std::string_view rest = v ? v : "";
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    std::string_view a = base::TrimSpace(rest.substr(0, comma));
    if (!a.empty()) out.emplace_back(a);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return out;
}

int run(std::vector<std::string> args) {
  RouteStdStreams();
  static Interrupts interrupts;
  interrupts.block();
  // Read before any thread starts; from here on only the helper holds it.
  const std::string envSecret = takeSecretFromEnv();
  interrupts.start();

  ParseOutcome parsed = parseOptions(args, defaultRelay());
  if (!parsed.options) {
    WriteStd(parsed.status == 0 ? 1 : 2, parsed.text);
    return parsed.status;
  }
  Options o = std::move(*parsed.options);
  if (o.secret.empty()) o.secret = envSecret;
  SetHeadless(o.headless);
  Console& con = StdConsole();

#ifdef _WIN32
  auto ioR = NewSDLAudioIO();
#else
  // SDL only where no PulseAudio server answers.
  auto ioR = NewPulseAudioIO();
  if (!ioR) ioR = NewSDLAudioIO();
#endif
  if (!ioR) die("%v", ioR.error());
  std::unique_ptr<AudioIO> io = std::move(*ioR);

  if (o.list) {
    if (auto e = listDevices(*io, con)) die("%v", e);
    io->Close();
    return 0;
  }

  bool askedAnything = false;
  PassChoice pc = choosePass(o, Headless());
  if (!pc.fatal.empty()) die("%s", pc.fatal);
  std::string pass;
  if (pc.pass) {
    pass = *pc.pass;
  } else {
    pass = askCode(con);
    askedAnything = true;
  }
  std::string mode = o.mode;
  if (mode != "send" && mode != "recv" && mode != "duplex") {
    if (Headless()) die("后台模式必须给 -mode");
    mode = askMode(con);
    askedAnything = true;
  }
  const bool playing = mode == "recv" || mode == "duplex";
  const bool capturing = mode == "send" || mode == "duplex";
  std::string gateMode = o.gate;
  if (askedAnything && !o.gateGiven && capturing) gateMode = askGate(con);

  auto codecR = pickCodec(o.codec, std::cout);
  if (!codecR) die("%v", codecR.error());
  std::unique_ptr<Codec> codec = std::move(*codecR);
  std::cout.flush();
  sayf("编解码器: %s(%d Hz,每帧 %d 采样 / %d ms)\n", codec->Name(), codec->SampleRate(), codec->FrameSamples(), 20);

  base::Context ctx = base::Context::WithCancel(base::Context());
  interrupts.ctx = ctx;
  interrupts.armed.store(true);

  say("正在从配对码派生密钥(Argon2id,约 1 秒)…\n");
  auto derived = Derive(pass);
  if (!derived) die("密钥派生失败: %v", derived.error());
  auto box = NewBox(derived->key);
  if (!box) die("密钥派生失败: %v", box.error());
  sayf("房间 %s…\n", base::ConnectionTag());

  auto sigR = Signal::DialSignal(ctx, o.server, derived->room, *box);
  if (!sigR) die("连接信令服务器失败: %v", sigR.error());
  std::unique_ptr<Signal> sig = std::move(*sigR);
  sayf("已连上信令服务器 %s\n", o.server);

  const std::vector<std::string> stun = stunURLs(o.stun);
  const std::vector<std::string> turn = turnURLs(o.turn);
  if (turn.empty())
    say("提示:没配 TURN。两端都在严格 NAT / 企业网里时大概率连不通,\n"
        "     公网场景约 15~30% 会走到这一步。配置方法见 README。\n");

  PeerOptions popt;
  popt.latencyMs = latencySetting();
  popt.iceAddresses = iceAddressSetting();
  auto peerR = Peer::NewPeer(*codec, *sig, stun, turn, o.turnUser, o.turnPass, o.forceRelay, popt);
  if (!peerR) die("创建连接失败: %v", peerR.error());
  std::unique_ptr<Peer> peer = std::move(*peerR);
  peer->OnLog = [](const std::string& line) { say("  " + line + "\n"); };

  std::vector<std::unique_ptr<Stopper>> devices;
  std::shared_ptr<Jitter> jitter, monitorJitter;
  std::vector<base::Task> tasks;
  const int rate = codec->SampleRate(), channels = codec->Channels(), frame = codec->FrameSamples();

  // Every mode watches the connection: the helper ends when it does.
  auto connected = std::make_shared<std::atomic<bool>>(false);
  peer->OnState = [connected](const std::string& s) { connected->store(s == "connected"); };

  if (playing) {
    jitter = NewJitter(kJitterMinDepth, kJitterMaxDepth);
    auto list = io->ListPlayback();
    if (!list) die("枚举播放设备失败: %v", list.error());
    auto dev = o.out.empty() ? findVirtualSink(*list) : pickDevice(*list, o.out);
    if (!dev) {
      missingCableReport(con, *list);
      pause(con);
      endProcess(1);
    }
    sayf("播放到: %s\n", (*dev)->String());
    bool virtualSink = false;
    for (const auto& n : virtualSinkNames)
      if (base::ToLower((*dev)->Name).find(base::ToLower(n)) != std::string::npos) virtualSink = true;
    if (!virtualSink) say("  警告:这不是虚拟声卡。如果本机同时在采集麦克风,会啸叫。\n");

    peer->OnRemotePCM = [jitter](std::span<const int16_t> f) { jitter->Push(f); };
    if (o.listen) monitorJitter = NewJitter(kJitterMinDepth, kJitterMaxDepth);
    auto play = io->OpenPlayback(*dev, rate, channels, frame, [jitter, monitorJitter](std::span<int16_t> out) {
      jitter->Pop(out);
      if (monitorJitter) monitorJitter->Push(out);
    });
    if (!play) die("%v", play.error());
    devices.push_back(std::move(*play));
    if (o.listen) {
      auto def = pickDevice(*list, "");
      if (!def) die("%v", def.error());
      sayf("同时监听于: %s\n", (*def)->String());
      auto mon = io->OpenPlayback(*def, rate, channels, frame,
                                  [monitorJitter](std::span<int16_t> out) { monitorJitter->Pop(out); });
      if (!mon) die("%v", mon.error());
      devices.push_back(std::move(*mon));
    }
    tasks.emplace_back("网络报告", [ctx, jitter] { reportJitter(ctx, *jitter); });
    explainSetup(con);
  }

  std::shared_ptr<SendPump> pump;
  std::shared_ptr<Gate> gate;
  if (capturing) {
    auto list = io->ListCapture();
    if (!list) die("枚举采集设备失败: %v", list.error());
    auto dev = pickDevice(*list, o.mic);
    if (!dev) die("%v", dev.error());
    sayf("采集自: %s\n", (*dev)->String());

    gate = NewGate(gateMode == kGateAlways || gateMode == kGateManual ? gateMode : kGateVAD);
    sayf("传输模式: %s\n", gate->Describe());
    gate->WatchKeyboard(con, [](int status) { endProcess(status); });
    tasks.emplace_back("传输报告", [ctx, gate] { reportGate(ctx, *gate); });

    pump = NewSendPump(kSendQueueFrames, size_t(frame));
    Peer* p = peer.get();
    tasks.emplace_back("发送", [ctx, pump, p] {
      pump->Run(
          ctx, [p](std::span<const int16_t> f) { return p->SendPCM(f); },
          [](const base::Error& e) { sayf("  发送失败: %v\n", e); });
    });
    auto cap = io->OpenCapture(*dev, rate, channels, frame, [connected, gate, pump](std::span<const int16_t> f) {
      if (connected->load() && gate->Allow(f)) pump->Offer(f);
    });
    if (!cap) die("%v", cap.error());
    devices.push_back(std::move(*cap));
  }

  say("等待对方上线…(Ctrl+C 退出)\n");
  base::Error err = peer->Handshake(ctx);
  const bool failed = err && !ctx.Done();

  // Either way out, the devices and the connection close before the process ends: a stream
  // still playing or capturing as it ends is torn down by the exit itself, under threads it
  // has already stopped.
  for (auto& d : devices) (void)d->Stop();
  (void)peer->Close();
  (void)sig->Close();
  ctx.Cancel();
  tasks.clear();  // joins the report tasks and the send pump
  codec->Close();
  io->Close();
  if (failed) die("连接失败: %v", err);
  endProcess(0);
}

}  // namespace

#ifdef _WIN32
// The arguments as the system keeps them, UTF-16, read once into UTF-8.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) args.push_back(base::FromWide(argv[i]));
  return run(std::move(args));
}
#else
int main(int argc, char** argv) { return run(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
