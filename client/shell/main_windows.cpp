// The desktop client's entry point on Windows: the command line read once as UTF-16 and
// kept as UTF-8 from here on.
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "base/utf.h"
#include "client/core/version.h"
#include "client/shell/startup_os.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  std::vector<std::string> args;
  int n = 0;
  if (LPWSTR* w = ::CommandLineToArgvW(::GetCommandLineW(), &n)) {
    for (int i = 0; i < n; i++) args.push_back(base::FromWide(w[i]));
    ::LocalFree(w);
  }
  if (args.size() >= 2 && args[1] == "--version") {
    tandril::printOut(std::string(tandril::kVersionNumber) + "\n");
    return 0;
  }
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return tandril::runMain(int(args.size()), argv.data());
}
