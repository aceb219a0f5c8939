// Start-up, quit and idle cost of the tandril program, beside a bare toolkit program (this
// one with --bare: the same tray menu and one window, nothing else) measured in the same run.
// Needs an X display; makes a private session bus with a fake tray host.
//   bench_startup <tandril> <devservice> [idle seconds]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/process.h"
#include "toolkit/app.h"
#include "toolkit/testing/fake_desktop.h"
#include "toolkit/tray.h"
#include "toolkit/window.h"
// Last: Xlib's macros would clash with the names above.
#include <X11/Xlib.h>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The baseline program. It must look to measure as the real one does: a window titled "Tandril"
// for mapped to find, a tray item, and a menu whose last enabled entry quits.
int bare() {
  toolkit::App app("bench.bare");
  auto w = app.NewWindow("Tandril");
  w->Resize({420, 760});
  w->Show();
  auto quit = toolkit::NewMenuItem("Quit", [&app] { app.Quit(); });
  quit->is_quit = true;
  // Quit has to stay last, because measure clicks the last enabled entry.
  app.GetTray().SetMenu(toolkit::NewMenu("Tandril", {toolkit::NewMenuItem("status", nullptr), quit}));
  app.Run();
  return 0;
}

// A mapped top-level window titled "Tandril".
bool mapped(Display* d) {
  Window root, parent, *kids = nullptr;
  unsigned n = 0;
  bool found = false;
  // Lists only the root's direct children, so a window that a window manager has put inside a
  // frame of its own is not found.
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &kids, &n)) return false;
  for (unsigned i = 0; i < n && !found; i++) {
    char* name = nullptr;
    if (XFetchName(d, kids[i], &name) && name) {
      XWindowAttributes a;
      // IsViewable asks for more than a window that exists: it and its ancestors must be mapped.
      found = std::string(name) == "Tandril" && XGetWindowAttributes(d, kids[i], &a) && a.map_state == IsViewable;
      XFree(name);
    }
  }
  // The list belongs to the caller and is null when the root has no children.
  if (kids) XFree(kids);
  return found;
}

// User and system CPU time of a process, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), {});
  // The command name stands in parentheses and may itself hold spaces or a ')', so fields are
  // counted from the last one.
  auto close = s.rfind(')');
  // Also the way out for a process that is gone, whose stat file reads as empty.
  if (close == std::string::npos) return 0;
  std::istringstream rest(s.substr(close + 2));
  std::string f;
  unsigned long long ut = 0, st = 0;
  // The text after the name begins with field 3, hence the start at 3; fields 14 and 15 are the
  // user and system ticks.
  for (int i = 3; i <= 15 && rest >> f; i++) {
    if (i == 14) ut = std::stoull(f);
    if (i == 15) st = std::stoull(f);
  }
  // Ticks to seconds: 250 ticks at 100 per second are 2.5 s.
  return double(ut + st) / double(sysconf(_SC_CLK_TCK));
}

// What one measure call found. A figure stays at -1 when its event did not come in time or the run
// ended early.
struct Figures {
  // The first three are milliseconds; idle is a percentage of one CPU.
  double tray = -1, window = -1, quit = -1, idle = -1;
};

