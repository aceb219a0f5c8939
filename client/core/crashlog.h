#pragma once
// The log file "tandril.log": entries, run markers, crash detection, rotation, and the fault
// guards of background tasks and clipboard writes.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/format.h"

namespace tandril {

// The folder of ConfigPath joined with "tandril.log".
std::filesystem::path LogPath();

struct LogOptions {
  // Point the process's standard error at the log.
  bool redirectStderr = true;
  // Write a last entry with a stack, and a crash report, on a fatal signal or std::terminate.
  bool fatalHandlers = true;
};

// Opens the log for this run: crash check of the previous run, rotation above 512 KiB,
// standard error, the start marker with banner, the crash warning. Also installs Guard as
// the guard of base::Go and base::Task, and sends the data protection's lines (a replaced
// key, platform::SetProtectLog) to the log. Called once, first thing at start-up.
void InitLog(const std::string& banner, LogOptions options = {});

// Appends one entry: the local time, a blank, the message and a line feed; flushed to disk.
// Does nothing while no log is open.
void LogLine(std::string_view message);

// Formats with base::Sprintf and appends one entry.
template <typename... A>
void Logf(std::string_view format, const A&... args) {
  LogLine(base::Sprintf(format, args...));
}

// Writes the exit marker with the reason.
void LogExit(std::string_view reason);

// Installs the crash reporter that Guard calls with its report (replaces an earlier one).
void SetCrashReporter(std::function<void(const std::string&)> reporter);

// Set by InitLog: the previous run has a start marker without an exit marker after it, and
// its last line (at most 200 bytes, else cut and followed by "…").
bool prevCrashed();
std::string prevCrashLine();

// Runs a background task's body; a fault it throws is logged with its stack trace and
// reported through the crash reporter, and the program goes on.
void Guard(const std::string& label, const std::function<void()>& body);

// Runs one clipboard write; a fault is logged with its stack trace and the write is skipped.
// True when the body finished without a fault.
bool Recover(const std::string& label, const std::function<void()>& body);

// Opens a file manager window with the file selected; returns at once. When given, done
// is told on a background task whether a window came up.
void revealInFileManager(const std::filesystem::path& p, std::function<void(bool shown)> done = nullptr);

// The crash check of a log file: a start marker in its last 64 KiB with no exit marker
// after it, and the last line (cut to 200 bytes).
struct CrashCheck {
  bool crashed = false;
  std::string lastLine;
};
CrashCheck checkCrash(const std::filesystem::path& log);

// Tests: the clock of the entries' time, and forgetting the open log and all state.
void SetLogClockForTest(base::Clock* clock);
void ResetLogForTest();

}  // namespace tandril
