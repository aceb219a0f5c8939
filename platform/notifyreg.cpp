/*
 * Registers a program with the desktop under its application id. Outside Windows,
 * DesktopEntryRegistrar writes a desktop entry, while ScriptRegistrar puts a PowerShell script in
 * a temporary file and runs it to make a shortcut. Both report trouble as a RegisterFailure, whose
 * atRun flag separates a failed or unstartable tool from errors before the run. System() picks the
 * platform's registrar and keeps one instance for the process. The fake registrar guards its
 * recorded calls and preset answer with one mutex.
 */
#include "platform/notifyreg.h"

#include <cstdlib>
#include <system_error>

#ifndef _WIN32
#include "base/bytes.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/pathutf8.h"
#include "base/process.h"
#include "platform/userdirs.h"
#endif

namespace platform {

namespace fs = std::filesystem;

namespace {

// The text is written to disk as it stands, so notes on it belong out here. Save() has to come
// before Set, which opens the .lnk by its path to store the id in it. 'Stop' and the trap turn an
// error into a line on stderr and exit code 1, which ScriptRegistrar::Register checks.
constexpr std::string_view kScript = R"ps(param(
  [Parameter(Mandatory = $true)][string]$ExePath,
  [Parameter(Mandatory = $true)][string]$AppId,
  [Parameter(Mandatory = $true)][string]$DisplayName
)
$ErrorActionPreference = 'Stop'
trap { [Console]::Error.WriteLine($_); exit 1 }

$programs = [Environment]::GetFolderPath('Programs')
$lnk = Join-Path $programs ($DisplayName + '.lnk')

$shell = New-Object -ComObject WScript.Shell
$sc = $shell.CreateShortcut($lnk)
$sc.TargetPath = $ExePath
$sc.WorkingDirectory = Split-Path -Parent $ExePath
$sc.Description = $DisplayName
$sc.Save()

Add-Type -TypeDefinition @'
using System;
using System.Runtime.InteropServices;

public static class TandrilAppId {
  [StructLayout(LayoutKind.Sequential, Pack = 4)]
  struct PropertyKey { public Guid fmtid; public uint pid; }

  [StructLayout(LayoutKind.Explicit)]
  struct PropVariant {
    [FieldOffset(0)] public ushort vt;
    [FieldOffset(8)] public IntPtr p;
    [FieldOffset(16)] public IntPtr unused;
  }

  [ComImport, Guid("886D8EEB-8CF2-4446-8D02-CDBA1DBDCF99"),
   InterfaceType(ComInterfaceType.InterfaceIsIUnknown)]
  interface IPropertyStore {
    [PreserveSig] int GetCount(out uint count);
    [PreserveSig] int GetAt(uint index, out PropertyKey key);
    [PreserveSig] int GetValue(ref PropertyKey key, out PropVariant value);
    [PreserveSig] int SetValue(ref PropertyKey key, ref PropVariant value);
    [PreserveSig] int Commit();
  }

  [DllImport("shell32.dll", CharSet = CharSet.Unicode, PreserveSig = false)]
  static extern void SHGetPropertyStoreFromParsingName(
      string path, IntPtr bindCtx, int flags, ref Guid iid,
      [MarshalAs(UnmanagedType.Interface)] out IPropertyStore store);

  public static void Set(string lnk, string appId) {
    Guid iid = typeof(IPropertyStore).GUID;
    IPropertyStore store;
    SHGetPropertyStoreFromParsingName(lnk, IntPtr.Zero, 2, ref iid, out store);
    PropertyKey key = new PropertyKey();
    key.fmtid = new Guid("9F4C2855-9F79-4B39-A8D0-E1D42DE1D5F3");
    key.pid = 5;
    PropVariant v = new PropVariant();
    v.vt = 31;
    v.p = Marshal.StringToCoTaskMemUni(appId);
    try {
      Marshal.ThrowExceptionForHR(store.SetValue(ref key, ref v));
      Marshal.ThrowExceptionForHR(store.Commit());
    } finally {
      Marshal.FreeCoTaskMem(v.p);
      Marshal.ReleaseComObject(store);
    }
  }
}
'@

[TandrilAppId]::Set($lnk, $AppId)
)ps";

