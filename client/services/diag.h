#pragma once
// The diagnostics export: one ZIP archive beside the configuration with a summary for
// people, the current and previous log, the configuration without its secrets, and the
// newest crash reports of the program.
#include <filesystem>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace tandril {

// At most this many crash reports go into the archive.
inline constexpr size_t kMaxCrashReports = 10;

// Writes the archive "诊断/Tandril诊断-<version>-<YYYYMMDD-HHMM>.zip" in the configuration's
// folder (replacing one of the same minute) and returns its path.
base::Result<std::filesystem::path> ExportDiagnostics(base::Clock& clock = base::Clock::Real());

// The summary "说明.txt" at the clock's time.
std::string diagSummary(base::Clock& clock = base::Clock::Real());
// The program's crash reports, newest first, at most kMaxCrashReports.
std::vector<std::filesystem::path> systemCrashReports();
// The configuration file as stored, with "token", "e2e_key" and "code" replaced and the
// phone masked, keys sorted; or the reason it could not be read.
std::string scrubbedConfig();

}  // namespace tandril
