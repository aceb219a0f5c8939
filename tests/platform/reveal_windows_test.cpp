// Showing a file in the file manager on Win32.
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/reveal.h"

namespace platform {
namespace {

TEST(Win32Reveal, TheFallbackSelectsTheAbsolutePathInQuotes) {
  wchar_t win[MAX_PATH] = {};
  ASSERT_GT(::GetWindowsDirectoryW(win, MAX_PATH), 0u);
  const std::wstring explorer = L"\"" + std::wstring(win) + L"\\explorer.exe\"";
  EXPECT_EQ(RevealCommandLine(L"C:\\Users\\u\\Tandril\\\u8bca\u65ad\\a b,c.zip"),
            explorer + L" /select,\"C:\\Users\\u\\Tandril\\\u8bca\u65ad\\a b,c.zip\"");
  EXPECT_EQ(RevealCommandLine(L"C:\\Users\\u\\x\\..\\y.log"), explorer + L" /select,\"C:\\Users\\u\\y.log\"");
  // A relative path is made absolute first: explorer resolves it elsewhere.
  const std::wstring rel = RevealCommandLine(L"rel.log");
  EXPECT_NE(rel.find(L"/select,\"" + (std::filesystem::current_path() / L"rel.log").native() + L"\""),
            std::wstring::npos)
      << rel;
}

// A drive path keeps its colon under an empty host, a network path's server is the host,
// and every other byte outside the safe set is encoded, the UTF-8 of Chinese included.
TEST(Win32Reveal, FileURIOfDriveAndNetworkPaths) {
  EXPECT_EQ(FileURI(L"C:\\Users\\u\\a b#1%.txt"), "file:///C:/Users/u/a%20b%231%25.txt");
  EXPECT_EQ(FileURI(L"D:\\\u8bca\u65ad\\x:y"), "file:///D:/%E8%AF%8A%E6%96%AD/x%3Ay");
  EXPECT_EQ(FileURI(L"\\\\server\\share\\f.zip"), "file://server/share/f.zip");
}

TEST(Win32Reveal, HookReplacesTheFileManager) {
  std::filesystem::path got;
  SetRevealHookForTest([&](const std::filesystem::path& p) { got = p; });
  RevealInFileManager(L"C:\\x.log");
  SetRevealHookForTest(nullptr);
  EXPECT_EQ(got, L"C:\\x.log");
}

}  // namespace
}  // namespace platform
