/*
 * Runs a PulseAudio server for one test and measures the sound that reaches its cable. Start
 * writes the server's script, launches it, asks it through Pactl until it answers, and only then
 * plays the tone into micfeed. Pactl, RecordCable and the feeder find the server through env_,
 * which names the socket in dir_. tonePower and meanSquare then judge recorded samples on one
 * common scale.
 */
#include "tests/audio/private_pulse.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace testpulse {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Gives the full path of the first executable match, or an empty string. An empty PATH entry, as
// in "/a::/b", yields the bare name, which is looked up in the current folder.
std::string inPath(const std::string& prog) {
  const char* p = std::getenv("PATH");
  std::string path = p ? p : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    fs::path cand = fs::path(path.substr(start, end - start)) / prog;
    if (::access(cand.c_str(), X_OK) == 0) return cand.string();
    start = end + 1;
  }
  return {};
}

bool writeTone(const fs::path& p, int seconds) {
  std::ofstream out(p, std::ios::binary);
  for (int i = 0; i < 8000 * seconds; i++) {
    const auto s = int16_t(12000 * std::sin(2 * M_PI * 440 * i / 8000.0));
    // Low byte first whatever the host's byte order, as s16le asks: -2 is 0xFFFE and becomes FE
    // FF.
    const char b[2] = {char(uint16_t(s) & 0xff), char(uint16_t(s) >> 8)};
    out.write(b, 2);
  }
  return bool(out);
}

}  // namespace

std::string PrivatePulse::Missing() {
  // pactl is needed as well, because Start uses it to tell when the server is ready.
  for (const char* prog : {"pulseaudio", "pacat", "parec", "pactl"})
    if (inPath(prog).empty()) return prog;
  return {};
}

