#pragma once
// The receive folder, saving received files without ever replacing an existing one,
// and the test whether copied files lie in the receive folder.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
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
// Every receive folder read is absolute: a relative one is taken from the current folder.
std::string configuredReceiveDir();
// Downloads/Tandril when the Downloads folder exists, else <config>/Tandril/received,
// else "Tandril-received" in the current folder.
std::string defaultReceiveDir();
std::string defaultReceiveDirFrom(const std::optional<std::filesystem::path>& downloads,
                                  const std::optional<std::filesystem::path>& configDir, platform::FileAccess& fs);
// The configured folder, else the default; as UTF-8 text and as a path.
std::string receiveDir();
std::filesystem::path receiveDirPath();

// True when every path's folder lies in the receive folder (default or configured);
// false for an empty list.
bool allInReceiveDir(const std::vector<std::string>& paths);

// ---- name length: what one path element may hold, per system ----

struct nameRules {
  size_t maxUnits;  // the longest name a file system takes, in the units below
  bool utf16;       // Windows: names count UTF-16 code units; otherwise UTF-8 bytes
};
// NTFS and the other Windows file systems: 255 UTF-16 units per name.
inline constexpr nameRules kWindowsNames{255, true};
// Linux file systems (ext4, XFS, Btrfs, tmpfs...): 255 bytes per name.
inline constexpr nameRules kPosixNames{255, false};
// The rules of the system we run on.
const nameRules& nativeNames();

// Length of name in the units of r (an invalid UTF-8 byte counts as one character).
size_t nameUnits(std::string_view name, const nameRules& r);

// How many numbered names ("x (2).png", "x (3).png"...) are tried before giving up.
inline constexpr int kMaxNameTries = 10000;

// The n-th name tried for name: n <= 1 the name itself, n >= 2 "stem (n)ext" (the extension
// runs from the last dot; a leading dot starts none: ".bashrc (2)"). Either is made to fit r: when too long, the stem is cut at a
// character boundary (never inside a UTF-8 sequence or a surrogate pair) so that stem,
// number and extension fit together. An extension so long that it would leave less than
// half of the name to the stem is no extension: the whole name is cut then, and the number
// follows it. A cut name that would end in a dot or blank loses them.
std::string numberedName(std::string_view name, int n, const nameRules& r = nativeNames());
// As numberedName for a folder, whose name has no extension: "v1.2 (2)".
std::string numberedFolderName(std::string_view name, int n, const nameRules& r = nativeNames());

// A path part that names no folder: empty, or dots and blanks only ("..", ". .").
bool emptyPathPart(std::string_view part);

// ---- saving ----

// One path element that every file system takes: control characters, invisible ones
// (direction overrides, zero-width spaces...) and characters Windows forbids become "_",
// blanks at either end and trailing dots go,
// names Windows reserves (CON, NUL, COM1, COM¹, CONIN$...) get a leading "_", an empty name becomes
// "received.bin", and a name longer than the system allows is shortened (numberedName 1).
std::string safePathElement(std::string_view name);

inline constexpr size_t kMaxPathBytes = 4095;
// The most parts a received relative path may have (folders and the file's name).
inline constexpr size_t kMaxPathParts = 512;
// "path too long: <path>" (is kPathTooLong): a path past kMaxPathBytes, or a received one
// of more than kMaxPathParts parts, refused before any folder is made for it.
inline const base::Error kPathTooLong = base::Error::Sentinel("path too long");
base::Error pathTooLong(std::string_view path);

// Saves content in folder under name, or "stem (n)ext" when the name is taken; a name too
// long for the file system is shortened, numbered ones too (numberedName). The file is
// created exclusively: nothing existing is ever replaced, and a partly written file is
// removed when writing fails. Returns the path saved.
base::Result<std::string> saveFileNoClobber(const std::filesystem::path& folder, std::string_view name,
                                            std::span<const uint8_t> content,
                                            platform::FileAccess& fs = platform::FileAccess::Real());

// A single received file, into the receive folder.
base::Result<std::string> saveIncomingFile(std::string_view name, std::span<const uint8_t> content,
                                           platform::FileAccess& fs = platform::FileAccess::Real());

// The folders that one connection's batch files went to, by their relative folder as
// cleaned: each is looked up and made once, not for every file. A file of a folder placed
// before goes where that one went while the configured receive folder stays; a folder
// removed or replaced since shows when the file is put there, and then everything is
// forgotten and the file placed as it would be without this memory. At most kMaxFolders
// folders; single owner.
class batchFolders {
 public:
  static constexpr size_t kMaxFolders = 1024;

  // The receive folder; fresh: read now, whatever was read before (a change forgets
  // everything remembered).
  const std::filesystem::path& root(bool fresh = false);
  // Makes the receive folder, once (again after forget).
  base::Error makeRoot(platform::FileAccess& fs);
  bool rootMade() const { return rootMade_; }
  // The folder remembered for the cleaned relative folder key.
  const std::filesystem::path* find(const std::string& key);
  void keep(const std::string& key, const std::filesystem::path& folder);
  void forget();
  // The parts split and checked again for placing; those of the last path asked for are
  // kept, as a file's spool and its publication ask alike.
  const std::vector<std::string>& cleaned(const std::vector<std::string>& parts);

 private:
  std::vector<std::string> lastParts_, lastClean_;
  // The configured folder root_ was read under; none before the first read and after forget.
  std::shared_ptr<const std::string> configured_;
  bool relative_ = false;
  std::filesystem::path root_;
  bool rootMade_ = false;
  std::unordered_map<std::string, std::filesystem::path> folders_;
};

// A file of a folder or drop batch, under its relative path inside the receive folder.
base::Result<std::string> saveBatchFile(const std::vector<std::string>& parts, std::span<const uint8_t> content,
                                        platform::FileAccess& fs = platform::FileAccess::Real());

// Where saveIncomingFile and saveBatchFile try first: the place a spool is meant for.
std::filesystem::path incomingFilePath(std::string_view name);
// (The receive folder when the batch's folders cannot be checked: saving then reports why.)
std::filesystem::path batchFilePath(const std::vector<std::string>& parts,
                                    platform::FileAccess& fs = platform::FileAccess::Real(),
                                    batchFolders* folders = nullptr);

// As saveIncomingFile and saveBatchFile, for content already written into a spool: the
// spool is published under the first free name.
base::Result<std::string> publishIncomingFile(std::string_view name, platform::SpoolFile& spool,
                                              platform::FileAccess& fs = platform::FileAccess::Real());
base::Result<std::string> publishBatchFile(const std::vector<std::string>& parts, platform::SpoolFile& spool,
                                           platform::FileAccess& fs = platform::FileAccess::Real(),
                                           batchFolders* folders = nullptr);

}  // namespace tandril