#ifndef _WIN32
// A newline inside a value would begin another line of the entry, so callers refuse such text.
bool hasControl(std::string_view s) {
  // Unsigned matters here: UTF-8 bytes from 0x80 up would be negative in a signed char and pass
  // for controls.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// A string value of a desktop entry.
std::string entryValue(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\')
      out += "\\\\";
    else
      out += c;
  }
  // Readers skip blanks after the '=', so a leading space is written as \s. This has to follow the
  // loop, which would double its backslash. For example, a space followed by a\b becomes \sa\\b.
  if (!out.empty() && out.front() == ' ') out.replace(0, 1, "\\s");
  return out;
}

// One argument of an Exec line, quoted (before the value's own escapes).
std::string execArg(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // These four need a backslash inside double quotes; a percent sign is doubled instead, since a
    // single one starts a field code such as %f. So /opt/a$b 5% becomes "/opt/a\$b 5%%".
    if (c == '"' || c == '`' || c == '$' || c == '\\')
      out += '\\', out += c;
    else if (c == '%')
      out += "%%";
    else
      out += c;
  }
  return out + "\"";
}

bool plainId(std::string_view id) {
  // The id becomes a file name. '/' is outside the set allowed below, so the name cannot lead to
  // another folder, and 200 bytes plus ".desktop" stay under the usual limit of 255.
  if (id.empty() || id.size() > 200 || id.front() == '.' || id.find("..") != std::string_view::npos) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

#endif

}  // namespace

#ifndef _WIN32
base::Result<std::string> DesktopEntryText(const fs::path& exe, std::string_view appId, std::string_view displayName) {
  if (!plainId(appId)) return base::Error("bad application id: " + std::string(appId));
  const std::string exeText = base::PathToUTF8(exe);
  if (!exe.is_absolute() || hasControl(exeText)) return base::Error("bad executable path: " + exeText);
  if (displayName.empty() || hasControl(displayName)) return base::Error("bad display name");
  std::string t = "[Desktop Entry]\n";
  t += "Type=Application\n";
  t += "Version=1.0\n";
  t += "Name=" + entryValue(displayName) + "\n";
  t += "Comment=" + entryValue(displayName) + "\n";
  // Two layers in this order: execArg quotes for the command line, then entryValue doubles the
  // backslashes that this added. A '$' in the path ends up behind two backslashes, and a reader
  // undoes the layers in reverse.
  t += "Exec=" + entryValue(execArg(exeText)) + "\n";
  // The parent is part of the path checked above, so it needs no control check of its own.
  t += "Path=" + entryValue(base::PathToUTF8(exe.parent_path())) + "\n";
  t += "Terminal=false\n";
  t += "StartupNotify=false\n";
  t += "X-GNOME-UsesNotifications=true\n";
  return t;
}

DesktopEntryRegistrar::DesktopEntryRegistrar() = default;

DesktopEntryRegistrar::DesktopEntryRegistrar(fs::path applicationsDir) : dir_(std::move(applicationsDir)) {}

std::optional<RegisterFailure> DesktopEntryRegistrar::Register(const fs::path& exe, std::string_view appId,
                                                               std::string_view displayName) {
  // Working on a copy leaves dir_ unset, so DataDir() is asked again on each call.
  std::optional<fs::path> dir = dir_;
  if (!dir) {
    if (auto data = DataDir()) dir = *data / "applications";
  }
  if (!dir) return RegisterFailure{base::Error("no applications folder for this user"), false, {}};
  // Built before MakeDirs, so that refused values leave no new folder behind.
  auto text = DesktopEntryText(exe, appId, displayName);
  if (!text) return RegisterFailure{text.error(), false, {}};
  if (auto err = MakeDirs(*dir, 0700)) return RegisterFailure{err, false, {}};
  // DesktopEntryText has already checked the id, so it is fit to be a file name here. The same id
  // gives the same name, which is how a later call replaces the entry.
  if (auto err = base::WriteFileAtomic(*dir / base::PathFromUTF8(std::string(appId) + ".desktop"), *text, 0644))
    return RegisterFailure{err, false, {}};
  return std::nullopt;
}

