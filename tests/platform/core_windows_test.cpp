// User folders, locale and data protection on the Win32 calls.
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <fstream>

#include "base/pathutf8.h"
#include "platform/locale.h"
#include "platform/protect.h"
#include "platform/userdirs.h"
#include "tests/platform/win_acl.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

base::Bytes B(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

// Asks the shell directly, which gives the tests an expected value that does not come from the
// code under test. A failed call yields an empty path, which cannot equal an absolute folder.
fs::path known(REFKNOWNFOLDERID id) {
  PWSTR p = nullptr;
  fs::path out;
  if (SUCCEEDED(::SHGetKnownFolderPath(id, 0, nullptr, &p))) out = p;
  ::CoTaskMemFree(p);
  return out;
}

// A fresh folder under the temporary folder, removed with what is in it.
class TempFolder {
 public:
  TempFolder() {
    wchar_t name[32];
    swprintf(name, 32, L"tandril-test-%lu-%lu", ::GetCurrentProcessId(), ::GetTickCount());
    root_ = TempDir() / name;
    fs::create_directories(root_);
  }
  ~TempFolder() {
    // The error_code overload keeps a file system error, such as a file still open, from throwing
    // out of the destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

TEST(Win32UserDirs, KnownFolders) {
  // Pairs each function with the folder it must return. Cache, state and data share one local
  // folder, so callers cannot rely on these three being apart.
  struct Case {
    const char* what;
    std::optional<path> (*fn)();
    const KNOWNFOLDERID* id;
  };
  const Case cases[] = {{"home", HomeDir, &FOLDERID_Profile},
                        {"config", ConfigDir, &FOLDERID_RoamingAppData},
                        {"cache", CacheDir, &FOLDERID_LocalAppData},
                        {"state", StateDir, &FOLDERID_LocalAppData},
                        {"data", DataDir, &FOLDERID_LocalAppData},
                        {"downloads", DownloadsDir, &FOLDERID_Downloads}};
  for (const Case& c : cases) {
    auto got = c.fn();
    ASSERT_TRUE(got) << c.what;
    EXPECT_TRUE(got->is_absolute()) << c.what;
    EXPECT_EQ(*got, known(*c.id)) << c.what;
  }
  EXPECT_NE(ConfigDir(), CacheDir());  // roaming and local differ
  EXPECT_EQ(DownloadsDir()->parent_path(), *HomeDir());
  EXPECT_TRUE(TempDir().is_absolute());
  EXPECT_TRUE(fs::is_directory(TempDir()));
}

// Shows that CrashDumpDir reads the variable anew at each call: a made-up value moves the result
// at once, and no value gives nullopt instead of a fallback folder.
TEST(Win32UserDirs, CrashDumpsUnderTheLocalAppDataVariable) {
  wchar_t saved[1024];
  const DWORD n = ::GetEnvironmentVariableW(L"LOCALAPPDATA", saved, 1024);
  // Zero would mean there is no value to put back at the end.
  ASSERT_GT(n, 0u);
  ASSERT_TRUE(::SetEnvironmentVariableW(L"LOCALAPPDATA", L"D:\\elsewhere"));
  EXPECT_EQ(CrashDumpDir(), fs::path(L"D:\\elsewhere\\CrashDumps"));
  // A null value deletes the variable from this process's environment.
  ASSERT_TRUE(::SetEnvironmentVariableW(L"LOCALAPPDATA", nullptr));
  EXPECT_EQ(CrashDumpDir(), std::nullopt);
  ASSERT_TRUE(::SetEnvironmentVariableW(L"LOCALAPPDATA", saved));
  EXPECT_EQ(CrashDumpDir(), fs::path(saved) / L"CrashDumps");
}

TEST(Win32UserDirs, ExecutableAndHostName) {
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe.ok()) << exe.error().Text();
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_EQ(exe->filename(), L"platform_core_tests.exe");
  EXPECT_TRUE(fs::is_regular_file(*exe));
  auto host = HostName();
  ASSERT_TRUE(host.ok()) << host.error().Text();
  EXPECT_FALSE(host->empty());
}

TEST(Win32UserDirs, MakeDirs) {
  TempFolder tmp;
  // Three missing levels, the last with a name outside ASCII, so one call must create the parents
  // and carry wide characters through.
  const fs::path p = tmp.root() / L"a" / L"b" / L"\u4e0b\u8f7d";
  // MakeDirs returns an error that tests false on success, so ASSERT_FALSE means the folders were
  // made.
  ASSERT_FALSE(MakeDirs(p, 0700));
  EXPECT_TRUE(fs::is_directory(p));
  EXPECT_FALSE(MakeDirs(p, 0700));  // existing: fine
  std::ofstream(tmp.root() / L"file") << "x";
  // A regular file stands where a parent folder is needed, so this has to report an error.
  EXPECT_TRUE(MakeDirs(tmp.root() / L"file" / L"sub", 0700));
  EXPECT_FALSE(MakeDirs(tmp.root() / L"open", 0755));
}

// Mode 0700 read back from each new folder: the user (and SYSTEM) alone, with nothing
// inherited where the system keeps access lists (Wine makes one up from the Unix mode).
TEST(Win32UserDirs, MakeDirsOwnerOnlyReadBack) {
  TempFolder tmp;
  const bool kept = testacl::KeepsFileDacls(tmp.root() / L"probe");
  const fs::path p = tmp.root() / L"a" / L"b";
  ASSERT_FALSE(MakeDirs(p, 0700));
  // The intermediate folder is checked as well as the last one, because a parent left with wider
  // access would go unnoticed otherwise.
  for (const fs::path& d : {tmp.root() / L"a", p}) {
    const testacl::Dacl dacl = testacl::ReadDacl(d);
    EXPECT_TRUE(testacl::OnlyOwnerAllowed(dacl)) << d << " " << dacl;
    EXPECT_TRUE(dacl.isProtected || !kept) << d << " " << dacl;
  }
  // The contrast case: with 0755 others must get access, which also proves that OnlyOwnerAllowed
  // can answer no.
  ASSERT_FALSE(MakeDirs(tmp.root() / L"open", 0755));
  EXPECT_FALSE(testacl::OnlyOwnerAllowed(testacl::ReadDacl(tmp.root() / L"open")));
}

TEST(Win32Locale, UserLanguageIsTheSystemsLocaleName) {
  const std::string lang = UserLanguage();
  ASSERT_FALSE(lang.empty());
  // A locale name: "en-US", "zh-CN", "zh-Hans-CN"; never the POSIX form.
  EXPECT_EQ(lang.find('_'), std::string::npos) << lang;
  EXPECT_EQ(lang.find('.'), std::string::npos) << lang;
  // Widening byte by byte is correct for ASCII text, which is what a locale name consists of.
  const std::wstring w(lang.begin(), lang.end());
  // LocaleNameToLCID returns 0 for a name it does not accept.
  EXPECT_NE(::LocaleNameToLCID(w.c_str(), 0), 0u) << lang;
}

TEST(Win32Protect, SystemRoundTripAndRefusals) {
  SystemProtector p;
  for (const std::string& plain : {std::string("token-123"), std::string(), std::string(100000, 'x')}) {
    auto sealed = p.Protect(B(plain));
    ASSERT_TRUE(sealed.ok()) << sealed.error().Text();
    // std::search finds an empty pattern at the beginning, so "found" is expected for the empty
    // text. For the other two, finding the plain text inside the sealed bytes would mean it was
    // not encrypted.
    EXPECT_EQ(std::search(sealed->begin(), sealed->end(), plain.begin(), plain.end()) != sealed->end(),
              plain.empty());
    auto back = p.Unprotect(*sealed);
    ASSERT_TRUE(back.ok()) << back.error().Text();
    EXPECT_EQ(*back, B(plain));
  }

  auto sealed = p.Protect(B("secret value"));
  ASSERT_TRUE(sealed.ok());
  // Changed in the sealed data or its signature, or cut: refused.
  for (size_t at : {sealed->size() - 1, sealed->size() - 12, sealed->size() - 30, sealed->size() - 36}) {
    base::Bytes bad = *sealed;
    // Flipping one bit guarantees that the byte differs, whatever its value was.
    bad[at] ^= 0x40;
    EXPECT_FALSE(p.Unprotect(bad).ok()) << at;
  }
  EXPECT_FALSE(p.Unprotect(base::Bytes(sealed->begin(), sealed->end() - 8)).ok());
  EXPECT_FALSE(p.Unprotect({}).ok());
  EXPECT_FALSE(p.Unprotect(B("not a protected blob at all")).ok());
}

// Sealed under another master key (another user's): the blob names its master key by the
// GUID after the version and provider fields.
TEST(Win32Protect, AnotherUsersBlobIsRefused) {
  SystemProtector p;
  auto sealed = p.Protect(B("secret value"));
  ASSERT_TRUE(sealed.ok());
  // The bytes up to offset 40 are read and changed below, so the blob must be longer than that.
  ASSERT_GT(sealed->size(), 40u);
  const std::string_view wineKey = "Wine Crypt32 ok";
  // The search covers bytes 24 to 39, and std::search returns the end of that range when the text
  // is absent. Any other result means the Wine marker is there, and the test is skipped.
  if (std::search(sealed->begin() + 24, sealed->begin() + 40, wineKey.begin(), wineKey.end()) != sealed->begin() + 40)
    GTEST_SKIP() << "Wine seals every user's data under one fixed key: no other user's key to refuse";
  base::Bytes other = *sealed;
  // XOR with a nonzero value changes each of the 16 GUID bytes, so the blob names a different
  // master key.
  for (size_t i = 24; i < 40; ++i) other[i] ^= 0x5a;
  EXPECT_FALSE(p.Unprotect(other).ok());
}

// Two fakes stand for two users: neither the second fake nor the system may open what the first
// sealed. The second half installs a fake as the process-wide protector, then passes null to
// return to the system one, which also leaves later tests with the default.
TEST(Win32Protect, FakesAndTheSystemOpenOnlyTheirOwn) {
  FakeProtector a, b;
  SystemProtector sys;
  auto sa = a.Protect(B("x"));
  auto ss = sys.Protect(B("x"));
  ASSERT_TRUE(sa.ok() && ss.ok());
  EXPECT_EQ(*a.Unprotect(*sa), B("x"));
  EXPECT_FALSE(b.Unprotect(*sa).ok());
  EXPECT_FALSE(sys.Unprotect(*sa).ok());
  EXPECT_FALSE(a.Unprotect(*ss).ok());

  auto fake = std::make_shared<FakeProtector>();
  SetUserProtector(fake);
  EXPECT_EQ(UserProtector(), fake);
  SetUserProtector(nullptr);
  auto def = UserProtector();
  ASSERT_NE(def, nullptr);
  EXPECT_NE(dynamic_cast<SystemProtector*>(def.get()), nullptr);
  // The blob came from another SystemProtector object, so opening it here shows that sealed data
  // is not bound to the instance that made it.
  EXPECT_TRUE(def->Unprotect(*ss).ok());
}

}  // namespace
}  // namespace platform
