#pragma once
// The user's folders, the program's own path and the host name.
// Folders follow the XDG base-directory rules: a variable that is empty or not an
// absolute path is ignored and the default under the home folder is used. On Windows they
// are the shell's known folders: the profile, the roaming application data (ConfigDir), the
// local application data (CacheDir, StateDir, DataDir) and Downloads; CrashDumpDir is
// %LOCALAPPDATA%\CrashDumps, and a `mode` without group or other bits gives MakeDirs's new
// folders a DACL for the user alone.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"

namespace platform {

using std::filesystem::path;

// $HOME, else the password database's home of the current user.
std::optional<path> HomeDir();
// $XDG_CONFIG_HOME, else ~/.config.
std::optional<path> ConfigDir();
// $XDG_CACHE_HOME, else ~/.cache.
std::optional<path> CacheDir();
// $XDG_STATE_HOME, else ~/.local/state.
std::optional<path> StateDir();
// $XDG_DATA_HOME, else ~/.local/share.
std::optional<path> DataDir();
// $TMPDIR when absolute, else /tmp.
path TempDir();
// XDG_DOWNLOAD_DIR of the user-dirs file ($XDG_CONFIG_HOME/user-dirs.dirs), else ~/Downloads.
std::optional<path> DownloadsDir();
// The folder where the system keeps crash reports of the user's programs
// ($XDG_STATE_HOME/CrashDumps); each program's reports begin with its name.
std::optional<path> CrashDumpDir();

// Creates p and its missing parents, each new folder with `mode` (subject to the umask);
// an existing folder is fine.
base::Error MakeDirs(const path& p, mode_t mode = 0700);

// The running program's executable, links resolved.
base::Result<path> ExecutablePath();
// The computer's host name.
base::Result<std::string> HostName();

}  // namespace platform
