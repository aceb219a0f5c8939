#pragma once
// Console questions and set-up texts, the one reader of standard input that the
// questions and the manual gate's keyboard share, and the fatal-error exit.
#include <filesystem>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/device.h"
#include "base/format.h"

namespace voice {

// Reads lines from one stream for the whole program, so that no piped line is lost
// between two readers. Safe to call from several tasks.
class LineReader {
 public:
  explicit LineReader(std::istream& in) : in_(in) {}
  // The next line without its line end (a CR before it is dropped too); nullopt at the
  // end of input or on a read error, also for a last line without a line end. Once it
  // has given nullopt it always does.
  std::optional<std::string> ReadLine();
  bool Ended();

 private:
  std::mutex mu_;
  std::istream& in_;
  bool ended_ = false;
};

struct Console {
  LineReader& in;
  std::ostream& out;  // questions, texts
  std::ostream& err;  // the missing-cable report
};

// Standard input, output and error.
Console& StdConsole();

// Set once from -headless: never ask, never wait for Enter.
void SetHeadless(bool on);
bool Headless();

// Writes "错误:" and the message to standard error and ends the process with status 1 at
// once (standard output is flushed first so that nothing printed before is lost).
[[noreturn]] void dieText(const std::string& message);
template <typename... A>
[[noreturn]] void die(std::string_view format, const A&... args) {
  dieText(base::Sprintf(format, args...));
}

// The playback names that identify the virtual cable, tried in this order.
inline const std::vector<std::string> virtualSinkNames = {"CABLE Input", "VB-Audio Virtual Cable", "VB-Audio Point"};
// The recording side of the cable, which meeting software must use as its microphone.
inline constexpr std::string_view cableMicName = "CABLE Output (VB-Audio Virtual Cable)";

// The rule line above and below the console's boxed texts: 44 "─".
extern const std::string ruleLine;

// The installer the last line of the install text offers.
inline constexpr std::string_view installerName = "安装_Windows.bat";
// How to install the cable (no line end after the last line); the line that offers the
// installer only when it stands in dir (none: the helper's own folder).
std::string installText(const std::optional<std::filesystem::path>& dir = std::nullopt);

// Prints prompt, reads one line and returns it trimmed; empty at the end of input.
std::string ask(Console& c, std::string_view prompt);
// The six-digit code, asked until one is given; the end of input ends the program.
std::string askCode(Console& c);
// "send", "recv" or "duplex"; the end of input ends the program.
std::string askMode(Console& c);
// "vad", "manual" or "always"; an empty answer (also the end of input) is "vad".
std::string askGate(Console& c);
// Unless headless: waits for Enter.
void pause(Console& c);
// How to set up the meeting software.
void explainSetup(Console& c);
// The first device that matches one of virtualSinkNames, in their order.
base::Result<const DeviceInfo*> findVirtualSink(const std::vector<DeviceInfo>& playback);

}  // namespace voice