// Every early return destroys p, so its destructor stops whatever was already launched.
base::Result<std::unique_ptr<PrivatePulse>> PrivatePulse::Start(Options opt) {
  std::unique_ptr<PrivatePulse> p(new PrivatePulse());
  const fs::path dir = p->dir_.path();
  if (dir.empty()) return base::Error("no temporary folder");
  const std::string socket = (dir / "native").string();
  {
    // The inner scope closes the stream, so the whole script is on disk before the server reads
    // it.
    std::ofstream s(dir / "server.pa");
    s << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket << "\n"
      << "load-module module-null-sink sink_name=speaker sink_properties=device.description=Speaker\n";
    if (opt.cable)
      s << "load-module module-null-sink sink_name=cable rate=8000 channels=1 "
           "sink_properties=\"device.description='CABLE Input (VB-Audio Virtual Cable)'\"\n";
    // A microphone that runs at the pace of its clock: a null sink's monitor, remapped so
    // that it counts as a source of its own, fed with the tone.
    s << "load-module module-null-sink sink_name=micfeed rate=8000 channels=1 "
         "sink_properties=device.description=MicFeed\n"
      << "load-module module-remap-source source_name=mic master=micfeed.monitor "
         "source_properties=device.description=Microphone\n"
      << "set-default-sink speaker\n"
      << "set-default-source mic\n";
  }
  // Set before the launch because the readiness check below already goes through Pactl, which uses
  // it.
  p->env_ = {{"PULSE_SERVER", "unix:" + socket},
             {"PULSE_RUNTIME_PATH", dir.string()},
             {"XDG_RUNTIME_DIR", dir.string()},
             {"SDL_AUDIODRIVER", "pulseaudio"}};

  base::Command c;
  // Runs as root too (CI): it only warns then. No shared memory between the processes.
  c.args = {inPath("pulseaudio"), "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
            "--disable-shm=yes", "--log-target=stderr", "-F", (dir / "server.pa").string()};
  c.env = p->env_;
  c.env.emplace_back("HOME", dir.string());
  // Off the session bus: two servers there fight over one bus name and the second exits.
  c.env.emplace_back("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  c.out = base::Output::Capture();
  c.err = base::Output::Stdout();
  auto server = base::Process::Start(c);
  if (!server) return server.error();
  // Stored before the wait, so that a server that never gets ready is still stopped.
  p->server_ = *server;

  // Ready once a client gets its answer.
  bool ready = false;
  // The pauses add up to 5 s, plus the time the pactl calls take. A server that has exited ends
  // the wait early.
  for (int i = 0; i < 100 && !ready; i++) {
    if (!p->server_.Running()) break;
    if (fs::exists(socket)) ready = p->Pactl({"info"}).ok();
    if (!ready) std::this_thread::sleep_for(50ms);
  }
  if (!ready) return base::Error("pulseaudio did not start: " + p->server_.Out());

  if (opt.tone) {
    // 120 s at 8000 samples a second is 960000 samples. The null sink consumes them in real time,
    // so the microphone falls silent about two minutes after Start.
    if (!writeTone(dir / "tone.raw", 120)) return base::Error("cannot write the tone");
    base::Command f;
    f.args = {inPath("pacat"), "--latency-msec=20", "-d", "micfeed", "--rate=8000", "--channels=1",
              "--format=s16le", "--raw", (dir / "tone.raw").string()};
    f.env = p->env_;
    auto feeder = base::Process::Start(f);
    if (!feeder) return feeder.error();
    p->feeder_ = *feeder;
  }
  return p;
}

PrivatePulse::~PrivatePulse() {
  feeder_.Kill();
  // Start can fail before there is a server to stop.
  if (server_.Pid() > 0) {
    server_.Terminate();
    if (!server_.Wait(5s)) server_.Kill();
  }
}

base::Result<std::string> PrivatePulse::Pactl(std::vector<std::string> args) const {
  base::Command c;
  c.args = {inPath("pactl")};
  c.args.insert(c.args.end(), args.begin(), args.end());
  c.env = env_;
  c.env.emplace_back("LC_ALL", "C");  // its texts untranslated
  auto r = base::Run(c, 5s);
  if (!r) return r.error();
  if (r->exit_code != 0) return base::Error("pactl failed: " + r->out);
  return std::move(r->out);
}

// Blocks while recording and needs Options::cable, without which there is no cable.monitor.
// Returns the first seconds * 8000 samples and drops any surplus.
base::Result<std::vector<int16_t>> PrivatePulse::RecordCable(double seconds) {
  const fs::path out = dir_.path() / "record.raw";
  std::error_code ec;
  // An earlier recording would otherwise count towards the size awaited below.
  fs::remove(out, ec);
  base::Command c;
  c.args = {inPath("parec"), "-d", "cable.monitor", "--rate=8000", "--channels=1", "--format=s16le", "--raw",
            "--latency-msec=20", out.string()};
  c.env = env_;
  c.err = base::Output::Capture();
  auto rec = base::Process::Start(c);
  if (!rec) return rec.error();
  // Truncated to whole samples before doubling, so the byte count stays even: 0.5 s gives 4000
  // samples, 8000 bytes.
  const auto want = uintmax_t(seconds * 8000) * 2;
  // Until that much has been recorded (the recorder's own pace), at most twice as long.
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds * 2 + 2);
  // For 3 s of sound the deadline is 8 s away. Reaching it is no error in itself: the byte count
  // below decides.
  while (std::chrono::steady_clock::now() < until && rec->Running()) {
    if (fs::exists(out, ec) && fs::file_size(out, ec) >= want) break;
    std::this_thread::sleep_for(20ms);
  }
  // The recorder has to be gone before the file is read, so that it no longer grows.
  rec->Terminate();
  rec->Wait();
  std::ifstream in(out, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < want) return base::Error("recorded only " + std::to_string(bytes.size()) + " bytes: " + rec->Err());
  std::vector<int16_t> s(want / 2);
  for (size_t i = 0; i < s.size(); i++)
    s[i] = int16_t(uint16_t(uint8_t(bytes[2 * i])) | uint16_t(uint8_t(bytes[2 * i + 1])) << 8);
  return s;
}

// A sine of amplitude A at freq gives about A * A / 2, its mean square: 72000000 for the tone's
// 12000. x must not be empty, since its size is the divisor.
double tonePower(const std::vector<int16_t>& x, double freq, double rate) {
  const double n = double(x.size());
  const double w = 2 * M_PI * freq / rate, c = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (int16_t v : x) {
    const double s = v + c * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  // The squared magnitude of the spectrum at freq, taken from the last two states without complex
  // numbers.
  const double p = s1 * s1 + s2 * s2 - c * s1 * s2;
  return 2 * p / (n * n);
}

double meanSquare(const std::vector<int16_t>& x) {
  double sum = 0;
  for (int16_t v : x) sum += double(v) * v;
  return x.empty() ? 0 : sum / double(x.size());
}

}  // namespace testpulse
