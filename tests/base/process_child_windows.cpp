// The child program of process_windows_test.cpp. Its arguments are steps, run in order:
//   --out TEXT, --err TEXT   write TEXT to standard output / error
//   --big-out N, --big-err N write N bytes of 'x'
//   --args N                 write each of the next N arguments followed by '|'
//   --cwd                    write the working folder
//   --env NAME               write the variable's value, or "-" when it is not set, and '|'
//   --stdin                  write how many bytes standard input held, and '|'
//   --spawn PIDFILE          start this program with "--sleep" (inheriting our handles)
//                            through base::Process and write its process id to PIDFILE
//   --raw-spawn PIDFILE      the same through CreateProcessW itself, outside any job of ours
//   --sleep                  wait forever
//   --exit N                 end with exit code N
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/process.h"
#include "base/utf.h"

namespace {

void Write(DWORD which, const std::string& s) {
  DWORD n = 0;
  ::WriteFile(::GetStdHandle(which), s.data(), static_cast<DWORD>(s.size()), &n, nullptr);
}

std::wstring Self() {
  wchar_t buf[MAX_PATH];
  return std::wstring(buf, ::GetModuleFileNameW(nullptr, buf, MAX_PATH));
}

void WritePid(const std::wstring& file, DWORD pid) {
  const std::wstring tmp = file + L".tmp";
  std::ofstream(std::filesystem::path(tmp)) << pid << "\n";
  ::MoveFileExW(tmp.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::wstring step = argv[i];
    const auto next = [&] { return i + 1 < argc ? std::wstring(argv[++i]) : std::wstring(); };
    if (step == L"--out") {
      Write(STD_OUTPUT_HANDLE, base::FromWide(next()));
    } else if (step == L"--err") {
      Write(STD_ERROR_HANDLE, base::FromWide(next()));
    } else if (step == L"--big-out" || step == L"--big-err") {
      const std::string chunk(4096, 'x');
      for (long left = std::wcstol(next().c_str(), nullptr, 10); left > 0; left -= 4096)
        Write(step == L"--big-out" ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE,
              chunk.substr(0, static_cast<size_t>(std::min<long>(left, 4096))));
    } else if (step == L"--args") {
      for (long n = std::wcstol(next().c_str(), nullptr, 10); n > 0 && i + 1 < argc; --n)
        Write(STD_OUTPUT_HANDLE, base::FromWide(argv[++i]) + "|");
    } else if (step == L"--cwd") {
      wchar_t buf[MAX_PATH];
      Write(STD_OUTPUT_HANDLE, base::FromWide(std::wstring(buf, ::GetCurrentDirectoryW(MAX_PATH, buf))));
    } else if (step == L"--env") {
      const wchar_t* v = _wgetenv(next().c_str());
      Write(STD_OUTPUT_HANDLE, (v ? base::FromWide(v) : "-") + "|");
    } else if (step == L"--stdin") {
      char buf[4096];
      DWORD n = 0, total = 0;
      while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0) total += n;
      Write(STD_OUTPUT_HANDLE, std::to_string(total) + "|");
    } else if (step == L"--spawn") {
      base::Command c;
      c.args = {base::FromWide(Self()), "--sleep"};
      c.out = base::Output::Inherit();
      auto p = base::Process::Start(c);
      if (!p) return 90;
      WritePid(next(), static_cast<DWORD>(p->Pid()));
    } else if (step == L"--raw-spawn") {
      std::wstring line = L"\"" + Self() + L"\" --sleep";
      STARTUPINFOW si{};
      si.cb = sizeof si;
      PROCESS_INFORMATION pi{};
      if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
        return 91;
      WritePid(next(), pi.dwProcessId);
    } else if (step == L"--sleep") {
      ::Sleep(INFINITE);
    } else if (step == L"--exit") {
      return static_cast<int>(std::wcstol(next().c_str(), nullptr, 10));
    } else {
      return 99;
    }
  }
  return 0;
}
