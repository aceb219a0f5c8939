// A program that claims a name through the system's instances, for the tests of the one
// running program: "instance_holder NAME". It prints "held" and runs until asked to quit
// (then it prints "quit" and exits with status 0), printing "raise" for each later start; a
// later start prints "raised" and exits with status 0; a failed claim prints the error and
// exits with status 2.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/instance.h"

int main(int argc, char** argv) {
  if (argc != 2) return 64;
  _setmode(_fileno(stdout), _O_BINARY);
  const DWORD mainThread = ::GetCurrentThreadId();
  MSG msg;
  ::PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
  auto claim = platform::Instances::System().Claim(argv[1], [] {
    std::printf("raise\n");
    std::fflush(stdout);
  });
  if (!claim.ok()) {
    std::printf("error %s\n", claim.error().Text().c_str());
    return 2;
  }
  if (!claim->hold) {
    std::printf("raised\n");
    return 0;
  }
  claim->hold->SetOnQuit([mainThread] { ::PostThreadMessageW(mainThread, WM_QUIT, 0, 0); });
  std::printf("held\n");
  std::fflush(stdout);
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
  }
  claim->hold.reset();
  std::printf("quit\n");
  return 0;
}
