// The receiver's memory for one huge picture in a small file: a 10000 x 10000 PNG of about
// 300 KiB, copied on engine A and put on engine B's desktop clipboard (X11, a private Xvfb)
// through the devservice relay on 127.0.0.1, each engine in its own tandril-engine-host:
//   - B's peak growth from before the send until the image is on its clipboard, and what B
//     keeps once it owns the selection;
//   - B's peak growth while another program (xclip) pastes the bitmap form from it;
// each beside the decoded size (w x h x 4 bytes) and the forms B offers.
//   bench_bigimage
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/format.h"
#include "bench/procmem.h"
#include "client/account/account.h"
#include "client/media/imagefmt.h"
#include "tests/integration/devservice_fixture.h"
#include "tests/integration/engine_host_driver.h"
#include "tests/platform/xvfb.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using tandril::testing::Devservice;
using tandril::testing::EngineHost;
using tandril::testing::TempDir;

const std::string kKeyHex(64, 'c');
constexpr int kSide = 10000;
constexpr int kReceived = 9;
using bench::check;
using bench::mib;
using bench::procMem;
using bench::resetPeak;

// The resident size once it has stopped moving (freed blocks go back to the system).
int64_t settledRSS(pid_t pid) {
  int64_t last = procMem(pid, "VmRSS");
  for (int i = 0; i < 50; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int64_t now = procMem(pid, "VmRSS");
    if (std::llabs(now - last) < (int64_t(1) << 20)) return now;
    last = now;
  }
  return last;
}

std::unique_ptr<EngineHost> host(const Devservice& svc, const tandril::LoginResult& dev, const fs::path& recv,
                                 const std::string& display) {
  auto h = display.empty() ? EngineHost::Start() : EngineHost::Start({"--desktop-clip"}, {"DISPLAY=" + display});
  check(h.ok(), "engine host");
  auto& e = *h;
  for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{{"server_url", svc.RelayURL()},
                                                                      {"token", dev.Token},
                                                                      {"phone", "13900000091"},
                                                                      {"e2e_key", kKeyHex},
                                                                      {"recv_dir", recv.string()},
                                                                      {"compress_images", "false"},
                                                                      {"ask_over_mb", "1000"}})
    check(e->Do("set " + k + " " + v).ok(), "set " + k);
  check(e->Do("start").ok(), "start");
  return std::move(e);
}

// Pastes a target from the display with xclip; its length and first two bytes.
std::pair<size_t, std::string> paste(const std::string& display, const std::string& target) {
  const std::string cmd = "DISPLAY=" + display + " xclip -selection clipboard -o -t " + target;
  FILE* p = ::popen(cmd.c_str(), "r");
  check(p != nullptr, "xclip");
  size_t n = 0;
  std::string head;
  char buf[1 << 16];
  for (size_t k; (k = std::fread(buf, 1, sizeof buf, p)) > 0; n += k)
    if (head.size() < 2) head.append(buf, std::min<size_t>(k, 2 - head.size()));
  check(::pclose(p) == 0, "xclip -o -t " + target);
  return {n, head};
}

std::string verdict(bool ok) { return ok ? "ok" : "OVER"; }

}  // namespace

int main() {
  check(std::system("command -v xclip >/dev/null 2>&1 && command -v Xvfb >/dev/null 2>&1") == 0,
        "xclip and Xvfb are needed");
  auto x = testhelper::Xvfb::Start();
  check(x != nullptr, "no free X display in $TANDRIL_TEST_DISPLAYS");
  auto started = Devservice::Start();
  check(started.ok(), "devservice: " + (started ? std::string() : started.error().Text()));
  Devservice& svc = **started;
  TempDir work, recvA, recvB;

  // A picture of one colour: deflate shrinks it to next to nothing.
  base::Bytes png;
  {
    tandril::Image img(kSide, kSide);
    for (size_t i = 0; i < img.pix.size(); i += 4)
      img.pix[i] = 200, img.pix[i + 1] = 120, img.pix[i + 2] = 40, img.pix[i + 3] = 255;
    auto enc = tandril::encodePNG(img);
    check(enc.ok(), "encode");
    png = std::move(*enc);
  }
  const int64_t decoded = int64_t(kSide) * kSide * 4;
  const fs::path file = work.path() / "big.png";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));

  tandril::AccountClient c(svc.BaseURL());
  std::vector<tandril::LoginResult> devices;
  for (int i = 0; i < 2; i++) {
    tandril::Config d = tandril::DefaultConfig();
    d.DeviceID = std::string(31, 'f') + char('0' + i);
    d.DeviceName = "big" + std::to_string(i);
    auto r = i == 0 ? c.Register(base::Context(), "13900000091", kKeyHex, d)
                    : c.Login(base::Context(), "13900000091", kKeyHex, d);
    check(r.ok(), "login: " + (r ? std::string() : r.error().Text()));
    devices.push_back(*r);
  }
  tandril::Roles roles;
  roles.SenderIDs = {devices[0].DeviceID};
  roles.ReceiverIDs = {devices[1].DeviceID};
  check(c.SetRoles(base::Context(), devices[0].Token, false, roles).ok(), "roles");

  auto a = host(svc, devices[0], recvA.path(), "");
  auto b = host(svc, devices[1], recvB.path(), x->Name());
  check(a->WaitStatus(5, seconds(30)) && b->WaitStatus(5, seconds(30)), "online");
  std::this_thread::sleep_for(seconds(2));

  const pid_t bp = b->Pid();
  const int64_t base = settledRSS(bp);
  resetPeak(bp);
  check(a->Do("copy PNG " + file.string()).ok(), "copy");
  auto got = b->WaitKind(kReceived, seconds(300));
  check(got.has_value(), "the image never arrived");
  const int64_t peak = procMem(bp, "VmHWM") - base;
  const int64_t kept = settledRSS(bp) - base;

  // Another program pastes the bitmap, then the PNG.
  resetPeak(bp);
  const int64_t before = procMem(bp, "VmRSS");
  const auto [bmpSize, bmpHead] = paste(x->Name(), "image/bmp");
  const int64_t servePeak = procMem(bp, "VmHWM") - before;
  check(bmpHead == "BM" && int64_t(bmpSize) >= decoded, "the bitmap pasted is not one");
  check(paste(x->Name(), "image/png").first == png.size(), "the PNG pasted");
  const int64_t keptAfter = settledRSS(bp) - base;

  const int64_t slack = int64_t(64) << 20;
  const int64_t offered = int64_t(png.size()) + int64_t(bmpSize);
  std::printf("bigimage: a %d x %d PNG of %.1f KiB, decoded %.1f MiB (%lld bytes)\n", kSide, kSide,
              double(png.size()) / 1024.0, mib(double(decoded)), static_cast<long long>(decoded));
  std::printf("  receiver peak growth   %8.1f MiB   target <= 2 x decoded + 64 MiB = %.1f MiB  %s\n",
              mib(double(peak)), mib(double(2 * decoded + slack)), verdict(peak <= 2 * decoded + slack).c_str());
  std::printf("  kept owning selection  %8.1f MiB   forms offered (image/png + image/bmp) %.1f MiB, target <= that + 16 MiB  %s\n",
              mib(double(kept)), mib(double(offered)), verdict(kept <= offered + (int64_t(16) << 20)).c_str());
  std::printf("  peak while pasting bmp %8.1f MiB   (%zu bytes pasted); kept after the pastes %.1f MiB\n",
              mib(double(servePeak)), bmpSize, mib(double(keptAfter)));
  return 0;
}
