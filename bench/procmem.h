#pragma once
// Small pieces the benchmarks that drive other processes share.
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace bench {

inline double mib(double b) { return b / 1048576.0; }

// Ends the benchmark with a message when ok is false.
inline void check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "bench failed: %s\n", what.c_str());
    std::exit(1);
  }
}

// "VmRSS" or "VmHWM" of a process, in bytes.
inline int64_t procMem(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string want = std::string(key) + ":";
  while (std::getline(in, line))
    if (line.rfind(want, 0) == 0) return std::atoll(line.c_str() + want.size()) * 1024;
  return -1;
}

// Starts a new peak: "VmHWM" falls back to the resident size now.
inline void resetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

}  // namespace bench
