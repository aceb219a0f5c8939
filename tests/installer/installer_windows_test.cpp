// The installer run as a user runs it: installed into the user's profile, upgraded over a
// running program, uninstalled. The installers next to this program carry stand-ins of
// tandril.exe at 4.3.3 and 4.3.4. They change the profile's real folders, so the tests run
// only under Wine, whose prefix is the test run's own.
#include <windows.h>
#include <knownfolders.h>
#include <winioctl.h>
#include <objbase.h>
#include <objidl.h>
#include <propkey.h>
#include <propsys.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const wchar_t kUninstallKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tandril";
const wchar_t kSwitches[] = L"/SILENT /SP- /SUPPRESSMSGBOXES /NORESTART /CLOSEAPPLICATIONS";

fs::path knownFolder(REFKNOWNFOLDERID id) {
  PWSTR p = nullptr;
  fs::path out;
  if (SUCCEEDED(::SHGetKnownFolderPath(id, KF_FLAG_CREATE, nullptr, &p)) && p) out = p;
  ::CoTaskMemFree(p);
  return out;
}

fs::path here() {
  wchar_t buf[MAX_PATH * 2];
  const DWORD n = ::GetModuleFileNameW(nullptr, buf, MAX_PATH * 2);
  return fs::path(std::wstring(buf, n)).parent_path();
}

fs::path installDir() { return knownFolder(FOLDERID_LocalAppData) / L"Programs" / L"Tandril"; }
fs::path configDir() { return knownFolder(FOLDERID_RoamingAppData) / L"Tandril"; }
fs::path cacheDir() { return knownFolder(FOLDERID_LocalAppData) / L"Tandril"; }
fs::path shortcut() { return knownFolder(FOLDERID_Programs) / L"Tandril.lnk"; }
fs::path setup(const char* version) {
  return here() / (L"stand-in-" + std::wstring(version, version + std::strlen(version)) + L"-setup.exe");
}

bool same(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec);
}

std::wstring quoted(const fs::path& p) { return L"\"" + p.native() + L"\""; }

bool underWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
}

struct Proc {
  PROCESS_INFORMATION pi{};
  bool ok = false;
  Proc() = default;
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;
  ~Proc() {
    if (!ok) return;
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
  }
  // The exit status, or none when it still runs after `wait`.
  std::optional<DWORD> Wait(std::chrono::milliseconds wait) const {
    if (::WaitForSingleObject(pi.hProcess, DWORD(wait.count())) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    ::GetExitCodeProcess(pi.hProcess, &code);
    return code;
  }
};

// Starts a command line; with `job`, inside it (suspended until assigned, so that every
// process it starts is in the job too).
void start(Proc& p, std::wstring cmd, HANDLE job = nullptr, HANDLE out = nullptr) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  if (out) {
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = out;
    si.hStdError = out;
    si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  }
  p.ok = ::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, out != nullptr, job ? CREATE_SUSPENDED : 0, nullptr,
                          nullptr, &si, &p.pi);
  if (p.ok && job) {
    ::AssignProcessToJobObject(job, p.pi.hProcess);
    ::ResumeThread(p.pi.hThread);
  }
}

// Runs a command line to its end: the exit status, or none after two minutes.
std::optional<DWORD> run(const std::wstring& cmd) {
  Proc p;
  start(p, cmd);
  if (!p.ok) return std::nullopt;
  return p.Wait(120s);
}

