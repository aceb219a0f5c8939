#pragma once
// The receive folder, saving received files without ever replacing an existing one,
// and the test whether copied files lie in the receive folder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/fileerr.h"

namespace tandril {

// ---- path rules, pure so that both systems' rules are testable anywhere ----

struct pathRules {
  char sep;       // the separator that cleaned paths use
  bool windows;   // "\" and "/" both separate; drive ("C:") and UNC ("\\host\share") volumes
  bool foldCase;  // names compare without letter case
};
inline constexpr pathRules kWindowsPaths{'\\', true, true};
inline constexpr pathRules kPosixPaths{'/', false, false};
// The rules of the system we run on.
const pathRules& nativePaths();

// The shortest equivalent path: separators collapsed, "." and ".." resolved lexically,
// no trailing separator except at a root; empty gives ".".
std::string cleanPath(std::string_view p, const pathRules& r);
// All but the last element, cleaned.
std::string dirOf(std::string_view p, const pathRules& r);
// True when folder equals one of the roots or lies below it.
bool underAny(std::string_view folder, const std::vector<std::string>& roots, const pathRules& r);

// ---- receive folder ----

inline constexpr mode_t kFolderMode = 0755;
inline constexpr mode_t kFileMode = 0644;

// Stores the configured folder ("recv_dir"), trimmed; empty selects the default.
void SetReceiveDir(std::string_view dir);
std::string configuredReceiveDir();
// Downloads/Tandril when the Downloads folder exists, else <config>/Tandril/received,
// else the relative "Tandril-received".
std::string defaultReceiveDir();
std::string defaultReceiveDirFrom(const std::optional<std::filesystem::path>& downloads,
                                  const std::optional<std::filesystem::path>& configDir, platform::FileAccess& fs);
// The configured folder, else the default.
std::string receiveDir();

// True when every path's folder lies in the receive folder (default or configured);
// false for an empty list.
bool allInReceiveDir(const std::vector<std::string>& paths);

// ---- saving ----

// One path element that every file system takes: control and direction-override
// characters and characters Windows forbids become "_", trailing dots and blanks go,
// names Windows reserves (CON, NUL, COM1...) get a leading "_", an empty name becomes
// "received.bin". A name longer than a file system allows is an error.
base::Result<std::string> safePathElement(std::string_view name);

inline constexpr size_t kMaxNameBytes = 255;
inline constexpr size_t kMaxPathBytes = 4095;
// How many numbered names ("x (2).png", "x (3).png"...) are tried before giving up.
inline constexpr int kMaxNameTries = 10000;

// Saves content in folder under name, or "stem (n)ext" when the name is taken. The file is
// created exclusively: nothing existing is ever replaced, and a partly written file is
// removed when writing fails. Returns the path saved.
base::Result<std::string> saveFileNoClobber(const std::filesystem::path& folder, std::string_view name,
                                            std::span<const uint8_t> content,
                                            platform::FileAccess& fs = platform::FileAccess::Real());

// A single received file, into the receive folder.
base::Result<std::string> saveIncomingFile(std::string_view name, std::span<const uint8_t> content,
                                           platform::FileAccess& fs = platform::FileAccess::Real());

// A file of a folder or drop batch, under its relative path inside the receive folder.
base::Result<std::string> saveBatchFile(const std::vector<std::string>& parts, std::span<const uint8_t> content,
                                        platform::FileAccess& fs = platform::FileAccess::Real());

}  // namespace tandril