ScriptRegistrar::ScriptRegistrar(std::string interpreter, fs::path tempDir, std::string script)
    : interpreter_(std::move(interpreter)), temp_(std::move(tempDir)), script_(std::move(script)) {}

std::optional<RegisterFailure> ScriptRegistrar::Register(const fs::path& exe, std::string_view appId,
                                                         std::string_view displayName) {
  // Counts as a tool that could not be started, hence atRun is true although nothing ran.
  if (!base::PathFromUTF8(interpreter_).is_absolute())
    return RegisterFailure{base::Error("start " + interpreter_ + ": not a full path"), true, {}};
  auto rnd = base::RandomBytes(8);
  if (!rnd) return RegisterFailure{rnd.error(), false, {}};
  const fs::path script = temp_ / base::PathFromUTF8("tandril-aumid-" + base::ToHex(*rnd) + ".ps1");
  {
    // The inner block ends the file's use before the interpreter has to open it.
    auto f = base::CreateExclusive(script, 0600);
    if (!f) return RegisterFailure{f.error(), false, {}};
    base::Error err = f->Write(base::AsBytes(script_));
    // Close runs even after a failed write, but its error is kept only when the write had none, so
    // the first cause is reported.
    if (base::Error cerr = f->Close(); !err) err = cerr;
    if (err) {
      // The Remove guard does not exist yet, so this path deletes the file itself.
      std::error_code ec;
      fs::remove(script, ec);
      return RegisterFailure{err, false, {}};
    }
  }
  // Declared only once the file is known to be ours: a failed CreateExclusive must not delete
  // somebody else's file. It fires after Wait below, so the script stays in place while the
  // interpreter runs.
  struct Remove {
    fs::path p;
    ~Remove() {
      std::error_code ec;
      fs::remove(p, ec);
    }
  } remove{script};

  base::Command cmd;
  // PowerShell hands everything after the -File path to the script, so its own options must come
  // first. The last three names must match the script's param block.
  cmd.args = {interpreter_,  "-ExecutionPolicy", "Bypass",           "-NonInteractive", "-File",
              base::PathToUTF8(script), "-ExePath",       base::PathToUTF8(exe),       "-AppId",          std::string(appId),
              "-DisplayName", std::string(displayName)};
  cmd.out = base::Output::Capture();
  // Joined to the captured stdout, so the trap's message reaches RegisterFailure::output.
  cmd.err = base::Output::Stdout();
  auto proc = base::Process::Start(cmd);
  if (!proc) return RegisterFailure{proc.error(), true, {}};
  const base::ExitStatus st = proc->Wait();
  if (!st.Success()) return RegisterFailure{base::Error(st.Text()), true, proc->Out()};
  return std::nullopt;
}
#endif

std::string_view ShortcutScript() { return kScript; }

std::string WindowsPowerShellPath() {
  const char* root = std::getenv("SystemRoot");
  // An unset and an empty variable are treated alike and give the usual folder.
  std::string r = root && *root ? root : "C:\\Windows";
  return r + "\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
}

NotifyRegistrar& NotifyRegistrar::System() {
#ifdef _WIN32
  static ShortcutRegistrar r;
#else
  static DesktopEntryRegistrar r;
#endif
  return r;
}

void FakeNotifyRegistrar::Answer(std::optional<RegisterFailure> r) {
  std::lock_guard<std::mutex> l(mu_);
  answer_ = std::move(r);
}

std::vector<FakeNotifyRegistrar::Call> FakeNotifyRegistrar::Calls() const {
  std::lock_guard<std::mutex> l(mu_);
  return calls_;
}

std::optional<RegisterFailure> FakeNotifyRegistrar::Register(const fs::path& exe, std::string_view appId,
                                                             std::string_view displayName) {
  std::lock_guard<std::mutex> l(mu_);
  // Recorded before answering, so calls that are told to fail are listed too. The views are copied
  // because their text may not outlive the call.
  calls_.push_back({exe, std::string(appId), std::string(displayName)});
  return answer_;
}

}  // namespace platform
