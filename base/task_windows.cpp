// Detached threads, and stack traces through CaptureStackBackTrace. Each frame is named by
// the nearest export of its module at or below it (programs export their functions, as on
// Linux), else by module and offset: "module(name+0x1f) [0x...]", as glibc writes them.
#include <windows.h>
#include <process.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <system_error>

#include "base/pathutf8.h"
#include "base/task.h"
#include "base/task_stack.h"

namespace base {

namespace {

// What escapes the body ends the process, as from a std::thread.
unsigned __stdcall detachedEntry(void* arg) noexcept {
  const std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return 0;
}

const IMAGE_NT_HEADERS* Headers(HMODULE mod) {
  const auto* base = reinterpret_cast<const uint8_t*>(mod);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE) return nullptr;
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  return nt->Signature == IMAGE_NT_SIGNATURE ? nt : nullptr;
}

// The name of the exported function at or below rva in the loaded module, and its rva.
bool NearestExport(HMODULE mod, uintptr_t rva, std::string* name, uintptr_t* start) {
  const auto* base = reinterpret_cast<const uint8_t*>(mod);
  const IMAGE_NT_HEADERS* nt = Headers(mod);
  if (!nt) return false;
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  if (dir.VirtualAddress == 0 || dir.Size == 0) return false;
  const auto* exp = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
  const auto* functions = reinterpret_cast<const DWORD*>(base + exp->AddressOfFunctions);
  const auto* names = reinterpret_cast<const DWORD*>(base + exp->AddressOfNames);
  const auto* ordinals = reinterpret_cast<const WORD*>(base + exp->AddressOfNameOrdinals);
  bool found = false;
  for (DWORD i = 0; i < exp->NumberOfNames; ++i) {
    if (ordinals[i] >= exp->NumberOfFunctions) continue;
    const DWORD f = functions[ordinals[i]];
    // Forwarders point into the export directory, not at code.
    if (f >= dir.VirtualAddress && f < dir.VirtualAddress + dir.Size) continue;
    if (f > rva || (found && f <= *start)) continue;
    *start = f;
    *name = reinterpret_cast<const char*>(base + names[i]);
    found = true;
  }
  return found;
}

std::string Frame(void* addr) {
  char at[32];
  std::snprintf(at, sizeof at, " [%p]", addr);
  HMODULE mod = nullptr;
  if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(addr), &mod))
    return std::string("?") + at;
  wchar_t file[MAX_PATH];
  const DWORD len = ::GetModuleFileNameW(mod, file, MAX_PATH);
  const std::string module = len ? PathToUTF8(std::filesystem::path(std::wstring(file, len)).filename()) : "?";
  const uintptr_t rva = reinterpret_cast<uintptr_t>(addr) - reinterpret_cast<uintptr_t>(mod);
  if (reinterpret_cast<uintptr_t>(addr) < reinterpret_cast<uintptr_t>(mod) || !Headers(mod) ||
      rva >= Headers(mod)->OptionalHeader.SizeOfImage)
    return std::string("?") + at;
  std::string name;
  uintptr_t start = 0;
  char off[32];
  if (NearestExport(mod, rva, &name, &start)) {
    std::snprintf(off, sizeof off, "+0x%llx)", static_cast<unsigned long long>(rva - start));
    return module + "(" + Demangled(name) + off + at;
  }
  std::snprintf(off, sizeof off, "(+0x%llx)", static_cast<unsigned long long>(rva));
  return module + off + at;
}

}  // namespace

// A thread of the system's own, not the thread library's: a std::thread detached at once
// was now and then never run (seen under wine: the thread ended before its body began).
void StartDetached(std::function<void()> body) {
  auto arg = std::make_unique<std::function<void()>>(std::move(body));
  const uintptr_t h = ::_beginthreadex(nullptr, 0, detachedEntry, arg.get(), 0, nullptr);
  if (h == 0) throw std::system_error(errno, std::generic_category(), "cannot start a thread");
  arg.release();
  ::CloseHandle(reinterpret_cast<HANDLE>(h));
}

[[gnu::noinline]] std::string CurrentStack(int skip) {
  void* frames[64];
  const USHORT n = ::CaptureStackBackTrace(0, 64, frames, nullptr);
  std::string out;
  // A null frame ends the walk (Wine gives some past the thread's start).
  for (int i = FirstFrame(frames, n, __builtin_return_address(0), skip); i < n && frames[i]; i++)
    out += "    " + Frame(frames[i]) + "\n";
  return out;
}

}  // namespace base
