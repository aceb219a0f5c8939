#pragma once
// The helper's command line and the start-up rules that need no device or network: the
// option parser (single-dash options, "-name value" or "-name=value", switches alone),
// the pass phrase, the codec choice, the ICE server lists, the device listing and the
// missing-cable report.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/codec.h"
#include "audio/device.h"
#include "audio/interactive.h"
#include "base/error.h"

namespace voice {

struct Options {
  std::string code;
  std::string server;
  std::string mode;
  std::string mic;
  std::string out;
  std::string codec = "auto";
  std::string stun;
  std::string turn;
  bool forceRelay = false;
  std::string turnUser;
  std::string turnPass;
  bool listen = false;
  std::string gate = "vad";
  bool list = false;
  std::string secret;
  bool headless = false;

  bool gateGiven = false;  // -gate was on the command line, whatever its value
};

// The public STUN server used when -stun is not given.
inline constexpr std::string_view kDefaultStun = "stun:stun.tandril.example:19302";

// What parsing decided: run with the options, or end with status (0 for -h, 2 for a
// rejected command line) after printing text (usage, or the error and the usage).
struct ParseOutcome {
  std::optional<Options> options;
  int status = 0;
  std::string text;
};

// args: everything after the program name. defaultServer fills -server's default.
ParseOutcome parseOptions(const std::vector<std::string>& args, const std::string& defaultServer,
                          std::string_view program = "Tandril语音");
std::string usageText(const std::string& defaultServer, std::string_view program = "Tandril语音");

// The environment variable through which the desktop client hands over the pass phrase,
// so that it never shows in the process list.
inline constexpr const char* kSecretEnv = "TANDRIL_VOICE_SECRET";
// Reads and removes kSecretEnv, wiping its text from the environment block; empty when unset.
std::string takeSecretFromEnv();

// "-secret 太短" and the like: the pass phrase, or the fatal message. Without either,
// nullopt and no message: the code is to be asked.
struct PassChoice {
  std::optional<std::string> pass;
  std::string fatal;
};
PassChoice choosePass(const Options& o, bool headless);

// G.711 for "", "auto" (with three hint lines on out), "g711", "pcmu" (any case); an
// error for "opus" and for unknown names.
base::Result<std::unique_ptr<Codec>> pickCodec(const std::string& name, std::ostream& out);

// STUN: the -stun value alone, or nothing. TURN: udp, tcp and tls URLs of the host.
std::vector<std::string> stunURLs(const std::string& stun);
std::vector<std::string> turnURLs(const std::string& host);

// The "-list" listing (both lists and the cable verdict). Errors are the fatal messages.
base::Error listDevices(AudioIO& io, Console& c);

// The report on c.err when the receiving side has no device to play to.
void missingCableReport(Console& c, const std::vector<DeviceInfo>& playback);

}  // namespace voice