// Runs a command line and every process it starts to their end (the uninstaller runs on
// from a copy of itself); false when they still run after two minutes.
bool runAll(const std::wstring& cmd) {
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  if (!job) return false;
  Proc p;
  start(p, cmd, job);
  bool ended = false;
  for (auto until = std::chrono::steady_clock::now() + 120s; p.ok && std::chrono::steady_clock::now() < until;) {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
    if (!::QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info, nullptr)) break;
    if (info.ActiveProcesses == 0) {
      ended = true;
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  ::CloseHandle(job);
  return ended;
}

bool eventually(const std::function<bool()>& pred, std::chrono::seconds wait = 30s) {
  for (auto until = std::chrono::steady_clock::now() + wait; std::chrono::steady_clock::now() < until;) {
    if (pred()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return pred();
}

// What the installed tandril.exe prints for --version.
std::string installedVersion() {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!::CreatePipe(&r, &w, &sa, 0)) return "";
  ::SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
  Proc p;
  start(p, quoted(installDir() / L"tandril.exe") + L" --version", nullptr, w);
  ::CloseHandle(w);
  std::string out;
  char buf[256];
  DWORD n = 0;
  while (p.ok && ::ReadFile(r, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  ::CloseHandle(r);
  if (p.ok) p.Wait(30s);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::optional<std::wstring> regText(const wchar_t* name) {
  wchar_t buf[1024];
  DWORD size = sizeof buf;
  if (::RegGetValueW(HKEY_CURRENT_USER, kUninstallKey, name, RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS)
    return std::nullopt;
  return std::wstring(buf);
}

bool uninstallKeyExists() {
  HKEY k = nullptr;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, kUninstallKey, 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  ::RegCloseKey(k);
  return true;
}

struct Shortcut {
  std::wstring target, folder;
  std::optional<std::wstring> appId;  // none where the shell keeps no properties (Wine)
};

Shortcut readShortcut(const fs::path& lnk) {
  Shortcut out;
  IShellLinkW* link = nullptr;
  if (FAILED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void**>(&link))))
    return out;
  IPersistFile* file = nullptr;
  if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
    if (SUCCEEDED(file->Load(lnk.c_str(), STGM_READ))) {
      wchar_t buf[MAX_PATH * 2] = {};
      if (SUCCEEDED(link->GetPath(buf, MAX_PATH * 2, nullptr, 0))) out.target = buf;
      if (SUCCEEDED(link->GetWorkingDirectory(buf, MAX_PATH * 2))) out.folder = buf;
      IPropertyStore* store = nullptr;
      if (SUCCEEDED(link->QueryInterface(IID_IPropertyStore, reinterpret_cast<void**>(&store)))) {
        PROPVARIANT v;
        ::PropVariantInit(&v);
        const HRESULT hr = store->GetValue(PKEY_AppUserModel_ID, &v);
        if (hr != E_NOTIMPL) out.appId = SUCCEEDED(hr) && v.vt == VT_LPWSTR && v.pwszVal ? v.pwszVal : L"";
        ::PropVariantClear(&v);
        store->Release();
      }
    }
    file->Release();
  }
  link->Release();
  return out;
}

// The file's version resource: the fixed version and the product version text.
std::pair<std::string, std::wstring> fileVersion(const fs::path& p) {
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(p.c_str(), &ignored);
  if (size == 0) return {};
  std::vector<char> data(size);
  if (!::GetFileVersionInfoW(p.c_str(), 0, size, data.data())) return {};
  std::pair<std::string, std::wstring> out;
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  if (::VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &len) && fixed) {
    std::ostringstream s;
    s << HIWORD(fixed->dwProductVersionMS) << '.' << LOWORD(fixed->dwProductVersionMS) << '.'
      << HIWORD(fixed->dwProductVersionLS) << '.' << LOWORD(fixed->dwProductVersionLS);
    out.first = s.str();
  }
  struct Lang {
    WORD lang, codepage;
  }* langs = nullptr;
  if (::VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&langs), &len) &&
      len >= sizeof(Lang)) {
    wchar_t key[64];
    swprintf(key, 64, L"\\StringFileInfo\\%04x%04x\\ProductVersion", langs[0].lang, langs[0].codepage);
    wchar_t* text = nullptr;
    if (::VerQueryValueW(data.data(), key, reinterpret_cast<void**>(&text), &len) && text) out.second = text;
  }
  return out;
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string read(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Every file under a folder with its content, by path relative to it.
std::map<std::wstring, std::string> tree(const fs::path& dir) {
  std::map<std::wstring, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file()) out[fs::relative(it->path(), dir).native()] = read(it->path());
  return out;
}

// The path on the file system under Wine, for its commands; empty elsewhere.
std::wstring unixPath(const fs::path& p) {
  using unixName = char*(CDECL*)(LPCWSTR);
  const auto toUnix = reinterpret_cast<unixName>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!toUnix) return {};
  char* u = toUnix(p.c_str());
  std::wstring out;
  if (u) {
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, u, -1, nullptr, 0);
    if (n > 1) {
      out.resize(size_t(n));
      ::MultiByteToWideChar(CP_UTF8, 0, u, -1, out.data(), n);
      out.resize(size_t(n - 1));
    }
  }
  ::HeapFree(::GetProcessHeap(), 0, u);
  return out;
}

