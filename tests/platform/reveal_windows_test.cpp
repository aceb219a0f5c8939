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

TEST(Win32Reveal, HookReplacesTheFileManager) {
  std::filesystem::path got;
  SetRevealHookForTest([&](const std::filesystem::path& p) { got = p; });
  RevealInFileManager(L"C:\\x.log");
  SetRevealHookForTest(nullptr);
  EXPECT_EQ(got, L"C:\\x.log");
}

}  // namespace
}  // namespace platform
