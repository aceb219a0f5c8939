// The shell's user folders of one test process moved into a temporary home: the current
// user's registry key is mapped, for this process alone, to a key of its own whose
// "User Shell Folders" name the new places.
#include <windows.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include <cstdio>
#include <string>

#include "tests/platform/scoped_env.h"

namespace testenv {

namespace {

const wchar_t kTestsKey[] = L"Software\\Tandril-tests";
const wchar_t kFoldersKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";

std::wstring privateKeyName(const std::filesystem::path& root) {
  return std::wstring(kTestsKey) + L"\\" + root.filename().wstring();
}

std::filesystem::path knownFolder(REFKNOWNFOLDERID id) {
  PWSTR p = nullptr;
  std::filesystem::path out;
  if (SUCCEEDED(::SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &p)) && p) out = p;
  ::CoTaskMemFree(p);
  return out;
}

// The folders the client uses and where they go below the home: the roaming application
// data as XDG_CONFIG_HOME, the local one beside it, and Downloads.
struct folder {
  const wchar_t* name;  // its value in User Shell Folders
  const KNOWNFOLDERID* id;
  const wchar_t* below;
};
const folder kFolders[] = {
    {L"AppData", &FOLDERID_RoamingAppData, L"config"},
    {L"Local AppData", &FOLDERID_LocalAppData, L"local"},
    {L"{374DE290-123F-4565-9164-39C4925E467B}", &FOLDERID_Downloads, L"Downloads"},
};

void warn(const char* what, LSTATUS rc) { std::fprintf(stderr, "temporary home: %s failed (%ld)\n", what, long(rc)); }

}  // namespace

bool moveShellFolders(const std::filesystem::path& root) {
  HKEY own = nullptr;
  LSTATUS rc = ::RegCreateKeyExW(HKEY_CURRENT_USER, privateKeyName(root).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                 nullptr, &own, nullptr);
  if (rc != ERROR_SUCCESS) {
    warn("a registry key of its own", rc);
    return false;
  }
  bool ok = true;
  HKEY names = nullptr;
  rc = ::RegCreateKeyExW(own, kFoldersKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &names, nullptr);
  if (rc != ERROR_SUCCESS) {
    warn("the folders' key", rc);
    ok = false;
  }
  for (const folder& f : kFolders) {
    if (!ok) break;
    const std::wstring place = (root / f.below).wstring();
    rc = ::RegSetValueExW(names, f.name, 0, REG_SZ, reinterpret_cast<const BYTE*>(place.c_str()),
                          DWORD((place.size() + 1) * sizeof(wchar_t)));
    if (rc != ERROR_SUCCESS) {
      warn("a folder's value", rc);
      ok = false;
    }
  }
  if (names) ::RegCloseKey(names);
  if (ok) {
    rc = ::RegOverridePredefKey(HKEY_CURRENT_USER, own);
    if (rc != ERROR_SUCCESS) {
      warn("mapping the user's key", rc);
      ok = false;
    }
  }
  ::RegCloseKey(own);
  // The shell must now answer with the new places, else the test would use the user's own.
  for (const folder& f : kFolders) {
    if (!ok) break;
    const std::filesystem::path now = knownFolder(*f.id);
    if (now != root / f.below) {
      std::fprintf(stderr, "temporary home: the shell still gives %ls for %ls\n", now.c_str(), f.name);
      ok = false;
    }
  }
  if (!ok) restoreShellFolders(root);
  return ok;
}

void restoreShellFolders(const std::filesystem::path& root) {
  ::RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
  ::RegDeleteTreeW(HKEY_CURRENT_USER, privateKeyName(root).c_str());
  ::RegDeleteKeyW(HKEY_CURRENT_USER, privateKeyName(root).c_str());
  // Gone once no other test process has a home below it.
  ::RegDeleteKeyW(HKEY_CURRENT_USER, kTestsKey);
}

}  // namespace testenv