// Runs a command of the system under Wine (which goes on by itself: the caller waits for
// what it does).
bool unixCommand(const std::wstring& args) {
  Proc p;
  start(p, L"Z:\\bin\\" + args);
  return p.ok;
}

// Makes `link` a junction to the folder `target`. Where the system makes none (Wine), a
// symbolic link of the file system under it, which Wine shows as a reparse point too.
bool makeJunction(const fs::path& link, const fs::path& target) {
  if (::CreateDirectoryW(link.c_str(), nullptr)) {
    HANDLE h = ::CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      // REPARSE_DATA_BUFFER of a mount point: the substitute name "\??\<target>", then
      // the print name "<target>", each ended by a zero.
      const std::wstring sub = L"\\??\\" + target.native(), print = target.native();
      const USHORT subBytes = USHORT(sub.size() * 2), printBytes = USHORT(print.size() * 2);
      std::vector<BYTE> buf(16 + subBytes + 2 + printBytes + 2);
      auto put = [&](size_t at, auto v) { std::memcpy(&buf[at], &v, sizeof v); };
      put(0, DWORD(IO_REPARSE_TAG_MOUNT_POINT));
      put(4, USHORT(buf.size() - 8));
      put(8, USHORT(0));
      put(10, subBytes);
      put(12, USHORT(subBytes + 2));
      put(14, printBytes);
      std::memcpy(&buf[16], sub.data(), subBytes);
      std::memcpy(&buf[16 + subBytes + 2], print.data(), printBytes);
      DWORD n = 0;
      const BOOL ok = ::DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(), DWORD(buf.size()), nullptr, 0, &n, nullptr);
      ::CloseHandle(h);
      if (ok) return true;
    }
    ::RemoveDirectoryW(link.c_str());
  }
  const std::wstring from = unixPath(target), to = unixPath(link);
  if (from.empty() || to.empty() || !unixCommand(L"ln -sT \"" + from + L"\" \"" + to + L"\"")) return false;
  for (int i = 0; i < 100; i++) {
    const DWORD attrs = ::GetFileAttributesW(link.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES) return (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Removes the link itself, never what it leads to.
void removeLink(const fs::path& link) {
  ::RemoveDirectoryW(link.c_str());
  if (::GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES) return;
  const std::wstring path = unixPath(link);
  if (path.empty() || !unixCommand(L"rm -f \"" + path + L"\"")) return;
  for (int i = 0; i < 100 && ::GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES; i++)
    std::this_thread::sleep_for(50ms);
}

class Installer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!underWine()) GTEST_SKIP() << "changes the user's profile: runs only in a test run's own Wine prefix";
    ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    com_ = true;
    for (const char* v : {"4.3.3", "4.3.4"}) ASSERT_TRUE(fs::is_regular_file(setup(v))) << setup(v);
    clean();
    log_ = fs::temp_directory_path() / (L"stand-in-" + std::to_wstring(::GetCurrentProcessId()) + L".log");
    fs::remove(log_);
    ::SetEnvironmentVariableW(L"TANDRIL_STAND_IN_LOG", log_.c_str());
  }
  void TearDown() override {
    if (!com_) return;
    stopStandIns();
    clean();
    std::error_code ec;
    fs::remove(log_, ec);
    ::CoUninitialize();
  }

  // Ends every stand-in still running: asked first, then ended.
  void stopStandIns() {
    const UINT quit = ::RegisterWindowMessageW(L"Tandril.Instance.Quit");
    for (int i = 0; i < 50; i++) {
      HWND w = ::FindWindowW(L"Tandril.Instance", nullptr);
      if (!w) return;
      DWORD pid = 0;
      ::GetWindowThreadProcessId(w, &pid);
      ::PostMessageW(w, quit, 0, 0);
      if (HANDLE h = ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid)) {
        if (::WaitForSingleObject(h, 3000) != WAIT_OBJECT_0) ::TerminateProcess(h, 9);
        ::WaitForSingleObject(h, 3000);
        ::CloseHandle(h);
      }
    }
  }

  static void clean() {
    std::error_code ec;
    // Links first, so that nothing is removed through them.
    for (const fs::path& dir : {configDir(), cacheDir()})
      for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        if (const DWORD attrs = ::GetFileAttributesW(it->path().c_str());
            attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT))
          removeLink(it->path());
    for (const fs::path& p : {installDir(), configDir(), cacheDir(), downloads(), others()}) fs::remove_all(p, ec);
    fs::remove(shortcut(), ec);
    ::RegDeleteTreeW(HKEY_CURRENT_USER, kUninstallKey);
  }

  // Without /CLOSEAPPLICATIONS: a silent run with it starts Tandril when done, as an update does.
  static void install(const char* version, const std::wstring& switches = L"/SILENT /SP- /SUPPRESSMSGBOXES /NORESTART") {
    ASSERT_EQ(run(quoted(setup(version)) + L" " + switches), DWORD(0)) << "setup " << version;
  }

  // Waits until the stand-in's log has the line.
  bool logged(const std::string& line, std::chrono::seconds wait = 30s) {
    for (auto until = std::chrono::steady_clock::now() + wait; std::chrono::steady_clock::now() < until;) {
      std::istringstream s(read(log_));
      for (std::string l; std::getline(s, l);)
        if (l.rfind(line, 0) == 0) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // The user's data of a client that ran for a while.
  void writeUserData() {
    write(configDir() / L"config.json", R"({"token":"t-1","device_key":"k-1","check_updates":true})");
    write(configDir() / L"tandril.log", "2026-12-17 05:00:00 started\n");
    write(configDir() / L"received-ids", "42\n");
    write(configDir() / L"received" / L"\u56fe\u7247.png", "png");
    write(cacheDir() / L"update" / L"Tandril-4.3.4-setup.exe", "old download");
    write(downloads() / L"got.txt", "received");
  }
  static fs::path downloads() { return knownFolder(FOLDERID_Downloads) / L"Tandril"; }
  // A folder of files that are not the program's (in the prefix: Wine's Documents folder
  // may be the home folder of the system under it).
  static fs::path others() { return knownFolder(FOLDERID_LocalAppData) / L"not-tandril"; }

  fs::path log_;
  bool com_ = false;
};

TEST_F(Installer, InstallsForTheUserWithShortcutAndUninstallEntry) {
  const auto [fixed, product] = fileVersion(setup("4.3.3"));
  EXPECT_EQ(fixed, "4.3.3.0");
  EXPECT_EQ(product, L"4.3.3");

  install("4.3.3");
  EXPECT_TRUE(fs::is_regular_file(installDir() / L"tandril.exe"));
  EXPECT_TRUE(fs::is_regular_file(installDir() / L"Tandril\u8bed\u97f3.exe"));
  EXPECT_TRUE(fs::is_regular_file(installDir() / L"uninstall.exe"));
  EXPECT_EQ(installedVersion(), "Tandril 4.3.3");

  ASSERT_TRUE(fs::is_regular_file(shortcut()));
  const Shortcut s = readShortcut(shortcut());
  EXPECT_TRUE(same(s.target, installDir() / L"tandril.exe")) << s.target;
  EXPECT_TRUE(same(s.folder, installDir())) << s.folder;
  if (s.appId) {
    EXPECT_EQ(*s.appId, L"app.tandril.client");
  }

  EXPECT_EQ(regText(L"DisplayName"), L"Tandril");
  EXPECT_EQ(regText(L"DisplayVersion"), L"4.3.3");
  EXPECT_EQ(regText(L"Publisher"), L"Tandril");
  EXPECT_EQ(regText(L"UninstallString"), quoted(installDir() / L"uninstall.exe"));
  ASSERT_TRUE(regText(L"InstallLocation"));
  EXPECT_TRUE(same(*regText(L"InstallLocation"), installDir()));
}

TEST_F(Installer, UpgradeClosesTheRunningProgramKeepsTheDataAndReopensIt) {
  install("4.3.3");
  writeUserData();
  const auto configBefore = tree(configDir()), cacheBefore = tree(cacheDir()), downloadsBefore = tree(downloads());

  Proc old;
  start(old, quoted(installDir() / L"tandril.exe"));
  ASSERT_TRUE(old.ok);
  ASSERT_TRUE(logged("ready 4.3.3"));

  install("4.3.4", kSwitches);
  // Asked to quit through its window, it ended of its own accord before its files changed.
  EXPECT_EQ(old.Wait(10s), DWORD(0));
  EXPECT_TRUE(logged("quit " + std::to_string(old.pi.dwProcessId), 1s));
  EXPECT_EQ(installedVersion(), "Tandril 4.3.4");
  EXPECT_EQ(regText(L"DisplayVersion"), L"4.3.4");
  EXPECT_EQ(tree(configDir()), configBefore);
  EXPECT_EQ(tree(cacheDir()), cacheBefore);
  EXPECT_EQ(tree(downloads()), downloadsBefore);
  // The program it closed runs again, the new one.
  EXPECT_TRUE(logged("ready 4.3.4"));
}

TEST_F(Installer, UpgradeStopsWhenTheRunningProgramDoesNotQuit) {
  install("4.3.3");
  Proc stuck;
  start(stuck, quoted(installDir() / L"tandril.exe") + L" --ignore-quit");
  ASSERT_TRUE(stuck.ok);
  ASSERT_TRUE(logged("ready 4.3.3"));

  const std::optional<DWORD> code = run(quoted(setup("4.3.4")) + L" " + kSwitches);
  ASSERT_TRUE(code);
  EXPECT_NE(*code, DWORD(0)) << "a failed upgrade reported success";
  EXPECT_TRUE(logged("quit"));
  EXPECT_EQ(stuck.Wait(0ms), std::nullopt);
  ::TerminateProcess(stuck.pi.hProcess, 9);
  stuck.Wait(10s);
  EXPECT_EQ(installedVersion(), "Tandril 4.3.3");
  EXPECT_EQ(regText(L"DisplayVersion"), L"4.3.3");
}

// A file of the program that cannot be replaced (the voice helper in use) stops the upgrade
// before the old version is broken: its files stay as they were, and it runs again.
TEST_F(Installer, UpgradeThatCannotReplaceAFileKeepsTheOldVersionWholeAndRunning) {
  install("4.3.3");
  const auto before = tree(installDir());
  ASSERT_EQ(before.size(), 3u);
  Proc old;
  start(old, quoted(installDir() / L"tandril.exe"));
  ASSERT_TRUE(old.ok);
  ASSERT_TRUE(logged("ready 4.3.3"));

  // Open as a running program's image is: read, shared for reading only.
  HANDLE voice = ::CreateFileW((installDir() / L"Tandril\u8bed\u97f3.exe").c_str(), GENERIC_READ, FILE_SHARE_READ,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(voice, INVALID_HANDLE_VALUE);
  const std::optional<DWORD> code = run(quoted(setup("4.3.4")) + L" " + kSwitches);
  ::CloseHandle(voice);
  ASSERT_TRUE(code);
  EXPECT_NE(*code, DWORD(0)) << "a failed upgrade reported success";
  EXPECT_EQ(old.Wait(10s), DWORD(0));
  EXPECT_EQ(tree(installDir()), before) << "the old version's files changed";
  EXPECT_EQ(installedVersion(), "Tandril 4.3.3");
  EXPECT_EQ(regText(L"DisplayVersion"), L"4.3.3");
  // The program it closed runs again: the old one, in a process of its own.
  EXPECT_TRUE(eventually([&] {
    const std::string log = read(log_);
    return log.find("ready 4.3.3", log.find("quit " + std::to_string(old.pi.dwProcessId))) != std::string::npos;
  })) << read(log_);
  EXPECT_NE(::FindWindowW(L"Tandril.Instance", nullptr), nullptr);
}

TEST_F(Installer, UninstallRemovesTheProgramAndShortcutAndKeepsTheData) {
  install("4.3.3");
  writeUserData();
  const auto configBefore = tree(configDir()), cacheBefore = tree(cacheDir());
  Proc running;
  start(running, quoted(installDir() / L"tandril.exe"));
  ASSERT_TRUE(logged("ready 4.3.3"));

  ASSERT_TRUE(runAll(quoted(installDir() / L"uninstall.exe") + L" /S"));
  EXPECT_EQ(running.Wait(10s), DWORD(0));
  EXPECT_FALSE(fs::exists(installDir())) << "left behind: " << tree(installDir()).size() << " files";
  EXPECT_FALSE(fs::exists(shortcut()));
  EXPECT_FALSE(uninstallKeyExists());
  EXPECT_EQ(tree(configDir()), configBefore);
  EXPECT_EQ(tree(cacheDir()), cacheBefore);
}

TEST_F(Installer, UninstallAskedToRemoveTheDataKeepsReceivedFiles) {
  install("4.3.3");
  writeUserData();
  // A file of the user's own in the install folder stays, and so does the folder.
  write(installDir() / L"notes.txt", "mine");

  ASSERT_TRUE(runAll(quoted(installDir() / L"uninstall.exe") + L" /S /REMOVEDATA"));
  EXPECT_EQ(tree(installDir()), (std::map<std::wstring, std::string>{{L"notes.txt", "mine"}}));
  EXPECT_EQ(tree(configDir()), (std::map<std::wstring, std::string>{{L"received\\\u56fe\u7247.png", "png"}}));
  EXPECT_FALSE(fs::exists(cacheDir()));
  EXPECT_EQ(read(downloads() / L"got.txt"), "received");
}

// Removing the data takes the program's own entries and follows no link: a junction in the
// settings folder (under another name, or under the name of the diagnostics folder) leads to
// files that stay.
TEST_F(Installer, UninstallRemovingTheDataFollowsNoJunction) {
  install("4.3.3");
  writeUserData();
  write(configDir() / L"\u8bca\u65ad" / L"Tandril\u8bca\u65ad-4.3.3-20261217-0500.zip", "archive");
  write(others() / L"linked" / L"mine.txt", "mine");
  write(others() / L"linked" / L"config.json", "theirs");
  write(others() / L"linked" / L"sub" / L"tandril.log", "theirs");
  write(others() / L"diag" / L"Tandril\u8bca\u65ad-4.3.3-20261217-0600.zip", "theirs");
  write(others() / L"update" / L"Tandril-4.3.4-setup.exe", "theirs");
  ASSERT_TRUE(makeJunction(configDir() / L"linked", others() / L"linked"));
  ASSERT_TRUE(makeJunction(cacheDir() / L"elsewhere", others() / L"update"));
  const auto theirs = tree(others());
  ASSERT_EQ(theirs.size(), 5u);

  ASSERT_TRUE(runAll(quoted(installDir() / L"uninstall.exe") + L" /S /REMOVEDATA"));
  EXPECT_EQ(tree(others()), theirs);
  EXPECT_FALSE(fs::exists(configDir() / L"config.json"));
  EXPECT_FALSE(fs::exists(configDir() / L"tandril.log"));
  EXPECT_FALSE(fs::exists(configDir() / L"\u8bca\u65ad"));
  EXPECT_EQ(read(configDir() / L"received" / L"\u56fe\u7247.png"), "png");
  EXPECT_FALSE(fs::exists(cacheDir() / L"update"));

  // The diagnostics folder itself a link: the archives it leads to stay.
  install("4.3.3");
  ASSERT_TRUE(makeJunction(configDir() / L"\u8bca\u65ad", others() / L"diag"));
  ASSERT_TRUE(runAll(quoted(installDir() / L"uninstall.exe") + L" /S /REMOVEDATA"));
  EXPECT_EQ(tree(others()), theirs);
}

}  // namespace
