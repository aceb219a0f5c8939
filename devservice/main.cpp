// tandril-devservice: a local stand-in for the operators' service.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "base/format.h"
#include "devservice/service.h"

namespace {

// The limits shown come from a default-constructed RelayLimits, so the text follows a change of
// the defaults.
void usage() {
  const devservice::RelayLimits limits;
  std::fprintf(stderr,
               "usage: tandril-devservice [--port N] [--host ADDR] [--tls-cert FILE --tls-key FILE] [--data DIR]\n"
               "                          [--release FILE] [--idle-limit SECONDS] [--drain-limit SECONDS]\n"
               "                          [--pong-delay SECONDS]\n"
               "  --idle-limit   a relay connection from which nothing comes, not even a ping, for so long\n"
               "                 is closed (default %s)\n"
               "  --drain-limit  a relay member that takes none of what waits for it for so long is\n"
               "                 dropped (default %s)\n"
               "  --pong-delay   each pong of the relay is written so long after its ping, while messages go\n"
               "                 on at once: a network's round trip on loopback (default: at once)\n",
               base::DurationString(limits.idle).c_str(), base::DurationString(limits.drain).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  devservice::Options opt;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // Takes an option's value by moving i onto it, so the loop's own i++ then steps past it. The
    // next argument is taken whatever it looks like; an option that ends the command line exits
    // with status 2.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--port") {
      char* end = nullptr;
      std::string v = next();
      long p = std::strtol(v.c_str(), &end, 10);
      // strtol stops at the first character it cannot use: "80x" leaves end on the x and is
      // refused. Port 0 passes, and the line printed later shows the port that Start returned.
      if (!end || *end || p < 0 || p > 65535) {
        std::fprintf(stderr, "tandril-devservice: bad port %s\n", v.c_str());
        return 2;
      }
      opt.port = static_cast<unsigned short>(p);
    } else if (a == "--host") {
      opt.host = next();
    } else if (a == "--tls-cert") {
      opt.cert_file = next();
    } else if (a == "--tls-key") {
      opt.key_file = next();
    } else if (a == "--data") {
      opt.data_dir = next();
    } else if (a == "--release") {
      opt.release_file = next();
    } else if (a == "--idle-limit" || a == "--drain-limit" || a == "--pong-delay") {
      std::string v = next();
      char* end = nullptr;
      double secs = std::strtod(v.c_str(), &end);
      // Written as !(secs > 0) so that NaN, which strtod accepts and for which every such
      // comparison is false, is refused too; infinity fails the upper bound.
      if (v.empty() || !end || *end || !(secs > 0) || secs > 86400) {
        std::fprintf(stderr, "tandril-devservice: bad %s %s (seconds, above 0, at most 86400)\n", a.c_str(), v.c_str());
        return 2;
      }
      auto d = std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(secs));
      (a == "--idle-limit" ? opt.relay.idle : a == "--drain-limit" ? opt.relay.drain : opt.relay.pong_delay) = d;
    } else if (a == "-h" || a == "--help") {
      usage();
      return 0;
    } else {
      usage();
      return 2;
    }
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // sigwait needs these signals blocked; otherwise their default action would end the process
  // before Stop could run. One that arrives during startup stays pending until sigwait takes it.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // threads started below inherit the mask

  try {
    devservice::Service svc(opt);
    unsigned short port = svc.Start();
    std::printf("tandril-devservice listening on %s:%u\n", opt.host.c_str(), port);
    // When stdout is a pipe the line would otherwise stay in the buffer, and a program waiting to
    // read the port would not see it.
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    std::printf("tandril-devservice stopping (%s)\n", sig == SIGINT ? "interrupt" : "terminate");
    std::fflush(stdout);
    svc.Stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tandril-devservice: %s\n", e.what());
    return 1;
  }
  return 0;
}
