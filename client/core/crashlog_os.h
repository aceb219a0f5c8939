#pragma once
// The operating system's side of the log: the file, standard error, local time and the
// handlers of fatal ends (crashlog_posix.cpp, crashlog_windows.cpp).
#include <cstddef>
#include <ctime>
#include <filesystem>

namespace tandril::crashlog_detail {

// Opens p for appending, created owner-only and not inherited by child processes; a C
// runtime descriptor, or -1.
int openAppend(const std::filesystem::path& p);
void writeAll(int fd, const char* p, size_t n);
void syncFile(int fd);
void closeFile(int fd);
// Points the process's standard error at fd: its handle and the C runtime's stream.
void pointStderrAt(int fd);
// The local time of t.
std::tm localTime(std::time_t t);
long processId();

// The handlers of fatal ends call it with the last entry's text and the faulting stack.
using FatalReport = void (*)(const char* head, void* const* frames, int n);
// Installs the handlers of fatal signals or exceptions.
void installFatalHandlers(FatalReport report);
// The stack of the caller, for std::terminate's handler; then the process ends.
int captureStack(void** frames, int max);
[[noreturn]] void endAfterTerminate();
// The crash report's path, kept for the handlers.
void setReportPath(const std::filesystem::path& p);

// For the handlers: without locks or allocation.
// "YYYY-MM-DD HH:MM:SS" of now in local time, into buf (at least 32 bytes).
size_t fatalTime(char* buf);
// One line per frame.
void writeFrames(int fd, void* const* frames, int n);
// Creates the crash report file (exclusive, owner-only); -1 when there is none.
int createReport();
// Appends v in decimal, at least width digits.
void appendNum(char*& p, long v, int width);
// "YYYY-MM-DD HH:MM:SS" into buf; its length.
size_t formatStamp(char* buf, long y, long mo, long d, long h, long mi, long s);

}  // namespace tandril::crashlog_detail
