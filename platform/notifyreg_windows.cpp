// The notification registration on Win32: a Start-menu shortcut made through the shell's
// shortcut object, with the application id in its property store.
#include <windows.h>
#include <knownfolders.h>
#include <objbase.h>
#include <objidl.h>
#include <propkey.h>
#include <propsys.h>
#include <shlobj.h>

#include "base/pathutf8.h"
#include "base/utf.h"
#include "platform/notifyreg.h"
#include "platform/win32_error.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

// Releases a COM interface when it goes.
template <class T>
struct Ref {
  // Filled through &p by the call that creates the interface; it stays null if nothing was stored.
  // A Ref must not be copied, as both copies would release the same reference.
  T* p = nullptr;
  ~Ref() {
    if (p) p->Release();
  }
  T* operator->() const { return p; }
};

// Turns a failed COM call into the result. atRun stays false because no separate tool is run in
// this form.
std::optional<RegisterFailure> failed(const std::string& what, HRESULT hr) {
  return RegisterFailure{base::Error(what + ": " + Win32ErrorText(DWORD(hr))), false, {}};
}

std::optional<RegisterFailure> refused(const std::string& what) { return RegisterFailure{base::Error(what), false, {}}; }

bool plainAppId(std::wstring_view id) {
  // The length counts UTF-16 units, as the id has been widened by then.
  if (id.empty() || id.size() > 128) return false;
  for (wchar_t c : id)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

// A name that stays one file in the folder: no separators, reserved characters or controls.
bool plainFileName(std::wstring_view n) {
  // With ".lnk" added, the longest name has 204 units, below the usual limit of 255 for one name.
  if (n.empty() || n.size() > 200 || n == L"." || n == L".." || n.back() == L'.' || n.back() == L' ') return false;
  for (wchar_t c : n)
    if (c < 0x20 || std::wstring_view(L"\\/:*?\"<>|").find(c) != std::wstring_view::npos) return false;
  return true;
}

std::optional<fs::path> programsFolder() {
  PWSTR p = nullptr;
  std::optional<fs::path> out;
  // The path is copied into out before the buffer is freed. The buffer has to be freed whether or
  // not the call succeeded, and CoTaskMemFree accepts null.
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Programs, KF_FLAG_CREATE, nullptr, &p)) && p && *p) out = fs::path(p);
  ::CoTaskMemFree(p);
  return out;
}

// COM for the calling thread, in a single-threaded apartment as the shell's objects want;
// a thread that has another apartment keeps it.
struct ComScope {
  // S_FALSE, for a thread already in such an apartment, is a success too and needs its own
  // CoUninitialize. RPC_E_CHANGED_MODE is a failure, so the destructor leaves the other
  // apartment's count alone.
  HRESULT hr = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  ~ComScope() {
    if (SUCCEEDED(hr)) ::CoUninitialize();
  }
};

// Fills one shell link object in memory through three of its interfaces, and writes the file only
// in the last step. An error before Save therefore leaves an existing shortcut as it was.
std::optional<RegisterFailure> writeShortcut(const fs::path& lnk, const fs::path& exe, const std::wstring& appId,
                                             const std::wstring& displayName) {
  Ref<IShellLinkW> link;
  HRESULT hr = ::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                  reinterpret_cast<void**>(&link.p));
  if (FAILED(hr)) return failed("shortcut object", hr);
  if (FAILED(hr = link->SetPath(exe.c_str()))) return failed("shortcut target", hr);
  if (FAILED(hr = link->SetWorkingDirectory(exe.parent_path().c_str()))) return failed("shortcut folder", hr);
  if (FAILED(hr = link->SetDescription(displayName.c_str()))) return failed("shortcut description", hr);

  Ref<IPropertyStore> store;
  if (FAILED(hr = link->QueryInterface(IID_IPropertyStore, reinterpret_cast<void**>(&store.p))))
    return failed("shortcut properties", hr);
  PROPVARIANT v;
  ::PropVariantInit(&v);
  // Includes the terminating null: an id of 5 characters takes 6 * 2 = 12 bytes.
  const size_t bytes = (appId.size() + 1) * sizeof(wchar_t);
  v.vt = VT_LPWSTR;
  // Must come from the COM task allocator, because PropVariantClear frees it with CoTaskMemFree.
  v.pwszVal = static_cast<LPWSTR>(::CoTaskMemAlloc(bytes));
  if (!v.pwszVal) return failed("application id", E_OUTOFMEMORY);
  std::copy(appId.c_str(), appId.c_str() + appId.size() + 1, v.pwszVal);
  // The result is kept and checked after the clear, so the string is freed on failure as well.
  hr = store->SetValue(PKEY_AppUserModel_ID, v);
  ::PropVariantClear(&v);
  if (FAILED(hr)) return failed("application id", hr);
  // Has to precede Save, so that the id is part of what goes into the file.
  if (FAILED(hr = store->Commit())) return failed("application id", hr);

  Ref<IPersistFile> file;
  if (FAILED(hr = link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file.p))))
    return failed("shortcut file", hr);
  if (FAILED(hr = file->Save(lnk.c_str(), TRUE))) return failed("save " + base::PathToUTF8(lnk), hr);
  return std::nullopt;
}

}  // namespace

ShortcutRegistrar::ShortcutRegistrar() = default;

ShortcutRegistrar::ShortcutRegistrar(fs::path programsDir) : dir_(std::move(programsDir)) {}

std::optional<RegisterFailure> ShortcutRegistrar::Register(const fs::path& exe, std::string_view appId,
                                                           std::string_view displayName) {
  const std::wstring id = base::ToWide(appId), name = base::ToWide(displayName);
  if (!plainAppId(id)) return refused("bad application id: " + std::string(appId));
  if (!plainFileName(name)) return refused("bad display name: " + std::string(displayName));
  if (!exe.is_absolute()) return refused("bad executable path: " + base::PathToUTF8(exe));
  // Must outlive the interfaces: writeShortcut releases its own before it returns, and only then
  // does this leave COM.
  ComScope com;
  std::optional<fs::path> dir = dir_ ? dir_ : programsFolder();
  if (!dir) return refused("no Start-menu Programs folder for this user");
  // The suffix is appended rather than set as an extension, so "App 1.2" gives "App 1.2.lnk" and
  // not "App 1.lnk".
  return writeShortcut(*dir / (name + L".lnk"), exe, id, name);
}

}  // namespace platform
