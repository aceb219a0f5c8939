#pragma once
// Showing a file in the user's file manager.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace platform {

// The "file://" URI of an absolute path, every byte outside [A-Za-z0-9-._~/] percent-encoded.
// On Windows the path's UTF-8 with '/' for '\\': "file:///C:/..." with the drive's colon
// kept, and "file://server/share/..." for a network path.
std::string FileURI(const std::filesystem::path& p);

#ifndef _WIN32
// The commands tried in order: the freedesktop file manager's ShowItems call (the file
// selected in its folder), then opening the containing folder.
std::vector<std::vector<std::string>> RevealCommands(const std::filesystem::path& p);
#else
// The command line of the fallback on Windows: explorer, by its full path in the Windows
// folder, with "/select," and the absolute path in quotes.
std::wstring RevealCommandLine(const std::filesystem::path& p);
#endif

// Whether a file manager window came up; called on the background task that tried.
using RevealDone = std::function<void(bool shown)>;

// Opens a file manager window with the file selected. Returns at once; the commands run on
// a background task, which then calls done when one is given. On Windows the shell's
// SHOpenFolderAndSelectItems, else explorer with "/select,".
void RevealInFileManager(const std::filesystem::path& p, RevealDone done = nullptr);
// The same without the test hook: each system's form.
void RevealWithSystem(const std::filesystem::path& p, RevealDone done = nullptr);

// Tests replace what RevealInFileManager does (an empty function restores it); done is then
// told that the window came up.
void SetRevealHookForTest(std::function<void(const std::filesystem::path&)> hook);

}  // namespace platform
