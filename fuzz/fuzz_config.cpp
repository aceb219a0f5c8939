// config.json as it may be found on disk, damaged or edited by hand, read by LoadConfig in
// a private configuration folder. Reading a file that decodes never writes it; one that
// does not is kept whole beside as "config.json.bad" and replaced by the defaults with what
// it held whole of the device and its login, which the next load reads back the same; what
// was read is repaired into range, and once saved reads back the same.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "base/pathutf8.h"
#include "client/core/config.h"
#include "fuzz/fuzz_temp.h"

namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

bool isLowerHex(const std::string& s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// What every loaded record holds, however damaged its file.
void checkRepaired(const tandril::Config& c) {
  if (c.AskOverMB <= 0 || c.PrefsRev != 4 || c.LegacyFileAskMB != 0) __builtin_trap();
  if (c.Mode != "both" && c.Mode != "send" && c.Mode != "recv" && c.Mode != "compat") __builtin_trap();
  if (c.PickMode != "fixed" && c.PickMode != "ask") __builtin_trap();
  if (c.PickMode == "ask" && !c.ManualSync) __builtin_trap();
  if (c.Lang != "zh" && c.Lang != "en" && c.Lang != "auto") __builtin_trap();
  if (!isLowerHex(c.DeviceID, 32) || c.DeviceName.empty() || c.ServerURL.empty()) __builtin_trap();
  if (!c.Code.empty() && c.Code.size() != 6) __builtin_trap();
  if (!c.LoggedIn() && (!c.Token.empty() || !c.E2EKey.empty() || c.AccountID != 0)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Every user folder in a fresh one of this process.
  const fs::path& dir = fuzztemp::Folder("tandril-fuzz-config");
  for (const char* v : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
    ::setenv(v, base::PathToUTF8(dir).c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tandril;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const fs::path path = ConfigPath(), bad = base::PathFromUTF8(base::PathToUTF8(path) + ".bad");
  fs::create_directories(path.parent_path());
  std::error_code ec;
  fs::remove(bad, ec);
  fs::remove(path, ec);
  {
    std::ofstream f(path, std::ios::binary);
    f << text;
  }

  ConfigReset reset;
  const Config c = LoadConfig(&reset);
  checkRepaired(c);
  if (reset.reset != fs::exists(bad)) __builtin_trap();
  if (!reset.reset && readAll(path) != text) __builtin_trap();  // reading a good file never writes it
  if (reset.reset) {
    if (readAll(bad) != text) __builtin_trap();  // the damaged file is kept whole
    Config d = DefaultConfig();
    for (auto f : {&Config::ServerURL, &Config::Code, &Config::Phone, &Config::Token, &Config::E2EKey, &Config::DeviceID,
                   &Config::DeviceName})
      d.*f = c.*f;
    d.AccountID = c.AccountID;
    d.ServerDevID = c.ServerDevID;
    if (!(c == d)) __builtin_trap();  // and the defaults are used for everything else
    ConfigReset again;
    if (!(LoadConfig(&again) == c) || again.reset) __builtin_trap();  // replaced by what the next start reads
  }

  if (SaveConfig(c)) return 0;
  const Config again = LoadConfig();
  if (!(again == c)) __builtin_trap();
  return 0;
}
