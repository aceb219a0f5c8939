// The notification registration's Start-menu shortcut, read back through the shell.
#include <windows.h>
#include <objbase.h>
#include <objidl.h>
#include <propkey.h>
#include <propsys.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "base/pathutf8.h"
#include "base/utf.h"
#include "platform/notifyreg.h"
#include "platform/userdirs.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// The strings stay empty when a read fails, so a failed step shows up in the tests as a mismatch,
// not as a crash.
struct Shortcut {
  std::wstring target, folder, description;
  std::optional<std::wstring> appId;  // none where the shell keeps no properties (Wine)
};

// What the shell reads from the shortcut file.
Shortcut readShortcut(const fs::path& lnk) {
  // Each early way out returns this value with whatever was filled in so far. COM must already be
  // initialised on the calling thread, which the fixture's SetUp does.
  Shortcut out;
  IShellLinkW* link = nullptr;
  if (FAILED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void**>(&link))))
    return out;
  IPersistFile* file = nullptr;
  if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
    // Until Load has succeeded the link object is blank, so the getters are asked only inside this
    // branch.
    if (SUCCEEDED(file->Load(lnk.c_str(), STGM_READ))) {
      wchar_t buf[MAX_PATH * 2] = {};
      // The target as the shell finds it: through the shortcut's item list.
      PIDLIST_ABSOLUTE items = nullptr;
      // SUCCEEDED also accepts S_FALSE, which can come with no list, so the pointer is tested too
      // before it is turned into a path.
      if (SUCCEEDED(link->GetIDList(&items)) && items && ::SHGetPathFromIDListW(items, buf)) out.target = buf;
      ::CoTaskMemFree(items);
      // The buffer is shared by the three reads. Each result is copied into its own string before
      // the next call overwrites it.
      if (SUCCEEDED(link->GetWorkingDirectory(buf, MAX_PATH * 2))) out.folder = buf;
      if (SUCCEEDED(link->GetDescription(buf, MAX_PATH * 2))) out.description = buf;
      IPropertyStore* store = nullptr;
      if (SUCCEEDED(link->QueryInterface(IID_IPropertyStore, reinterpret_cast<void**>(&store)))) {
        PROPVARIANT v;
        ::PropVariantInit(&v);
        const HRESULT hr = store->GetValue(PKEY_AppUserModel_ID, &v);
        // Only E_NOTIMPL leaves the id unset here, which makes the id test skip. Other failures, a
        // value that is not a string or a null string give an empty id, so the comparison fails
        // instead of being skipped.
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

// Gives each test a COM apartment for readShortcut and a private folder whose Programs subfolder
// takes the place of the Start-menu one.
class Win32Shortcut : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    // The process id and the test's name keep test programs running side by side out of each
    // other's folders.
    dir_ = TempDir() / base::PathFromUTF8("notifyreg-" + std::to_string(::GetCurrentProcessId()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_ / L"Programs");
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code form does not throw, so a file still held open cannot turn the cleanup into a
    // failure.
    fs::remove_all(dir_, ec);
    ::CoUninitialize();
  }
  fs::path dir_;
};

// A file to point at.
void touch(const fs::path& p) {
  // An ofstream does not create missing folders, so the parents come first.
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

TEST_F(Win32Shortcut, PointsAtTheProgram) {
  // Chinese characters and a space in the folder name show that the path survives the trip through
  // the shortcut unchanged.
  const fs::path exe = dir_ / L"\u5e94\u7528 app" / L"tandril.exe";
  const fs::path copy = dir_ / L"copy" / L"tandril.exe";
  touch(exe);
  touch(copy);
  ShortcutRegistrar reg(dir_ / L"Programs");
  // Register gives nullopt on success and a failure value otherwise.
  ASSERT_EQ(reg.Register(exe, "Tandril.Desktop", "Tandril"), std::nullopt);
  const fs::path lnk = dir_ / L"Programs" / L"Tandril.lnk";
  ASSERT_TRUE(fs::is_regular_file(lnk));
  Shortcut s = readShortcut(lnk);
  EXPECT_EQ(s.target, exe.native());
  EXPECT_EQ(s.folder, exe.parent_path().native());
  EXPECT_EQ(s.description, L"Tandril");

  // The program from a copy elsewhere: the shortcut is overwritten and points to the copy.
  ASSERT_EQ(reg.Register(copy, "Tandril.Desktop", "Tandril"), std::nullopt);
  EXPECT_EQ(readShortcut(lnk).target, copy.native());
}

TEST_F(Win32Shortcut, CarriesTheApplicationId) {
  const fs::path exe = dir_ / L"tandril.exe";
  touch(exe);
  ShortcutRegistrar reg(dir_ / L"Programs");
  ASSERT_EQ(reg.Register(exe, "Tandril.Desktop", "Tandril"), std::nullopt);
  const std::optional<std::wstring> id = readShortcut(dir_ / L"Programs" / L"Tandril.lnk").appId;
  if (!id) GTEST_SKIP() << "this system's shortcut object keeps no properties (Wine): no id to read back";
  EXPECT_EQ(*id, L"Tandril.Desktop");
}

TEST_F(Win32Shortcut, RefusesUnsafeValues) {
  ShortcutRegistrar reg(dir_ / L"Programs");
  const fs::path exe = dir_ / L"tandril.exe";
  // Each row has one bad value among good ones, so a refusal can be put down to that value: two
  // ids, four names and one relative path.
  struct Case {
    fs::path exe;
    const char* id;
    const char* name;
  } cases[] = {
      {exe, "", "Tandril"},           {exe, "has space", "Tandril"}, {exe, "Tandril", "..\\evil"},
      {exe, "Tandril", "a/b"},        {exe, "Tandril", ""},          {exe, "Tandril", "x:y"},
      {L"relative.exe", "Tandril", "Tandril"},
  };
  for (const Case& c : cases) {
    auto fail = reg.Register(c.exe, c.id, c.name);
    ASSERT_TRUE(fail) << c.id << " / " << c.name;
    EXPECT_FALSE(fail->atRun);
    EXPECT_TRUE(fail->err);
  }
  EXPECT_TRUE(fs::is_empty(dir_ / L"Programs"));
  // The name "..\evil" joined to Programs would land one level up, at dir_\evil.lnk, where the
  // emptiness check above would not see it.
  EXPECT_FALSE(fs::exists(dir_ / L"evil.lnk"));
}

// The system's registrar writes into the user's Start-menu Programs folder.
TEST_F(Win32Shortcut, TheSystemFormUsesTheProgramsFolder) {
  PWSTR p = nullptr;
  ASSERT_TRUE(SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Programs, KF_FLAG_CREATE, nullptr, &p)));
  // The path is copied here because the shell's string is freed on the next line.
  const fs::path programs(p);
  ::CoTaskMemFree(p);
  // This test writes into the real Programs folder, so the process id keeps the name apart from
  // other shortcuts there.
  const std::string name = "tandril-test-" + std::to_string(::GetCurrentProcessId());
  const fs::path lnk = programs / base::PathFromUTF8(name + ".lnk");
  touch(dir_ / L"tandril.exe");
  ASSERT_EQ(NotifyRegistrar::System().Register(dir_ / L"tandril.exe", "Tandril.Test", name), std::nullopt);
  const Shortcut s = readShortcut(lnk);
  EXPECT_EQ(s.target, (dir_ / L"tandril.exe").native());
  // A missing id counts as a match, as the shell may keep none; an empty or different one still
  // fails.
  EXPECT_EQ(s.appId.value_or(L"Tandril.Test"), L"Tandril.Test");
  std::error_code ec;
  // The shortcut lies outside dir_, so TearDown does not remove it. The checks above are EXPECTs,
  // which let the test reach this line even when they fail.
  fs::remove(lnk, ec);
}

}  // namespace
}  // namespace platform