// Runs one program from start to quit: starts it, waits for its tray item and window, measures it
// at rest, then quits it through its tray menu. Calls must not overlap, since mapped accepts any
// window titled "Tandril".
Figures measure(const std::vector<std::string>& args, const fs::path& profile, const std::string& entrances,
                int idleSeconds, Display* d) {
  Figures f;
  // The host must be running before the program starts, or the wait for the tray item would
  // include the host's own start.
  auto host = toolkit::testing::FakeTrayHost::Start();
  if (!host.ok()) return f;
  base::Command c;
  c.args = args;
  // Folders of its own keep the user's settings out of the run and let main prepare a
  // configuration beforehand.
  c.env = {{"XDG_CONFIG_HOME", (profile / "config").string()},
           {"XDG_DATA_HOME", (profile / "data").string()},
           {"XDG_CACHE_HOME", (profile / "cache").string()},
           {"TANDRIL_ENTRANCES", entrances}};
  // Taken before the process is started, so creating it counts too.
  const auto t0 = Clock::now();
  auto p = base::Process::Start(c);
  if (!p.ok()) return f;
  bool trayDone = false, winDone = false;
  // Polls for both events, in whichever order they come, for up to 20 s. Each pass waits a
  // millisecond or two, which is the precision of the figures.
  while (Clock::now() - t0 < 20s && !(trayDone && winDone)) {
    if (!trayDone && !(*host)->WaitForItem(1ms).empty()) {
      f.tray = ms(Clock::now() - t0);
      trayDone = true;
    }
    if (!winDone && mapped(d)) {
      f.window = ms(Clock::now() - t0);
      winDone = true;
    }
    std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(2s);  // let start-up work settle
  const double c0 = cpuSeconds(p->Pid());
  const auto i0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
  // Divides by the time that really passed, not the time asked for: 0.3 s of CPU over 60 s gives
  // 0.5.
  f.idle = (cpuSeconds(p->Pid()) - c0) / std::chrono::duration<double>(Clock::now() - i0).count() * 100;
  auto menu = (*host)->ReadMenu();
  // 0 means that no entry was found; quit then stays at -1.
  int32_t quitId = 0;
  if (menu.ok())
    for (const auto& it : menu->children)
      if (!it.separator && it.enabled && it.id != 0) quitId = it.id;  // the last item is quit
  const auto q0 = Clock::now();
  // The time is kept only if the click went through and the process ended within 10 s.
  if (quitId && !(*host)->Click(quitId) && p->Wait(10s)) f.quit = ms(Clock::now() - q0);
  // Ends a program that did not quit, so that its window cannot be taken for the next one's.
  p->Kill();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  // Checked before the argument count, because measure starts this same program with --bare alone.
  if (argc >= 2 && std::string(argv[1]) == "--bare") return bare();
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_startup <tandril> <devservice> [idle seconds]\n");
    return 2;
  }
  const int idle = argc > 3 ? std::atoi(argv[3]) : 60;
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "bench_startup: no X display\n");
    return 1;
  }
  auto bus = toolkit::testing::PrivateSessionBus::Start();
  if (!bus.ok()) {
    std::fprintf(stderr, "bench_startup: %s\n", bus.error().Text().c_str());
    return 1;
  }
  base::Command svc;
  // Port 0 lets the system choose a free port; the loop below reads it from the service's output.
  svc.args = {argv[2], "--host", "127.0.0.1", "--port", "0"};
  svc.out = base::Output::Capture();
  auto s = base::Process::Start(svc);
  if (!s.ok()) return 1;
  std::string port;
  // Looks up to 200 times, 10 ms apart, so for about 2 s.
  for (int i = 0; i < 200 && port.empty(); i++) {
    auto out = s->Out();
    auto at = out.find("127.0.0.1:");
    // The line break must be there too, or a port number only partly written could be taken.
    if (at != std::string::npos && out.find('\n', at) != std::string::npos)
      port = out.substr(at + 10, out.find('\n', at) - at - 10);
    std::this_thread::sleep_for(10ms);
  }
  const std::string entrances = "ws://127.0.0.1:" + port + "/ws";
  // The process id in the name keeps two runs at the same time apart.
  const fs::path tmp = fs::temp_directory_path() / ("tandril-bench-" + std::to_string(getpid()));
  // No code: the window stays shown. The idle run holds a relay connection on a code.
  fs::create_directories(tmp / "a" / "config" / "Tandril");
  fs::create_directories(tmp / "b" / "config" / "Tandril");
  // Written before the third run starts with this profile, so that the program finds the code when
  // it starts.
  std::ofstream(tmp / "b" / "config" / "Tandril" / "config.json") << "{\"code\": \"975310\"}";

  // Only the start and quit times of this run are printed, so 2 s of idling are enough; the idle
  // figure comes from the connected run.
  Figures ours = measure({argv[1]}, tmp / "a", entrances, 2, d);
  Figures bareF = measure({argv[0], "--bare"}, tmp / "c", entrances, idle, d);
  Figures conn = measure({argv[1]}, tmp / "b", entrances, idle, d);
  std::printf("%-34s %10s %10s %8s\n", "", "tandril", "bare app", "target");
  std::printf("%-34s %8.0fms %8.0fms %8s\n", "exec to tray item registered", ours.tray, bareF.tray, "1000ms");
  std::printf("%-34s %8.0fms %8.0fms %8s\n", "exec to first window mapped", ours.window, bareF.window, "");
  std::printf("%-34s %8.0fms %8.0fms %8s\n", "quit to exit", ours.quit, bareF.quit, "");
  std::printf("%-34s %9.2f%% %9.2f%% %8s\n", ("idle CPU over " + std::to_string(idle) + " s (connected)").c_str(),
              conn.idle, bareF.idle, "1%");
  std::printf("%-34s %8.0fms\n", "exec to tray, with a pairing code", conn.tray);
  s->Terminate();
  s->Wait(5s);
  std::error_code ec;
  // With an error code given, a folder that cannot be removed does not throw after the results are
  // printed.
  fs::remove_all(tmp, ec);
  XCloseDisplay(d);
  return 0;
}
